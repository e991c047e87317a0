// EFI_BOOT_SERVICES: the boot-time services the driver reaches outside SMRAM. Only the
// members the driver uses are present: the pool allocator (for buffers that live outside
// SMRAM, such as handle buffers) and the protocol lookups.
#pragma once

#include "efi/types.h"
#include "platform/memory_types.h"
#include "platform/table_header.h"

inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ULL; // "BOOTSERV"

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

using EFI_ALLOCATE_POOL = EFI_STATUS (*)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
using EFI_FREE_POOL = EFI_STATUS (*)(void *Buffer);
// Interface of Protocol on Handle; EFI_UNSUPPORTED when the handle does not carry it.
using EFI_HANDLE_PROTOCOL = EFI_STATUS (*)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                           void **Interface);
// A buffer of matching handles allocated with AllocatePool; the caller frees it with FreePool.
using EFI_LOCATE_HANDLE_BUFFER = EFI_STATUS (*)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                const EFI_GUID *Protocol, void *SearchKey,
                                                UINTN *NoHandles, EFI_HANDLE **Buffer);
// The first installed interface of Protocol.
using EFI_LOCATE_PROTOCOL = EFI_STATUS (*)(const EFI_GUID *Protocol, void *Registration,
                                           void **Interface);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
};
