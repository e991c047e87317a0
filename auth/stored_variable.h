// A variable's current data read in place for a decision of the authenticated-variable code.
#pragma once

#include "efi/types.h"
#include "store/lookup.h"

// True when the variable is stored with at least one byte of data; *data then points at it in
// the store and *size is its length.
inline bool StoredData(const CHAR16 *name, const EFI_GUID *guid, const UINT8 **data, UINT64 *size) {
  UINT8 *pointer = nullptr;
  UINT64 length = 0;
  if (EFI_ERROR(PeekVariable(name, guid, nullptr, &pointer, &length)) || pointer == nullptr ||
      length == 0) {
    return false;
  }
  *data = pointer;
  *size = length;
  return true;
}
