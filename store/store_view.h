// The view of a store: opening a view derives a descriptor's bookkeeping from the area's
// bytes, and the walks visit its well-formed records in address order. Nothing here changes
// a store's bytes; only OpenStoreView, OpenNestedStore, ScanStoreEnd and
// ReopenDefaultsStores change descriptor fields.
//
// The rest of the read side builds on it: record_match.h (a request's name and GUID against
// a stored record, reading a variable's data), enumeration.h (the per-store steps of
// GetNextVariableName) and lookup.h (FindVariable, the one lookup across the StoreSet).
#pragma once

#include "efi/types.h"
#include "smm/bound_state.h"
#include "store/variable_store.h"

// The store engine's state (the StoreSet, its cursors and pointers), of the bound driver state.
inline StoreEngineState &StoreEngine() {
  return BoundState<StoreEngineState>::Get();
}

// ---- Store views ------------------------------------------------------------------------

// The caller has set Begin, Length, HeaderSize, StoreFlags and Ops; derives the rest: First
// after the header, the GuidTable at the end, GuidCount, and Free and LastRecordSize as far
// as a read-only view needs them.
void OpenStoreView(VariableStore *store);

// Opens the defaults store held in variable `name` (DefaultsImageGuid) of `parent` into
// `out`, read in place. Null when the variable or its data is missing.
VariableStore *OpenNestedStore(const CHAR16 *name, const VariableStore &parent, VariableStore *out);

// For a store that will be written: finds the true Free, GuidCount and LastRecordSize,
// stepping over one unreadable record at Free (an interrupted write).
void ScanStoreEnd(VariableStore *store);

// Opens the nested defaults stores of the StoreSet again after the main store's bytes moved.
void ReopenDefaultsStores();

// ---- Walks ------------------------------------------------------------------------------

// The next well-formed record after `record` (live or not, first or data-only), stepping
// over damaged records of plausible size; null at the end of the records.
UINT8 *NextRecord(UINT8 *record, const VariableStore &store);
// The next live first record after `record` (NVAR_VALID set, not data-only); null at the end.
UINT8 *NextLiveRecord(UINT8 *record, const VariableStore &store);
// The store's first live first record; null when it holds none.
UINT8 *FirstLiveRecord(const VariableStore &store);
// How many live first records the store holds (what a table of its variables is sized for).
UINT64 LiveRecordCount(const VariableStore &store);

// ---- The StoreSet -----------------------------------------------------------------------

// Position of `store` in the StoreSet, or STORE_SET_CAPACITY when it is not an entry.
UINT32 StoreIndexOf(const VariableStore *store);
