// The protected item table and its two hooks.
#include "board/protected_items.h"

#include <cstring>

#include "board/board_variables.h"
#include "efi/ucs2_name.h"
#include "platform/board_item_service.h"
#include "services/get_variable.h"
#include "smm/environment.h"

// Both hooks walk this table from front to back, so row order is the order of the calls to the
// board. Several rows may name one variable, and they need not be adjacent: the third row of Setup
// stands at the end.
constinit const ProtectedItem ProtectedItemTable[PROTECTED_ITEM_COUNT] = {
    {0x800000000000700B, SetupGuid, u"Setup", 0xC53, 1},
    {0x800000000000700C, SetupGuid, u"Setup", 0xC54, 1},
    {0x800000000000700D, SetupGuid, u"Mt86Report1", 0, 0xB4},
    {0x800000000000700E, SetupGuid, u"Mt86Report2", 0, 0xB4},
    {0x800000000000700F, SetupGuid, u"Mt86Report3", 0, 0xB4},
    {0x8000000100007010, BoardAiGuid, u"VEXAAI", 0, 0xA2},
    {0x8000000000007003, SaSetupGuid, u"SaSetup", 0xFA, 1},
    {0x8000000000007004, SaSetupGuid, u"SaSetup", 0x3E8, 1},
    {0x8000000000007005, SaSetupGuid, u"SaSetup", 0x3E9, 1},
    {0x8000000000007006, SaSetupGuid, u"SaSetup", 0xFB, 0x1F},
    {0x8000000000007007, SaSetupGuid, u"SaSetup", 0x11A, 0x1F},
    {0x8000000000007008, SaSetupGuid, u"SaSetup", 0x139, 0x1F},
    {0x8000000100007009, SetupGuid, u"Setup", 0xC48, 1},
};

namespace {

// The board's service as it stands now, or null when it is not installed (or lacks a call).
const BOARD_ITEM_SERVICE *BoardItems() {
  // Looked up on each use and not cached, so a service installed or withdrawn later takes effect
  // at the next call.
  const auto *service =
      static_cast<const BOARD_ITEM_SERVICE *>(FindSmmConfigurationTable(BOARD_ITEM_SERVICE_GUID));
  if (service == nullptr || service->ReadItem == nullptr || service->WriteItem == nullptr) {
    return nullptr;
  }
  return service;
}

bool Holds(const ProtectedItem &item, const CHAR16 *name, const EFI_GUID *guid) {
  return name != nullptr && guid != nullptr && item.VendorGuid == *guid &&
         NameEqual(item.Name, name);
}

} // namespace

EFI_STATUS ProtectedItemGetHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                UINT32 *attributes, UINT64 *dataSize, void *data) {
  const BOARD_ITEM_SERVICE *board = BoardItems();
  if (board == nullptr) {
    return EFI_UNSUPPORTED;
  }
  bool read = false;
  bool applied = false;
  for (const ProtectedItem &item : ProtectedItemTable) {
    if (!Holds(item, variableName, vendorGuid)) {
      continue;
    }
    // The stores are read once, at the first matching row. Reading again for a later row would
    // overwrite the items already laid over the data.
    if (!read) {
      // A copy of the size, so that a failed read, for example with too little room, leaves the
      // caller's value as it was.
      UINT64 size = *dataSize;
      if (EFI_ERROR(StoreGetVariable(variableName, vendorGuid, attributes, &size, data))) {
        return EFI_UNSUPPORTED;
      }
      *dataSize = size;
      read = true;
    }
    // The service takes the id by pointer, so it gets a copy and not the constant table's entry.
    UINT64 itemId = item.ItemId;
    void *value = nullptr;
    UINT64 valueSize = 0;
    if (EFI_ERROR(board->ReadItem(&itemId, &value, &valueSize)) || value == nullptr) {
      continue;
    }
    // The value must have exactly the row's size and end within the stored bytes. With 0xC53 bytes
    // stored, the item at 0xC48 ends at 0xC49 and fits, while the one at 0xC53 would end at 0xC54
    // and is skipped.
    if (valueSize == item.Size && item.Offset + item.Size <= *dataSize) {
      std::memcpy(static_cast<UINT8 *>(data) + item.Offset, value, item.Size);
      applied = true;
    }
  }
  return applied ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS ProtectedItemResultHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32,
                                   UINT64 dataSize, const void *data, EFI_STATUS result) {
  // After a failed write the service is not even looked up, so the board never receives values the
  // stores refused.
  const BOARD_ITEM_SERVICE *board = EFI_ERROR(result) ? nullptr : BoardItems();
  if (board == nullptr || data == nullptr) {
    return EFI_SUCCESS;
  }
  for (const ProtectedItem &item : ProtectedItemTable) {
    // A write too short for one item can still hand over another. No row has size 0, so a write of
    // no bytes hands over nothing.
    if (!Holds(item, variableName, vendorGuid) || item.Offset + item.Size > dataSize) {
      continue;
    }
    UINT64 itemId = item.ItemId;
    // Other failures are ignored, and the loop goes on with the next row.
    if (board->WriteItem(&itemId, static_cast<const UINT8 *>(data) + item.Offset, item.Size) ==
        EFI_WRITE_PROTECTED) {
      // The board keeps its own value: it is asked for it, and the answer is not used.
      void *value = nullptr;
      UINT64 valueSize = 0;
      board->ReadItem(&itemId, &value, &valueSize);
    }
  }
  return EFI_SUCCESS;
}
