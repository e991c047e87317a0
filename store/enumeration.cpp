// The per-store steps of name enumeration.
#include "store/enumeration.h"

#include "efi/guids.h"
#include "store/lookup.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/store_view.h"

namespace {

bool HasRuntime(const UINT8 *record) {
  return (RecordFlags(record) & NVAR_RUNTIME) != 0;
}

// NextLiveRecord, also past records without NVAR_RUNTIME when `runtimeOnly`.
UINT8 *NextVisibleRecord(UINT8 *record, const VariableStore &store, bool runtimeOnly) {
  UINT8 *next = NextLiveRecord(record, store);
  while (runtimeOnly && next != nullptr && !HasRuntime(next)) {
    next = NextLiveRecord(next, store);
  }
  return next;
}

} // namespace

// ---- Enumeration steps ------------------------------------------------------------------

EFI_STATUS NextNameAfter(const CHAR16 *name, const EFI_GUID *guid, VariableStore *store,
                         bool runtimeOnly, UINT8 **candidate) {
  if (guid == nullptr || name == nullptr || store == nullptr || candidate == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *next = nullptr;
  if (name[0] == 0) {
    next = FirstLiveRecord(*store);
  } else {
    UINT8 *current = store->Cursor;
    if (current == nullptr || !IsWellFormed(current, *store) ||
        !MatchRecord(current, name, guid, *store)) {
      current = FindInSetStore(name, guid, *store);
    }
    if (current == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (runtimeOnly && !HasRuntime(current)) {
      return EFI_INVALID_PARAMETER;
    }
    next = NextLiveRecord(current, *store);
  }
  while (runtimeOnly && next != nullptr && !HasRuntime(next)) {
    next = NextLiveRecord(next, *store);
  }
  if (next == nullptr) {
    store->Cursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *candidate = next;
  return EFI_SUCCESS;
}

EFI_STATUS EmitName(UINT8 *record, CHAR16 *nameBuffer, UINT64 *nameSize, EFI_GUID *guidOut,
                    VariableStore *store, bool runtimeOnly) {
  for (;;) {
    if (record == nullptr || nameSize == nullptr || nameBuffer == nullptr || guidOut == nullptr ||
        store == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // A null GUID is turned into EFI_NOT_FOUND below, so it takes the same skip path as a name
    // that CopyName rejects.
    const UINT8 *guid = RecordGuid(record, *store);
    const EFI_STATUS named =
        guid != nullptr ? CopyName(record, nameBuffer, nameSize) : EFI_NOT_FOUND;
    if (named == EFI_NOT_FOUND) {
      // Passed over: a name without terminator inside its record, an unreadable GUID, and an
      // empty name, which as the previous name would start the enumeration over for good.
      record = NextVisibleRecord(record, *store, runtimeOnly);
      if (record == nullptr) {
        return EFI_NOT_FOUND;
      }
      continue;
    }
    // Errors such as EFI_BUFFER_TOO_SMALL return before the Cursor moves and before `guidOut` is
    // written, so a retry with the same previous name and GUID arrives at this record again.
    if (EFI_ERROR(named)) {
      return named;
    }
    std::memcpy(guidOut, guid, sizeof(EFI_GUID));
    store->Cursor = record;
    return EFI_SUCCESS;
  }
}

// `name` and `guid` are both input and output: NextNameAfter must finish matching the previous
// variable before EmitName overwrites them with the next one.
EFI_STATUS NextNameInStore(UINT64 *nameSize, CHAR16 *name, EFI_GUID *guid, VariableStore *store) {
  if (name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *next = nullptr;
  const EFI_STATUS status = NextNameAfter(name, guid, store, false, &next);
  if (EFI_ERROR(status)) {
    return status;
  }
  return EmitName(next, name, nameSize, guid, store, false);
}
