// The ScratchPool: one SMRAM buffer cut into three equal slices, taken and returned within
// one operation by the record writer, the flash back-end, reclaim, QueryVariableInfo and the
// defaults image check. Start-up sizes it so that each slice holds the largest store.
#pragma once

#include "efi/types.h"

inline constexpr UINT32 SCRATCH_SLICES = 3;

struct ScratchPool {
  UINT8 *ScratchBase = nullptr;
  UINT64 ScratchSize = 0;
  bool InUse[SCRATCH_SLICES] = {};
};

// The pool, of the bound store engine state.
ScratchPool &Scratch();

// The lowest free slice when `size` fits one, else null (also without a pool).
void *AllocScratch(UINT64 size);

// Returns the slice that starts at `address`; any other address is ignored.
void FreeScratch(void *address);

// A slice taken for one operation, returned when the operation's scope ends, on every path.
// Null when no slice was free or `size` does not fit one; no slice is asked for when `take`
// is false.
class ScratchSlice {
public:
  explicit ScratchSlice(UINT64 size, bool take = true)
      : bytes_(take ? static_cast<UINT8 *>(AllocScratch(size)) : nullptr) {}
  ~ScratchSlice() { FreeScratch(bytes_); }
  ScratchSlice(const ScratchSlice &) = delete;
  ScratchSlice &operator=(const ScratchSlice &) = delete;
  UINT8 *get() const { return bytes_; }

private:
  UINT8 *bytes_;
};

// Makes the pool `size` bytes (three slices of size / 3) when it is smaller, from SMRAM pages:
// the new buffer is taken first and the old one released only then, so that on failure
// (EFI_OUT_OF_RESOURCES) the pool stays as it was. No slice may be in use.
EFI_STATUS GrowScratchPool(UINT64 size);

// Returns the pool's pages and leaves no pool.
void ReleaseScratchPool();

// Bytes in one slice.
inline UINT64 ScratchSliceSize() {
  return Scratch().ScratchSize / SCRATCH_SLICES;
}
