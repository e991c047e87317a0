// The board hooks on the booted driver, through SMI communication buffers, with the board item
// service model: reads of the protected setup variables with the board's items laid over
// them, writes handed to the board, the service looked up on every use, and the three
// flag-controlled hooks of the single board variables.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board_variables.h"
#include "board/protected_items.h"
#include "host/emulated_board_service.h"
#include "tests/driver_machine.h"
#include "tests/status_check.h"

namespace {

using testkit::Bytes;
using testkit::DriverMachine;
using testkit::SmiReply;
using testkit::TestVariable;
using Call = EmulatedBoardService::Call;
using Kind = EmulatedBoardService::CallKind;

// Non-volatile (0x01), boot service (0x02) and runtime (0x04) access together.
constexpr UINT32 kNv = 0x07;
// Large enough for the highest Setup item, the single byte at 0xC54.
constexpr UINT64 kSetupSize = 0xC60;
// Large enough for the highest SaSetup item, the single byte at 0x3E9.
constexpr UINT64 kSaSetupSize = 0x400;
// The three Setup rows of the protected item table, each constant named after the offset its byte
// has in the variable.
constexpr UINT64 kItemC53 = 0x800000000000700B;
constexpr UINT64 kItemC54 = 0x800000000000700C;
constexpr UINT64 kItemC48 = 0x8000000100007009;

// size bytes counting up from `first`.
Bytes Pattern(std::size_t size, UINT8 first = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The value wraps at 256, so with the default start the byte at 0xC53 is 0x53. That differs
    // from the markers the tests give the board, so an overlaid byte shows up.
    bytes[i] = static_cast<UINT8>(first + i);
  }
  return bytes;
}
std::string Text(const Bytes &bytes) {
  // Built from the iterator range, so zero bytes are kept and do not end the string.
  return std::string(bytes.begin(), bytes.end());
}
TestVariable Stored(const CHAR16 *name, const EFI_GUID &guid, const Bytes &data) {
  return {name, Text(data), 0, guid};
}

class BoardHooks : public ::testing::Test {
protected:
  void Boot(const std::vector<TestVariable> &vars, bool boardService = true) {
    // Each call replaces the machine with one whose store image holds just these variables, so a
    // test can boot once per case in a loop.
    machine_ = std::make_unique<DriverMachine>(testkit::AreaImage(vars));
    DriverBoot boot;
    boot.BoardService = boardService;
    ASSERT_STATUS(machine_->Boot(boot), EFI_SUCCESS);
  }
  EmulatedBoardService &Board() { return machine_->Board(); }
  // The default room of 0x1000 bytes exceeds the largest variable used here (0xC60), so a call
  // that leaves it out does not run into a size error.
  SmiReply Get(const CHAR16 *name, const EFI_GUID &guid, UINT64 room = 0x1000) {
    return testkit::SmiGet(*machine_, name, guid, room);
  }
  SmiReply Get(const BoardVariable &v, UINT64 room = 0x1000) { return Get(v.Name, v.Guid, room); }
  EFI_STATUS Set(const CHAR16 *name, const EFI_GUID &guid, const Bytes &data,
                 UINT32 attributes = kNv) {
    return testkit::SmiSet(*machine_, name, guid, attributes, data);
  }
  EFI_STATUS Set(const BoardVariable &v, const Bytes &data) { return Set(v.Name, v.Guid, data); }

  std::unique_ptr<DriverMachine> machine_;
};

// ---- Protected items: reads ---------------------------------------------------------------

TEST_F(BoardHooks, ReadingSetupShowsTheBoardsItemsOverTheStoredBytes) {
  const Bytes setup = Pattern(kSetupSize);
  Boot({Stored(u"Setup", SetupGuid, setup)});
  // Three different values, so an item written to another item's offset would fail the comparison.
  Board().SetItem(kItemC53, {0xB1});
  Board().SetItem(kItemC54, {0xB2});
  Board().SetItem(kItemC48, {0xB3});

  const SmiReply reply = Get(u"Setup", SetupGuid);
  ASSERT_STATUS(reply.Status, EFI_SUCCESS);
  Bytes expected = setup;
  expected[0xC53] = 0xB1;
  expected[0xC54] = 0xB2;
  expected[0xC48] = 0xB3;
  EXPECT_EQ(reply.Data, expected);
  EXPECT_EQ(reply.Attributes, kNv);
  // The row for 0xC48 stands last in the table, so it is asked last although its offset is the
  // lowest.
  const std::vector<Call> reads = {
      {Kind::Read, kItemC53, {}}, {Kind::Read, kItemC54, {}}, {Kind::Read, kItemC48, {}}};
  EXPECT_EQ(Board().Calls(), reads) << "the rows of Setup, in table order";

  // The service is looked up on every read: withdrawn, the stores answer; back, it acts.
  ASSERT_STATUS(machine_->RemoveBoardService(), EFI_SUCCESS);
  // The board still holds its items at this point; the plain bytes come back because the hook
  // finds no service and steps aside.
  EXPECT_EQ(Get(u"Setup", SetupGuid).Data, setup);
  ASSERT_STATUS(machine_->InstallBoardService(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Setup", SetupGuid).Data, expected);
}

TEST_F(BoardHooks, AnItemIsAppliedOnlyWithItsSizeWithinTheVariableAndAFailedItemIsSkipped) {
  // Board changes the board's answers after the common setup, and Applied lists the offsets where
  // 0xEE must still appear.
  struct Case {
    const char *What;
    UINT64 StoredSize;
    std::function<void(EmulatedBoardService &)> Board;
    std::vector<UINT64> Applied; // offsets that show the board's byte 0xEE
  };
  const Case cases[] = {
      {"every item answered", kSetupSize, [](EmulatedBoardService &) {}, {0xC53, 0xC54, 0xC48}},
      {"a value of the wrong size",
       kSetupSize,
       [](EmulatedBoardService &b) {
         // Two bytes for a row of size 1: the hook compares the sizes and leaves the stored byte
         // alone.
         b.SetItem(kItemC53, {0xEE, 0xEE});
       },
       {0xC54, 0xC48}},
      {"an item the board does not hold",
       kSetupSize,
       [](EmulatedBoardService &b) { b.EraseItem(kItemC54); },
       {0xC53, 0xC48}},
      {"an item the board fails",
       kSetupSize,
       [](EmulatedBoardService &b) { b.Answer(Kind::Read, EFI_DEVICE_ERROR, kItemC53); },
       {0xC54, 0xC48}},
      {"a variable too short for two items", 0xC53, [](EmulatedBoardService &) {}, {0xC48}},
      {"every item failing",
       kSetupSize,
       [](EmulatedBoardService &b) { b.Answer(Kind::Read, EFI_NOT_FOUND); },
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    const Bytes setup = Pattern(c.StoredSize);
    Boot({Stored(u"Setup", SetupGuid, setup)});
    // The items are set before the case's own change, so that change overrides them.
    for (UINT64 id : {kItemC53, kItemC54, kItemC48}) {
      Board().SetItem(id, {0xEE});
    }
    c.Board(Board());
    const SmiReply reply = Get(u"Setup", SetupGuid);
    // The read succeeds even when no item could be applied, because the hook then steps aside and
    // the stores answer.
    ASSERT_STATUS(reply.Status, EFI_SUCCESS);
    Bytes expected = setup;
    for (UINT64 offset : c.Applied) {
      expected[offset] = 0xEE;
    }
    EXPECT_EQ(reply.Data, expected);
    // The count is 3 even for the short variable, since the hook checks that an item fits only
    // after asking the board for it. With 0xC53 stored bytes, 0xC53 + 1 is too far but 0xC48 + 1
    // fits.
    EXPECT_EQ(Board().Calls().size(), 3u) << "every row is asked";
    Board().ClearCalls();
  }
}

TEST_F(BoardHooks, WholeVariableItemsAndTheirGuids) {
  // The sizes equal those of the items, which start at offset 0, so the board's value replaces the
  // whole variable.
  const Bytes report = Pattern(0xB4);
  const Bytes ai = Pattern(0xA2, 0x40);
  Boot({Stored(u"Mt86Report2", SetupGuid, report), Stored(u"VEXAAI", BoardAiGuid, ai),
        Stored(u"VEXAAI", SetupGuid, ai)});
  Board().SetItem(0x800000000000700E, Bytes(0xB4, 0x77));
  Board().SetItem(0x8000000100007010, Bytes(0xA2, 0x66));
  EXPECT_EQ(Get(u"Mt86Report2", SetupGuid).Data, Bytes(0xB4, 0x77));
  EXPECT_EQ(Get(u"VEXAAI", BoardAiGuid).Data, Bytes(0xA2, 0x66));
  // Drops the two reads above, so the empty list below speaks for the last read alone.
  Board().ClearCalls();
  EXPECT_EQ(Get(u"VEXAAI", SetupGuid).Data, ai) << "the name under another GUID";
  EXPECT_TRUE(Board().Calls().empty());
}

TEST_F(BoardHooks, WhenTheStoresCannotAnswerTheBoardIsNotAskedAndTheStoresAnswer) {
  Boot({Stored(u"Setup", SetupGuid, Pattern(kSetupSize))});
  for (UINT64 id : {kItemC53, kItemC54, kItemC48}) {
    Board().SetItem(id, {0xEE});
  }
  // With 16 bytes of room for 0xC60, the hook's own store read fails before it reaches ReadItem.
  // The hook works on a copy of the size, so the caller's room is unchanged when the stores
  // answer.
  SmiReply small = Get(u"Setup", SetupGuid, 16);
  EXPECT_STATUS(small.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.Size, kSetupSize);
  SmiReply query = Get(u"Setup", SetupGuid, 0);
  EXPECT_STATUS(query.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(query.Size, kSetupSize);
  // This name has a row in the item table but is not stored, so again the hook's store read fails
  // first.
  EXPECT_STATUS(Get(u"Mt86Report1", SetupGuid).Status, EFI_NOT_FOUND);
  // One check for the three reads above: none of them reached the board.
  EXPECT_TRUE(Board().Calls().empty());
}

// ---- Protected items: writes --------------------------------------------------------------

TEST_F(BoardHooks, WritingSaSetupHandsItsSixItemsToTheBoardInTableOrder) {
  // Nothing is stored, so the write below creates SaSetup; the items are handed over for a new
  // variable too.
  Boot({});
  const Bytes data = Pattern(kSaSetupSize);
  ASSERT_STATUS(Set(u"SaSetup", SaSetupGuid, data), EFI_SUCCESS);
  auto slice = [&](UINT64 offset, UINT64 size) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + size));
  };
  // The three 0x1F-byte items lie end to end: 0xFB + 0x1F = 0x11A, and 0x11A + 0x1F = 0x139. A
  // slice off by one byte would show a neighbour's data.
  const std::vector<Call> writes = {
      {Kind::Write, 0x8000000000007003, slice(0xFA, 1)},
      {Kind::Write, 0x8000000000007004, slice(0x3E8, 1)},
      {Kind::Write, 0x8000000000007005, slice(0x3E9, 1)},
      {Kind::Write, 0x8000000000007006, slice(0xFB, 0x1F)},
      {Kind::Write, 0x8000000000007007, slice(0x11A, 0x1F)},
      {Kind::Write, 0x8000000000007008, slice(0x139, 0x1F)},
  };
  EXPECT_EQ(Board().Calls(), writes);
  EXPECT_EQ(Board().Item(0x8000000000007006), slice(0xFB, 0x1F));
}

TEST_F(BoardHooks, OnlyItemsWithinASuccessfulWriteReachTheBoard) {
  // Setup is stored beforehand so that the refused write has non-volatile attributes to conflict
  // with and the deletion has something to remove.
  Boot({Stored(u"Setup", SetupGuid, Pattern(kSetupSize))});
  struct Case {
    const char *What;
    Bytes Data;
    UINT32 Attributes;
    EFI_STATUS Status;
    std::vector<UINT64> Handed;
  };
  // The cases share one machine and run in order, so the later ones meet the 0xC49 bytes left by
  // the first. That length just covers 0xC48 (0xC48 + 1 = 0xC49) and stops short of 0xC53. A
  // deletion carries no bytes, so no item fits in it.
  const Case cases[] = {
      {"a write reaching only 0xC48", Pattern(0xC49), kNv, EFI_SUCCESS, {kItemC48}},
      {"a write the core refuses (volatile over non-volatile)",
       Pattern(kSetupSize),
       0x06,
       EFI_INVALID_PARAMETER,
       {}},
      {"a deletion", {}, kNv, EFI_SUCCESS, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    // The machine is not booted again between cases, so the calls of the previous one must be
    // dropped.
    Board().ClearCalls();
    EXPECT_STATUS(Set(u"Setup", SetupGuid, c.Data, c.Attributes), c.Status);
    std::vector<UINT64> handed;
    for (const Call &call : Board().Calls()) {
      // A read would appear only after the board answered a write with EFI_WRITE_PROTECTED, which
      // no case here arranges.
      EXPECT_EQ(call.Kind, Kind::Write);
      handed.push_back(call.ItemId);
    }
    EXPECT_EQ(handed, c.Handed);
  }
}

TEST_F(BoardHooks, AWriteProtectedItemIsReadBackAndTheBoardNeverChangesTheResult) {
  Boot({});
  // Two different refusals: write-protected makes the hook read the item back, while the device
  // error is passed over without a further call.
  Board().Answer(Kind::Write, EFI_WRITE_PROTECTED, 0x8000000000007004);
  Board().Answer(Kind::Write, EFI_DEVICE_ERROR, 0x8000000000007007);
  const Bytes data = Pattern(kSaSetupSize);
  ASSERT_STATUS(Set(u"SaSetup", SaSetupGuid, data), EFI_SUCCESS);
  // Only kind and item are compared; the bytes handed over are covered by the SaSetup test above.
  std::vector<std::pair<Kind, UINT64>> calls;
  for (const Call &call : Board().Calls()) {
    calls.emplace_back(call.Kind, call.ItemId);
  }
  // Six writes and one read, which directly follows the write of the same item. The items after
  // each refusal are still handed over.
  const std::vector<std::pair<Kind, UINT64>> expected = {
      {Kind::Write, 0x8000000000007003}, {Kind::Write, 0x8000000000007004},
      {Kind::Read, 0x8000000000007004},  {Kind::Write, 0x8000000000007005},
      {Kind::Write, 0x8000000000007006}, {Kind::Write, 0x8000000000007007},
      {Kind::Write, 0x8000000000007008}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(Get(u"SaSetup", SaSetupGuid).Data.size(), kSaSetupSize) << "stored";

  // Without the service the write is served by the stores alone.
  ASSERT_STATUS(machine_->RemoveBoardService(), EFI_SUCCESS);
  // The calls of the first write are dropped so that the check below sees only the write made
  // without the service.
  Board().ClearCalls();
  EXPECT_STATUS(Set(u"SaSetup", SaSetupGuid, Pattern(kSaSetupSize, 1)), EFI_SUCCESS);
  EXPECT_TRUE(Board().Calls().empty());
}

// ---- Flag-controlled board variables ---------------------------------------------------------

TEST_F(BoardHooks, KovranSetupIsAnsweredFromTheSavedCopyWhileTheFlagIsSet) {
  // Byte i is 0x80 + i, so the 81 bytes of the answer run from 0x81 to 0xD1.
  const Bytes saved = Pattern(163, 0x80);
  const Bytes answer(saved.begin() + 1, saved.begin() + 82);
  // Three bytes, so the length alone tells the stores' answer from the 81-byte one.
  const Bytes own = {1, 2, 3};
  struct Case {
    const char *What;
    std::vector<TestVariable> Vars;
    bool Answered;
  };
  // The two oversized cases exceed their buffers by one byte, 3 against 2 and 164 against 163. The
  // last two cases use a one-byte flag table, which does enable the hook, so it is the saved copy
  // that makes it step aside.
  const Case cases[] = {
      {"flag set",
       {Stored(VexaPswFlagTable.Name, VexaPswFlagTable.Guid, {1, 0}),
        Stored(SaveKovranSetup.Name, SaveKovranSetup.Guid, saved)},
       true},
      {"flag clear",
       {Stored(VexaPswFlagTable.Name, VexaPswFlagTable.Guid, {0, 1}),
        Stored(SaveKovranSetup.Name, SaveKovranSetup.Guid, saved)},
       false},
      {"no flag table", {Stored(SaveKovranSetup.Name, SaveKovranSetup.Guid, saved)}, false},
      {"a flag table larger than its buffer",
       {Stored(VexaPswFlagTable.Name, VexaPswFlagTable.Guid, {1, 0, 0}),
        Stored(SaveKovranSetup.Name, SaveKovranSetup.Guid, saved)},
       false},
      {"no saved copy", {Stored(VexaPswFlagTable.Name, VexaPswFlagTable.Guid, {1})}, false},
      {"a saved copy larger than its buffer",
       {Stored(VexaPswFlagTable.Name, VexaPswFlagTable.Guid, {1}),
        Stored(SaveKovranSetup.Name, SaveKovranSetup.Guid, Pattern(164))},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<TestVariable> vars = c.Vars;
    // The variable itself is stored in each case, so the stores can answer whenever the hook does
    // not.
    vars.push_back({KovranSetup.Name, Text(own), 0, KovranSetup.Guid});
    Boot(vars);
    const SmiReply reply = Get(KovranSetup);
    ASSERT_STATUS(reply.Status, EFI_SUCCESS);
    EXPECT_EQ(reply.Data, c.Answered ? answer : own);
    EXPECT_EQ(reply.Attributes, kNv);
    // A size query is answered by the stores.
    const SmiReply query = Get(KovranSetup, 0);
    EXPECT_STATUS(query.Status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(query.Size, own.size());
    if (c.Answered) {
      // 16 bytes would hold the stored three, so this failure can only come from the hook, which
      // needs 81.
      const SmiReply small = Get(KovranSetup, 16);
      EXPECT_STATUS(small.Status, EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(small.Size, 81u);
      EXPECT_EQ(small.Attributes, kNv);
    }
  }
}

TEST_F(BoardHooks, KovranSetupNeedNotBeStoredToBeAnswered) {
  const Bytes saved = Pattern(163);
  // KOVRANSetup itself is left out of the stores; the flag and the saved copy are all the hook
  // reads.
  Boot({Stored(VexaPswFlagTable.Name, VexaPswFlagTable.Guid, {1, 0}),
        Stored(SaveKovranSetup.Name, SaveKovranSetup.Guid, saved)});
  const SmiReply reply = Get(KovranSetup);
  ASSERT_STATUS(reply.Status, EFI_SUCCESS);
  EXPECT_EQ(reply.Data, Bytes(saved.begin() + 1, saved.begin() + 82));
  EXPECT_STATUS(Get(KovranSetup, 0).Status, EFI_NOT_FOUND) << "the stores answer a size query";
}

TEST_F(BoardHooks, SiBoardItemControlIsAnsweredFromTheFlagTableWhileItsByte1IsSet) {
  const Bytes own = {1, 0, 5};
  for (const UINT8 enable : {UINT8{1}, UINT8{0}}) {
    SCOPED_TRACE("byte 1 = " + std::to_string(enable));
    // Byte i is 0x20 + i apart from byte 1, so the answer, bytes 2 to 32, runs from 0x22 to 0x40.
    Bytes flags = Pattern(33, 0x20);
    flags[1] = enable;
    Boot({Stored(SiBoardFlagTable.Name, SiBoardFlagTable.Guid, flags),
          Stored(SiBoardItemControl.Name, SiBoardItemControl.Guid, own)});
    const SmiReply reply = Get(SiBoardItemControl);
    ASSERT_STATUS(reply.Status, EFI_SUCCESS);
    if (enable) {
      EXPECT_EQ(reply.Data, Bytes(flags.begin() + 2, flags.end()));
      EXPECT_EQ(reply.Attributes, 0u) << "left as the request gave it";
      // One byte short of the 31 needed, yet ample for the stored three, so the hook must have
      // answered.
      const SmiReply small = Get(SiBoardItemControl, 30);
      EXPECT_STATUS(small.Status, EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(small.Size, 31u);
    } else {
      EXPECT_EQ(reply.Data, own);
      EXPECT_EQ(reply.Attributes, kNv);
    }
    const SmiReply query = Get(SiBoardItemControl, 0);
    EXPECT_STATUS(query.Status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(query.Size, own.size()) << "a size query is answered by the stores";
  }
}

TEST_F(BoardHooks, BootFlow6IsDroppedWhileTheStoredSiBoardItemControlStarts0100) {
  struct Case {
    const char *What;
    Bytes Control; // stored SIBoardItemControl; empty: none
    Bytes Written;
    bool Dropped;
  };
  // A control of 32 bytes is one more than the hook's buffer holds, so its read fails and the
  // write goes through.
  const Case cases[] = {
      {"6 while control starts 01 00", {1, 0, 9}, {6, 0, 0, 0}, true},
      {"6 with more bytes after it", {1, 0}, {6, 0, 0, 0, 9, 9}, true},
      {"7", {1, 0}, {7, 0, 0, 0}, false},
      {"6 in fewer than four bytes", {1, 0}, {6, 0}, false},
      {"6 while control starts 01 01", {1, 1}, {6, 0, 0, 0}, false},
      {"6 while control starts 00 00", {0, 0}, {6, 0, 0, 0}, false},
      {"6 without a control variable", {}, {6, 0, 0, 0}, false},
      {"6 while control is larger than its buffer", Bytes(32, 0), {6, 0, 0, 0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    // The old value is 1, which no case writes, so reading it back proves that the write was
    // dropped.
    std::vector<TestVariable> vars = {Stored(BootFlow.Name, BootFlow.Guid, {1, 0, 0, 0})};
    if (!c.Control.empty()) {
      Bytes control = c.Control;
      // Makes the oversized control start 01 00 like the dropping cases, leaving its size as the
      // only reason for the hook to step aside.
      if (control.size() == 32) {
        control[0] = 1;
      }
      vars.push_back(Stored(SiBoardItemControl.Name, SiBoardItemControl.Guid, control));
    }
    // Booted without the board's item service, which this hook does not use.
    Boot(vars, false);
    // The writer gets success whether the value was stored or dropped, so only the read that
    // follows can tell the two apart.
    EXPECT_STATUS(Set(BootFlow, c.Written), EFI_SUCCESS);
    EXPECT_EQ(Get(BootFlow).Data, (c.Dropped ? Bytes{1, 0, 0, 0} : c.Written));
  }
}

TEST_F(BoardHooks, BootFlowFollowsTheStoredControlNotTheAnswerOfItsGetHook) {
  Bytes flags(33, 0);
  flags[1] = 1;
  flags[2] = 1; // the Get hook would answer 01 00 ...
  Boot({Stored(SiBoardFlagTable.Name, SiBoardFlagTable.Guid, flags),
        Stored(SiBoardItemControl.Name, SiBoardItemControl.Guid, {2, 0})});
  // Confirms that the Get hook is active and shows 01 where the stores hold 02; without that the
  // test would prove nothing.
  ASSERT_EQ(Get(SiBoardItemControl).Data[0], 1);
  EXPECT_STATUS(Set(BootFlow, {6, 0, 0, 0}), EFI_SUCCESS);
  // The write is stored because the hook reads the control's stored first byte, 02, and steps
  // aside.
  EXPECT_EQ(Get(BootFlow).Data, (Bytes{6, 0, 0, 0}));
}

} // namespace
