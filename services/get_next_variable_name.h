// GetNextVariableName: enumerates the names and GUIDs of all visible variables, one per
// call, in StoreSet order and within a store in address order. Variables of a
// STORE_SHADOWED store that an earlier store already holds are listed once; while the
// runtime filter is active only runtime variables are listed.
#pragma once

#include "efi/types.h"

EFI_STATUS GetNextVariableName(UINT64 *variableNameSize, CHAR16 *variableName,
                               EFI_GUID *vendorGuid);
