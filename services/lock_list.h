// The lock list: the variables that the variable-lock requests made read-only once the
// platform is ready to lock. It lives in one SMRAM block of LOCK_LIST_SIZE bytes:
//
//   offset 0   UINT64  NextFree   address of the first free byte (the next entry's place)
//   offset 8   UINT64  Limit      LOCK_LIST_LIMIT: entries lie within Limit bytes of the block
//   offset 16  UINT64  Count      entries in the list
//   offset 24          entries, one after the other:
//              UINT64  EntrySize  bytes of the entry, a multiple of 8
//              GUID    VendorGuid
//              CHAR16  Name[]     UCS-2 with terminator, zero-padded to EntrySize
//
// A lock applies after ready-to-lock to every write except those of SmmSetVariable.
#pragma once

#include "efi/types.h"

inline constexpr UINT64 LOCK_LIST_SIZE = 0x18000;
inline constexpr UINT64 LOCK_LIST_HEADER_SIZE = 24;
// How far into the block entries may reach: the block less one header's size.
inline constexpr UINT64 LOCK_LIST_LIMIT = LOCK_LIST_SIZE - LOCK_LIST_HEADER_SIZE;
static_assert(LOCK_LIST_LIMIT == 0x17FE8);

// Formats a LockList in a block of LOCK_LIST_SIZE bytes and makes it the driver's list.
void LockListInit(UINT8 *block);
// True once the platform is ready to lock, for every write but one made through
// SmmSetVariable: the writes that the lock list holds, and that may no longer create or change
// the Secure Boot state variables.
bool LocksInForce();
// EFI_WRITE_PROTECTED for a listed variable while LocksInForce(), EFI_SUCCESS otherwise.
EFI_STATUS CheckVariableLock(const CHAR16 *variableName, const EFI_GUID *vendorGuid);
// Appends an entry for the name and GUID (a repeated request adds a second entry). Checked in
// this order: a null GUID or a null or empty name (EFI_INVALID_PARAMETER), ready-to-lock
// (EFI_ACCESS_DENIED), no list, or no room for the entry (EFI_OUT_OF_RESOURCES); the name is
// measured no further than the room left.
EFI_STATUS AddLockEntry(const CHAR16 *variableName, const EFI_GUID *vendorGuid);
