// The variable SMI handler: how code outside SMM reaches the variable services. It has the
// platform validate the communication buffer, runs the one command the request names
// (layouts in driver/smi_buffer.h) and writes the command's EFI_STATUS over the command code.
//
// What it promises about the buffer, which lies outside SMRAM and may change while a command
// runs: every size, GUID and attribute word a command relies on is read once, from a copy of
// the request header taken inside SMRAM before any of it is checked; every name and data
// block handed to a service is an SMRAM pool copy, zeroed and released before the command
// returns whatever its outcome (a request's data may be a secret, such as the key of the
// memory-overwrite lock); only results are written into the buffer, and never outside the
// request. A buffer that fails validation, or holds fewer than 8 bytes once aligned, is left
// untouched.
#pragma once

#include "efi/types.h"

// The SMI handler entry (EFI_SMM_HANDLER_ENTRY_POINT2). Always EFI_SUCCESS: the outcome
// travels in the buffer.
EFI_STATUS VariableSmiHandler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer,
                              UINTN *commBufferSize);
