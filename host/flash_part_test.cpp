// Tests of the flash part model: the device contract (AND-programming, block erase, the write
// window, bounds), counters, injected failures, power cuts, image files, and the device table
// and locator protocol that reach the bound part.
#include "host/flash_part.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

// Exercises the flash model through its member functions and through the device table. Most tests
// put known bytes straight into Contents, open the write window, make a call, then compare the
// status, the contents and the counters with values worked out by hand. The fixture supplies a
// fresh erased part for each test, while tests that need another geometry, clean counters or
// several parts build their own. Because a part binds itself when constructed, the binding tests
// depend on the order in which parts are created and destroyed.
constexpr EFI_PHYSICAL_ADDRESS BASE = 0xFF800000;
// Four blocks leave room for an untouched block on either side of a two-block range, yet are small
// enough to copy and compare whole.
constexpr UINT64 SIZE = 4 * FlashPart::BlockSize;

std::vector<UINT8> Filled(UINT64 length, UINT8 value) {
  return std::vector<UINT8>(length, value);
}

// A counting pattern that differs from its neighbours and from 0x00 and 0xFF.
std::vector<UINT8> Pattern(UINT64 length, UINT8 seed = 0x11) {
  std::vector<UINT8> bytes(length);
  for (UINT64 i = 0; i < length; ++i) {
    // The default seed gives 0x11, 0x18, 0x1F and so on. The step is odd, so the sequence repeats
    // only after 256 bytes, and data shifted by a few bytes does not match.
    bytes[i] = static_cast<UINT8>(seed + i * 7);
  }
  return bytes;
}

// True for an empty span, which the tear tests rely on when the cut falls on the last byte of a
// range.
bool AllEqual(std::span<const UINT8> bytes, UINT8 value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](UINT8 b) { return b == value; });
}

// googletest creates a new fixture object for each test, so contents, counters and armed faults do
// not carry over from one test to the next.
class FlashPartTest : public ::testing::Test {
protected:
  FlashPart part{BASE, SIZE};

  // Returns a copy and not a span, so the saved bytes stay as they were while the part goes on
  // changing.
  std::vector<UINT8> Snapshot() const {
    return std::vector<UINT8>(part.Contents().begin(), part.Contents().end());
  }
  // Programs the whole part to value outside the device rules.
  void Fill(UINT8 value) { std::fill(part.Contents().begin(), part.Contents().end(), value); }
};

// ---- Geometry ------------------------------------------------------------------------------

TEST_F(FlashPartTest, StartsErasedAndReadsBack) {
  EXPECT_EQ(part.Base(), BASE);
  EXPECT_EQ(part.Size(), SIZE);
  EXPECT_TRUE(AllEqual(part.Contents(), 0xFF));
  // Starts as zeros so that the 0xFF bytes found afterwards must have come from the read.
  std::vector<UINT8> buffer(SIZE, 0);
  ASSERT_EQ(part.Read(BASE, SIZE, buffer.data()), EFI_SUCCESS);
  EXPECT_TRUE(AllEqual(buffer, 0xFF));
}

TEST(FlashPartGeometry, RefusesBadGeometry) {
  struct Case {
    const char *Name;
    EFI_PHYSICAL_ADDRESS Base;
    UINT64 Size;
  };
  // Each case breaks a single rule, so a refusal can be traced to that rule. The last one has an
  // aligned base and whole blocks, but its end wraps to 0x1000.
  const Case cases[] = {
      {"unaligned base", 0x1000 + 0x10, 0x1000},
      {"zero size", 0x1000, 0},
      {"size not whole blocks", 0x1000, 0x1800},
      {"range wraps", 0xFFFFFFFFFFFFF000ULL, 0x2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_THROW(FlashPart(c.Base, c.Size), std::invalid_argument);
  }
  // A part may end exactly at the top of the address space.
  FlashPart top(0xFFFFFFFFFFFFF000ULL, 0x1000);
  std::array<UINT8, 1> last{};
  // The last address is 0xFFF into a part of 0x1000 bytes, so exactly one byte remains and a
  // one-byte read fits. Adding address and length would give 0.
  EXPECT_EQ(top.Read(0xFFFFFFFFFFFFFFFFULL, 1, last.data()), EFI_SUCCESS);
  EXPECT_EQ(last[0], 0xFF);
}

// ---- Programming and erasing ----------------------------------------------------------------

TEST_F(FlashPartTest, ProgrammingOnlyClearsBits) {
  const std::vector<UINT8> old = Pattern(64, 0x3C);
  // The old bytes go in through Contents, outside the device rules, so the write under test is the
  // first programming operation.
  std::copy(old.begin(), old.end(), part.Contents().begin() + 0x100);
  const std::vector<UINT8> source = Pattern(64, 0xA5);
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  ASSERT_EQ(part.Write(BASE + 0x100, source.size(), source.data()), EFI_SUCCESS);
  for (std::size_t i = 0; i < source.size(); ++i) {
    // For byte 0 that is 0x3C & 0xA5 = 0x24: bits survive only where both values have them set.
    ASSERT_EQ(part.Contents()[0x100 + i], old[i] & source[i]) << "byte " << i;
  }
  // Writing 0xFF over cleared bits sets nothing back.
  const std::vector<UINT8> ones = Filled(64, 0xFF);
  const std::vector<UINT8> before = Snapshot();
  ASSERT_EQ(part.Write(BASE + 0x100, ones.size(), ones.data()), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(), before);
  // Neighbouring bytes stay erased.
  EXPECT_EQ(part.Contents()[0xFF], 0xFF);
  // The write covers 0x100 to 0x13F, so 0xFF and 0x140 are the bytes just outside it.
  EXPECT_EQ(part.Contents()[0x140], 0xFF);
}

TEST_F(FlashPartTest, EraseClearsEveryBlockTheRangeTouches) {
  struct Case {
    const char *Name;
    UINT64 Offset;
    UINT64 Length;
    std::array<bool, 4> Erased; // per block
  };
  // The expected blocks follow from the first and last byte of each range. Two bytes at 0x0FFF end
  // at 0x1000 and so touch blocks 0 and 1; 0x1E00 bytes at 0x1100 end at 0x2EFF, in block 2.
  const Case cases[] = {
      {"one byte inside a block", 0x2345, 1, {false, false, true, false}},
      {"exactly one block", 0x1000, 0x1000, {false, true, false, false}},
      {"two bytes across a boundary", 0x0FFF, 2, {true, true, false, false}},
      {"unaligned range over two blocks", 0x1100, 0x1E00, {false, true, true, false}},
      {"last byte of the part", SIZE - 1, 1, {false, false, false, true}},
      {"the whole part", 0, SIZE, {true, true, true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // Refilled for every case, since the blocks erased by the previous one would otherwise hide a
    // block that this one missed.
    Fill(0x00);
    ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
    ASSERT_EQ(part.Erase(BASE + c.Offset, c.Length), EFI_SUCCESS);
    ASSERT_EQ(part.WriteDisable(), EFI_SUCCESS);
    for (UINT64 block = 0; block < 4; ++block) {
      auto bytes = part.Bytes(BASE + block * FlashPart::BlockSize, FlashPart::BlockSize);
      // Checks the blocks that must stay 0x00 as well as those that must become 0xFF, so erasing
      // too much fails as surely as erasing too little.
      EXPECT_TRUE(AllEqual(bytes, c.Erased[block] ? 0xFF : 0x00)) << "block " << block;
    }
  }
}

TEST_F(FlashPartTest, EraseAndProgramNeedTheWriteWindow) {
  const std::vector<UINT8> zeros = Filled(16, 0x00);
  // The ranges and the buffer are valid here, so the closed window is the only reason for a
  // refusal. The empty erase shows that the window is checked before the empty range is accepted.
  auto tryBoth = [&] {
    EXPECT_EQ(part.Write(BASE, zeros.size(), zeros.data()), EFI_ACCESS_DENIED);
    EXPECT_EQ(part.Erase(BASE + 0x1000, 0x1000), EFI_ACCESS_DENIED);
    EXPECT_EQ(part.Erase(BASE, 0), EFI_ACCESS_DENIED);
  };
  // 0x5A has both set and clear bits, so either a stray program of zeros or a stray erase would
  // show in the snapshot.
  Fill(0x5A);
  const std::vector<UINT8> before = Snapshot();

  EXPECT_FALSE(part.WriteEnabled());
  tryBoth();
  EXPECT_EQ(Snapshot(), before);

  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS); // repeating is harmless
  EXPECT_TRUE(part.WriteEnabled());
  // One disable closes the window although it was enabled twice: the window is a flag, not a
  // nesting count.
  ASSERT_EQ(part.WriteDisable(), EFI_SUCCESS);
  tryBoth();
  EXPECT_EQ(Snapshot(), before);

  // Reads need no window.
  std::array<UINT8, 4> buffer{};
  EXPECT_EQ(part.Read(BASE, buffer.size(), buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x5A);

  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  EXPECT_EQ(part.Write(BASE, zeros.size(), zeros.data()), EFI_SUCCESS);
  EXPECT_EQ(part.Contents()[0], 0x00);
}

TEST_F(FlashPartTest, OutOfRangeCallsAreRefusedAndChangeNothing) {
  struct Case {
    const char *Name;
    EFI_PHYSICAL_ADDRESS Address;
    UINT64 Length;
  };
  // The empty case starts one byte beyond the end and is still refused, whereas an empty range
  // exactly at the end is accepted further down. In the wrapping case the sum of address and
  // length comes out at BASE + 7, which looks like a range inside the part.
  const Case cases[] = {
      {"below the part", BASE - 1, 2},
      {"starts below, ends inside", BASE - 0x1000, 0x2000},
      {"runs past the end", BASE + SIZE - 4, 5},
      {"starts at the end", BASE + SIZE, 1},
      {"starts after the end, empty", BASE + SIZE + 1, 0},
      {"length wraps the address", BASE + 0x10, ~UINT64{0} - 8},
      {"huge length", BASE, SIZE + 1},
  };
  // Larger than the longest range here that does not wrap, SIZE + 1 bytes, so the buffer is not
  // what limits those calls.
  std::vector<UINT8> buffer(SIZE + 0x2000, 0x00);
  Fill(0x5A);
  const std::vector<UINT8> before = Snapshot();
  // The window is open, so the statuses below come from the range check and not from a closed
  // window.
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // A refused read leaves the buffer as it was.
    std::fill(buffer.begin(), buffer.end(), 0x00);
    EXPECT_EQ(part.Read(c.Address, c.Length, buffer.data()), EFI_INVALID_PARAMETER);
    // The part holds 0x5A, so even one byte copied by a refused read would be visible among the
    // zeros.
    EXPECT_TRUE(AllEqual(buffer, 0x00));
    EXPECT_EQ(part.Erase(c.Address, c.Length), EFI_INVALID_PARAMETER);
    EXPECT_EQ(part.Write(c.Address, c.Length, buffer.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Snapshot(), before);
  }
  // A non-empty transfer needs a buffer; empty ranges at the very end are fine.
  EXPECT_EQ(part.Read(BASE, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(part.Write(BASE, 1, nullptr), EFI_INVALID_PARAMETER);
  // A null buffer is accepted because no byte is transferred, and BASE + SIZE is accepted because
  // the range is empty.
  EXPECT_EQ(part.Read(BASE + SIZE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(part.Write(BASE + SIZE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(part.Erase(BASE + SIZE, 0), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(), before);
}

// ---- Counters ------------------------------------------------------------------------------

TEST_F(FlashPartTest, CountersCountCallsAndBytesActuallyChanged) {
  std::array<UINT8, 10> bytes{};
  ASSERT_EQ(part.Read(BASE, bytes.size(), bytes.data()), EFI_SUCCESS);
  ASSERT_EQ(part.Read(BASE, 0, bytes.data()), EFI_SUCCESS);
  ASSERT_EQ(part.Erase(BASE, 1), EFI_ACCESS_DENIED); // counted as a call, changes nothing
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  ASSERT_EQ(part.Write(BASE + 3, bytes.size(), bytes.data()), EFI_SUCCESS);
  ASSERT_EQ(part.Write(BASE, 0, bytes.data()), EFI_SUCCESS);
  // Bytes 0x0FFF and 0x1000 lie in blocks 0 and 1, so two bytes of range cost two whole blocks in
  // BytesErased.
  ASSERT_EQ(part.Erase(BASE + 0x0FFF, 2), EFI_SUCCESS); // two blocks
  ASSERT_EQ(part.Erase(BASE + SIZE, 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(part.WriteDisable(), EFI_SUCCESS);

  const FlashCounters &c = part.Counters();
  EXPECT_EQ(c.Reads, 2u);
  // The denied call, the two-block erase and the out-of-range call each count.
  EXPECT_EQ(c.Erases, 3u);
  EXPECT_EQ(c.Writes, 2u);
  EXPECT_EQ(c.WriteEnables, 1u);
  EXPECT_EQ(c.WriteDisables, 1u);
  EXPECT_EQ(c.BytesProgrammed, 10u);
  EXPECT_EQ(c.BytesErased, 2 * FlashPart::BlockSize);
  // Only the 10-byte write and the two-block erase reached the array; the empty write and the
  // refused erases did not.
  EXPECT_EQ(c.EraseProgramOperations, 2u);

  part.ResetCounters();
  const FlashCounters zero{};
  // Comparing raw bytes works because every counter has the same 64-bit type, which leaves no
  // padding. It also covers a counter added later, as long as it has that type.
  EXPECT_EQ(std::memcmp(&part.Counters(), &zero, sizeof zero), 0);
}

// ---- Timing ------------------------------------------------------------------------------

// One row: a program of `length` bytes at `offset`, and the page programs it costs.
struct ProgramCase {
  UINT64 offset;
  UINT64 length;
  std::uint64_t pages;
};

TEST(FlashPartTiming, AProgramCostsOnePageProgramPerPageItTouches) {
  // The cost depends on position as well as length. 256 bytes at 0 fit one page, but at 100 they
  // run to byte 355 and touch two; 600 bytes at 10 end at byte 609, in the third page.
  const ProgramCase cases[] = {
      {0, 1, 1},   {0, 256, 1},  {255, 2, 2},    {100, 256, 2},
      {0, 257, 2}, {10, 600, 3}, {256, 1024, 4}, {4095, 2, 2},
  };
  for (const ProgramCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes at " << c.offset);
    // A new part for each row starts with zeroed counters and erased contents, so a row sees only
    // its own cost.
    FlashPart part(BASE, SIZE);
    const std::vector<UINT8> bytes = Pattern(c.length);
    ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
    ASSERT_EQ(part.Write(BASE + c.offset, c.length, bytes.data()), EFI_SUCCESS);
    EXPECT_EQ(part.Counters().ProgramOperations, c.pages);
    EXPECT_EQ(part.Counters().BusyNanoseconds, c.pages * FlashTiming{}.PageProgramNs);
    EXPECT_EQ(part.Counters().EraseOperations, 0u);
  }
}

TEST(FlashPartTiming, AnAligned64KiBIsOneBlockEraseAndTheRestSectorErases) {
  constexpr EFI_PHYSICAL_ADDRESS kBase = 0xFF800000; // 64 KiB-aligned
  // Three times 64 KiB, so the first erase can start before an aligned unit, cover it whole and
  // run past it.
  FlashPart part(kBase, 0x30000);
  const FlashTiming t;
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);

  // 4 KiB before an aligned 64 KiB, the 64 KiB, and 4 KiB after: 1 block and 2 sectors.
  ASSERT_EQ(part.Erase(kBase + 0xF000, 0x12000), EFI_SUCCESS);
  EXPECT_EQ(part.Counters().BlockErases, 1u);
  EXPECT_EQ(part.Counters().SectorErases, 2u);
  EXPECT_EQ(part.Counters().EraseOperations, 3u);
  EXPECT_EQ(part.Counters().BusyNanoseconds, t.BlockEraseNs + 2 * t.SectorEraseNs);

  // 64 KiB that is not aligned: sixteen sector erases.
  part.ResetCounters();
  // Covers blocks 1 to 16. Block 16 is 64 KiB-aligned, but it is the only block left at that
  // point, so it too is charged as a sector.
  ASSERT_EQ(part.Erase(kBase + 0x1000, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(part.Counters().BlockErases, 0u);
  EXPECT_EQ(part.Counters().SectorErases, 16u);
  EXPECT_EQ(part.Counters().BusyNanoseconds, 16 * t.SectorEraseNs);
}

TEST(FlashPartTiming, TimesAreSettableAndTornCallsAreChargedForWhatTheyDid) {
  FlashPart part(BASE, SIZE);
  // Small, distinct figures make the expected totals easy to work out and show that the new values
  // replaced the defaults.
  part.SetTiming({.PageSize = 64, .PageProgramNs = 10, .SectorEraseNs = 1000, .BlockEraseNs = 5});
  // The refused timing must leave the previous one in place, because the counts below assume
  // 64-byte pages.
  EXPECT_THROW(part.SetTiming({.PageSize = 0}), std::invalid_argument);
  const std::vector<UINT8> bytes = Pattern(200);
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  // Bytes 0 to 199 touch pages 0 to 3, and four programs at 10 ns each give the 40 ns checked
  // below.
  ASSERT_EQ(part.Write(BASE, 200, bytes.data()), EFI_SUCCESS); // pages of 64: 4
  EXPECT_EQ(part.Counters().ProgramOperations, 4u);
  EXPECT_EQ(part.Counters().BusyNanoseconds, 40u);

  // A failed write that programmed 70 bytes before it stopped touched two pages.
  part.ResetCounters();
  // The failing write starts on a page boundary and programs bytes 0 to 69 of its range: page 0
  // whole and 6 bytes of page 1.
  part.FailNth(FlashCall::Write, 1, 70);
  ASSERT_EQ(part.Write(BASE + 0x1000, 200, bytes.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Counters().ProgramOperations, 2u);

  // A torn program is charged up to and including its torn byte.
  part.ResetCounters();
  part.CutPowerAt(1);
  ASSERT_EQ(part.Write(BASE + 0x2000, 200, bytes.data()), EFI_DEVICE_ERROR);
  const UINT64 done = part.Counters().BytesProgrammed; // the prefix and the torn byte
  // The write starts on a page boundary, so the pages touched are the byte count divided by 64 and
  // rounded up: 64 bytes need one page, 65 need two.
  EXPECT_EQ(part.Counters().ProgramOperations, (done + 63) / 64);
}

// ---- Journal -------------------------------------------------------------------------------

// The journal holds exactly the operations a power cut counts, in order, offsets from the
// part's base, the torn one marked: nothing refused, empty, injected-failed or after the cut.
TEST_F(FlashPartTest, JournalKeepsTheOperationsAPowerCutCounts) {
  const std::vector<UINT8> zeros = Filled(32, 0x00);
  std::vector<FlashOperationRecord> journal;
  part.SetJournal(&journal);
  EXPECT_EQ(part.Write(BASE, 8, zeros.data()), EFI_ACCESS_DENIED); // window closed
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  EXPECT_EQ(part.Write(BASE + 0x10, 8, zeros.data()), EFI_SUCCESS);
  EXPECT_EQ(part.Write(BASE + 0x20, 0, zeros.data()), EFI_SUCCESS); // empty
  EXPECT_EQ(part.Erase(BASE + 0x1000, 1), EFI_SUCCESS);
  part.FailNth(FlashCall::Write, 1, 4);
  EXPECT_EQ(part.Write(BASE + 0x30, 8, zeros.data()), EFI_DEVICE_ERROR); // injected
  part.CutPowerAt(2);
  EXPECT_EQ(part.Write(BASE + 0x40, 16, zeros.data()), EFI_SUCCESS);
  EXPECT_EQ(part.Write(BASE + 0x2000, 32, zeros.data()), EFI_DEVICE_ERROR); // torn
  EXPECT_EQ(part.Write(BASE + 0x3000, 8, zeros.data()), EFI_DEVICE_ERROR);  // power gone

  struct Expected {
    bool erase;
    UINT64 offset, length;
    bool torn;
  };
  const Expected expected[] = {{false, 0x10, 8, false},
                               {true, 0x1000, 1, false},
                               {false, 0x40, 16, false},
                               {false, 0x2000, 32, true}};
  ASSERT_EQ(journal.size(), std::size(expected));
  EXPECT_EQ(journal.size(), part.Counters().EraseProgramOperations);
  for (std::size_t i = 0; i < journal.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(journal[i].Erase, expected[i].erase);
    EXPECT_EQ(journal[i].Offset, expected[i].offset);
    EXPECT_EQ(journal[i].Length, expected[i].length);
    EXPECT_EQ(journal[i].Torn, expected[i].torn);
  }

  // Unset, it records nothing more.
  part.Reboot();
  part.SetJournal(nullptr);
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  EXPECT_EQ(part.Write(BASE + 0x50, 8, zeros.data()), EFI_SUCCESS);
  EXPECT_EQ(journal.size(), std::size(expected));
}

// ---- Injected failures ---------------------------------------------------------------------

TEST_F(FlashPartTest, FailNthFailsOnlyThatCallOfItsKind) {
  const std::vector<UINT8> zeros = Filled(8, 0x00);
  std::array<UINT8, 8> buffer{};
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);

  // Counting starts from this call, so the first write below passes and the second fails. The read
  // and the erase between them do not advance it.
  part.FailNth(FlashCall::Write, 2);
  EXPECT_EQ(part.Write(BASE, 8, zeros.data()), EFI_SUCCESS);
  EXPECT_EQ(part.Read(BASE, 8, buffer.data()), EFI_SUCCESS); // other kinds go on counting
  EXPECT_EQ(part.Erase(BASE + 0x1000, 1), EFI_SUCCESS);
  EXPECT_EQ(part.Write(BASE + 0x10, 8, zeros.data()), EFI_DEVICE_ERROR);
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + 0x10, 8), 0xFF)); // no touch: nothing programmed
  // The failure was not persistent, so repeating the same write succeeds and programs the bytes
  // that the failed one left at 0xFF.
  EXPECT_EQ(part.Write(BASE + 0x10, 8, zeros.data()), EFI_SUCCESS);
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + 0x10, 8), 0x00));

  part.FailNth(FlashCall::Read, 1);
  EXPECT_EQ(part.Read(BASE, 8, buffer.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Read(BASE, 8, buffer.data()), EFI_SUCCESS);

  part.FailNth(FlashCall::Erase, 1);
  // The bytes at BASE were programmed to zero earlier, so finding them still 0x00 shows that the
  // failed erase touched no block.
  EXPECT_EQ(part.Erase(BASE, 1), EFI_DEVICE_ERROR);
  EXPECT_TRUE(AllEqual(part.Bytes(BASE, 8), 0x00));

  // A failed WriteEnable leaves the window as it was (closed here).
  ASSERT_EQ(part.WriteDisable(), EFI_SUCCESS);
  part.FailNth(FlashCall::WriteEnable, 1);
  EXPECT_EQ(part.WriteEnable(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(part.WriteEnabled());
  EXPECT_EQ(part.Write(BASE + 0x20, 8, zeros.data()), EFI_ACCESS_DENIED);
  EXPECT_EQ(part.WriteEnable(), EFI_SUCCESS);

  // n = 0 disarms.
  part.FailNth(FlashCall::Write, 1);
  // Without this second call the write below would be the failing one.
  part.FailNth(FlashCall::Write, 0);
  EXPECT_EQ(part.Write(BASE + 0x20, 8, zeros.data()), EFI_SUCCESS);
}

TEST_F(FlashPartTest, FailedCallsTouchThePrefixAskedFor) {
  Fill(0x00);
  const std::vector<UINT8> source = Pattern(0x20, 0x0F);
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);

  // An erase over three blocks that fails after the first.
  part.FailNth(FlashCall::Erase, 1, 1);
  // The range runs from 0x0800 to 0x27FF and so touches blocks 0, 1 and 2. A touch of 1 erases
  // block 0 whole, including the 0x800 bytes before the range's start.
  EXPECT_EQ(part.Erase(BASE + 0x0800, 0x2000), EFI_DEVICE_ERROR);
  EXPECT_TRUE(AllEqual(part.Bytes(BASE, 0x1000), 0xFF));
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + 0x1000, 0x3000), 0x00));
  EXPECT_EQ(part.Counters().BytesErased, FlashPart::BlockSize);

  // A program that fails after 5 bytes (into the erased block).
  part.FailNth(FlashCall::Write, 1, 5);
  EXPECT_EQ(part.Write(BASE + 0x100, source.size(), source.data()), EFI_DEVICE_ERROR);
  // The target was erased just above, so ANDing leaves exactly the source bytes and the programmed
  // prefix can be compared directly.
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 5, part.Bytes(BASE + 0x100, 5).begin()));
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + 0x105, source.size() - 5), 0xFF));
  EXPECT_EQ(part.Counters().BytesProgrammed, 5u);

  // A failure that did all the work still reports the error.
  part.FailNth(FlashCall::Erase, 1, FlashPart::TouchAll);
  EXPECT_EQ(part.Erase(BASE + 0x1000, 0x2000), EFI_DEVICE_ERROR);
  EXPECT_TRUE(AllEqual(part.Bytes(BASE, 0x3000).subspan(0x1000), 0xFF));
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + 0x3000, 0x1000), 0x00));

  // A failed read may have filled part of the buffer.
  std::vector<UINT8> buffer(0x10, 0xEE);
  part.FailNth(FlashCall::Read, 1, 4);
  EXPECT_EQ(part.Read(BASE + 0x3000, buffer.size(), buffer.data()), EFI_DEVICE_ERROR);
  EXPECT_TRUE(AllEqual(std::span(buffer).first(4), 0x00));
  EXPECT_TRUE(AllEqual(std::span(buffer).subspan(4), 0xEE));

  // An injected failure on a call that could not reach the array touches nothing.
  ASSERT_EQ(part.WriteDisable(), EFI_SUCCESS);
  const std::vector<UINT8> before = Snapshot();
  part.FailNth(FlashCall::Erase, 1, FlashPart::TouchAll);
  // Block 3 still holds zeros, so any erasing would show. With the window closed, the injected
  // failure turns what would be EFI_ACCESS_DENIED into EFI_DEVICE_ERROR.
  EXPECT_EQ(part.Erase(BASE + 0x3000, 0x1000), EFI_DEVICE_ERROR);
  part.FailNth(FlashCall::Write, 1, FlashPart::TouchAll);
  // Here the range is just past the end, and the injected failure takes the place of
  // EFI_INVALID_PARAMETER.
  EXPECT_EQ(part.Write(BASE + SIZE, 1, source.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(FlashPartTest, PersistentFailureFailsEveryLaterCall) {
  const std::vector<UINT8> zeros = Filled(4, 0x00);
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  // Arms the second write from now with no bytes touched, so one write passes and the following
  // ones fail until the reboot.
  part.FailNth(FlashCall::Write, 2, 0, true);
  EXPECT_EQ(part.Write(BASE, 4, zeros.data()), EFI_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(part.Write(BASE + 0x10, 4, zeros.data()), EFI_DEVICE_ERROR);
  }
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + 0x10, 4), 0xFF));
  part.Reboot();
  // Reboot clears the failure but also closes the window, so it has to be opened again before the
  // write can succeed.
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  EXPECT_EQ(part.Write(BASE + 0x10, 4, zeros.data()), EFI_SUCCESS);
}

// ---- Power cuts ------------------------------------------------------------------------------

// Where a torn operation stopped: the bytes before the cut are done, the byte at the cut is
// part-way, the bytes after are untouched.
struct Tear {
  // Offset of the torn byte from the start of the operation's range, not from the start of the
  // part.
  UINT64 Cut;
  UINT8 Byte;
};

// Programs zeros over an erased range with the power cut at the first operation, and finds
// the cut. Every byte has eight bits to clear, so the torn byte is neither 0x00 nor 0xFF.
Tear TearProgramOfZeros(FlashPart &part, std::uint64_t n, UINT64 offset, UINT64 length) {
  const std::vector<UINT8> zeros(length, 0x00);
  EXPECT_EQ(part.WriteEnable(), EFI_SUCCESS);
  // n - 1 operations that change nothing visible (programming 0xFF over 0xFF).
  const std::array<UINT8, 1> one{0xFF};
  // Armed before the padding writes, since they are the first n - 1 operations it counts. With n =
  // 3, two of them pass and the write of zeros is torn.
  part.CutPowerAt(n);
  for (std::uint64_t i = 1; i < n; ++i) {
    EXPECT_EQ(part.Write(part.Base() + part.Size() - 1, 1, one.data()), EFI_SUCCESS);
  }
  EXPECT_FALSE(part.PowerCutReached());
  EXPECT_EQ(part.Write(part.Base() + offset, length, zeros.data()), EFI_DEVICE_ERROR);
  EXPECT_TRUE(part.PowerCutReached());
  auto bytes = part.Bytes(part.Base() + offset, length);
  // Completed bytes are 0x00 and the torn byte keeps at least one bit, so the first non-zero byte
  // is the cut.
  const auto cutAt = std::find_if(bytes.begin(), bytes.end(), [](UINT8 b) { return b != 0; });
  EXPECT_NE(cutAt, bytes.end());
  const UINT64 cut = static_cast<UINT64>(cutAt - bytes.begin());
  // EXPECT_NE lets the function continue when no cut was found, and the ASSERT macros cannot be
  // used in a function that returns a value. The bound check avoids reading past the span in that
  // case.
  return {cut, cut < length ? bytes[cut] : UINT8{0}};
}

TEST_F(FlashPartTest, PowerCutTearsTheProgramAtOneByte) {
  const UINT64 offset = 0x200;
  const UINT64 length = 0x300;
  const Tear tear = TearProgramOfZeros(part, 3, offset, length);
  // Has to stop the test on failure, because length - tear.Cut - 1 below would wrap if the cut
  // were not inside the range.
  ASSERT_LT(tear.Cut, length);
  EXPECT_NE(tear.Byte, 0x00);
  EXPECT_NE(tear.Byte, 0xFF);
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + offset + tear.Cut + 1, length - tear.Cut - 1), 0xFF));
  // This and the next check cover the rest of the part on both sides, so the tear may not spill
  // outside the write's own range.
  EXPECT_TRUE(AllEqual(part.Bytes(BASE, offset), 0xFF));
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + offset + length, SIZE - offset - length), 0xFF));
}

TEST_F(FlashPartTest, TornProgramOnlyClearsBitsTheWriteWouldClear) {
  // Over a pattern, the torn byte keeps every bit that either the old value or the source
  // keeps set, and loses some of the others.
  const std::vector<UINT8> old = Pattern(0x100, 0xF3);
  const std::vector<UINT8> source = Pattern(0x100, 0x5C);
  std::copy(old.begin(), old.end(), part.Contents().begin());
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  part.CutPowerAt(11);
  for (int i = 0; i < 10; ++i) {
    // Ten operations on block 3, which is already erased and lies outside the compared bytes,
    // bring the count to the eleventh. That number is also the tear seed.
    ASSERT_EQ(part.Erase(BASE + 0x3000, 1), EFI_SUCCESS);
  }
  EXPECT_EQ(part.Write(BASE, source.size(), source.data()), EFI_DEVICE_ERROR);
  std::size_t cut = old.size();
  for (std::size_t i = 0; i < old.size(); ++i) {
    const UINT8 now = part.Contents()[i];
    const UINT8 done = old[i] & source[i];
    // Together these two checks hold each byte between its finished and its old value, which is
    // true of done, torn and untouched bytes alike.
    EXPECT_EQ(now & done, done) << "byte " << i << " lost a bit the write keeps";
    EXPECT_EQ(now | old[i], old[i]) << "byte " << i << " gained a bit";
    // old.size() stands for no cut found yet. A byte whose value already equals the finished one
    // cannot reveal the cut, so the scan may settle on a slightly later byte, and bytes beyond it
    // must still equal the old ones.
    if (cut == old.size() && now != done) {
      cut = i;
    } else if (cut < i) {
      EXPECT_EQ(now, old[i]) << "byte " << i << " changed after the cut at " << cut;
    }
  }
  EXPECT_LT(cut, old.size());
}

TEST_F(FlashPartTest, PowerCutTearsTheEraseAtOneByte) {
  // Zeros give the erase eight bits to set in every byte, so the torn byte ends as neither 0x00
  // nor 0xFF and the first byte that is not 0xFF marks the cut.
  Fill(0x00);
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  part.CutPowerAt(1);
  EXPECT_EQ(part.Erase(BASE + 0x1000, 0x2000), EFI_DEVICE_ERROR);
  EXPECT_TRUE(part.PowerCutReached());
  auto range = part.Bytes(BASE + 0x1000, 0x2000);
  const auto cutAt = std::find_if(range.begin(), range.end(), [](UINT8 b) { return b != 0xFF; });
  ASSERT_NE(cutAt, range.end());
  const UINT64 cut = static_cast<UINT64>(cutAt - range.begin());
  EXPECT_NE(range[cut], 0x00);
  // Nothing after the torn byte was erased, not even the rest of its own block: a torn erase stops
  // at a byte, whereas an injected failure stops at a block.
  EXPECT_TRUE(AllEqual(range.subspan(cut + 1), 0x00));
  EXPECT_TRUE(AllEqual(part.Bytes(BASE, 0x1000), 0x00));
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + 0x3000, 0x1000), 0x00));
}

TEST_F(FlashPartTest, NothingChangesTheFlashAfterThePowerCut) {
  // With n = 1 there are no padding writes; the torn write of zeros is the first operation.
  TearProgramOfZeros(part, 1, 0, 0x100);
  const std::vector<UINT8> after = Snapshot();
  const std::vector<UINT8> zeros = Filled(0x100, 0x00);

  EXPECT_EQ(part.Write(BASE + 0x1000, zeros.size(), zeros.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Erase(BASE, 0x1000), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.WriteDisable(), EFI_SUCCESS);
  EXPECT_EQ(part.WriteEnable(), EFI_DEVICE_ERROR);
  // The window is closed as well by now, so getting EFI_DEVICE_ERROR and not EFI_ACCESS_DENIED
  // shows that lost power is checked first.
  EXPECT_EQ(part.Erase(BASE, 0x1000), EFI_DEVICE_ERROR);
  EXPECT_EQ(Snapshot(), after);
  std::vector<UINT8> buffer(SIZE);
  // Reading neither needs power nor the window in this model, so the torn contents can be examined
  // before the reboot.
  ASSERT_EQ(part.Read(BASE, SIZE, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, after);

  // After the reboot the same contents are there and the part works again.
  part.Reboot();
  EXPECT_FALSE(part.PowerCutReached());
  EXPECT_FALSE(part.WriteEnabled());
  EXPECT_EQ(Snapshot(), after);
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  // Block 1 was never programmed, because the write to it above was refused, so this one starts
  // from erased bytes.
  EXPECT_EQ(part.Write(BASE + 0x1000, zeros.size(), zeros.data()), EFI_SUCCESS);
  EXPECT_TRUE(AllEqual(part.Bytes(BASE + 0x1000, zeros.size()), 0x00));
}

TEST(FlashPartPowerCut, SameNTearsTheSameWayAndNChangesTheCut) {
  std::set<UINT64> cuts;
  for (std::uint64_t n = 1; n <= 16; ++n) {
    FlashPart first(BASE, SIZE);
    const Tear a = TearProgramOfZeros(first, n, 0x10, 0x800);
    FlashPart second(BASE, SIZE);
    // Both parts get the same sequence of calls, so n is the only input to the tear. Their
    // addresses overlap, which does no harm because each is used directly and not through the
    // device table.
    const Tear b = TearProgramOfZeros(second, n, 0x10, 0x800);
    EXPECT_EQ(a.Cut, b.Cut) << "n " << n;
    EXPECT_TRUE(std::ranges::equal(first.Contents(), second.Contents())) << "n " << n;
    cuts.insert(a.Cut);
  }
  // Sixteen seeds choose among 0x800 positions. Asking for more than 8 different cuts tolerates a
  // few collisions but fails if n hardly affects the position.
  EXPECT_GT(cuts.size(), 8u);
}

TEST_F(FlashPartTest, PowerCutCountsOnlyOperationsThatReachTheArray) {
  // A scenario of three array operations, with refused and empty calls among them.
  const std::vector<UINT8> zeros = Filled(0x10, 0x00);
  // Statuses are ignored because the same calls run with and without a cut, and after a cut the
  // later ones are expected to fail.
  auto scenario = [&] {
    part.Erase(BASE, 0x1000); // outside the window: refused
    part.WriteEnable();
    part.Write(BASE + SIZE, 1, zeros.data()); // out of range
    part.Write(BASE, 0, zeros.data());        // empty
    part.Write(BASE + 0x10, zeros.size(), zeros.data());
    part.Erase(BASE + 0x1000, 0x1000);
    part.Write(BASE + 0x20, zeros.size(), zeros.data());
    part.WriteDisable();
  };
  scenario();
  // The loop below depends on this count: cuts at 1 to 3 must fall inside the scenario, and a cut
  // at 4 must not be reached.
  ASSERT_EQ(part.Counters().EraseProgramOperations, 3u);
  const std::vector<UINT8> complete = Snapshot();

  for (std::uint64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // Contents can be reset directly even though the previous round may have left the part without
    // power.
    std::fill(part.Contents().begin(), part.Contents().end(), 0xFF);
    // Reboot also clears an armed cut, so it has to come before CutPowerAt.
    part.Reboot();
    part.CutPowerAt(n);
    scenario();
    EXPECT_EQ(part.PowerCutReached(), n <= 3);
    if (n <= 3) {
      // With n = 2 the torn erase hits a block that is already erased and changes nothing; the
      // contents differ because the third operation, the write at 0x20, is refused.
      EXPECT_NE(Snapshot(), complete);
    } else {
      EXPECT_EQ(Snapshot(), complete);
    }
  }
}

// ---- Image files -----------------------------------------------------------------------------

class FlashPartFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Named after the running test, so the tests of this fixture do not share image files.
    dir = std::filesystem::path(::testing::TempDir()) /
          ("flash_part_" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left, which could otherwise satisfy a check
    // that a file exists.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
};

TEST_F(FlashPartFileTest, SaveAndLoadRoundTrip) {
  const std::filesystem::path image = dir / "flash.bin";
  const std::vector<UINT8> pattern = Pattern(0x40);
  {
    FlashPart part(BASE, SIZE);
    ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
    ASSERT_EQ(part.Write(BASE + 0x1234, pattern.size(), pattern.data()), EFI_SUCCESS);
    std::string error;
    ASSERT_TRUE(part.SaveAs(image, &error)) << error;
    EXPECT_EQ(part.FilePath(), image);
  }
  EXPECT_EQ(std::filesystem::file_size(image), SIZE);
  EXPECT_FALSE(std::filesystem::exists(dir / "flash.bin.tmp"));

  std::string error;
  auto loaded = FlashPart::Load(image, BASE, &error);
  ASSERT_NE(loaded, nullptr) << error;
  EXPECT_EQ(loaded->Size(), SIZE);
  EXPECT_EQ(FlashPart::Current(), nullptr) << "loading binds nothing";
  std::vector<UINT8> buffer(pattern.size());
  ASSERT_EQ(loaded->Read(BASE + 0x1234, buffer.size(), buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, pattern);
  EXPECT_EQ(loaded->Contents()[0x1233], 0xFF);

  // Changes go back to the same file with Save().
  ASSERT_EQ(loaded->WriteEnable(), EFI_SUCCESS);
  ASSERT_EQ(loaded->Erase(BASE + 0x1000, 1), EFI_SUCCESS);
  ASSERT_TRUE(loaded->Save(&error)) << error;
  auto again = FlashPart::Load(image, BASE, &error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_TRUE(AllEqual(again->Contents(), 0xFF));
}

TEST_F(FlashPartFileTest, FileErrorsAreReported) {
  std::string error;
  EXPECT_EQ(FlashPart::Load(dir / "missing.bin", BASE, &error), nullptr);
  EXPECT_FALSE(error.empty());

  const std::filesystem::path odd = dir / "odd.bin";
  // 100 bytes is not a whole number of blocks, so the file can be read but its size is refused.
  std::ofstream(odd, std::ios::binary) << std::string(100, 'x');
  error.clear();
  EXPECT_EQ(FlashPart::Load(odd, BASE, &error), nullptr);
  // Looks for part of the geometry message, which tells this refusal apart from a failure to read
  // the file.
  EXPECT_NE(error.find("4 KiB"), std::string::npos) << error;

  const std::filesystem::path good = dir / "good.bin";
  std::ofstream(good, std::ios::binary) << std::string(SIZE, '\xFF');
  error.clear();
  // The file itself is acceptable, so the unaligned base is the only cause of the failure.
  EXPECT_EQ(FlashPart::Load(good, BASE + 1, &error), nullptr);
  EXPECT_FALSE(error.empty());
  // Passing no error string is allowed, and the returned part is destroyed straight away.
  EXPECT_NE(FlashPart::Load(good, BASE, nullptr), nullptr);

  FlashPart part(BASE, SIZE);
  error.clear();
  EXPECT_FALSE(part.Save(&error)); // no file yet
  EXPECT_FALSE(error.empty());
  error.clear();
  // The directory does not exist, so the temporary file cannot be opened and the save fails before
  // any rename.
  EXPECT_FALSE(part.SaveAs(dir / "no_such_dir" / "flash.bin", &error));
  EXPECT_FALSE(error.empty());
  // A failed SaveAs must not adopt the path, or a later Save would aim at a file that was never
  // written.
  EXPECT_TRUE(part.FilePath().empty());
}

// A part over a file's private mapping, as a reading command holds an image: its calls
// change the part and never the file, and a copy mapped afresh is the file's bytes, so it is
// handed out only where the part still holds them.
TEST_F(FlashPartFileTest, APartOverAMappedFileLeavesTheFileAsItIs) {
  const std::filesystem::path image = dir / "flash.bin";
  std::vector<UINT8> bytes = Pattern(SIZE);
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(SIZE));
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HeldBytes mapped;
  std::string error;
  ASSERT_TRUE(HeldBytes::MapPrivate(fd, SIZE, &mapped, &error)) << error;
  ::close(fd); // the mapping keeps the file it needs to map again
  ASSERT_TRUE(mapped.Mapped());
  FlashPart part(BASE, std::move(mapped));
  EXPECT_TRUE(std::equal(part.Contents().begin(), part.Contents().end(), bytes.begin()));

  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  const UINT8 zero = 0;
  ASSERT_EQ(part.Write(BASE + 0x1000, 1, &zero), EFI_SUCCESS);
  ASSERT_EQ(part.Erase(BASE + 0x3000, FlashPart::BlockSize), EFI_SUCCESS);
  EXPECT_EQ(part.Contents()[0x1000], 0);
  EXPECT_TRUE(AllEqual(part.Contents().subspan(0x3000, FlashPart::BlockSize), 0xFF));
  std::ifstream in(image, std::ios::binary);
  const std::vector<UINT8> onFile((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  EXPECT_EQ(onFile, bytes) << "a call on the part reached the file";

  // Untouched blocks map afresh; a block a call changed does not, whatever the range's size.
  HeldBytes copy;
  ASSERT_TRUE(part.MapUnchanged(BASE, 0x1000, &copy));
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin()));
  ASSERT_TRUE(part.MapUnchanged(BASE + 0x2000, 0x1000, &copy));
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin() + 0x2000));
  copy[0] = static_cast<UINT8>(~copy[0]);
  EXPECT_EQ(part.Contents()[0x2000], bytes[0x2000]) << "the copy shares the part's pages";
  EXPECT_FALSE(part.MapUnchanged(BASE + 0x1000, FlashPart::BlockSize, &copy));
  EXPECT_TRUE(copy.empty());
  EXPECT_FALSE(part.MapUnchanged(BASE, SIZE, &copy));
  EXPECT_FALSE(part.MapUnchanged(BASE + 0x2001, 0x100, &copy)) << "not at a page";
  EXPECT_FALSE(part.MapUnchanged(BASE + SIZE - 0x1000, 0x2000, &copy)) << "past the part";

  // A part held in a vector has no file to map.
  FlashPart inMemory(BASE, bytes);
  EXPECT_FALSE(inMemory.MapUnchanged(BASE, SIZE, &copy));
}

// ---- Device table and locator ------------------------------------------------------------------

TEST(FlashPartBinding, GuidHasItsPublishedByteLayout) {
  const UINT8 expected[16] = {0xC6, 0xD7, 0xFE, 0x00, 0x32, 0xAD, 0x93, 0x47,
                              0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10};
  // Comparing raw memory also catches a field stored in the wrong byte order, which a comparison
  // field by field would miss.
  EXPECT_EQ(std::memcmp(&FLASH_LOCATOR_PROTOCOL_GUID, expected, 16), 0);
}

TEST(FlashPartBinding, LocatorTableReachesTheBoundPart) {
  FlashPart first(BASE, SIZE);
  FlashPart second(0x1000000, FlashPart::BlockSize);
  EXPECT_EQ(FlashPart::Current(), nullptr) << "constructing binds nothing";

  const FlashPart::Binding bindFirst(&first);
  FlashDevice *device = nullptr;
  ASSERT_EQ(FlashPart::LocatorProtocol()->GetFlashDevice(&device), EFI_SUCCESS);
  ASSERT_EQ(device, FlashPart::DeviceTable());
  EXPECT_EQ(device->Reserved, nullptr);

  const std::vector<UINT8> source = Pattern(8);
  std::vector<UINT8> buffer(8);
  EXPECT_EQ(device->Write(BASE, 8, source.data()), EFI_ACCESS_DENIED);
  ASSERT_EQ(device->WriteEnable(), EFI_SUCCESS);
  ASSERT_EQ(device->Write(BASE, 8, source.data()), EFI_SUCCESS);
  ASSERT_EQ(device->Read(BASE, 8, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, source);
  ASSERT_EQ(device->Erase(BASE, 8), EFI_SUCCESS);
  ASSERT_EQ(device->WriteDisable(), EFI_SUCCESS);
  EXPECT_TRUE(AllEqual(first.Contents(), 0xFF));
  EXPECT_EQ(first.Counters().Writes, 2u);
  EXPECT_EQ(first.Counters().Reads, 1u);
  EXPECT_EQ(first.Counters().Erases, 1u);
  EXPECT_EQ(first.Counters().WriteEnables, 1u);
  EXPECT_EQ(first.Counters().WriteDisables, 1u);
  EXPECT_EQ(second.Counters().Writes, 0u);

  // The same table follows the binding, and an inner binding puts the outer one back.
  {
    const FlashPart::Binding bindSecond(&second);
    EXPECT_EQ(device->Read(BASE, 8, buffer.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(device->Read(0x1000000, 8, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(second.Counters().Reads, 2u);
  }
  EXPECT_EQ(FlashPart::Current(), &first);
  EXPECT_EQ(device->Read(BASE, 8, buffer.data()), EFI_SUCCESS);

  EXPECT_EQ(FlashPart::LocatorProtocol()->GetFlashDevice(nullptr), EFI_INVALID_PARAMETER);
}

TEST(FlashPartBinding, WithoutABoundPartThereIsNoFlash) {
  {
    auto part = std::make_unique<FlashPart>(BASE, SIZE);
    const FlashPart::Binding bound(part.get());
    EXPECT_EQ(FlashPart::Current(), part.get());
    part.reset(); // a part destroyed while bound unbinds itself
    EXPECT_EQ(FlashPart::Current(), nullptr);
  }
  EXPECT_EQ(FlashPart::Current(), nullptr);
  FlashDevice *device = FlashPart::DeviceTable();
  ASSERT_EQ(FlashPart::LocatorProtocol()->GetFlashDevice(&device), EFI_NOT_FOUND);
  EXPECT_EQ(device, nullptr);

  FlashDevice *table = FlashPart::DeviceTable();
  std::array<UINT8, 4> buffer{};
  EXPECT_EQ(table->Read(BASE, 4, buffer.data()), EFI_NOT_READY);
  EXPECT_EQ(table->Erase(BASE, 4), EFI_NOT_READY);
  EXPECT_EQ(table->Write(BASE, 4, buffer.data()), EFI_NOT_READY);
  EXPECT_EQ(table->WriteEnable(), EFI_NOT_READY);
  EXPECT_EQ(table->WriteDisable(), EFI_NOT_READY);
}

} // namespace

// The baseline keeps only the blocks the flash calls reach, as they were before the first of
// them, and tells a change from the baseline whatever kind of call made it: a call that left
// the bytes as they were (a program of bits already clear, an erase of an erased block, a
// change put back by a later call) is no change.
TEST(FlashPartBaseline, TellsAChangeFromTheBaselineWhateverCallMadeIt) {
  struct Case {
    const char *what;
    std::function<void(FlashPart &)> calls;
    bool differs;
  };
  const std::vector<UINT8> start = [] {
    std::vector<UINT8> bytes(SIZE, 0xFF);
    std::fill_n(bytes.begin(), FlashPart::BlockSize, UINT8{0x0F}); // block 0 programmed
    return bytes;
  }();
  const UINT8 zero = 0x00;
  const UINT8 f0 = 0x0F;
  const Case cases[] = {
      {"nothing", [](FlashPart &) {}, false},
      {"a program of bits already clear", [&](FlashPart &p) { p.Write(BASE + 5, 1, &f0); }, false},
      {"an erase of an erased block",
       [](FlashPart &p) { p.Erase(BASE + 2 * FlashPart::BlockSize, FlashPart::BlockSize); }, false},
      {"a program that clears bits", [&](FlashPart &p) { p.Write(BASE + 5, 1, &zero); }, true},
      {"an erase of a programmed block", [](FlashPart &p) { p.Erase(BASE, 1); }, true},
      {"a change put back by a later call",
       [&](FlashPart &p) {
         p.Write(BASE + 3 * FlashPart::BlockSize + 9, 1, &zero);
         p.Erase(BASE + 3 * FlashPart::BlockSize, FlashPart::BlockSize);
       },
       false},
      {"a failed write that programmed a byte",
       [&](FlashPart &p) {
         p.FailNth(FlashCall::Write, 1, 1);
         const UINT8 two[2] = {0, 0};
         p.Write(BASE + FlashPart::BlockSize, 2, two);
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FlashPart part(BASE, start);
    part.KeepBaseline();
    ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
    c.calls(part);
    EXPECT_EQ(part.DiffersFromBaseline(), c.differs);
  }
}

TEST(FlashPartBaseline, ANewBaselineTakesTheContentsAsTheyStand) {
  FlashPart part(BASE, SIZE);
  part.KeepBaseline();
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  const UINT8 zero = 0;
  ASSERT_EQ(part.Write(BASE + 100, 1, &zero), EFI_SUCCESS);
  EXPECT_TRUE(part.DiffersFromBaseline());
  part.KeepBaseline();
  EXPECT_FALSE(part.DiffersFromBaseline());
  ASSERT_EQ(part.Erase(BASE, 1), EFI_SUCCESS); // back to erased: a change from the new baseline
  EXPECT_TRUE(part.DiffersFromBaseline());
}
