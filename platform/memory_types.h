// Memory types and page-allocation modes shared by the boot-services and SMM allocators.
#pragma once

#include "efi/types.h"

enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiMaxMemoryType = 15,
};

// The mode sets how a page allocator reads the address passed in: ignored for AllocateAnyPages, an
// upper limit for AllocateMaxAddress, the exact start for AllocateAddress.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

// Page counts use this unit, so byte sizes round up: 4097 bytes take 2 pages.
inline constexpr UINT64 EFI_PAGE_SIZE = 4096;
