// The SMM configuration table through which other SMM drivers switch the runtime-access rule
// of the variable services off and on: 8 bytes, the address of SetRuntimeAccessOverride.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID RUNTIME_ACCESS_OVERRIDE_TABLE_GUID = {
    0xF7CA7568, 0x5A09, 0x4D2C, {0x8A, 0x9B, 0x75, 0x84, 0x68, 0x59, 0x2A, 0xE2}};

// TRUE: variables without runtime access stay visible after the enter-runtime command;
// FALSE: they are hidden again. Always EFI_SUCCESS.
using SET_RUNTIME_ACCESS_OVERRIDE = EFI_STATUS (*)(BOOLEAN Disable);

struct RUNTIME_ACCESS_OVERRIDE_TABLE {
  SET_RUNTIME_ACCESS_OVERRIDE SetRuntimeAccessOverride;
};
static_assert(sizeof(RUNTIME_ACCESS_OVERRIDE_TABLE) == 8);
