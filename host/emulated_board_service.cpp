// The board item service model.
#include "host/emulated_board_service.h"

#include <utility>

#include "platform/smst.h"

EmulatedBoardService::EmulatedBoardService()
    : table_{
          SlotBound<EmulatedBoardService, &EmulatedBoardService::ReadItem>::For(slot_.Index()),
          SlotBound<EmulatedBoardService, &EmulatedBoardService::WriteItem>::For(slot_.Index())} {}

EmulatedBoardService::~EmulatedBoardService() {
  ThreadBinding<EmulatedBoardService>::Forget(this);
}

EmulatedBoardService *EmulatedBoardService::Current() {
  return ThreadBinding<EmulatedBoardService>::Current();
}

EFI_STATUS EmulatedBoardService::Install(EmulatedFirmware &firmware) {
  EFI_SMM_SYSTEM_TABLE2 *smst = firmware.Smst();
  // The service ignores its first argument and acts on the bound firmware, so the one passed here
  // must be bound.
  return smst->SmmInstallConfigurationTable(smst, &BOARD_ITEM_SERVICE_GUID, &table_,
                                            sizeof(table_));
}

EFI_STATUS EmulatedBoardService::Remove(EmulatedFirmware &firmware) {
  EFI_SMM_SYSTEM_TABLE2 *smst = firmware.Smst();
  return smst->SmmInstallConfigurationTable(smst, &BOARD_ITEM_SERVICE_GUID, nullptr, 0);
}

void EmulatedBoardService::SetItem(UINT64 itemId, std::vector<UINT8> value) {
  items_[itemId] = std::move(value);
}

void EmulatedBoardService::EraseItem(UINT64 itemId) {
  items_.erase(itemId);
}

std::optional<std::vector<UINT8>> EmulatedBoardService::Item(UINT64 itemId) const {
  auto it = items_.find(itemId);
  if (it == items_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void EmulatedBoardService::Answer(CallKind kind, EFI_STATUS status, std::optional<UINT64> itemId) {
  if (itemId) {
    (kind == CallKind::Read ? readAnswers_ : writeAnswers_)[*itemId] = status;
  } else {
    (kind == CallKind::Read ? readAnswer_ : writeAnswer_) = status;
  }
}

void EmulatedBoardService::ClearAnswers() {
  readAnswers_.clear();
  writeAnswers_.clear();
  readAnswer_.reset();
  writeAnswer_.reset();
}

// An empty result means no override, which keeps a scripted EFI_SUCCESS distinct. With status A
// for all reads and B for item 5, reading item 5 gives B and item 6 gives A.
std::optional<EFI_STATUS> EmulatedBoardService::Forced(CallKind kind, UINT64 itemId) const {
  const auto &answers = kind == CallKind::Read ? readAnswers_ : writeAnswers_;
  auto it = answers.find(itemId);
  if (it != answers.end()) {
    return it->second;
  }
  return kind == CallKind::Read ? readAnswer_ : writeAnswer_;
}

EFI_STATUS EmulatedBoardService::ReadItem(const UINT64 *itemId, void **value, UINT64 *valueSize) {
  EmulatedBoardService *current = Current();
  if (current == nullptr || itemId == nullptr || value == nullptr || valueSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EmulatedBoardService &board = *current;
  if (board.recording_) {
    board.calls_.push_back({CallKind::Read, *itemId, {}});
  }
  if (auto forced = board.Forced(CallKind::Read, *itemId)) {
    return *forced;
  }
  auto it = board.items_.find(*itemId);
  if (it == board.items_.end()) {
    return EFI_NOT_FOUND;
  }
  *value = it->second.data();
  *valueSize = it->second.size();
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedBoardService::WriteItem(const UINT64 *itemId, const void *data, UINT64 size) {
  EmulatedBoardService *current = Current();
  if (current == nullptr || itemId == nullptr || (data == nullptr && size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EmulatedBoardService &board = *current;
  const auto *bytes = static_cast<const UINT8 *>(data);
  std::vector<UINT8> value(bytes, bytes + size);
  if (board.recording_) {
    board.calls_.push_back({CallKind::Write, *itemId, value});
  }
  if (auto forced = board.Forced(CallKind::Write, *itemId)) {
    return *forced;
  }
  board.items_[*itemId] = std::move(value);
  return EFI_SUCCESS;
}
