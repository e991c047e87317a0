// EFI_SMM_READY_TO_LOCK_PROTOCOL: installed into the SMM protocol database when the platform
// is about to lock SMRAM; SMM drivers learn of it through SmmRegisterProtocolNotify. Only its
// GUID matters.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
