// A table of variables by (name, GUID) for the passes that meet every variable of a store
// once: reclaim's duplicate check and the name index rebuild. It holds nonzero 32-bit
// handles (what a handle means is the user's: a record offset, a node number) in one
// ScratchPool slice, filed by a hash of the name and GUID with open addressing, so that
// finding a variable compares it with the few handles of its probe chain instead of walking
// a store. A pass that gets no slice works without the table (IsOpen() is false) and falls
// back to its walk; so does a pass whose table had to refuse a handle, for a table that
// misses a variable would answer absent for a variable that is there.
#pragma once

#include "efi/types.h"
#include "store/variable_store.h"

// The hash of a variable, from its name and GUID.
UINT64 VariableHash(const CHAR16 *name, const EFI_GUID *guid);
// The same hash from a first record's stored name and its GUID; false when the record's
// name or GUID cannot be read.
bool RecordHash(const UINT8 *record, const VariableStore &store, UINT64 *hash);

class VariableTable {
public:
  VariableTable() = default;
  VariableTable(const VariableTable &) = delete;
  VariableTable &operator=(const VariableTable &) = delete;
  ~VariableTable();

  // Takes a slice for up to `entries` handles (at most half full); false, with the table
  // closed, when there is none or the slice is too small.
  bool Open(UINT64 entries);
  // True while the table holds every handle filed: only then does Find answer for the pass.
  bool IsOpen() const { return slots_ != nullptr && !refused_; }

  // The first handle filed under `hash` for which match(handle) is true, or 0.
  template <typename Match>
  UINT32 Find(UINT64 hash, Match match) const {
    if (!IsOpen()) {
      return 0;
    }
    for (UINT64 i = hash % capacity_; slots_[i] != 0; i = (i + 1) % capacity_) {
      if (match(slots_[i])) {
        return slots_[i];
      }
    }
    return 0;
  }
  // Files a nonzero handle under `hash`. A table that already holds as many handles as it
  // was opened for refuses it and is closed from then on.
  void Insert(UINT64 hash, UINT32 handle);

private:
  UINT32 *slots_ = nullptr;
  UINT64 capacity_ = 0;
  UINT64 entries_ = 0;
  UINT64 used_ = 0;
  bool refused_ = false;
};
