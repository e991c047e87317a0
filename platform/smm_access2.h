// EFI_SMM_ACCESS2_PROTOCOL: the map of SMRAM. GetCapabilities fills an array of 32-byte
// EFI_SMRAM_DESCRIPTORs; an address lies in SMRAM when CpuStart <= address <
// CpuStart + PhysicalSize for one of them. Found through the boot services.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_SMM_ACCESS2_PROTOCOL_GUID = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

// RegionState bits.
inline constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
inline constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
inline constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
inline constexpr UINT64 EFI_CACHEABLE = 0x00000008;
inline constexpr UINT64 EFI_ALLOCATED = 0x00000010;

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart; // address of the range as the processor sees it
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

struct EFI_SMM_ACCESS2_PROTOCOL;

// With *SmramMapSize too small (0 included) the needed size is written back and the result
// is EFI_BUFFER_TOO_SMALL.
using EFI_SMM_CAPABILITIES2 = EFI_STATUS (*)(const EFI_SMM_ACCESS2_PROTOCOL *This,
                                             UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_CAPABILITIES2 GetCapabilities;
};
