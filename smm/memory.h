// SMM memory: the wrappers around the SMST's pool and page allocators, and the block pool.
//
// Code in SMRAM cannot use the boot-time allocator. SmramAllocate, SmramAllocateCopy and
// SmramAllocatePages take SMRAM through the SMST and answer null for every failure; RoutedFree
// returns a buffer to the SMRAM pool or to the boot-services pool according to where it lies.
//
// The block pool is a private 64 KiB SMRAM region for the many short-lived buffers of one
// certificate parse: a first-fit allocator of whole 128-byte units whose blocks are never
// split or merged, and PoolReset, which releases every block at once. Memory it hands out is
// zero. Its layout, read and written with the little-endian helpers:
//
//   pool + 0        header, five u64 fields: DataStart (pool + 40), DataSize (0xFFD8),
//                   DescLow (lowest descriptor in use; 0 until the first reset),
//                   DescTop (pool + 0xFFF0), HighWater (highest block end ever handed out)
//   DataStart ...   blocks, growing upward
//   ... DescTop     16-byte descriptors growing downward, the one at DescTop describing the
//                   lowest block: BlockAddress u64, Units u8 (128-byte units), InUse u8
#pragma once

#include "efi/types.h"
#include "smm/bound_state.h"

inline constexpr UINTN BLOCK_POOL_SIZE = 0x10000;
inline constexpr UINTN BLOCK_POOL_HEADER_SIZE = 40;
inline constexpr UINTN BLOCK_UNIT_SIZE = 128;
inline constexpr UINTN BLOCK_MAX_UNITS = 255; // largest block: 32640 bytes
inline constexpr UINTN BLOCK_DESCRIPTOR_SIZE = 16;

// Offsets of the header fields.
inline constexpr UINTN POOL_DATA_START = 0;
inline constexpr UINTN POOL_DATA_SIZE = 8;
inline constexpr UINTN POOL_DESC_LOW = 16;
inline constexpr UINTN POOL_DESC_TOP = 24;
inline constexpr UINTN POOL_HIGH_WATER = 32;

// Offsets of the descriptor fields.
inline constexpr UINTN BLOCK_ADDRESS = 0;
inline constexpr UINTN BLOCK_UNITS = 8;
inline constexpr UINTN BLOCK_IN_USE = 9;

// What the memory services keep between requests.
struct SmmMemoryState {
  UINT8 *BlockPool = nullptr; // start of the block pool; null when it could not be created
};

// The memory services' state, of the bound driver state.
inline SmmMemoryState &MemoryState() {
  return BoundState<SmmMemoryState>::Get();
}

// SMRAM from SmmAllocatePool (EfiRuntimeServicesData), or null on any error or without SMST.
void *SmramAllocate(UINTN size);
// SmramAllocate(size), then an overlap-safe copy of size bytes from source (when size is not
// 0 and the new buffer is not source).
void *SmramAllocateCopy(UINTN size, const void *source);
// SmmFreePool when address lies in one of the SMRAM ranges, BootServices->FreePool
// otherwise. A null address is ignored.
void RoutedFree(void *address);
// ceil(size / 4096) SMRAM pages from SmmAllocatePages (AllocateAnyPages,
// EfiRuntimeServicesData), or null on any error or without SMST.
void *SmramAllocatePages(UINTN size);
// Returns pages that SmramAllocatePages(size) gave out.
void SmramFreePages(void *address, UINTN size);

// Pages of SmramAllocatePages that go back when the guard ends, on whatever path, unless
// Keep() took them over first. A null address is nothing to return.
class SmramPagesGuard {
public:
  SmramPagesGuard(void *address, UINTN size) : address_(address), size_(size) {}
  ~SmramPagesGuard() {
    if (address_ != nullptr) {
      SmramFreePages(address_, size_);
    }
  }
  SmramPagesGuard(const SmramPagesGuard &) = delete;
  SmramPagesGuard &operator=(const SmramPagesGuard &) = delete;
  // The pages, now the caller's for good.
  void *Keep() {
    void *address = address_;
    address_ = nullptr;
    return address;
  }

private:
  void *address_;
  UINTN size_;
};

// Takes the 64 KiB region of the block pool and writes its header (unformatted: DescLow 0).
// Run once by environment set-up; does nothing when the pool already exists. When the
// allocation fails the pool stays absent and PoolAllocate always answers null.
void PoolCreate();
// A zeroed block of at least size bytes (a 0-byte request is served as one unit), or null
// when the pool is absent or full, size exceeds 32640, or the header is inconsistent.
void *PoolAllocate(UINTN size);
// Marks the block that starts at address free and zeroes it; any other address is ignored.
void PoolFree(void *address);
// Releases every block: zeroes the data area and formats it with one empty descriptor.
void PoolReset();
// The bytes of the blocks handed out and not yet freed (whole units); 0 when the pool is
// absent, unformatted or its header is inconsistent.
UINTN PoolBytesInUse();
