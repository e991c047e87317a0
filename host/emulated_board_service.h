// The board driver's item service on the emulated machine (platform/board_item_service.h): a
// table of items, each an ItemId with its bytes, that the board publishes in the SMM
// configuration table and can withdraw at any time. ReadItem answers an item's bytes
// (EFI_NOT_FOUND for an item it does not hold); WriteItem takes new bytes for an item, which
// later reads answer. A test can make either call answer any status, for every item or for
// one, and reads the record of every call received.
//
// The service's functions take no instance argument, so each model publishes a table of its
// own (host/thread_binding.h): its functions act on that model whoever calls them, and
// constructing a model binds nothing. Install and Remove go through the SMST's
// SmmInstallConfigurationTable, as a board driver publishes and withdraws the table.
//
// Threads: a model (its items, answers and record) is used by one thread at a time; different
// models may be used by different threads at once.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "efi/types.h"
#include "host/emulated_firmware.h"
#include "host/thread_binding.h"
#include "platform/board_item_service.h"

class EmulatedBoardService {
public:
  enum class CallKind { Read, Write };
  struct Call {
    CallKind Kind;
    UINT64 ItemId;
    std::vector<UINT8> Data; // the bytes handed over by WriteItem; empty for a read
    bool operator==(const Call &) const = default;
  };

  EmulatedBoardService();
  ~EmulatedBoardService();
  EmulatedBoardService(const EmulatedBoardService &) = delete;
  EmulatedBoardService &operator=(const EmulatedBoardService &) = delete;

  // What a call through a model's table binds for its duration.
  using CallScope = ThreadBinding<EmulatedBoardService>::Scope;
  // The model a call through a table is running for on this thread, or null.
  static EmulatedBoardService *Current();

  // Publishes (or withdraws) the service in the firmware's SMM configuration table; the
  // status of SmmInstallConfigurationTable.
  EFI_STATUS Install(EmulatedFirmware &firmware);
  EFI_STATUS Remove(EmulatedFirmware &firmware);

  void SetItem(UINT64 itemId, std::vector<UINT8> value);
  void EraseItem(UINT64 itemId);
  std::optional<std::vector<UINT8>> Item(UINT64 itemId) const;

  // Every later call of that kind (for one item, or for all items when itemId is none)
  // answers status and has no other effect; an item's own answer comes before the one for
  // all items. ClearAnswers returns both kinds to the model's own answers.
  void Answer(CallKind kind, EFI_STATUS status, std::optional<UINT64> itemId = std::nullopt);
  void ClearAnswers();

  // Every call since construction or the last ClearCalls, in order, while the record is kept
  // (as it is from construction). A long-lived model nobody reads turns it off, so the record
  // does not grow without end.
  const std::vector<Call> &Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  void SetRecording(bool on) { recording_ = on; }

  const BOARD_ITEM_SERVICE *Table() const { return &table_; }

private:
  static EFI_STATUS ReadItem(const UINT64 *itemId, void **value, UINT64 *valueSize);
  static EFI_STATUS WriteItem(const UINT64 *itemId, const void *data, UINT64 size);
  std::optional<EFI_STATUS> Forced(CallKind kind, UINT64 itemId) const;

  BindingSlot<EmulatedBoardService> slot_{this};
  BOARD_ITEM_SERVICE table_;
  std::map<UINT64, std::vector<UINT8>> items_;
  std::map<UINT64, EFI_STATUS> readAnswers_;
  std::map<UINT64, EFI_STATUS> writeAnswers_;
  std::optional<EFI_STATUS> readAnswer_;
  std::optional<EFI_STATUS> writeAnswer_;
  std::vector<Call> calls_;
  bool recording_ = true;
};
