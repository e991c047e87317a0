// Protected setup items: setup bytes whose true values the board keeps outside the variable
// store, in its item service (platform/board_item_service.h). Reads of the variables that hold
// them show the board's values; successful writes hand the new values to the board. The
// service is looked up in the SMM configuration table on every call, so the hooks act from
// the moment the board installs it; without it they step aside.
#pragma once

#include "efi/types.h"

// The item is the Size bytes at Offset in the data of the variable (Name, VendorGuid).
struct ProtectedItem {
  UINT64 ItemId;
  EFI_GUID VendorGuid;
  const CHAR16 *Name;
  UINT64 Offset;
  UINT64 Size;
};

inline constexpr UINTN PROTECTED_ITEM_COUNT = 13;
extern const ProtectedItem ProtectedItemTable[PROTECTED_ITEM_COUNT];

// Get hook: reads the variable from the stores into the caller's buffer and lays over it each
// item of the table that the board answers with a value of the item's size lying within the
// variable. EFI_SUCCESS when an item was applied; EFI_UNSUPPORTED otherwise (also when the
// stores cannot answer, as for a buffer too small), so the stores answer.
EFI_STATUS ProtectedItemGetHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                UINT32 *attributes, UINT64 *dataSize, void *data);

// Result hook: after a successful write (warnings count), hands every item of the written
// variable that lies within the written data to the board, in table order; an item the board
// answers EFI_WRITE_PROTECTED for is read back from it. Always EFI_SUCCESS: the caller's
// result is never changed.
EFI_STATUS ProtectedItemResultHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                   UINT32 attributes, UINT64 dataSize, const void *data,
                                   EFI_STATUS result);
