// GetVariable, the UEFI variable read service, and StoreGetVariable, the same contract
// answered from the stores only (for code that reads variables for its own decisions).
#pragma once

#include "efi/types.h"

// A Get hook takes the five request arguments unchanged; EFI_UNSUPPORTED declines.
using GetHook = EFI_STATUS (*)(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 *attributes, UINT64 *dataSize, void *data);

// The fixed, null-terminated chain of Get hooks, offered every request in table order. The
// board layer, which owns the hooks, defines it (board/hook_chains.cpp).
extern const GetHook GetHookChain[];

EFI_STATUS GetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 *attributes,
                       UINT64 *dataSize, void *data);

EFI_STATUS StoreGetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                            UINT32 *attributes, UINT64 *dataSize, void *data);
