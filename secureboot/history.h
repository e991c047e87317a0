// The earlier values of a variable that a store area still holds: the instances its latest
// value superseded, and the records of the variable deleted earlier under the same name,
// until a reclaim drops them. Read from the area's bytes with the store engine's own walk
// (view/store_records.h), newest first.
//
// Stateless: may be called from any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "efi/types.h"
#include "secureboot/report.h"
#include "view/store_records.h"

struct EarlierValue {
  UINT64 offset = 0; // of the record in the area
  RecordState state = RecordState::Superseded;
  UINT64 stamp = 0; // the time stamp the record holds, 0 when none
  std::vector<UINT8> data;
  std::vector<SignatureListInfo> lists; // for a key variable
  UINT64 unreadBytes = 0;
};

// The earlier values of name/guid in `area`, newest (latest in the store) first. Lists are
// read for the key variables (PK, KEK, db, dbx, dbt, dbr).
std::vector<EarlierValue> EarlierValues(std::span<const UINT8> area, std::u16string_view name,
                                        const EFI_GUID &guid);
