// SMM memory: SMST allocator wrappers and the block pool (layout in memory.h).
#include "smm/memory.h"

#include "efi/le.h"
#include "platform/boot_services.h"
#include "platform/smst.h"
#include "smm/environment.h"

namespace {

// Hands out SMRAM in two ways: directly through the SMST found in the environment record, or from
// a private pool that is itself one such allocation. The pool keeps its bookkeeping inside its own
// memory as absolute 64-bit addresses, hence the conversions between pointers and integers.
// PoolCreate writes only the header; the first PoolAllocate or PoolFree then formats the pool
// through PoolReset. Later calls check the header with DescriptorRange and walk the descriptors
// from the newest block to the oldest.
UINT8 *ToPointer(UINT64 address) {
  return reinterpret_cast<UINT8 *>(static_cast<std::uintptr_t>(address));
}
UINT64 ToAddress(const void *pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

UINTN PagesFor(UINTN size) {
  // Dividing first keeps sizes near the top of UINTN from overflowing, as adding 4095 before the
  // division would. 4096 gives 1, 4097 gives 2 and 0 gives 0.
  return size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0 ? 1 : 0);
}

UINT8 *BlockPool() {
  return MemoryState().BlockPool;
}

// The descriptor walk shared by PoolAllocate and PoolFree: the header's DescLow and DescTop
// when they describe a well-formed descriptor area, false otherwise.
bool DescriptorRange(const UINT8 *pool, UINT64 *descLow, UINT64 *descTop) {
  *descLow = ReadU64(pool + POOL_DESC_LOW);
  *descTop = ReadU64(pool + POOL_DESC_TOP);
  const UINT64 dataStart = ReadU64(pool + POOL_DATA_START);
  // The order is tested before the subtraction so that it cannot wrap. A distance that is a
  // multiple of 16 makes a walk from descLow land exactly on descTop.
  return *descLow <= *descTop && *descLow >= dataStart &&
         (*descTop - *descLow) % BLOCK_DESCRIPTOR_SIZE == 0;
}

} // namespace

// ---- SMST wrappers ----------------------------------------------------------------------

void *SmramAllocate(UINTN size) {
  EFI_SMM_SYSTEM_TABLE2 *smst = Environment().Smst;
  if (smst == nullptr) {
    return nullptr;
  }
  void *buffer = nullptr;
  if (EFI_ERROR(smst->SmmAllocatePool(EfiRuntimeServicesData, size, &buffer))) {
    return nullptr;
  }
  return buffer;
}

void *SmramAllocateCopy(UINTN size, const void *source) {
  void *buffer = SmramAllocate(size);
  // With size 0 the source is not read and may be null; otherwise it must be readable for size
  // bytes.
  if (buffer != nullptr && size != 0 && buffer != source) {
    std::memmove(buffer, source, size);
  }
  return buffer;
}

void RoutedFree(void *address) {
  if (address == nullptr) {
    return;
  }
  const EnvironmentRecord &env = Environment();
  const UINT64 target = ToAddress(address);
  for (UINTN i = 0; env.SmramRanges != nullptr && i < env.SmramRangeCount; ++i) {
    const EFI_SMRAM_DESCRIPTOR &range = env.SmramRanges[i];
    // Comparing the distance avoids computing the end of the range, which could overflow. The end
    // is exclusive: for start 0x1000 and size 0x1000, 0x1FFF is inside and 0x2000 is not.
    if (target >= range.CpuStart && target - range.CpuStart < range.PhysicalSize) {
      if (env.Smst != nullptr) {
        env.Smst->SmmFreePool(address);
      }
      // Reached without an SMST too, so that an SMRAM address does not go on to the boot-services
      // FreePool.
      return;
    }
  }
  if (env.BootServices != nullptr) {
    env.BootServices->FreePool(address);
  }
}

void *SmramAllocatePages(UINTN size) {
  EFI_SMM_SYSTEM_TABLE2 *smst = Environment().Smst;
  if (smst == nullptr) {
    return nullptr;
  }
  EFI_PHYSICAL_ADDRESS memory = 0;
  if (EFI_ERROR(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, PagesFor(size),
                                       &memory))) {
    return nullptr;
  }
  return ToPointer(memory);
}

void SmramFreePages(void *address, UINTN size) {
  EFI_SMM_SYSTEM_TABLE2 *smst = Environment().Smst;
  if (smst != nullptr && address != nullptr) {
    // The page count is worked out again from size, so the caller must pass the size it allocated
    // with or one that rounds to the same count.
    smst->SmmFreePages(ToAddress(address), PagesFor(size));
  }
}

// ---- Block pool -------------------------------------------------------------------------

void PoolCreate() {
  SmmMemoryState &memory = MemoryState();
  if (memory.BlockPool != nullptr) {
    return;
  }
  UINT8 *pool = static_cast<UINT8 *>(SmramAllocate(BLOCK_POOL_SIZE));
  if (pool == nullptr) {
    return;
  }
  const UINT64 dataStart = ToAddress(pool) + BLOCK_POOL_HEADER_SIZE;
  WriteU64(pool + POOL_DATA_START, dataStart);
  WriteU64(pool + POOL_DATA_SIZE, BLOCK_POOL_SIZE - BLOCK_POOL_HEADER_SIZE);
  WriteU64(pool + POOL_DESC_LOW, 0);
  WriteU64(pool + POOL_DESC_TOP, ToAddress(pool) + BLOCK_POOL_SIZE - BLOCK_DESCRIPTOR_SIZE);
  WriteU64(pool + POOL_HIGH_WATER, dataStart);
  // Published last, when the header is complete.
  memory.BlockPool = pool;
}

void PoolReset() {
  UINT8 *pool = BlockPool();
  if (pool == nullptr) {
    return;
  }
  const UINT64 dataStart = ReadU64(pool + POOL_DATA_START);
  const UINT64 descTop = ReadU64(pool + POOL_DESC_TOP);
  // The data size runs to the end of the pool, so this clears the descriptors as well and has to
  // precede writing the new one. Pointers handed out earlier are no longer valid afterwards.
  std::memset(ToPointer(dataStart), 0, ReadU64(pool + POOL_DATA_SIZE));
  WriteU64(pool + POOL_DESC_LOW, descTop);
  UINT8 *top = ToPointer(descTop);
  WriteU64(top + BLOCK_ADDRESS, dataStart);
  top[BLOCK_UNITS] = 0;
  top[BLOCK_IN_USE] = 0;
  WriteU64(pool + POOL_HIGH_WATER, dataStart);
}

void *PoolAllocate(UINTN size) {
  UINT8 *pool = BlockPool();
  if (pool == nullptr) {
    return nullptr;
  }
  if (ReadU64(pool + POOL_DESC_LOW) == 0) {
    PoolReset();
  }
  // A 0-byte request takes one unit, so that every live allocation has its own address.
  const UINTN units =
      size == 0 ? 1 : size / BLOCK_UNIT_SIZE + (size % BLOCK_UNIT_SIZE != 0 ? 1 : 0);
  // The unit count is stored in one byte: 32640 bytes make 255 units, while 32641 make 256 and are
  // refused.
  if (units > BLOCK_MAX_UNITS) {
    return nullptr;
  }
  UINT64 descLow = 0;
  UINT64 descTop = 0;
  if (!DescriptorRange(pool, &descLow, &descTop)) {
    return nullptr;
  }

  // First fit, newest block first.
  for (UINT64 d = descLow; d <= descTop; d += BLOCK_DESCRIPTOR_SIZE) {
    UINT8 *desc = ToPointer(d);
    // The empty descriptor of a fresh pool has 0 units and cannot match, since at least one is
    // asked for. A larger block is taken whole and keeps its unit count.
    if (desc[BLOCK_IN_USE] == 0 && desc[BLOCK_UNITS] >= units) {
      desc[BLOCK_IN_USE] = 1;
      return ToPointer(ReadU64(desc + BLOCK_ADDRESS));
    }
  }

  // A new block after the highest one. Only the initial empty descriptor has 0 units; it is
  // taken over instead of opening a new slot.
  const UINT8 *low = ToPointer(descLow);
  const UINT64 start = ReadU64(low + BLOCK_ADDRESS) + low[BLOCK_UNITS] * BLOCK_UNIT_SIZE;
  const UINT64 slot = low[BLOCK_UNITS] == 0 ? descLow : descLow - BLOCK_DESCRIPTOR_SIZE;
  const UINT64 end = start + units * BLOCK_UNIT_SIZE;
  // Raised before the fit check, so the mark also counts requests that are then refused.
  if (end > ReadU64(pool + POOL_HIGH_WATER)) {
    WriteU64(pool + POOL_HIGH_WATER, end);
  }
  // The block must end below its own descriptor. DescLow is still unchanged here, so a refusal
  // leaves the pool's blocks as they were.
  if (end >= slot) {
    return nullptr;
  }
  WriteU64(pool + POOL_DESC_LOW, slot);
  UINT8 *desc = ToPointer(slot);
  WriteU64(desc + BLOCK_ADDRESS, start);
  desc[BLOCK_UNITS] = static_cast<UINT8>(units);
  desc[BLOCK_IN_USE] = 1;
  return ToPointer(start);
}

void PoolFree(void *address) {
  UINT8 *pool = BlockPool();
  if (pool == nullptr) {
    return;
  }
  if (ReadU64(pool + POOL_DESC_LOW) == 0) {
    PoolReset();
  }
  UINT64 descLow = 0;
  UINT64 descTop = 0;
  if (!DescriptorRange(pool, &descLow, &descTop)) {
    return;
  }
  const UINT64 target = ToAddress(address);
  for (UINT64 d = descLow; d <= descTop; d += BLOCK_DESCRIPTOR_SIZE) {
    UINT8 *desc = ToPointer(d);
    // Requiring the in-use mark makes a repeated free of the same block do nothing.
    if (desc[BLOCK_IN_USE] == 1 && ReadU64(desc + BLOCK_ADDRESS) == target) {
      desc[BLOCK_IN_USE] = 0;
      // Clears the whole block, not just the bytes once asked for; PoolAllocate relies on this
      // when it reuses a block without zeroing it.
      std::memset(address, 0, desc[BLOCK_UNITS] * BLOCK_UNIT_SIZE);
      return;
    }
  }
}

UINTN PoolBytesInUse() {
  const UINT8 *pool = BlockPool();
  // Unlike PoolAllocate and PoolFree, this only reads and leaves an unformatted pool unformatted.
  if (pool == nullptr || ReadU64(pool + POOL_DESC_LOW) == 0) {
    return 0;
  }
  UINT64 descLow = 0;
  UINT64 descTop = 0;
  if (!DescriptorRange(pool, &descLow, &descTop)) {
    return 0;
  }
  UINTN bytes = 0;
  for (UINT64 d = descLow; d <= descTop; d += BLOCK_DESCRIPTOR_SIZE) {
    const UINT8 *desc = ToPointer(d);
    if (desc[BLOCK_IN_USE] == 1) {
      bytes += desc[BLOCK_UNITS] * BLOCK_UNIT_SIZE;
    }
  }
  return bytes;
}
