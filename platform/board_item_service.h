// The board item service: an SMM configuration table entry of a board driver that keeps some
// setup bytes outside the variable store. The driver looks it up by GUID on every use, so it
// serves from the moment the board installs it and stops when the board removes it.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID BOARD_ITEM_SERVICE_GUID = {
    0x8D4982D8, 0xEB15, 0x4F44, {0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15}};

// The board's current value of the item *ItemId: on success *Value points to *ValueSize bytes
// held by the board (valid until its next call).
using BOARD_READ_ITEM = EFI_STATUS (*)(const UINT64 *ItemId, void **Value, UINT64 *ValueSize);
// Hands the board a new value of the item *ItemId. EFI_WRITE_PROTECTED is the one answer the
// caller acts on (it reads the item back).
using BOARD_WRITE_ITEM = EFI_STATUS (*)(const UINT64 *ItemId, const void *Data, UINT64 Size);

// What the configuration table entry points to.
struct BOARD_ITEM_SERVICE {
  BOARD_READ_ITEM ReadItem;
  BOARD_WRITE_ITEM WriteItem;
};
static_assert(sizeof(BOARD_ITEM_SERVICE) == 16);
