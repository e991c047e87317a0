// MorFilter: looks at every write that enters through PrivateSetVariable before the
// pipeline. Before SMM ready-to-lock it declines every request (EFI_UNSUPPORTED), so the
// request goes on through the pipeline unchanged.
#pragma once

#include "efi/types.h"

EFI_STATUS MorFilter(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                     UINT64 dataSize, const void *data);

// Start-up: clears the memory-overwrite key slot. This build keeps no key, so there is
// nothing to clear.
void MorClearKey();

// The SMM ready-to-lock notification (EFI_SMM_NOTIFY_FN): sets ReadyToLock, so the lock list
// is enforced and frozen from now on. The memory-overwrite lock state is not kept in this
// build, so MorFilter goes on declining every request. Always EFI_SUCCESS.
EFI_STATUS MorReadyToLock(const EFI_GUID *protocol, void *interface, EFI_HANDLE handle);
