// The lookup of a variable across the StoreSet, through the name index while it is on.
#pragma once

#include "efi/types.h"
#include "store/variable_store.h"

// What FindVariable found. The primary match is the first in StoreSet order; the live match
// is the first match outside the defaults stores (see FindVariable).
struct VariableMatch {
  UINT64 NameSize = 0;            // stored name length of the primary first record
  VariableStore *Store = nullptr; // store of the primary match
  UINT8 *Record = nullptr;        // primary first record
  UINT8 *Latest = nullptr;        // its latest instance
  UINT8 *LiveRecord = nullptr;    // live outputs, filled only with LookupDepth::WithLive
  UINT8 *LiveLatest = nullptr;
  VariableStore *LiveStore = nullptr;
  UINT64 LiveNameSize = 0; // stored name length of the live first record
};

// How far FindVariable looks: the primary match only, or on to the live match as well (the
// copy a write changes, which may lie after a defaults store's copy).
enum class LookupDepth { PrimaryOnly, WithLive };

// Finds the variable in the StoreSet; false when no store holds it. With WithLive, a match
// only in defaults stores leaves the live outputs null.
bool FindVariable(const CHAR16 *name, const EFI_GUID *guid, VariableMatch *match,
                  LookupDepth depth = LookupDepth::PrimaryOnly);

// FindInStore(name, guid, *store) for a store of the StoreSet, answered through the name index
// while it is on: the index's answer is the first store that holds the variable and its
// record there, so a store before it holds no match, and a store after it is walked.
UINT8 *FindInSetStore(const CHAR16 *name, const EFI_GUID *guid, const VariableStore &store);

// The primary match's attributes and a pointer to its current data, read in place.
// EFI_NOT_FOUND, EFI_INVALID_PARAMETER without the out-pointers, EFI_ABORTED when the data
// cannot be read.
EFI_STATUS PeekVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                        UINT8 **dataPointer, UINT64 *dataSize);
