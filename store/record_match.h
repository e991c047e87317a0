// Matching a request's UCS-2 name and GUID with a store's first records, and reading a
// variable's current data from its chain. Nothing here changes a store.
#pragma once

#include "efi/types.h"
#include "store/variable_store.h"

// ---- Matching ---------------------------------------------------------------------------

// Measures a first record's stored name: characters before the terminator and the stored
// byte length with terminator. False when the terminator does not lie inside the record.
bool MeasureName(const UINT8 *record, UINT64 *characters, UINT64 *storedSize);

// True when the first record holds exactly `name` (a stored 8-bit name matches only
// characters below 0x100) under `guid`; `*nameSize`, when asked for, is its stored name size.
bool MatchRecord(const UINT8 *record, const CHAR16 *name, const EFI_GUID *guid,
                 const VariableStore &store, UINT64 *nameSize = nullptr);
// True when two first records, in stores of the same class (non-volatile or not), are the
// same variable: the same name in the same stored width, and the same GUID.
bool SameVariable(const UINT8 *recordA, const VariableStore &storeA, const UINT8 *recordB,
                  const VariableStore &storeB);
// The variable's live first record in `store` (the first in address order), or null;
// `*nameSize`, when asked for, is its stored name size.
UINT8 *FindInStore(const CHAR16 *name, const EFI_GUID *guid, const VariableStore &store,
                   UINT64 *nameSize = nullptr);

// Copies a first record's name into `buffer` as UCS-2 with its terminator; `*size` is the
// buffer's byte size in and the name's out. EFI_NOT_FOUND for a name no caller can use (no
// terminator inside the record, or empty: as a previous name it would restart an
// enumeration); EFI_BUFFER_TOO_SMALL when it does not fit.
EFI_STATUS CopyName(const UINT8 *record, CHAR16 *buffer, UINT64 *size);

// ---- Reading ----------------------------------------------------------------------------

// Copies the current data of the variable whose first record is `record` (stored name size
// `nameSize`) into `buffer`, `*size` being its capacity in and the data size out, with its
// attributes when asked for. EFI_NOT_FOUND for a null or damaged record,
// EFI_BUFFER_TOO_SMALL when the data does not fit, EFI_ABORTED when it cannot be read.
EFI_STATUS ReadRecord(UINT8 *record, UINT64 nameSize, UINT32 *attributes, UINT64 *size,
                      void *buffer, const VariableStore &store);
// FindInStore, then ReadRecord; `*recordOut`, when asked for, is the record found.
// EFI_INVALID_PARAMETER without a GUID or size, or with a null buffer of nonzero size.
EFI_STATUS FindAndRead(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINT64 *size,
                       void *buffer, const VariableStore &store, UINT8 **recordOut = nullptr);
