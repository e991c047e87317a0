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
#include "services/service_seams.h"

EFI_STATUS SetVariableCore(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                           UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS SetVariablePipeline(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS PrivateSetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                              UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS SmmSetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                          UINT64 dataSize, const void *data);

// True for a request that deletes: no data without APPEND_WRITE, or no BOOTSERVICE_ACCESS.
inline bool IsDeletion(UINT32 attributes, UINT64 size) {
  return ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && size == 0) ||
         (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}
