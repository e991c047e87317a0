// The ScratchPool's three slices.
#include "store/scratch_pool.h"

#include "smm/memory.h"
#include "store/store_view.h"

// Keeps the engine's scratch memory as one buffer with an InUse flag for each slice. AllocScratch
// and FreeScratch flip the flags and work out slice addresses from ScratchBase and the current
// ScratchSize, so the buffer must not change while a slice is taken. GrowScratchPool and
// ReleaseScratchPool replace or drop that buffer.
ScratchPool &Scratch() {
  return StoreEngine().Scratch;
}

void *AllocScratch(UINT64 size) {
  ScratchPool &pool = Scratch();
  if (pool.ScratchBase == nullptr || size > ScratchSliceSize()) {
    return nullptr;
  }
  for (UINT32 i = 0; i < SCRATCH_SLICES; ++i) {
    if (!pool.InUse[i]) {
      pool.InUse[i] = true;
      return pool.ScratchBase + i * ScratchSliceSize();
    }
  }
  return nullptr;
}

void FreeScratch(void *address) {
  ScratchPool &pool = Scratch();
  if (pool.ScratchBase == nullptr) {
    return;
  }
  for (UINT32 i = 0; i < SCRATCH_SLICES; ++i) {
    if (address == pool.ScratchBase + i * ScratchSliceSize()) {
      pool.InUse[i] = false;
      return;
    }
  }
}

EFI_STATUS GrowScratchPool(UINT64 size) {
  ScratchPool &pool = Scratch();
  if (pool.ScratchBase != nullptr && size <= pool.ScratchSize) {
    return EFI_SUCCESS;
  }
  auto *base = static_cast<UINT8 *>(SmramAllocatePages(size));
  if (base == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // This also resets all the pool's fields, so the new base and size have to be stored after it.
  ReleaseScratchPool();
  pool.ScratchBase = base;
  pool.ScratchSize = size;
  return EFI_SUCCESS;
}

void ReleaseScratchPool() {
  ScratchPool &pool = Scratch();
  if (pool.ScratchBase != nullptr) {
    SmramFreePages(pool.ScratchBase, pool.ScratchSize);
  }
  pool = ScratchPool{};
}
