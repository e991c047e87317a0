// The store engine's start-up.
#include "store/store_init.h"

#include <cstring>

#include "efi/le.h"
#include "platform/dxe_services.h"
#include "platform/flash_device.h"
#include "platform/hob.h"
#include "platform/store_hob.h"
#include "smm/environment.h"
#include "smm/memory.h"
#include "store/keep_lists.h"
#include "store/name_index.h"
#include "store/reclaim.h"
#include "store/scratch_pool.h"
#include "store/store_ops.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

// Fills FlashWindow from the memory-space map when start-up asked for it; {0, 0} when the
// lookup fails or an area does not lie inside the window.
void LookUpFlashWindow(EFI_PHYSICAL_ADDRESS active, EFI_PHYSICAL_ADDRESS backup, UINT64 size) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR &window = StoreEngine().FlashWindow;
  // A window that already has a real length is kept; only the lookup marker is replaced.
  if (window.Length != FLASH_WINDOW_LOOKUP) {
    return;
  }
  EFI_DXE_SERVICES *dxe = Environment().DxeServices;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR found{};
  if (dxe == nullptr || dxe->GetMemorySpaceDescriptor == nullptr ||
      EFI_ERROR(dxe->GetMemorySpaceDescriptor(active, &found)) ||
      !InsideFlashWindow(found, active, size) ||
      (backup != 0 && !InsideFlashWindow(found, backup, size))) {
    // An empty window ends at 0, so InsideFlashWindow rejects every area of non-zero size and the
    // marker value is never taken for a length.
    window = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{};
    return;
  }
  window = found;
}

// The flash device from the flash locator, or null.
FlashDevice *LocateFlashDevice() {
  EFI_SMM_SYSTEM_TABLE2 *smst = Environment().Smst;
  if (smst == nullptr) {
    return nullptr;
  }
  void *interface = nullptr;
  if (EFI_ERROR(smst->SmmLocateProtocol(&FLASH_LOCATOR_PROTOCOL_GUID, nullptr, &interface)) ||
      interface == nullptr) {
    return nullptr;
  }
  auto *locator = static_cast<FLASH_LOCATOR_PROTOCOL *>(interface);
  FlashDevice *device = nullptr;
  // A locator that reports success but leaves the device null also ends as null, which
  // OpenMainStore turns into EFI_NOT_FOUND.
  if (locator->GetFlashDevice == nullptr || EFI_ERROR(locator->GetFlashDevice(&device))) {
    return nullptr;
  }
  return device;
}

} // namespace

// Undoes a start-up that stopped at any stage: each part is freed only if its pointer is set, and
// the pointers are cleared at the end, so a second call frees nothing again.
void ReleaseStores() {
  StoreEngineState &engine = StoreEngine();
  if (engine.MainStore != nullptr) {
    // MainImageBytes is the size OpenMainStore allocated, so the pages go back with the same size
    // they were taken with.
    SmramFreePages(engine.MainStore->Begin, engine.MainImageBytes);
    engine.MainImageBytes = 0;
  }
  if (engine.VolatileStore != nullptr) {
    SmramFreePages(engine.VolatileStore->Begin, engine.VolatileStore->Length);
  }
  NameIndexState &index = IndexState();
  if (index.Index != nullptr) {
    SmramFreePages(index.Header.PoolBase, index.Header.AllocatedBytes != 0
                                              ? index.Header.AllocatedBytes
                                              : index.Header.PoolSize);
    index.Index = nullptr;
  }
  ReleaseScratchPool();
  // VolatileStore points into this set, so the set may be cleared only after the image pages have
  // been freed through it.
  engine.Set = StoreSet{};
  engine.MainStore = nullptr;
  engine.VolatileStore = nullptr;
  engine.EnumCursor = 0;
}

namespace {

// Appends the volatile store, an erased SMRAM image with the memory back-end.
EFI_STATUS OpenVolatileStore() {
  auto *image = static_cast<UINT8 *>(SmramAllocatePages(VOLATILE_STORE_LENGTH));
  if (image == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // All bits set is the erased state that the record writer requires of free space.
  std::memset(image, 0xFF, VOLATILE_STORE_LENGTH);
  StoreEngineState &engine = StoreEngine();
  // Takes the next entry after those of the main image, so BuildStoreSet must have run before.
  VariableStore &entry = engine.Set.Stores[engine.Set.Count++];
  entry = VariableStore{};
  entry.Begin = image;
  entry.Length = VOLATILE_STORE_LENGTH;
  entry.HeaderSize = 0;
  entry.StoreFlags = 0;
  entry.Ops = &MemoryStoreOps;
  OpenStoreView(&entry);
  engine.VolatileStore = &entry;
  return EFI_SUCCESS;
}

} // namespace

// Refuses sums that wrap, for the window and for the area, before comparing the ends. For a window
// at 0x1000 of length 0x1000, an area at 0x1800 of size 0x800 ends at 0x2000 and is inside; one
// byte more is not.
bool InsideFlashWindow(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &window, EFI_PHYSICAL_ADDRESS address,
                       UINT64 size) {
  const UINT64 windowEnd = window.BaseAddress + window.Length;
  return windowEnd >= window.BaseAddress && address >= window.BaseAddress &&
         address + size >= address && address + size <= windowEnd;
}

// The first HOB with the store GUID decides: if its data is too short the answer is
// EFI_INVALID_PARAMETER, which InitStores treats as fatal, while EFI_NOT_FOUND lets it start
// without a HOB.
EFI_STATUS FindStoreHob(const UINT8 *list, UINT8 **data) {
  *data = nullptr;
  if (list == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A HOB shorter than its generic header would make the walk stand still: the list ends there.
  for (const UINT8 *hob = list; HobType(hob) != EFI_HOB_TYPE_END_OF_HOB_LIST &&
                                HobLength(hob) >= EFI_HOB_GENERIC_HEADER_SIZE;
       hob += HobLength(hob)) {
    if (HobType(hob) != EFI_HOB_TYPE_GUID_EXTENSION || HobLength(hob) < EFI_HOB_GUID_TYPE_SIZE ||
        std::memcmp(HobGuidName(hob), &STORE_HOB_GUID, sizeof(EFI_GUID)) != 0) {
      continue;
    }
    // The length was checked against EFI_HOB_GUID_TYPE_SIZE above, so this subtraction cannot go
    // below zero.
    if (HobLength(hob) - EFI_HOB_GUID_TYPE_SIZE < STORE_HOB_DATA_SIZE) {
      return EFI_INVALID_PARAMETER;
    }
    // The HOB list is memory handed over to the driver; start-up writes back HobStoreConfig.
    *data = const_cast<UINT8 *>(HobGuidData(hob));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

namespace {

// The main store's flash areas and size from the store HOB data `hob` (null: none, the store
// lives in memory only), with StoreConfig and the flash window.
EFI_STATUS ReadStoreHob(UINT8 *hob, EFI_PHYSICAL_ADDRESS *active, EFI_PHYSICAL_ADDRESS *backup,
                        UINT64 *size) {
  StoreEngineState &engine = StoreEngine();
  *size = STORE_SIZE_WITHOUT_HOB;
  *active = 0;
  *backup = 0;
  if (hob == nullptr) {
    engine.StoreConfig = STORE_CONFIG_WITHOUT_HOB;
    return EFI_SUCCESS;
  }
  engine.StoreConfig = ReadU32(hob + STORE_HOB_STORE_CONFIG);
  *active = ReadU64(hob + STORE_HOB_ACTIVE_AREA);
  *backup = ReadU64(hob + STORE_HOB_BACKUP_AREA);
  *size = ReadU32(hob + STORE_HOB_STORE_SIZE);
  if (*active == 0 || *size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  LookUpFlashWindow(*active, *backup, *size);
  return EFI_SUCCESS;
}

// Loads the main store into `image` (size bytes): from the flash areas the HOB names, through
// the flash back-end (which then writes it, unless StoreConfig says memory only), or erased in
// memory without a HOB. *main is the store over the image.
EFI_STATUS LoadMainStore(bool fromFlash, EFI_PHYSICAL_ADDRESS active, EFI_PHYSICAL_ADDRESS backup,
                         UINT8 *image, UINT64 size, VariableStore *main) {
  StoreEngineState &engine = StoreEngine();
  const bool memoryOnly = (engine.StoreConfig & STORE_CONFIG_MEMORY_ONLY) != 0;
  main->Begin = image;
  main->Length = size;
  main->StoreFlags = STORE_NV;
  main->Ops = &MemoryStoreOps;
  main->HeaderSize = 0;
  engine.ReloadStatus = EFI_SUCCESS;
  if (fromFlash) {
    FlashDevice *device = LocateFlashDevice();
    if (device == nullptr) {
      return EFI_NOT_FOUND;
    }
    InitFlashStoreOps(&engine.Flash, active, backup, device);
    StoreOps *ops = &engine.Flash.Ops;
    const EFI_STATUS loaded = ops->ReloadStore(ops, image, size, memoryOnly, &main->HeaderSize);
    if (EFI_ERROR(loaded)) {
      return loaded;
    }
    engine.ReloadStatus = loaded;
    if (!memoryOnly) {
      main->Ops = ops;
    }
  } else {
    std::memset(image, 0xFF, size);
  }
  OpenStoreView(main);
  return EFI_SUCCESS;
}

// Applies a pending reset to defaults (StoreConfig's reset bit, or a store without its own
// defaults image, which takes them from the firmware volume), and clears the bit in the
// engine and in the HOB. A reset that failed part-way may have left the image unlike the
// flash: the store is then loaded again, so that start-up goes on with what the flash holds.
EFI_STATUS ApplyPendingReset(UINT8 *hob, VariableStore *main) {
  StoreEngineState &engine = StoreEngine();
  VariableStore defaults;
  const bool fromVolume = OpenNestedStore(STD_DEFAULTS_NAME, *main, &defaults) == nullptr;
  if (fromVolume) {
    engine.StoreConfig |= STORE_CONFIG_RESET;
  }
  if ((engine.StoreConfig & STORE_CONFIG_RESET) == 0) {
    return EFI_SUCCESS;
  }
  ScanStoreEnd(main);
  const EFI_STATUS reset = ResetToDefaults(main, fromVolume, KEEP_UNDEFAULTED | KEEP_PROTECTED);
  if (EFI_ERROR(reset) && main->Ops == &engine.Flash.Ops) {
    const EFI_STATUS reloaded =
        main->Ops->ReloadStore(main->Ops, main->Begin, main->Length, false, &main->HeaderSize);
    if (EFI_ERROR(reloaded)) {
      return reloaded;
    }
    OpenStoreView(main);
  }
  engine.StoreConfig &= ~STORE_CONFIG_RESET;
  if (hob != nullptr) {
    WriteU32(hob + STORE_HOB_STORE_CONFIG,
             ReadU32(hob + STORE_HOB_STORE_CONFIG) & ~STORE_CONFIG_RESET);
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS OpenMainStore(UINT8 *hob) {
  UINT64 size = 0;
  EFI_PHYSICAL_ADDRESS active = 0;
  EFI_PHYSICAL_ADDRESS backup = 0;
  if (const EFI_STATUS read = ReadStoreHob(hob, &active, &backup, &size); EFI_ERROR(read)) {
    return read;
  }
  auto *image = static_cast<UINT8 *>(SmramAllocatePages(size));
  if (image == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The image goes back on every failure; the store set keeps it once it is built.
  SmramPagesGuard imagePages(image, size);
  VariableStore main;
  EFI_STATUS status = LoadMainStore(hob != nullptr, active, backup, image, size, &main);
  if (!EFI_ERROR(status)) {
    status = ApplyPendingReset(hob, &main);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  BuildStoreSet(main);
  imagePages.Keep();
  StoreEngine().MainImageBytes = size;
  return EFI_SUCCESS;
}

// Sizes the scratch pool from the HOB, opens the main and then the volatile store, starts the
// index and finally enlarges the pool if a store needs it. Fields are overwritten without freeing
// what they held, so stores from an earlier start must have been released before.
EFI_STATUS InitStores() {
  UINT8 *hob = nullptr;
  const EFI_STATUS found = FindStoreHob(GetHobList(), &hob);
  if (found == EFI_INVALID_PARAMETER) {
    return found;
  }
  UINT64 slice = STORE_SIZE_WITHOUT_HOB;
  if (hob != nullptr) {
    slice = ReadU32(hob + STORE_HOB_STORE_SIZE);
    // A small store still gets slices of at least this size.
    if (slice < SCRATCH_LEAST_SLICE) {
      slice = SCRATCH_LEAST_SLICE;
    }
  }

  StoreEngineState &engine = StoreEngine();
  engine.StoreConfig = 0;
  engine.Set = StoreSet{};
  for (auto &name : engine.NestedName) {
    name = nullptr;
  }
  engine.EnumCursor = 0;
  engine.MainStore = nullptr;
  engine.VolatileStore = nullptr;
  engine.Scratch = ScratchPool{};
  engine.ReloadStatus = EFI_SUCCESS;

  // The pool exists before the main store is opened, because a reset to defaults already writes
  // records.
  if (EFI_ERROR(GrowScratchPool(SCRATCH_SLICES * slice))) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = OpenMainStore(hob);
  if (!EFI_ERROR(status)) {
    status = OpenVolatileStore();
  }
  if (EFI_ERROR(status)) {
    ReleaseStores();
    return status;
  }
  IndexStart();

  // Each slice must hold the largest store that is written.
  UINT64 largest = slice;
  for (UINT32 i = 0; i < engine.Set.Count; ++i) {
    const VariableStore &store = engine.Set.Stores[i];
    // Stores marked as defaults are left out because they are not written and need no slice.
    if ((store.StoreFlags & STORE_DEFAULTS) == 0 && store.Length > largest) {
      largest = store.Length;
    }
  }
  // No slice is taken at this point, as growing requires. With slices of 0x10000 and a store of
  // 0x20000, the pool grows from 0x30000 to 0x60000 bytes.
  if (largest > slice && EFI_ERROR(GrowScratchPool(SCRATCH_SLICES * largest))) {
    ReleaseStores();
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}
