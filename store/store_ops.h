// StoreOps: the nine-slot table through which every change to a store's bytes goes, and
// MemoryStoreOps, the back-end that changes only the memory image (the volatile store,
// scratch copies, and a main store that lives in memory only). The flash back-end is in
// store/flash_store.h. Addresses given to slots 0-3 are addresses inside the memory image.
#pragma once

#include "efi/types.h"

struct StoreOps {
  BOOLEAN (*BeginUpdate)(StoreOps *self, UINT8 *address, UINT64 length);
  BOOLEAN (*EndUpdate)(StoreOps *self, UINT8 *address, UINT64 length);
  BOOLEAN (*EraseRange)(StoreOps *self, UINT8 *address, UINT64 length);
  BOOLEAN (*WriteRange)(StoreOps *self, UINT8 *address, UINT64 length, const void *source);
  EFI_STATUS (*FormatStore)(StoreOps *self, UINT8 *image, UINT64 length);
  EFI_STATUS (*CommitFormat)(StoreOps *self, BOOLEAN failed, UINT8 *image);
  EFI_STATUS (*VirtualAddressChange)(StoreOps *self, UINT8 *image);
  EFI_STATUS (*VerifyStore)(StoreOps *self, UINT8 *image);
  EFI_STATUS(*ReloadStore)
  (StoreOps *self, UINT8 *image, UINT64 length, BOOLEAN noRepair, UINT32 *headerSize);
};

// The memory back-end. A fixed table: its operations keep no state.
extern StoreOps MemoryStoreOps;

// The progress code reported when a store area is formatted (not in runtime mode).
void ReportFormatProgress();

// Offset of the first record of an image of `length` bytes: after its area header, or 0.
UINT32 ImageRecordStart(const UINT8 *image, UINT64 length);
