// The memory-overwrite request control: the guard of "MemoryOverwriteRequestControl" (the
// one-byte request to clear memory at the next boot) and of its lock
// "MemoryOverwriteRequestControlLock" (0x00 unlocked, 0x01 locked, 0x02 locked with an
// 8-byte key). Until SMM ready-to-lock both are ordinary variables. At ready-to-lock the lock
// variable is reset to unlocked and the control variable is created when missing; from then
// on MorFilter sees every write that enters through PrivateSetVariable first:
//
//   state               MorLocked  MorKey  lock variable  left by
//   unlocked            0          0       0x00           0x01: locked; 8-byte K: locked with K
//   locked              1          0       0x01           nothing until the next boot
//   locked with key K   1          K       0x02           K: unlocked; any other 8 bytes: locked
//
// While locked, every write of the control variable is refused. The key lives only in
// MorKey: it is compared in constant time, wiped by a wrong attempt, and never stored.
#pragma once

#include "efi/types.h"

inline constexpr const CHAR16 *MOR_CONTROL_NAME = u"MemoryOverwriteRequestControl";
inline constexpr const CHAR16 *MOR_LOCK_NAME = u"MemoryOverwriteRequestControlLock";
inline constexpr UINT32 MOR_ATTRIBUTES = 0x07; // non-volatile, boot service and runtime access
inline constexpr UINT64 MOR_KEY_SIZE = 8;

// Lock variable values.
inline constexpr UINT8 MOR_UNLOCKED = 0x00;
inline constexpr UINT8 MOR_LOCKED = 0x01;
inline constexpr UINT8 MOR_LOCKED_WITH_KEY = 0x02;

// EFI_UNSUPPORTED: the request goes on to SetVariablePipeline unchanged; any other status is
// the caller's result. Before ready-to-lock every request is declined.
EFI_STATUS MorFilter(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                     UINT64 dataSize, const void *data);

// Start-up: zeroes the key slot.
void MorClearKey();

// The SMM ready-to-lock notification (EFI_SMM_NOTIFY_FN). Sets ReadyToLock (the lock list is
// enforced and frozen from now on), writes the lock variable as unlocked, creates the control
// variable with 0x00 when GetVariable does not find it, and then makes MorFilter active. Only
// the first notification does this work; a later one changes nothing. Always EFI_SUCCESS.
EFI_STATUS MorReadyToLock(const EFI_GUID *protocol, void *interface, EFI_HANDLE handle);
