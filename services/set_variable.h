// SetVariable, the UEFI variable write service, in three layers:
// - SetVariableCore creates, updates, appends to and deletes one variable in the StoreSet,
//   falling back on reclaim when the store is full or damaged (the Secure Boot code calls it
//   directly as its internal write, which passes the lock list: only the pipeline holds a
//   request to it);
// - SetVariablePipeline wraps it for every outside caller: validation, the lock list, the
//   Super I/O bracket, the Set hook chains, and mirroring into the sibling's buffers;
// - PrivateSetVariable (MorFilter first) and SmmSetVariable (lock list off) are the entries.
#pragma once

#include "efi/types.h"

EFI_STATUS SetVariableCore(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                           UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS SetVariablePipeline(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS PrivateSetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                              UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS SmmSetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                          UINT64 dataSize, const void *data);

// A Set hook takes the five request arguments; EFI_UNSUPPORTED declines.
using SetHook = EFI_STATUS (*)(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 attributes, UINT64 dataSize, const void *data);
// A result hook also gets the status of the write; its own status is never the caller's.
using SetResultHook = EFI_STATUS (*)(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                     UINT32 attributes, UINT64 dataSize, const void *data,
                                     EFI_STATUS result);
// The fixed, null-terminated chains, defined where the hooks are known: board/hook_chains.cpp,
// the layer above the Secure Boot and board code that fills them.
extern const SetHook SetHookChain[];
extern const SetResultHook SetResultHookChain[];

// True for a request that deletes: no data without APPEND_WRITE, or no BOOTSERVICE_ACCESS.
inline bool IsDeletion(UINT32 attributes, UINT64 size) {
  return ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && size == 0) ||
         (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}
