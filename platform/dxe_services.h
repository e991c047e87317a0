// The DXE services table, found in the system table's configuration table under
// EFI_DXE_SERVICES_TABLE_GUID. The driver uses only GetMemorySpaceDescriptor, to learn the
// memory-space window that holds the flash areas.
#pragma once

#include "efi/types.h"
#include "platform/table_header.h"

inline constexpr EFI_GUID EFI_DXE_SERVICES_TABLE_GUID = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844ULL; // "DXE_SERV"

enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
};

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

// The descriptor of the memory-space region that contains BaseAddress.
using EFI_GET_MEMORY_SPACE_DESCRIPTOR = EFI_STATUS (*)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                       EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
};
