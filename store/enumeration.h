// The per-store halves of GetNextVariableName: finding the live first record after a
// previous name, and handing out a record's name and GUID. They move the store's Cursor.
#pragma once

#include "efi/types.h"
#include "store/variable_store.h"

// The live first record after the variable `name`/`guid` of `store` (the first record when
// `name` is empty), only records with NVAR_RUNTIME when `runtimeOnly`. EFI_INVALID_PARAMETER
// when the previous variable is not in the store (or lacks NVAR_RUNTIME when `runtimeOnly`),
// EFI_NOT_FOUND, with the Cursor cleared, after the last one.
EFI_STATUS NextNameAfter(const CHAR16 *name, const EFI_GUID *guid, VariableStore *store,
                         bool runtimeOnly, UINT8 **candidate);
// Copies the name and GUID of `record` out (CopyName rules) and sets the store's Cursor to
// it, passing over records whose name or GUID no caller can use. EFI_NOT_FOUND when none is
// left, EFI_BUFFER_TOO_SMALL with the size needed.
EFI_STATUS EmitName(UINT8 *record, CHAR16 *nameBuffer, UINT64 *nameSize, EFI_GUID *guidOut,
                    VariableStore *store, bool runtimeOnly);
// NextNameAfter and EmitName within one store, every live record counting.
EFI_STATUS NextNameInStore(UINT64 *nameSize, CHAR16 *name, EFI_GUID *guid, VariableStore *store);
