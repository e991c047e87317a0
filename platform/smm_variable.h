// EFI_SMM_VARIABLE_PROTOCOL: the variable services offered to code inside SMM, with the
// signatures of the runtime services' variable functions. The driver's private variable
// protocol has the same four members in the same order; its GUID also names the variable
// SMI handler and the sibling driver's mailbox variable.
#pragma once

#include "efi/types.h"
#include "platform/runtime_services.h"

inline constexpr EFI_GUID EFI_SMM_VARIABLE_PROTOCOL_GUID = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
inline constexpr EFI_GUID PRIVATE_VARIABLE_PROTOCOL_GUID = {
    0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};

struct EFI_SMM_VARIABLE_PROTOCOL {
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
};
static_assert(sizeof(EFI_SMM_VARIABLE_PROTOCOL) == 4 * sizeof(void *));
