// The view of a store and the lookup across the store set.
//
// Opening a view derives a descriptor's bookkeeping from the area's bytes; the walks visit
// well-formed records in address order; matching compares a request's UCS-2 name and GUID
// with a stored first record; reading copies a variable's current data (or points at it in
// place); the enumeration steps are the per-store halves of GetNextVariableName; and
// FindVariable is the one lookup of a variable across the whole StoreSet. Nothing here
// changes a store's bytes; only OpenStoreView, ScanStoreEnd, ReopenDefaultsStores and the
// enumeration steps change descriptor fields.
#pragma once

#include "efi/types.h"
#include "store/variable_store.h"

// The store engine's state (the StoreSet, its cursors and pointers), kept in DriverState.
StoreEngineState &StoreEngine();

// ---- Store views ------------------------------------------------------------------------

// The caller has set Begin, Length, HeaderSize, StoreFlags and Ops; derives the rest.
void OpenStoreView(VariableStore *store);

// Opens the defaults store held in variable `name` (DefaultsImageGuid) of `parent` into
// `out`, read in place. Null when the variable or its data is missing.
VariableStore *OpenNestedStore(const CHAR16 *name, const VariableStore &parent, VariableStore *out);

// For a store that will be written: finds the true Free, GuidCount and LastRecordSize.
void ScanStoreEnd(VariableStore *store);

// Opens the nested defaults stores of the StoreSet again after the main store's bytes moved.
void ReopenDefaultsStores();

// ---- Walks ------------------------------------------------------------------------------

UINT8 *NextRecord(UINT8 *record, const VariableStore &store);
UINT8 *NextLiveRecord(UINT8 *record, const VariableStore &store);
UINT8 *FirstLiveRecord(const VariableStore &store);

// ---- Matching ---------------------------------------------------------------------------

// Measures a first record's stored name: characters before the terminator and the stored
// byte length with terminator. False when the terminator does not lie inside the record.
bool MeasureName(const UINT8 *record, UINT64 *characters, UINT64 *storedSize);

bool MatchRecord(const UINT8 *record, const CHAR16 *name, const EFI_GUID *guid,
                 const VariableStore &store, UINT64 *nameSize = nullptr);
bool SameVariable(const UINT8 *recordA, const VariableStore &storeA, const UINT8 *recordB,
                  const VariableStore &storeB);
UINT8 *FindInStore(const CHAR16 *name, const EFI_GUID *guid, const VariableStore &store,
                   UINT64 *nameSize = nullptr);

// ---- Reading ----------------------------------------------------------------------------

EFI_STATUS ReadRecord(UINT8 *record, UINT64 nameSize, UINT32 *attributes, UINT64 *size,
                      void *buffer, const VariableStore &store);
EFI_STATUS FindAndRead(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINT64 *size,
                       void *buffer, const VariableStore &store, UINT8 **recordOut = nullptr);

// ---- Enumeration steps ------------------------------------------------------------------

EFI_STATUS NextNameAfter(const CHAR16 *name, const EFI_GUID *guid, VariableStore *store,
                         bool runtimeOnly, UINT8 **candidate);
// Copies a first record's name into `buffer` as UCS-2 with its terminator; `*size` is the
// buffer's byte size in and the name's out. EFI_NOT_FOUND for a name no caller can use (no
// terminator inside the record, or empty: as a previous name it would restart an
// enumeration); EFI_BUFFER_TOO_SMALL when it does not fit.
EFI_STATUS CopyName(const UINT8 *record, CHAR16 *buffer, UINT64 *size);
EFI_STATUS EmitName(UINT8 *record, CHAR16 *nameBuffer, UINT64 *nameSize, EFI_GUID *guidOut,
                    VariableStore *store, bool runtimeOnly);
EFI_STATUS NextNameInStore(UINT64 *nameSize, CHAR16 *name, EFI_GUID *guid, VariableStore *store);

// ---- Across stores ----------------------------------------------------------------------

// What FindVariable found. The primary match is the first in StoreSet order; the live match
// is the first match outside the defaults stores (see FindVariable).
struct VariableMatch {
  UINT64 NameSize = 0;            // stored name length of the primary first record
  VariableStore *Store = nullptr; // store of the primary match
  UINT8 *Record = nullptr;        // primary first record
  UINT8 *Latest = nullptr;        // its latest instance
  UINT8 *LiveRecord = nullptr;    // live outputs, filled only when asked for
  UINT8 *LiveLatest = nullptr;
  VariableStore *LiveStore = nullptr;
  UINT64 LiveNameSize = 0; // stored name length of the live first record
};

bool FindVariable(const CHAR16 *name, const EFI_GUID *guid, VariableMatch *match,
                  bool wantLive = false);

EFI_STATUS PeekVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                        UINT8 **dataPointer, UINT64 *dataSize);

// Position of `store` in the StoreSet, or STORE_SET_CAPACITY when it is not an entry.
UINT32 StoreIndexOf(const VariableStore *store);
