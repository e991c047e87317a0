// Merging a store image and moving the main store's flash areas.
#include "store/store_maintenance.h"

#include <cstring>

#include "efi/guids.h"
#include "efi/le.h"
#include "smm/memory.h"
#include "store/area_header.h"
#include "store/flash_store.h"
#include "store/keep_lists.h"
#include "store/name_index.h"
#include "store/reclaim.h"
#include "store/scratch_pool.h"
#include "store/store_init.h"
#include "store/store_ops.h"
#include "store/store_view.h"

namespace {

// What carries the live store's protected variables and boot options into another store.
const ReclaimPlan kCarryOver = {
    .Filter = AnyFilter, .FilterContext = RecoveryKeepList, .PostStep = RunRecoveryPostSteps};

void NotifyRebuilt() {
  if (StoreEngine().MainStoreRebuilt != nullptr) {
    StoreEngine().MainStoreRebuilt();
  }
}

// Reads the new areas into a scratch slice: the backup must read erased throughout, and the
// active area must begin with a store area header for `length` bytes, its file a RAW file
// named STORE_AREA_FILE_GUID covering the rest of the area.
bool ProbeAreas(FlashDevice *device, EFI_PHYSICAL_ADDRESS active, EFI_PHYSICAL_ADDRESS backup,
                UINT64 length) {
  auto *probe = static_cast<UINT8 *>(AllocScratch(length));
  if (probe == nullptr) {
    return false;
  }
  bool ok = true;
  if (backup != 0) {
    ok = !EFI_ERROR(device->Read(backup, length, probe)) && ReadsErased(probe, length);
  }
  ok = ok && !EFI_ERROR(device->Read(active, length, probe));
  if (ok) {
    const UINT32 headerEnd = HeaderEnd(probe);
    ok = headerEnd != 0 && headerEnd + FFS_FILE_HEADER_SIZE <= length;
    if (ok) {
      const UINT8 *file = probe + headerEnd;
      ok = file[FFS_OFFSET_TYPE] == EFI_FV_FILETYPE_RAW &&
           std::memcmp(file, &STORE_AREA_FILE_GUID, sizeof(EFI_GUID)) == 0 &&
           ReadU24(file + FFS_OFFSET_SIZE) == length - headerEnd;
    }
  }
  FreeScratch(probe);
  return ok;
}

// After the main store's bytes moved from `oldBegin` to its current image: the nested
// defaults stores are opened again from it, enumeration starts over and the index is rebuilt.
void AfterMainMoved(UINT8 *oldBegin, UINT64 oldLength) {
  StoreEngineState &engine = StoreEngine();
  VariableStore *main = engine.MainStore;
  for (UINT32 i = 0; i < engine.Set.Count; ++i) {
    VariableStore &entry = engine.Set.Stores[i];
    if (engine.NestedName[i] != nullptr && entry.Begin >= oldBegin &&
        entry.Begin <= oldBegin + oldLength) {
      entry.Begin = main->Begin; // a view of the old image: reopened from the new one below
    }
  }
  engine.EnumCursor = 0;
  ReopenDefaultsStores();
  IndexRebuild();
}

} // namespace

EFI_STATUS MergeStoreImage(UINT8 *image, UINT64 length, bool replace) {
  if (image == nullptr || length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  VariableStore *main = StoreEngine().MainStore;
  if (main == nullptr) {
    return EFI_NOT_READY;
  }
  if (replace && length != main->Length) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (replace && main->Ops == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (length < AREA_HEADER_PROBE_SIZE || HeaderEnd(image) == 0 ||
      ReadU64(image + FV_OFFSET_LENGTH) != length ||
      AreaHeaderSize(image) + sizeof(EFI_GUID) > length) {
    return EFI_VOLUME_CORRUPTED;
  }
  VariableStore store;
  store.Begin = image;
  store.Length = length;
  store.HeaderSize = AreaHeaderSize(image);
  store.StoreFlags = main->StoreFlags;
  store.Ops = &MemoryStoreOps;
  OpenStoreView(&store);
  ScanStoreEnd(&store);
  const EFI_STATUS merged = ReclaimInto(main, &store, kCarryOver);
  if (EFI_ERROR(merged) || !replace) {
    return merged;
  }
  const EFI_STATUS committed = CommitReclaim(main, &store, main->Ops);
  if (!EFI_ERROR(committed)) {
    NotifyRebuilt();
  }
  return committed;
}

EFI_STATUS MoveStoreAreas(EFI_PHYSICAL_ADDRESS active, EFI_PHYSICAL_ADDRESS backup, UINT64 length) {
  StoreEngineState &engine = StoreEngine();
  VariableStore *main = engine.MainStore;
  if (main == nullptr || main->Ops != &engine.Flash.Ops) {
    return EFI_UNSUPPORTED;
  }
  if (length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &window = engine.FlashWindow;
  if (window.BaseAddress == 0 || window.Length == 0 || !InsideFlashWindow(window, active, length) ||
      (backup != 0 && !InsideFlashWindow(window, backup, length)) ||
      (backup != 0 && backup < active + length && active < backup + length) ||
      length < AREA_HEADER_PROBE_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }

  // A store larger than the image needs a larger image, and slices that hold it.
  UINT8 *const oldImage = main->Begin;
  const UINT64 oldLength = main->Length;
  UINT8 *newImage = nullptr;
  if (length > engine.MainImageBytes) {
    newImage = static_cast<UINT8 *>(SmramAllocatePages(length));
    if (newImage == nullptr) {
      return EFI_UNSUPPORTED;
    }
  }
  // A new image goes back on every path but the successful move.
  SmramPagesGuard newPages(newImage, length);
  if (newImage != nullptr && EFI_ERROR(GrowScratchPool(SCRATCH_SLICES * length))) {
    return EFI_UNSUPPORTED;
  }
  if (!ProbeAreas(engine.Flash.Device, active, backup, length)) {
    return EFI_SECURITY_VIOLATION;
  }

  // The current store, kept in a scratch copy: the variables to carry over, and what the
  // image is put back from should the new areas fail.
  VariableStore copy;
  EFI_STATUS status = CreateScratchStore(&copy, oldLength, main->HeaderSize, main->StoreFlags);
  if (EFI_ERROR(status)) {
    return status;
  }
  std::memcpy(copy.Begin, oldImage, oldLength);
  OpenStoreView(&copy);
  ScanStoreEnd(&copy);

  const FlashStoreOps previousFlash = engine.Flash;
  const UINT32 previousHeaderSize = main->HeaderSize;
  engine.Flash.ActiveArea = active;
  engine.Flash.BackupArea = backup;
  if (newImage != nullptr) {
    main->Begin = newImage;
  }
  main->Length = length;
  StoreOps *ops = main->Ops;
  status = ops->ReloadStore(ops, main->Begin, length, false, &main->HeaderSize);
  if (!EFI_ERROR(status)) {
    OpenStoreView(main);
    ScanStoreEnd(main);
    status = ReclaimInto(&copy, main, kCarryOver);
  }
  if (EFI_ERROR(status)) {
    // Back to the previous areas and image, as they were before the move.
    engine.Flash = previousFlash;
    main->Begin = oldImage;
    main->Length = oldLength;
    main->HeaderSize = previousHeaderSize;
    std::memcpy(oldImage, copy.Begin, oldLength);
    OpenStoreView(main);
    ScanStoreEnd(main);
    FreeScratch(copy.Begin);
    AfterMainMoved(oldImage, oldLength);
    return status;
  }
  FreeScratch(copy.Begin);
  if (newPages.Keep() != nullptr) {
    SmramFreePages(oldImage, engine.MainImageBytes);
    engine.MainImageBytes = length;
  }
  AfterMainMoved(oldImage, oldLength);
  NotifyRebuilt();
  return status;
}

namespace {

EFI_STATUS ProtocolMergeStoreImage(STORE_MAINTENANCE_PROTOCOL *, void *image, UINT64 length,
                                   BOOLEAN replace) {
  return MergeStoreImage(static_cast<UINT8 *>(image), length, replace != 0);
}

EFI_STATUS ProtocolMoveStoreAreas(STORE_MAINTENANCE_PROTOCOL *, EFI_PHYSICAL_ADDRESS active,
                                  EFI_PHYSICAL_ADDRESS backup, UINT64 length) {
  return MoveStoreAreas(active, backup, length);
}

} // namespace

constinit STORE_MAINTENANCE_PROTOCOL StoreMaintenanceProtocol = {ProtocolMergeStoreImage,
                                                                 ProtocolMoveStoreAreas};
