// The flash back-end: the area header rules, the choice between two areas, erasing ranges of
// any alignment, memory kept equal to flash after failed writes and erases, reloading from
// the right area (and repairing), formatting with area switching, verification of memory
// against flash, and the status codes reported along the way.
#include "store/flash_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "efi/le.h"
#include "host/emulated_firmware.h"
#include "services/service_state.h"
#include "store/area_header.h"
#include "store/record_writer.h"
#include "store/store_ops.h"
#include "store/store_view.h"
#include "tests/flash_store_fixture.h"
#include "tests/variable_io.h"

using testkit::Bytes;
using testkit::FlashStore;
using testkit::FlashStoreOptions;
using testkit::kFlashBase;
using testkit::kTestVendor;
using testkit::Missing;
using testkit::ReadVariable;
using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

// Non-volatile, boot service and runtime access: 0x01 + 0x02 + 0x04 in the UEFI attribute bits.
constexpr UINT32 kNvBsRt = 0x07;
// 64 KiB, a whole number of 4 KiB erase blocks, so two areas laid end to end never share a block.
constexpr std::size_t kArea = 0x10000;
constexpr std::size_t kStateOffset = 72 + 23; // the State byte without an extended header
// Records start right behind the 24 bytes that follow the header end. With a header end of 72 that
// is offset 96, one past the State byte at 95.
constexpr std::size_t kRecords = testkit::kAreaHeaderSize;

// Stored state bytes (the logical state is the byte XOR 0xFF).
constexpr UINT8 kCommitted = 0xF0; // logical 0x0F
// Going from 0xFC to 0xF8, 0xF0 and 0xE0 clears one more bit at each step. Flash can program a 1
// to a 0 without an erase, so an area can move forward through these states in place, while going
// back takes an erase of the block.
constexpr UINT8 kDataValid = 0xF8; // logical 0x07: data valid, not yet marked
constexpr UINT8 kFilling = 0xFC;   // logical 0x03
constexpr UINT8 kRetired = 0xE0;   // logical 0x1F: deleted
constexpr UINT8 kErased = 0xFF;

// An empty span counts as erased, so callers must pass the range they mean to check.
bool AllFF(std::span<const UINT8> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](UINT8 b) { return b == 0xFF; });
}

// The sizes are compared first because the three-iterator std::equal reads as many elements from b
// as a has, and would run past the end of a shorter b.
bool Same(std::span<const UINT8> a, std::span<const UINT8> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Goes through AppendRecord, so the bytes reach flash and memory through the store's own
// operations. The data size is that of the string_view, without a terminating zero.
EFI_STATUS Append(VariableStore &store, const char16_t *name, std::string_view data) {
  return AppendRecord(&store, {.Name = name,
                               .Guid = &kTestVendor,
                               .Attributes = kNvBsRt,
                               .DataSize = data.size(),
                               .Data = data.data()});
}

// A committed-looking area image holding the variable "Which" = tag, with the given stored
// state byte; `fvLength` is what the header claims.
Bytes AreaImage(UINT8 stateByte, std::string_view tag, std::size_t fvLength = kArea) {
  // The buffer is kArea bytes long whatever fvLength says; a smaller fvLength changes the claim in
  // the header alone, which is how a header that disagrees with its store is made.
  StoreImage image(kArea, kRecords);
  testkit::WriteAreaHeader(image.bytes(), fvLength, stateByte);
  // The GUID is added before the record because the record refers to it by the returned index.
  const UINT8 g = image.AddGuid(kTestVendor);
  image.Append(RecordBuilder::Full(u"Which", g).Data(tag));
  return image.bytes();
}

// ---- Area header ------------------------------------------------------------------------

struct HeaderCase {
  const char *what;
  UINT32 signature;
  UINT16 headerLength;
  UINT16 extOffset;
  UINT32 extSize;
  // 0 means the header is refused. Any other value is where the extended header ends, rounded up
  // to a multiple of 8, or 72 when there is none.
  UINT32 headerEnd;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's text in place
// of the raw bytes of the struct.
void PrintTo(const HeaderCase &c, std::ostream *out) {
  *out << c.what;
}

class HeaderEndTest : public ::testing::TestWithParam<HeaderCase> {};

// Builds just the header fields in an otherwise erased probe buffer, so a result can come from
// nothing but the signature, the header length and the extended header's offset and size.
TEST_P(HeaderEndTest, FollowsTheExtendedHeaderWithinItsBounds) {
  const HeaderCase &c = GetParam();
  Bytes image(AREA_HEADER_PROBE_SIZE, 0xFF);
  WriteU32(image.data() + FV_OFFSET_SIGNATURE, c.signature);
  WriteU16(image.data() + FV_OFFSET_HEADER_LENGTH, c.headerLength);
  WriteU16(image.data() + FV_OFFSET_EXT_HEADER_OFFSET, c.extOffset);
  // The size field lies 16 bytes into the 20-byte extended header and is written only when that
  // header fits the buffer. An offset of 0, 71 or 0xFFFF skips the write; such cases must be
  // settled from the offset alone.
  if (c.extOffset >= 72 && c.extOffset + 20u <= image.size()) {
    WriteU32(image.data() + c.extOffset + 16, c.extSize);
  }
  EXPECT_EQ(HeaderEnd(image.data()), c.headerEnd) << c.what;
  // A refused header gives 0 here as well, not 24, so a caller can test either result for zero.
  EXPECT_EQ(AreaHeaderSize(image.data()), c.headerEnd == 0 ? 0 : c.headerEnd + 24) << c.what;
}

// The end is offset plus size, rounded up to 8: 120 + 20 = 140 becomes 144, 72 + 20 = 92 becomes
// 96, while 120 + 160 = 280 and 212 + 20 = 232 are multiples of 8 already. The cases sit on both
// sides of each limit: sizes 19, 20, 160 and 161, and offsets 71, 72, 212 and 213. The wrong
// signature differs from the right one in a single bit.
INSTANTIATE_TEST_SUITE_P(
    Bounds, HeaderEndTest,
    ::testing::Values(HeaderCase{"no extended header", EFI_FVH_SIGNATURE, 72, 0, 0, 72},
                      HeaderCase{"120 + 20, aligned up", EFI_FVH_SIGNATURE, 72, 120, 20, 144},
                      HeaderCase{"size above 160", EFI_FVH_SIGNATURE, 72, 120, 161, 0},
                      HeaderCase{"size 160", EFI_FVH_SIGNATURE, 72, 120, 160, 280},
                      HeaderCase{"size below 20", EFI_FVH_SIGNATURE, 72, 120, 19, 0},
                      HeaderCase{"already aligned", EFI_FVH_SIGNATURE, 72, 120, 24, 144},
                      HeaderCase{"offset 72", EFI_FVH_SIGNATURE, 72, 72, 20, 96},
                      HeaderCase{"offset 212 (72 + 140)", EFI_FVH_SIGNATURE, 72, 212, 20, 232},
                      HeaderCase{"offset 213", EFI_FVH_SIGNATURE, 72, 213, 20, 0},
                      HeaderCase{"offset inside the header", EFI_FVH_SIGNATURE, 72, 71, 20, 0},
                      HeaderCase{"wrong signature", 0x4856465E, 72, 0, 0, 0},
                      HeaderCase{"HeaderLength 71", EFI_FVH_SIGNATURE, 71, 0, 0, 0},
                      HeaderCase{"erased", 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0, 0}));

// An erased State byte 0xFF would invert to 0x00, but AreaState answers EFI_FILE_HEADER_INVALID
// for it, the same as for a missing header. Callers thus need one check for both.
TEST(AreaStateTest, ReadsTheInvertedStateByteAndInvalidWithoutHeader) {
  Bytes image(kArea, 0xFF);
  EXPECT_EQ(AreaState(image.data()), EFI_FILE_HEADER_INVALID) << "no header";
  testkit::WriteAreaHeader(image, kArea, kErased);
  EXPECT_EQ(AreaState(image.data()), EFI_FILE_HEADER_INVALID) << "erased state byte";
  image[kStateOffset] = kDataValid;
  EXPECT_EQ(AreaState(image.data()), 0x07);
  // With an extended header the State byte moves behind it.
  WriteU16(image.data() + FV_OFFSET_EXT_HEADER_OFFSET, 120);
  // Offset 120 plus size 20 is 140, aligned up to 144, so the State byte is now at 144 + 23 = 167.
  // The byte at the former place still holds 0xF8, and a reader that kept the fixed offset would
  // answer 0x07 instead of 0x1F.
  WriteU32(image.data() + 120 + 16, 20);
  image[144 + 23] = kRetired;
  EXPECT_EQ(AreaState(image.data()), 0x1F);
}

// Runs the three outcomes on one image: an intact header, a mismatch with rebuilding forbidden,
// and a rebuild. The answer stays false after a rebuild, since it tells whether the header was
// intact on entry.
TEST(EnsureAreaHeaderTest, RebuildsOnlyTheFieldsItNeeds) {
  Bytes image = AreaImage(kDataValid, "A");
  const Bytes intact = image;
  EXPECT_TRUE(EnsureAreaHeader(image.data(), kArea, true));
  EXPECT_EQ(image, intact) << "an intact header is left alone";

  EXPECT_FALSE(EnsureAreaHeader(image.data(), kArea / 2, false)) << "FvLength differs";
  EXPECT_EQ(image, intact) << "nothing is rebuilt when rebuilding is not allowed";

  // Damages the signature and also asks for a length the header does not claim, so that one
  // rebuild has to put both right. The state moves from 0xF8 to the committed 0xF0 as part of it.
  image[FV_OFFSET_SIGNATURE] = 0;
  EXPECT_FALSE(EnsureAreaHeader(image.data(), kArea / 2, true));
  EXPECT_EQ(HeaderEnd(image.data()), 72u);
  EXPECT_EQ(ReadU64(image.data() + FV_OFFSET_LENGTH), kArea / 2);
  EXPECT_EQ(image[kStateOffset], kCommitted);
  // The record bytes must come through a rebuild unchanged. HeaderLength and the extended header
  // offset are rebuilt as well, but with the values the image already had, so they may be compared
  // like any other byte.
  for (std::size_t i = 0; i < image.size(); ++i) {
    const bool rebuilt = (i >= FV_OFFSET_LENGTH && i < FV_OFFSET_LENGTH + 8) ||
                         (i >= FV_OFFSET_SIGNATURE && i < FV_OFFSET_SIGNATURE + 4) ||
                         i == kStateOffset;
    if (!rebuilt) {
      ASSERT_EQ(image[i], intact[i]) << "byte " << i << " is not part of the minimal header";
    }
  }
}

// ---- ChooseArea -------------------------------------------------------------------------

struct ChoiceCase {
  // Both states are logical values, that is, the stored byte XOR 0xFF: a stored 0xF0 appears here
  // as 0x0F.
  UINT8 a;
  UINT8 b;
  bool useA;
  // Tells whether B could be used at all, whichever area is chosen. With 0x0F and 0x0F the choice
  // is A and this is still true.
  bool bUsable;
  const char *why;
};

void PrintTo(const ChoiceCase &c, std::ostream *out) {
  *out << c.why;
}

class ChooseAreaTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseAreaTest, PicksTheAreaToUse) {
  const ChoiceCase &c = GetParam();
  // Starts as the opposite of the expected answer, so a ChooseArea that forgot to set the
  // out-parameter would fail the check.
  bool bUsable = !c.bUsable;
  EXPECT_EQ(ChooseArea(c.a, c.b, &bUsable), c.useA) << c.why;
  EXPECT_EQ(bUsable, c.bUsable) << c.why;
  EXPECT_EQ(ChooseArea(c.a, c.b), c.useA) << "the out-parameter is optional";
}

// An area is usable when bit 0x04 (data valid) is set and none of 0x20, 0x40 and 0x80 is: 0x04
// passes, 0x0B and 0x2F do not. When both are usable, a deleted B (0x10) loses first, then a
// deleted A, and then A is left for B only if A carries the mark 0x08 and B does not. Deletion
// only lowers the rank: 0x1F still wins against 0x03, which keeps an old image reachable while its
// successor is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseAreaTest,
    ::testing::Values(ChoiceCase{0x0F, 0x20, true, false, "B has no header"},
                      ChoiceCase{0x20, 0x0F, false, true, "A has no header"},
                      ChoiceCase{0x03, 0x03, false, false, "neither has valid data"},
                      ChoiceCase{0x04, 0x20, true, false, "data valid alone is usable"},
                      ChoiceCase{0x0B, 0x07, false, true, "A lacks data valid"},
                      ChoiceCase{0x2F, 0x0F, false, true, "header-invalid bit on A"},
                      ChoiceCase{0x4F, 0x0F, false, true, "bit 0x40 on A"},
                      ChoiceCase{0x8F, 0x0F, false, true, "bit 0x80 on A"},
                      ChoiceCase{0x0F, 0x0F, true, true, "both marked: A"},
                      ChoiceCase{0x0F, 0x07, false, true, "A marked, B not: B"},
                      ChoiceCase{0x07, 0x0F, true, true, "A not marked: A"},
                      ChoiceCase{0x07, 0x07, true, true, "neither marked: A"},
                      ChoiceCase{0x1F, 0x0F, false, true, "A deleted"},
                      ChoiceCase{0x0F, 0x1F, true, true, "B deleted"},
                      ChoiceCase{0x1F, 0x1F, true, true, "both deleted: B is checked first"},
                      ChoiceCase{0x1F, 0x03, true, false, "deleted A still beats unusable B"}));

// ---- EraseFlashRange --------------------------------------------------------------------

class EraseFlashRangeTest : public ::testing::Test {
protected:
  // The factor 7 is odd, so each run of 256 bytes holds every byte value once. A byte restored to
  // the wrong place, or not restored, therefore shows up against the copy in original_.
  EraseFlashRangeTest() : part_(kFlashBase, 4 * FlashPart::BlockSize) {
    for (std::size_t i = 0; i < part_.Size(); ++i) {
      part_.Contents()[i] = static_cast<UINT8>(0x11 + i * 7);
    }
    original_.assign(part_.Contents().begin(), part_.Contents().end());
    // The reset comes before the scratch arena is installed, so it cannot undo the installation.
    // The write window is opened here because these tests call EraseFlashRange directly, without
    // the BeginUpdate that opens it for the back-end's operations.
    ResetDriverState();
    scratch_.Install();
    part_.WriteEnable();
  }
  ~EraseFlashRangeTest() override { ResetDriverState(); }

  // Every byte outside [from, to) as it was, every byte inside erased.
  void ExpectErasedExactly(std::size_t from, std::size_t to) {
    // With from equal to to, as in (0, 0), no offset counts as inside and the loop checks that the
    // whole part is unchanged.
    for (std::size_t i = 0; i < part_.Size(); ++i) {
      const UINT8 want = (i >= from && i < to) ? 0xFF : original_[i];
      ASSERT_EQ(part_.Contents()[i], want) << "offset 0x" << std::hex << i;
    }
  }

  FlashPart part_;
  // Declared after part_, whose address it takes, so that it is built after the part and destroyed
  // before it.
  FlashPart::Binding bound_{&part_};
  Bytes original_;
  testkit::ScratchArena scratch_{0x2000};
};

// The range is 0x1100 to 0x1EFF inside the block 0x1000 to 0x1FFF. Flash erases whole blocks, so
// the head 0x1000 to 0x10FF and the tail 0x1F00 to 0x1FFF have to be saved, lost to the erase and
// programmed back, which makes the two writes.
TEST_F(EraseFlashRangeTest, KeepsTheBytesOfTheEdgeBlocksAroundTheRange) {
  ASSERT_TRUE(EraseFlashRange(FlashPart::DeviceTable(), kFlashBase + 0x1100, 0xE00));
  ExpectErasedExactly(0x1100, 0x1F00);
  EXPECT_EQ(part_.Counters().Erases, 1u);
  EXPECT_EQ(part_.Counters().Writes, 2u) << "the 256 bytes before and the 256 after";
}

// The first range, 0x0F00 to 0x11FF, touches two blocks. Its head is the 0xF00 bytes from 0 and
// its tail the 0xE00 bytes from 0x1200, so the two edges come from different blocks.
TEST_F(EraseFlashRangeTest, HandlesRangesAcrossBlocksAndAlignedRanges) {
  ASSERT_TRUE(EraseFlashRange(FlashPart::DeviceTable(), kFlashBase + 0x0F00, 0x300));
  ExpectErasedExactly(0x0F00, 0x1200);
  part_.ResetCounters();
  Scratch() = ScratchPool{}; // an aligned range needs no slice
  // The range is exactly the last block, so there are no edges to save: no scratch memory is
  // needed and nothing is programmed back.
  ASSERT_TRUE(EraseFlashRange(FlashPart::DeviceTable(), kFlashBase + 0x3000, 0x1000));
  EXPECT_EQ(part_.Counters().Writes, 0u);
  EXPECT_EQ(part_.Contents()[0x2FFF], original_[0x2FFF]);
  EXPECT_TRUE(AllFF(part_.Bytes(kFlashBase + 0x3000, 0x1000)));
  EXPECT_TRUE(EraseFlashRange(FlashPart::DeviceTable(), kFlashBase + 0x10, 0)) << "empty range";
}

// The edges can only be saved in scratch memory. When none is to be had the call must give up
// before the erase, as the neighbouring bytes would be lost otherwise. Two causes are covered: no
// pool at all, and a pool that is used up.
TEST_F(EraseFlashRangeTest, FailsWithoutErasingWhenNoSliceIsFree) {
  Scratch() = ScratchPool{};
  EXPECT_FALSE(EraseFlashRange(FlashPart::DeviceTable(), kFlashBase + 0x1100, 0xE00));
  scratch_.Install();
  // A request for one byte still takes a whole slice, so three of them exhaust the pool.
  void *held[3] = {AllocScratch(1), AllocScratch(1), AllocScratch(1)};
  EXPECT_FALSE(EraseFlashRange(FlashPart::DeviceTable(), kFlashBase + 0x1100, 0xE00))
      << "all three slices in use";
  for (void *slice : held) {
    FreeScratch(slice);
  }
  // The counters are not reset in between, so zero erases covers both refused calls.
  EXPECT_EQ(part_.Counters().Erases, 0u);
  ExpectErasedExactly(0, 0);
}

// Read 1 fetches the head and read 2 the tail. Both must have succeeded before the erase, because
// afterwards scratch memory holds the only copy of the edges.
TEST_F(EraseFlashRangeTest, AFailingEdgeReadStopsBeforeTheErase) {
  part_.FailNth(FlashCall::Read, 2); // the tail
  EXPECT_FALSE(EraseFlashRange(FlashPart::DeviceTable(), kFlashBase + 0x1100, 0xE00));
  EXPECT_EQ(part_.Counters().Erases, 0u);
  ExpectErasedExactly(0, 0);
  // The pool has three slices, so three allocations in a row succeed only if the failed call gave
  // its own back. A slice kept on this path would make later erases fail for want of scratch
  // memory.
  EXPECT_TRUE(AllocScratch(1) != nullptr && AllocScratch(1) != nullptr &&
              AllocScratch(1) != nullptr)
      << "the slice was returned";
}

// ---- Flash writes and erases keep memory equal to flash -----------------------------------

class FlashRangeTest : public ::testing::Test {
protected:
  // Boots first and takes the operations pointer afterwards, so the tests work on a loaded store
  // whose memory image already equals the active area.
  void SetUp() override {
    ASSERT_STATUS(store_.Boot(), EFI_SUCCESS);
    ops_ = &store_.Ops().Ops;
  }

  FlashStore store_;
  StoreOps *ops_ = nullptr;
};

// Shows the order an update needs: BeginUpdate opens the write window, WriteRange takes an address
// in the memory image and finds the flash address from it, and EndUpdate closes the window.
TEST_F(FlashRangeTest, WritesProgramFlashFirstAndMirrorOnSuccess) {
  UINT8 *at = store_.Image().data() + 0x200;
  const UINT8 bytes[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(ops_->BeginUpdate(ops_, at, sizeof bytes));
  ASSERT_TRUE(ops_->WriteRange(ops_, at, sizeof bytes, bytes));
  ops_->EndUpdate(ops_, at, sizeof bytes);
  EXPECT_TRUE(Same(std::span(at, 6), bytes));
  EXPECT_TRUE(store_.MemoryEqualsFlash());
  // The window is closed again and the source is null, so this passes only because a zero length
  // returns before the device or the source is used.
  EXPECT_TRUE(ops_->WriteRange(ops_, at, 0, nullptr)) << "an empty write does nothing";
}

TEST_F(FlashRangeTest, AFailedWriteLeavesMemoryEqualToFlash) {
  UINT8 *at = store_.Image().data() + 0x300;
  Bytes source(40);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<UINT8>(i * 3);
  }
  // The third argument is how many bytes the failing write still programs. Memory cannot be left
  // as it was in such a case: after 17 of 40 bytes it must show those 17 and nothing more, which
  // is why the range is read back from flash.
  for (const UINT64 touch : {UINT64{0}, UINT64{1}, UINT64{17}, FlashPart::TouchAll}) {
    store_.Part().FailNth(FlashCall::Write, 1, touch);
    ASSERT_TRUE(ops_->BeginUpdate(ops_, at, source.size()));
    EXPECT_FALSE(ops_->WriteRange(ops_, at, source.size(), source.data())) << touch;
    ops_->EndUpdate(ops_, at, source.size());
    EXPECT_TRUE(store_.MemoryEqualsFlash()) << "touch " << touch;
    // The next pass gets fresh erased bytes. On the old ones, bits programmed by the previous
    // failure would blur how far this one got.
    at += source.size();
  }
  // The part that the touching failures programmed is in memory too.
  EXPECT_EQ(store_.Image()[0x300 + 40 + 0], source[0]);
  // The second pass starts at 0x300 + 40 and programs one byte. The next source byte would be 3,
  // so 0xFF here proves that it reached neither flash nor memory.
  EXPECT_EQ(store_.Image()[0x300 + 40 + 1], 0xFF);
  // The fourth pass starts at 0x300 + 120. Its write programmed all 40 bytes and still reported
  // failure, so the last one, 39 * 3 = 117, has to be in memory.
  EXPECT_EQ(store_.Image()[0x300 + 120 + 39], source[39]);
}

TEST_F(FlashRangeTest, AFailedEraseLeavesMemoryEqualToFlash) {
  // Programmed bytes in two blocks, then an erase of both whose first block alone is erased
  // before it fails: the edge of that block (the area header) is put back, the range is
  // re-read.
  UINT8 *at = store_.Image().data() + 0x0F80;
  // The range is 0x0F80 to 0x107F, half in block 0 and half in block 1. Zeros differ from the
  // erased value in every bit, so it is plain which half was erased.
  const Bytes zeros(0x100, 0x00);
  const Bytes header(store_.Image().begin(), store_.Image().begin() + 0xF80);
  ASSERT_TRUE(ops_->BeginUpdate(ops_, at, zeros.size()));
  ASSERT_TRUE(ops_->WriteRange(ops_, at, zeros.size(), zeros.data()));
  // Here the last argument counts blocks: the erase fails after block 0 is erased and before block
  // 1 is reached.
  store_.Part().FailNth(FlashCall::Erase, 1, 1);
  EXPECT_FALSE(ops_->EraseRange(ops_, at, zeros.size()));
  EXPECT_TRUE(store_.MemoryEqualsFlash());
  // These 0xF80 bytes share block 0 with the range and were erased along with it. They hold the
  // area header, so the edges must be programmed back even though the erase reported failure.
  EXPECT_TRUE(Same(std::span(store_.Image()).first(0xF80), header));
  EXPECT_TRUE(AllFF(std::span(at, 0x80))) << "the part of the range in the erased block";
  EXPECT_EQ(store_.Image()[0x1000], 0x00) << "the part in the block the erase did not reach";

  // A failing rewrite of an edge after a good erase: the range is re-read all the same.
  store_.Part().FailNth(FlashCall::Write, 1);
  // The range starts on a block boundary and has no head to restore. The only edge is the tail
  // 0x1010 to 0x1FFF, and its rewrite is the write that fails.
  UINT8 *range = store_.Image().data() + 0x1000;
  EXPECT_FALSE(ops_->EraseRange(ops_, range, 0x10));
  EXPECT_TRUE(
      Same(std::span(range, 0x10), store_.Part().Bytes(store_.Ops().ActiveArea + 0x1000, 0x10)));
  ops_->EndUpdate(ops_, at, zeros.size());
}

TEST_F(FlashRangeTest, ASuccessfulEraseClearsMemoryAndKeepsItsNeighbours) {
  UINT8 *at = store_.Image().data() + 0x1100;
  const Bytes zeros(0xF00, 0x00);
  ASSERT_TRUE(ops_->BeginUpdate(ops_, at - 0x100, zeros.size() + 0x100));
  // Zeros the whole block 0x1000 to 0x1FFF: it starts 0x100 before the range and is 0xF00 + 0x100
  // long. Both neighbours of the erased range are thus programmed and would show a wrong edge.
  ASSERT_TRUE(ops_->WriteRange(ops_, at - 0x100, zeros.size() + 0x100, Bytes(0x1000, 0).data()));
  ASSERT_TRUE(ops_->EraseRange(ops_, at, 0xE00));
  ops_->EndUpdate(ops_, at, 0);
  EXPECT_TRUE(store_.MemoryEqualsFlash());
  EXPECT_TRUE(AllFF(std::span(at, 0xE00)));
  // Offsets 0x10FF and 0x1F00, the last byte before the range and the first byte behind it, both
  // inside the erased block.
  EXPECT_EQ(at[-1], 0x00);
  EXPECT_EQ(at[0xE00], 0x00);
}

// Memory mirrors flash, so EraseRange can tell from the image alone that a range is erased
// already. The calls succeed without BeginUpdate because they never get to the device, which also
// spares the part needless erase cycles.
TEST_F(FlashRangeTest, AnErasedRangeIsNotErasedAgain) {
  store_.Part().ResetCounters();
  UINT8 *image = store_.Image().data();
  EXPECT_TRUE(ops_->EraseRange(ops_, image + 0x2000, 0x1000)); // aligned, compared by words
  EXPECT_TRUE(ops_->EraseRange(ops_, image + 0x2003, 0x0FFD)); // unaligned start
  EXPECT_TRUE(ops_->EraseRange(ops_, image + 0x2000, 0));
  EXPECT_EQ(store_.Part().Counters().Erases, 0u);
  EXPECT_EQ(store_.Part().Counters().Reads, 0u);
  EXPECT_EQ(store_.Part().Counters().Writes, 0u);

  // One programmed byte at the very end is enough to make it erase.
  ASSERT_TRUE(ops_->BeginUpdate(ops_, image, 0));
  const UINT8 zero = 0;
  ASSERT_TRUE(ops_->WriteRange(ops_, image + 0x2FFF, 1, &zero));
  // 0x2003 + 0x0FFD is 0x3000, so the range ends with the programmed byte at 0x2FFF. A word-wise
  // comparison that dropped the last bytes of an unaligned range would miss it and skip the erase.
  EXPECT_TRUE(ops_->EraseRange(ops_, image + 0x2003, 0x0FFD));
  ops_->EndUpdate(ops_, image, 0);
  EXPECT_EQ(store_.Part().Counters().Erases, 1u);
  EXPECT_EQ(image[0x2FFF], 0xFF);
  EXPECT_TRUE(store_.MemoryEqualsFlash());
}

// The window belongs to the whole part, so null and 0 do as address and length. A BeginUpdate that
// fails must be taken as a stop: the writes that would follow need the window.
TEST_F(FlashRangeTest, BeginAndEndUpdateOpenAndCloseTheWriteWindow) {
  EXPECT_TRUE(ops_->BeginUpdate(ops_, nullptr, 0));
  EXPECT_TRUE(store_.Part().WriteEnabled());
  EXPECT_TRUE(ops_->EndUpdate(ops_, nullptr, 0));
  EXPECT_FALSE(store_.Part().WriteEnabled());
  store_.Part().FailNth(FlashCall::WriteEnable, 1);
  EXPECT_FALSE(ops_->BeginUpdate(ops_, nullptr, 0));
}

// ---- ReloadStore ------------------------------------------------------------------------

class ReloadTest : public ::testing::Test {
protected:
  // Leaves both areas erased and does not boot, so each test can place its own images with SetArea
  // and then choose how to boot.
  explicit ReloadTest(bool backup = true)
      : store_(FlashStoreOptions{.areaSize = kArea, .backup = backup, .withHeader = false}) {}
  void TearDown() override { ResetDriverState(); }

  EFI_PHYSICAL_ADDRESS AreaAddress(int index) const { return kFlashBase + index * kArea; }
  std::span<UINT8> AreaBytes(int index) { return store_.Part().Bytes(AreaAddress(index), kArea); }
  // Changes the part's contents directly, with no write window and no erase, so it may turn 0 bits
  // back into 1. The memory image does not follow until the next boot.
  void SetArea(int index, const Bytes &bytes) {
    std::ranges::copy(bytes, AreaBytes(index).begin());
  }
  // Looks at the fixed offset 95 and so fits only images without an extended header.
  UINT8 StoredState(int index) { return AreaBytes(index)[kStateOffset]; }

  FlashStore store_;
};

struct ReloadCase {
  const char *what;
  UINT8 stateA; // stored bytes; kErased leaves the whole area erased
  UINT8 stateB;
  EFI_STATUS status;
  // An index as AreaAddress takes it: 0 is the area the store is set up with as active, 1 its
  // backup.
  int active;       // area in use afterwards
  UINT8 stateAfter; // stored state byte of the active area afterwards
};

void PrintTo(const ReloadCase &c, std::ostream *out) {
  *out << c.what;
}

class ReloadChoiceTest : public ReloadTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(ReloadChoiceTest, LoadsTheRightArea) {
  const ReloadCase &c = GetParam();
  if (c.stateA != kErased) {
    SetArea(0, AreaImage(c.stateA, "A"));
  }
  if (c.stateB != kErased) {
    SetArea(1, AreaImage(c.stateB, "B"));
  }
  // Copies, before the boot, the area that is expected not to be used. Loading may upgrade the
  // state byte of the chosen area, but the other one must stay bit for bit the same as a fallback.
  const Bytes other = std::vector(AreaBytes(1 - c.active).begin(), AreaBytes(1 - c.active).end());
  EXPECT_STATUS(store_.Boot(), c.status) << c.what;
  EXPECT_EQ(store_.Ops().ActiveArea, AreaAddress(c.active)) << c.what;
  EXPECT_EQ(store_.Ops().BackupArea, AreaAddress(1 - c.active)) << c.what;
  // Adding this delta to an address in the memory image gives the matching flash address. It has
  // to change along with ActiveArea, or later writes would go to the area just left.
  EXPECT_EQ(store_.Ops().AreaDelta,
            static_cast<INT64>(AreaAddress(c.active) -
                               reinterpret_cast<std::uintptr_t>(store_.Image().data())));
  EXPECT_EQ(ReadVariable(u"Which"), c.active == 0 ? "A" : "B") << c.what;
  EXPECT_EQ(StoredState(c.active), c.stateAfter) << c.what;
  EXPECT_TRUE(store_.MemoryEqualsFlash()) << c.what;
  EXPECT_TRUE(Same(AreaBytes(1 - c.active), other)) << "the other area is not touched";
  EXPECT_EQ(store_.Main().HeaderSize, kRecords);
}

// The stored bytes are inverted before the choice. For 0xF0 and 0xF8 the states are 0x0F and 0x07,
// so the unmarked backup wins; loading then programs its 0xF8 to 0xF0 and says so with
// EFI_WARN_STALE_DATA. A swap without an upgrade, as for 0xE0 and 0xF0, is a plain success.
INSTANTIATE_TEST_SUITE_P(
    States, ReloadChoiceTest,
    ::testing::Values(ReloadCase{"data valid, not marked, backup erased: upgraded", kDataValid,
                                 kErased, EFI_WARN_STALE_DATA, 0, kCommitted},
                      ReloadCase{"active deleted, backup committed: swapped", kRetired, kCommitted,
                                 EFI_SUCCESS, 1, kCommitted},
                      ReloadCase{"both committed and marked: active", kCommitted, kCommitted,
                                 EFI_SUCCESS, 0, kCommitted},
                      ReloadCase{"active marked, backup not: backup, then upgraded", kCommitted,
                                 kDataValid, EFI_WARN_STALE_DATA, 1, kCommitted},
                      ReloadCase{"active being filled, backup committed", kFilling, kCommitted,
                                 EFI_SUCCESS, 1, kCommitted},
                      ReloadCase{"active committed, backup being filled", kCommitted, kFilling,
                                 EFI_SUCCESS, 0, kCommitted}));

// State 0x03 lacks data valid and the second area is erased, so neither can be used. The argument
// true forbids repairs, and the whole part is compared to show that not even a state byte was
// programmed.
TEST_F(ReloadTest, WithNoRepairAStoreWithoutUsableAreaIsCorrupted) {
  SetArea(0, AreaImage(kFilling, "A"));
  const Bytes before(store_.Part().Contents().begin(), store_.Part().Contents().end());
  EXPECT_STATUS(store_.Boot(true), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(Same(store_.Part().Contents(), before)) << "nothing is written";
}

// An area whose state is not usable but whose header is intact keeps its records through the
// repair: they are written into the freshly formatted other area before it is committed.
TEST_F(ReloadTest, WithRepairAStoreWithoutUsableAreaIsRebuiltWithItsRecords) {
  SetArea(0, AreaImage(kFilling, "A"));
  // Taken from flash before the boot, as the reference for what the repair must carry over. It
  // includes the erased space behind the record, so stray bytes there are found too.
  const Bytes records(AreaBytes(0).begin() + kRecords, AreaBytes(0).end());
  // A repair that worked is reported as a warning, not as success, so the caller can tell it from
  // an ordinary load; the store is usable all the same.
  EXPECT_STATUS(store_.Boot(), EFI_WARN_WRITE_FAILURE);
  EXPECT_TRUE(store_.MemoryEqualsFlash());
  EXPECT_EQ(ReadVariable(u"Which"), "A");
  EXPECT_EQ(AreaState(store_.Image().data()), 0x0F) << "the new area is committed";
  EXPECT_EQ(ReadU64(store_.Image().data() + FV_OFFSET_LENGTH), kArea);
  EXPECT_TRUE(Same(std::span(store_.Image()).subspan(kRecords), records));
  // The repair moved to the other area and retired the first one.
  const int active = store_.Ops().ActiveArea == AreaAddress(0) ? 0 : 1;
  EXPECT_EQ(active, 1);
  // Retiring clears the bits 0x04, 0x08 and 0x10 in one go: 0xFC & ~0x1C is 0xE0, the same byte as
  // for an area retired from the committed state.
  EXPECT_EQ(StoredState(0), static_cast<UINT8>(kFilling & ~0x1C));

  // The repaired store is a store: it takes a record and comes back after a reboot.
  ASSERT_STATUS(Append(store_.Main(), u"New", "v"), EFI_SUCCESS);
  // The second boot finds area 0 retired and area 1 committed, so it needs neither repair nor
  // upgrade and returns no warning.
  EXPECT_STATUS(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(store_.Ops().ActiveArea, AreaAddress(1));
  EXPECT_EQ(ReadVariable(u"New"), "v");
}

// Both areas are erased, so the boot has to repair and needs the write window. The failure is
// returned as an error, unlike the warning for a finished repair, because no usable area exists
// afterwards.
TEST_F(ReloadTest, ARepairThatCannotWriteIsADeviceError) {
  store_.Part().FailNth(FlashCall::WriteEnable, 1, 0, true);
  EXPECT_STATUS(store_.Boot(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(AllFF(store_.Part().Contents())) << "nothing was written";
}

// The header claims 0x8000 bytes for a store of 0x10000. The second image has state 0x07, which
// would normally be upgraded; its unchanged state byte shows that the length is checked before
// anything is programmed.
TEST_F(ReloadTest, AnFvLengthOtherThanTheStoreLengthIsRefused) {
  SetArea(0, AreaImage(kCommitted, "A", kArea / 2));
  EXPECT_STATUS(store_.Boot(), EFI_INVALID_PARAMETER);
  SetArea(0, AreaImage(kDataValid, "A", kArea / 2));
  EXPECT_STATUS(store_.Boot(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoredState(0), kDataValid) << "a refused area is not upgraded";
}

// With repairs forbidden, state 0x07 is loaded as it is. The status is then EFI_SUCCESS, as
// EFI_WARN_STALE_DATA reports an upgrade that did not take place.
TEST_F(ReloadTest, NoRepairLeavesAStateSevenAreaAsItIs) {
  SetArea(0, AreaImage(kDataValid, "A"));
  EXPECT_STATUS(store_.Boot(true), EFI_SUCCESS);
  EXPECT_EQ(StoredState(0), kDataValid);
  EXPECT_EQ(ReadVariable(u"Which"), "A");
}

TEST_F(ReloadTest, TheStateByteBehindALargeExtendedHeaderIsReadFromItsOwnArea) {
  // ExtHeaderOffset 120 and ExtHeaderSize 160: HeaderEnd 280, State byte at offset 303,
  // beyond the 256 bytes probed from each area.
  auto withExtHeader = [](UINT8 stateByte, std::string_view tag) {
    StoreImage image(kArea, 280 + 24);
    // Writes an erased state at the usual offset 95 first. The real state goes to 120 + 160 + 23 =
    // 303 below, so code that looks at the usual place finds 0xFF and would call the area invalid.
    testkit::WriteAreaHeader(image.bytes(), kArea, 0xFF);
    WriteU16(image.data() + FV_OFFSET_EXT_HEADER_OFFSET, 120);
    WriteU32(image.data() + 120 + 16, 160);
    image.bytes()[280 + 23] = stateByte;
    const UINT8 g = image.AddGuid(kTestVendor);
    image.Append(RecordBuilder::Full(u"Which", g).Data(tag));
    return image.bytes();
  };
  SetArea(0, withExtHeader(kCommitted, "A"));
  EXPECT_STATUS(store_.Boot(), EFI_SUCCESS);
  EXPECT_EQ(store_.Ops().ActiveArea, AreaAddress(0));
  EXPECT_EQ(store_.Main().HeaderSize, 280u + 24);
  EXPECT_EQ(ReadVariable(u"Which"), "A");

  SetArea(1, withExtHeader(kDataValid, "B")); // A marked, B not: B is to be used
  // The states are 0x0F for A and 0x07 for B. If B's byte at 303 were taken from A, both areas
  // would seem marked and the choice would fall on A.
  EXPECT_STATUS(store_.Boot(), EFI_WARN_STALE_DATA);
  EXPECT_EQ(store_.Ops().ActiveArea, AreaAddress(1));
  EXPECT_EQ(ReadVariable(u"Which"), "B");
}

// Calls ReloadStore directly, without a booted store, to reach its length rule: 256 bytes for each
// area in use, so 256 with one area and 512 with two. Lengths of 255 and 511 are one byte short,
// and 300 would do for one area but not for two.
TEST(ReloadLengthTest, AreasTooShortForTheProbesAreRefused) {
  FlashPart part(kFlashBase, 2 * FlashPart::BlockSize);
  const FlashPart::Binding bound(&part);
  FlashStoreOps one{};
  InitFlashStoreOps(&one, kFlashBase, 0, FlashPart::DeviceTable());
  FlashStoreOps two{};
  InitFlashStoreOps(&two, kFlashBase, kFlashBase + FlashPart::BlockSize, FlashPart::DeviceTable());
  Bytes image(512, 0);
  EXPECT_STATUS(one.Ops.ReloadStore(&one.Ops, image.data(), 255, true, nullptr),
                EFI_OUT_OF_RESOURCES);
  // The length is checked before the device is used, so nothing is read into an image that is too
  // small for it.
  EXPECT_EQ(part.Counters().Reads, 0u);
  EXPECT_STATUS(two.Ops.ReloadStore(&two.Ops, image.data(), 511, true, nullptr),
                EFI_OUT_OF_RESOURCES);
  EXPECT_STATUS(two.Ops.ReloadStore(&two.Ops, image.data(), 300, true, nullptr),
                EFI_OUT_OF_RESOURCES);
  // 256 bytes pass the length rule for one area; the erased area is then corrupted.
  EXPECT_STATUS(one.Ops.ReloadStore(&one.Ops, image.data(), 256, true, nullptr),
                EFI_VOLUME_CORRUPTED);
  EXPECT_STATUS(two.Ops.ReloadStore(&two.Ops, image.data(), 512, true, nullptr),
                EFI_VOLUME_CORRUPTED);
}

// ---- FormatStore and CommitFormat ----------------------------------------------------------

class FormatTest : public ReloadTest {
protected:
  FormatTest() : ReloadTest(true) {}
  void SetUp() override {
    SetArea(0, AreaImage(kCommitted, "A"));
    ASSERT_STATUS(store_.Boot(), EFI_SUCCESS);
    ops_ = &store_.Ops().Ops;
    ASSERT_STATUS(Append(store_.Main(), u"Old", "o"), EFI_SUCCESS);
    // Copied after the append, so it holds both "Which" and "Old": the exact image that a format
    // must leave alone until it is committed.
    oldArea_.assign(AreaBytes(0).begin(), AreaBytes(0).end());
  }
  // Formats and opens the empty store again, as reclaim does.
  EFI_STATUS Format() {
    const EFI_STATUS status = ops_->FormatStore(ops_, store_.Image().data(), kArea);
    // Runs whatever the format returned. The view was opened on the old records, and Append needs
    // one that matches the image as it is now.
    OpenStoreView(&store_.Main());
    return status;
  }

  StoreOps *ops_ = nullptr;
  Bytes oldArea_;
};

// Follows both areas through two full cycles. Format fills the backup area and swaps the roles,
// leaving the new area at 0xFC; records can then be added; CommitFormat retires the old area and
// marks the new one. A reboot in between shows that the state bytes alone lead to the right area.
TEST_F(FormatTest, FormatSwitchesToTheOtherAreaAndCommitRetiresTheOldOne) {
  ASSERT_STATUS(Format(), EFI_SUCCESS);
  EXPECT_EQ(store_.Ops().ActiveArea, AreaAddress(1));
  EXPECT_EQ(store_.Ops().BackupArea, AreaAddress(0));
  EXPECT_TRUE(store_.MemoryEqualsFlash());
  EXPECT_EQ(StoredState(1), kFilling);
  EXPECT_TRUE(AllFF(AreaBytes(1).subspan(kRecords)));
  EXPECT_TRUE(Same(AreaBytes(0), oldArea_)) << "the old area is untouched until the commit";
  // The first 95 bytes, up to the State byte, must be equal. The State byte itself differs at this
  // point: 0xFC in the new area and 0xF0 in the old one.
  EXPECT_TRUE(Same(AreaBytes(1).subspan(0, kStateOffset), std::span(oldArea_).first(kStateOffset)))
      << "the new area carries the same header";

  ASSERT_STATUS(Append(store_.Main(), u"New", "n"), EFI_SUCCESS);
  // False as the second argument says that filling the new area went well, and true that it
  // failed. Memory receives the new state byte too, or it would no longer equal the active area.
  ASSERT_STATUS(ops_->CommitFormat(ops_, false, store_.Image().data()), EFI_SUCCESS);
  EXPECT_EQ(StoredState(0), kRetired);
  EXPECT_EQ(StoredState(1), kCommitted);
  EXPECT_EQ(store_.Image()[kStateOffset], kCommitted);
  EXPECT_TRUE(store_.MemoryEqualsFlash());

  EXPECT_STATUS(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(store_.Ops().ActiveArea, AreaAddress(1));
  EXPECT_EQ(ReadVariable(u"New"), "n");
  EXPECT_EQ(ReadVariable(u"Old"), Missing());

  // The next format comes back to the first area, erasing its retired image.
  ASSERT_STATUS(Format(), EFI_SUCCESS);
  // The roles swap at each format, so the second one erases area 0 and gives up the image retired
  // there.
  EXPECT_EQ(store_.Ops().ActiveArea, AreaAddress(0));
  EXPECT_EQ(StoredState(0), kFilling);
  ASSERT_STATUS(ops_->CommitFormat(ops_, false, store_.Image().data()), EFI_SUCCESS);
  EXPECT_EQ(StoredState(1), kRetired);
  EXPECT_EQ(StoredState(0), kCommitted);
}

// Passing true drops the new area: active and backup are swapped back and the old image was never
// changed. The call itself still succeeds, since giving up the format is what was asked for. The
// new area stays at 0xFC, which a later boot does not take as usable.
TEST_F(FormatTest, AFailedCommitSwitchesBackToThePreviousImage) {
  ASSERT_STATUS(Format(), EFI_SUCCESS);
  ASSERT_STATUS(Append(store_.Main(), u"New", "n"), EFI_SUCCESS);
  ASSERT_STATUS(ops_->CommitFormat(ops_, true, store_.Image().data()), EFI_SUCCESS);
  EXPECT_EQ(store_.Ops().ActiveArea, AreaAddress(0));
  EXPECT_EQ(store_.Ops().BackupArea, AreaAddress(1));
  EXPECT_TRUE(Same(AreaBytes(0), oldArea_));
  EXPECT_STATUS(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Old"), "o");
  EXPECT_EQ(ReadVariable(u"New"), Missing());
}

// Retiring the old area comes first and committing the new one second. If the work stops in
// between, the states are 0x1F and 0x03, and ChooseArea still takes the retired area, so the
// complete old image is found again.
TEST_F(FormatTest, CommitFailuresAreDeviceErrors) {
  struct Case {
    FlashCall call;
    std::uint64_t nth;
    const char *what;
  };
  for (const Case c : {Case{FlashCall::WriteEnable, 1, "retire: enable"},
                       Case{FlashCall::Write, 1, "retire: program"},
                       Case{FlashCall::WriteEnable, 2, "commit: enable"},
                       Case{FlashCall::Write, 2, "commit: program"}}) {
    // Each pass starts from the same two areas, as the pass before may have retired area 0 and has
    // put a header into area 1.
    SetArea(0, oldArea_);
    SetArea(1, Bytes(kArea, 0xFF));
    ASSERT_STATUS(store_.Reboot(), EFI_SUCCESS);
    ASSERT_STATUS(Format(), EFI_SUCCESS);
    // Armed after the format, so the count starts with the commit: call 1 belongs to retiring the
    // old area and call 2 to committing the new one.
    store_.Part().FailNth(c.call, c.nth);
    EXPECT_STATUS(ops_->CommitFormat(ops_, false, store_.Image().data()), EFI_DEVICE_ERROR)
        << c.what;
    EXPECT_TRUE(store_.MemoryEqualsFlash()) << c.what;
    EXPECT_EQ(StoredState(1), kFilling) << c.what << ": the new area is not committed";
  }
}

// With one area there is nothing to switch to. The records are erased in place while the header
// and its committed state stay, so CommitFormat has nothing to program and both of its forms
// succeed without changing the area.
TEST(FormatSingleAreaTest, WithoutABackupAreaTheFormatErasesInPlace) {
  FlashStore single;
  ASSERT_STATUS(single.Boot(), EFI_SUCCESS);
  ASSERT_STATUS(Append(single.Main(), u"Old", "o"), EFI_SUCCESS);
  StoreOps *ops = &single.Ops().Ops;
  const Bytes header(single.Image().begin(), single.Image().begin() + kRecords);
  ASSERT_STATUS(ops->FormatStore(ops, single.Image().data(), kArea), EFI_SUCCESS);
  EXPECT_EQ(single.Ops().ActiveArea, kFlashBase);
  EXPECT_TRUE(Same(std::span(single.Image()).first(kRecords), header)) << "state kept as well";
  EXPECT_TRUE(AllFF(std::span(single.Image()).subspan(kRecords)));
  EXPECT_TRUE(Same(single.Image(), single.ActiveBytes()));
  EXPECT_STATUS(ops->CommitFormat(ops, false, single.Image().data()), EFI_SUCCESS);
  EXPECT_STATUS(ops->CommitFormat(ops, true, single.Image().data()), EFI_SUCCESS);
  EXPECT_EQ(single.Ops().ActiveArea, kFlashBase);

  // An image without header gets the minimal one, committed, in flash too.
  std::fill_n(single.Image().begin(), kRecords, 0xFF);
  // The header was wiped in memory only, yet the format goes by the memory image: it builds a
  // minimal header there and programs it, so both sides are equal again.
  ASSERT_STATUS(ops->FormatStore(ops, single.Image().data(), kArea), EFI_SUCCESS);
  EXPECT_EQ(HeaderEnd(single.Image().data()), 72u);
  EXPECT_EQ(single.Image()[kStateOffset], kCommitted);
  EXPECT_TRUE(Same(single.Image(), single.ActiveBytes()));
  // One byte less than the 256-byte header probe, so the length is refused.
  EXPECT_STATUS(ops->FormatStore(ops, single.Image().data(), 255), EFI_UNSUPPORTED);
  ResetDriverState();
}

TEST_F(FormatTest, ABrokenHeaderIsRefreshedInTheCurrentAreaBeforeSwitching) {
  // Only the memory copy of FvLength is changed; flash still holds the right value. The format
  // judges the header by the memory image, so this is enough to count as not intact.
  WriteU64(store_.Image().data() + FV_OFFSET_LENGTH, kArea / 2); // not intact
  store_.Part().ResetCounters();
  ASSERT_STATUS(Format(), EFI_SUCCESS);
  EXPECT_EQ(store_.Part().Counters().Erases, 2u) << "both areas";
  EXPECT_EQ(ReadU64(AreaBytes(0).data() + FV_OFFSET_LENGTH), kArea);
  EXPECT_EQ(StoredState(0), kCommitted) << "the refreshed area carries the rebuilt header";
  // The refresh empties the current area along with rewriting its header. Unlike a format with an
  // intact header, this path does not keep the old records for going back.
  EXPECT_TRUE(AllFF(AreaBytes(0).subspan(kRecords)));
  EXPECT_EQ(StoredState(1), kFilling);
  EXPECT_TRUE(store_.MemoryEqualsFlash());
}

// The memory back-end has no device behind it, so format works on the image alone. A valid header
// is kept; an image without one is erased from its first byte, and no minimal header is built as
// the flash back-end does.
TEST(MemoryFormatTest, ErasesBehindTheHeaderOrEverything) {
  ResetDriverState();
  Bytes image = AreaImage(kCommitted, "A");
  const Bytes header(image.begin(), image.begin() + kRecords);
  ASSERT_STATUS(MemoryStoreOps.FormatStore(&MemoryStoreOps, image.data(), image.size()),
                EFI_SUCCESS);
  EXPECT_TRUE(Same(std::span(image).first(kRecords), header));
  EXPECT_TRUE(AllFF(std::span(image).subspan(kRecords)));
  Bytes bare(0x400, 0x12);
  ASSERT_STATUS(MemoryStoreOps.FormatStore(&MemoryStoreOps, bare.data(), bare.size()), EFI_SUCCESS);
  EXPECT_TRUE(AllFF(bare));
  // Commit, verify and reload have nothing to do when the memory image is the store itself. They
  // succeed even for an image without a header and for a length of 0.
  EXPECT_STATUS(MemoryStoreOps.CommitFormat(&MemoryStoreOps, true, bare.data()), EFI_SUCCESS);
  EXPECT_STATUS(MemoryStoreOps.VerifyStore(&MemoryStoreOps, bare.data()), EFI_SUCCESS);
  EXPECT_STATUS(MemoryStoreOps.ReloadStore(&MemoryStoreOps, bare.data(), 0, true, nullptr),
                EFI_SUCCESS);
}

// ---- VerifyStore ------------------------------------------------------------------------

struct VerifyCase {
  const char *what;
  bool backup;
  UINT8 activeAfter; // stored state byte put into flash after the boot
  UINT8 backupAfter;
  EFI_STATUS status;
};

void PrintTo(const VerifyCase &c, std::ostream *out) {
  *out << c.what;
}

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {
protected:
  void TearDown() override { ResetDriverState(); }
};

// Boots a good store, then changes the areas without the driver's knowledge, so that memory still
// shows state 0x0F. VerifyStore has to notice the difference from what it reads back.
TEST_P(VerifyTest, ComparesTheImageStateWithTheAreas) {
  const VerifyCase &c = GetParam();
  FlashStore store(FlashStoreOptions{.areaSize = kArea, .backup = c.backup});
  ASSERT_STATUS(store.Boot(), EFI_SUCCESS);
  StoreOps *ops = &store.Ops().Ops;
  auto put = [&](EFI_PHYSICAL_ADDRESS area, UINT8 state) {
    std::span<UINT8> bytes = store.Part().Bytes(area, kArea);
    // The erased state wipes the whole area, while any other state replaces only the header bytes
    // and leaves the records behind them as they are.
    if (state == kErased) {
      std::fill(bytes.begin(), bytes.end(), 0xFF);
    } else {
      Bytes header(kArea, 0xFF);
      testkit::WriteAreaHeader(header, kArea, state);
      std::copy_n(header.begin(), kRecords, bytes.begin());
    }
  };
  put(store.Ops().ActiveArea, c.activeAfter);
  if (c.backup) {
    put(store.Ops().BackupArea, c.backupAfter);
  }
  EXPECT_STATUS(ops->VerifyStore(ops, store.Image().data()), c.status) << c.what;
}

// Three outcomes. Success means the area in use is still the right one and has the image's state.
// EFI_MEDIA_CHANGED means usable data that differs from memory: an active area at 0x07 instead of
// 0x0F, or an unmarked backup that ChooseArea prefers. EFI_VOLUME_CORRUPTED means the active area
// can no longer be used, and a committed backup does not alter that.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, VerifyTest,
    ::testing::Values(
        VerifyCase{"single area as loaded", false, kCommitted, kErased, EFI_SUCCESS},
        VerifyCase{"single area now state 7", false, kDataValid, kErased, EFI_MEDIA_CHANGED},
        VerifyCase{"single area erased", false, kErased, kErased, EFI_VOLUME_CORRUPTED},
        VerifyCase{"single area retired", false, kRetired, kErased, EFI_VOLUME_CORRUPTED},
        VerifyCase{"backup erased", true, kCommitted, kErased, EFI_SUCCESS},
        VerifyCase{"backup being filled", true, kCommitted, kFilling, EFI_SUCCESS},
        VerifyCase{"backup retired", true, kCommitted, kRetired, EFI_SUCCESS},
        VerifyCase{"backup also committed", true, kCommitted, kCommitted, EFI_SUCCESS},
        VerifyCase{"backup state 7 is preferred", true, kCommitted, kDataValid, EFI_MEDIA_CHANGED},
        VerifyCase{"active now state 7", true, kDataValid, kErased, EFI_MEDIA_CHANGED},
        VerifyCase{"active erased, backup committed", true, kErased, kCommitted,
                   EFI_VOLUME_CORRUPTED},
        VerifyCase{"active retired, backup committed", true, kRetired, kCommitted,
                   EFI_VOLUME_CORRUPTED}));

// The image is checked before it is compared with flash, which is untouched here. The state byte
// is put back to committed before the signature is broken, so each refusal has a single cause.
TEST(VerifyImageTest, AnImageWithoutHeaderOrValidDataIsRefused) {
  FlashStore store;
  ASSERT_STATUS(store.Boot(), EFI_SUCCESS);
  StoreOps *ops = &store.Ops().Ops;
  store.Image()[kStateOffset] = kFilling;
  EXPECT_STATUS(ops->VerifyStore(ops, store.Image().data()), EFI_INVALID_PARAMETER);
  store.Image()[kStateOffset] = kCommitted;
  store.Image()[FV_OFFSET_SIGNATURE] = 0;
  EXPECT_STATUS(ops->VerifyStore(ops, store.Image().data()), EFI_INVALID_PARAMETER);
  ResetDriverState();
}

// ---- Status codes -----------------------------------------------------------------------

constexpr UINT32 kFlashErrorType = EFI_ERROR_CODE | EFI_ERROR_MAJOR; // 0x80000002
constexpr UINT32 kFlashErrorValue = 0x00051008;
constexpr UINT32 kFormatProgress = 0x03108001;

class StatusCodeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_STATUS(store_.Boot(), EFI_SUCCESS);
    // Booting may report codes of its own, and these must not count in the exact lists the tests
    // compare.
    Firmware().ClearStatusCodes();
    ops_ = &store_.Ops().Ops;
  }
  void TearDown() override { ResetDriverState(); }

  // The reports so far as (type, value) pairs, and forget them.
  std::vector<std::pair<UINT32, UINT32>> Take() {
    std::vector<std::pair<UINT32, UINT32>> out;
    for (const auto &record : Firmware().StatusCodes()) {
      out.emplace_back(record.Type, record.Value);
    }
    Firmware().ClearStatusCodes();
    return out;
  }
  // Errors(0) is the empty list, which is what the checks expect where runtime silences the
  // report.
  static std::vector<std::pair<UINT32, UINT32>> Errors(std::size_t n) {
    return std::vector<std::pair<UINT32, UINT32>>(n, {kFlashErrorType, kFlashErrorValue});
  }
  void SetRuntime(bool on) { Services().RuntimeMode = on ? 1 : 0; }

  // The firmware of the last boot, which receives the status codes.
  EmulatedFirmware &Firmware() { return store_.Firmware(); }
  FlashStore store_{FlashStoreOptions{.areaSize = kArea, .backup = true}};
  StoreOps *ops_ = nullptr;
};

// Both back-ends report the same single progress code for a format, and both stay silent once
// RuntimeMode is set.
TEST_F(StatusCodeTest, FormatReportsProgressUnlessAtRuntime) {
  const std::vector<std::pair<UINT32, UINT32>> progress = {{EFI_PROGRESS_CODE, kFormatProgress}};
  ASSERT_STATUS(ops_->FormatStore(ops_, store_.Image().data(), kArea), EFI_SUCCESS);
  EXPECT_EQ(Take(), progress);
  ASSERT_STATUS(MemoryStoreOps.FormatStore(&MemoryStoreOps, store_.Image().data(), kArea),
                EFI_SUCCESS);
  EXPECT_EQ(Take(), progress);
  SetRuntime(true);
  ASSERT_STATUS(ops_->FormatStore(ops_, store_.Image().data(), kArea), EFI_SUCCESS);
  ASSERT_STATUS(MemoryStoreOps.FormatStore(&MemoryStoreOps, store_.Image().data(), kArea),
                EFI_SUCCESS);
  EXPECT_TRUE(Take().empty());
}

// Each failing step must give exactly one error code at boot time and none at runtime, while its
// return value shows the failure in both modes.
TEST_F(StatusCodeTest, EnableAndProgramFailuresReportUnlessAtRuntime) {
  UINT8 *at = store_.Image().data() + 0x400;
  const UINT8 zero = 0;
  for (const bool runtime : {false, true}) {
    SetRuntime(runtime);
    const std::size_t n = runtime ? 0 : 1;
    store_.Part().FailNth(FlashCall::WriteEnable, 1);
    EXPECT_FALSE(ops_->BeginUpdate(ops_, at, 1));
    EXPECT_EQ(Take(), Errors(n)) << "BeginUpdate, runtime " << runtime;

    ASSERT_TRUE(ops_->BeginUpdate(ops_, at, 1));
    store_.Part().FailNth(FlashCall::Write, 1);
    EXPECT_FALSE(ops_->WriteRange(ops_, at, 1, &zero));
    ops_->EndUpdate(ops_, at, 1);
    EXPECT_EQ(Take(), Errors(n)) << "WriteRange, runtime " << runtime;

    store_.Part().FailNth(FlashCall::WriteEnable, 1);
    EXPECT_STATUS(ops_->FormatStore(ops_, store_.Image().data(), kArea), EFI_DEVICE_ERROR);
    // Drops the failed format, so that the store does not go on with a half-prepared area, before
    // the reboot loads it afresh.
    ops_->CommitFormat(ops_, true, store_.Image().data());
    Take(); // the progress code, checked above
    ASSERT_STATUS(store_.Reboot(), EFI_SUCCESS);
    // The reboot brings up new firmware, so the runtime flag, the operations pointer and the list
    // of codes are all set up again before the commit is tested.
    SetRuntime(runtime);
    ops_ = &store_.Ops().Ops;
    Firmware().ClearStatusCodes();

    ASSERT_STATUS(ops_->FormatStore(ops_, store_.Image().data(), kArea), EFI_SUCCESS);
    Take();
    store_.Part().FailNth(FlashCall::WriteEnable, 1);
    EXPECT_STATUS(ops_->CommitFormat(ops_, false, store_.Image().data()), EFI_DEVICE_ERROR);
    EXPECT_EQ(Take(), Errors(n)) << "CommitFormat, runtime " << runtime;
    // Switches back to the old area, so the second pass does not start from a format that was
    // never committed.
    ops_->CommitFormat(ops_, true, store_.Image().data());
  }
}

// The format announces itself before it opens the write window, so the progress code comes first
// and the error second.
TEST_F(StatusCodeTest, FormatEnableFailureReports) {
  store_.Part().FailNth(FlashCall::WriteEnable, 1);
  EXPECT_STATUS(ops_->FormatStore(ops_, store_.Image().data(), kArea), EFI_DEVICE_ERROR);
  std::vector<std::pair<UINT32, UINT32>> expected = {{EFI_PROGRESS_CODE, kFormatProgress}};
  expected.emplace_back(kFlashErrorType, kFlashErrorValue);
  EXPECT_EQ(Take(), expected);
}

TEST_F(StatusCodeTest, EraseFailuresReportEvenAtRuntime) {
  UINT8 *image = store_.Image().data();
  const Bytes zeros(0x40, 0);
  for (const bool runtime : {false, true}) {
    SetRuntime(runtime);
    ASSERT_TRUE(ops_->BeginUpdate(ops_, image, 0));
    // The range must hold programmed bytes, as EraseRange returns at once for an erased range and
    // would never reach the failing call. The failed erase leaves them in place, so the second
    // EraseRange still has work to do.
    ASSERT_TRUE(ops_->WriteRange(ops_, image + 0x1100, zeros.size(), zeros.data()));
    Take();
    store_.Part().FailNth(FlashCall::Erase, 1);
    EXPECT_FALSE(ops_->EraseRange(ops_, image + 0x1100, zeros.size()));
    EXPECT_EQ(Take(), Errors(1)) << "erase, runtime " << runtime;

    // A failing rewrite of an edge: ProgramFlash reports (not at runtime), then the erase.
    store_.Part().FailNth(FlashCall::Write, 1);
    EXPECT_FALSE(ops_->EraseRange(ops_, image + 0x1100, zeros.size()));
    // Two layers report here. ProgramFlash reports the failed edge rewrite but is silent at
    // runtime; the erase step reports in either mode. That makes two codes at boot time and one at
    // runtime.
    EXPECT_EQ(Take(), Errors(runtime ? 1 : 2)) << "edge rewrite, runtime " << runtime;
    ops_->EndUpdate(ops_, image, 0);
  }
}

// Both failures come while the edges are being saved, before the part is asked to erase anything.
// They show in the return value alone, with no status code, and memory still equals flash
// afterwards.
TEST_F(StatusCodeTest, EraseThatCannotStartReportsNothing) {
  UINT8 *image = store_.Image().data();
  const UINT8 zero = 0;
  ASSERT_TRUE(ops_->BeginUpdate(ops_, image, 0));
  ASSERT_TRUE(ops_->WriteRange(ops_, image + 0x1100, 1, &zero));
  store_.Part().FailNth(FlashCall::Read, 1);
  EXPECT_FALSE(ops_->EraseRange(ops_, image + 0x1100, 1)) << "edge read fails";
  // Takes the scratch memory away, so the next erase fails at the allocation, one step before the
  // edge read that failed above.
  Scratch().ScratchBase = nullptr;
  EXPECT_FALSE(ops_->EraseRange(ops_, image + 0x1100, 1)) << "no scratch slice";
  ops_->EndUpdate(ops_, image, 0);
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(Same(store_.Image(), store_.ActiveBytes()));
}

} // namespace
