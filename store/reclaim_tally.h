// The reclaim measure of the main and the volatile store, kept current as the store changes:
// what MeasureReclaim would answer (the bytes a reclaimed copy holds and its GuidTable
// entries), so that QueryVariableInfo answers in constant time instead of walking every
// record of the store.
//
// The record writer tells the tally about every record it adds and every variable it deletes
// (TallyBefore, then TallyAfter once the write succeeded, or TallyLost after a failed one).
// Every rewrite of a store (reclaim, recovery, a merge or a move of the areas, an import, a
// replaced defaults image) rebuilds the name index, which drops the tallies (TallyForget):
// the next TalliedReclaim measures the store once and keeps its figures from then on. A
// store the tally cannot follow exactly (a variable it holds twice, one whose data cannot be
// read, more GUIDs than a GuidTable holds) is measured on every call, as before.
#pragma once

#include "efi/types.h"
#include "store/reclaim.h"
#include "store/variable_store.h"

// What MeasureReclaim(store) answers, from the tally when it is known for the store as it
// stands; otherwise measured, and the tally taken from the measure.
EFI_STATUS TalliedReclaim(VariableStore *store, ReclaimedSize *size);

// What one variable adds to a store's reclaimed copy, noted before a write changes it.
struct TallyNote {
  ReclaimTally *Tally = nullptr; // null: the store has no tally known, nothing to do after
  bool Counted = false;          // the variable was in the copy, with these figures
  UINT64 Size = 0;
  bool InTable = false; // named through a GuidTable entry (not its GUID in full)
  EFI_GUID Guid = {};
};

// Before a write to `store` changes the variable whose first record is `first` (null for a
// variable the store does not hold yet); `latest`, when known, is its latest instance.
TallyNote TallyBefore(const VariableStore *store, UINT8 *first, UINT8 *latest = nullptr);
// After the write succeeded: the variable's first record is now `first` (null: deleted), and
// `latest`, when known, its latest instance.
void TallyAfter(const TallyNote &note, const VariableStore *store, UINT8 *first,
                UINT8 *latest = nullptr);
// After a write that failed part way: the store is measured again when next asked.
void TallyLost(const VariableStore *store);
// Drops the tallies of both stores (their bytes were rewritten).
void TallyForget();
