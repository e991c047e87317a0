// Store views, walks, matching, reading, enumeration steps and FindVariable.
#include "store/enumeration.h"
#include "store/lookup.h"
#include "store/record_match.h"
#include "store/store_view.h"

#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "efi/guids.h"
#include "store/record.h"
#include "store/store_setup.h"
#include "tests/status_check.h"
#include "tests/store_image_builder.h"
#include "tests/store_set_fixture.h"

using testkit::Bytes;
using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

constexpr EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

// The size field at First reads 0xFFFF, more than the 0xFA0 bytes left, so no record is found and
// OpenStoreView pulls Free back from the area's end to First. GuidBase is the last 16 bytes, at
// 0xFF0.
TEST(OpenStoreView, AnErasedAreaOpensEmpty) {
  StoreImage image(0x1000, 0x60);
  VariableStore store = testkit::ViewOf(image);
  EXPECT_EQ(store.First, image.data() + 0x60);
  EXPECT_EQ(store.Free, store.First);
  EXPECT_EQ(store.GuidCount, 0);
  EXPECT_EQ(store.GuidBase, image.data() + 0x1000 - 16);
  EXPECT_EQ(FirstLiveRecord(store), nullptr);
}

// First moves to the third record, so later walks do not visit the two deleted ones. OpenStoreView
// returns right after that move, which is why Free still marks the area's end.
TEST(OpenStoreView, DeletedVariablesAheadOfTheFirstLiveOneAreSkipped) {
  StoreImage image(0x1000);
  image.Append(RecordBuilder::Full(u"Gone", 0).Deleted());
  image.Append(RecordBuilder::Full(u"Gone2", 0).Deleted());
  const size_t live = image.Append(RecordBuilder::Full(u"Here", 0));
  VariableStore store = testkit::ViewOf(image);
  EXPECT_EQ(store.First, image.data() + live);
  EXPECT_EQ(store.Free, image.data() + 0x1000) << "Free stays at the end until ScanStoreEnd";
}

// Eight bytes cannot hold one 16-byte GUID, so GuidBase falls back to Begin; Begin + 8 - 16 would
// lie ahead of the area. No record fits either, which makes the store empty.
TEST(OpenStoreView, ATinyAreaHasNoGuidTable) {
  StoreImage image(8);
  VariableStore store = testkit::ViewOf(image);
  EXPECT_EQ(store.Free, store.First);
  EXPECT_EQ(store.GuidBase, image.data());
  EXPECT_EQ(GuidTableEntry(store, 0), nullptr);
}

// The indexes used are 0, 3 and 1, so the count is 3 + 1 = 4: the largest one decides, not the
// last one. The deleted "D" is still a well-formed record, so it sets Free and LastRecordSize.
TEST(ScanStoreEnd, GuidCountFollowsTheLargestIndexUsed) {
  StoreImage image(0x1000);
  image.Append(RecordBuilder::Full(u"A", 0));
  image.Append(RecordBuilder::Full(u"B", 3));
  image.Append(RecordBuilder::FullGuid(u"C", kVendor)); // full GUIDs do not count
  const size_t last = image.Append(RecordBuilder::Full(u"D", 1).Deleted());
  VariableStore store = testkit::ViewOf(image);
  ScanStoreEnd(&store);
  EXPECT_EQ(store.GuidCount, 4);
  EXPECT_EQ(store.Free, image.data() + image.End());
  EXPECT_EQ(store.LastRecordSize, RecordSize(image.data() + last));
}

// The walk ends with "A" as the last well-formed record. StepOverUnreadableRecord then adds the
// size of "B" to both Free and LastRecordSize, so LastRecordSize covers the two records together.
TEST(ScanStoreEnd, StepsOverOneIncompleteRecordOfPlausibleSize) {
  StoreImage image(0x1000);
  const size_t last = image.Append(RecordBuilder::Full(u"A", 0).Data("1234"));
  const size_t torn = image.Append(RecordBuilder::Full(u"B", 0).Data("5678").Torn());
  VariableStore store = testkit::ViewOf(image);
  ScanStoreEnd(&store);
  EXPECT_EQ(store.Free, image.data() + image.End());
  EXPECT_EQ(store.LastRecordSize,
            RecordSize(image.data() + last) + RecordSize(image.data() + torn));
}

// With GuidCount 1, the next free GUID slot starts at 0x200 - 16 * 2 = 0x1E0. A size of 0x1F0
// counted from Free reaches past that slot, so Free stays right behind "A".
TEST(ScanStoreEnd, AnImplausibleSizeAfterTheLastRecordIsNotSteppedOver) {
  StoreImage image(0x200);
  const size_t last = image.Append(RecordBuilder::Full(u"A", 0).Data("1234"));
  Bytes header = RecordBuilder::Full(u"B", 0).Torn().Build();
  WriteU16(header.data() + 4, 0x1F0); // would run into the GuidTable
  image.AppendRaw(header);
  VariableStore store = testkit::ViewOf(image);
  ScanStoreEnd(&store);
  EXPECT_EQ(store.Free, image.data() + last + RecordSize(image.data() + last));
}

// "Bad" has a wrong signature but a usable size, so the walk can jump over it. The ten 0xFF bytes
// give no usable size and end the walk. Free is still at the area's end here, so it is the erased
// header that hides "AfterTheGap", not Free.
TEST(Walks, StopAtAnErasedHeaderAndStepOverPlausibleDamage) {
  StoreImage image(0x1000);
  const size_t a = image.Append(RecordBuilder::Full(u"A", 0));
  image.Append(RecordBuilder::Full(u"Bad", 0).Signature(0x12345678));
  const size_t c = image.Append(RecordBuilder::Full(u"C", 0));
  image.AppendRaw(Bytes(10, 0xFF)); // an erased header: Size 0xFFFF
  image.Append(RecordBuilder::Full(u"AfterTheGap", 0));
  VariableStore store = testkit::ViewOf(image);
  EXPECT_EQ(FirstLiveRecord(store), image.data() + a);
  EXPECT_EQ(NextLiveRecord(image.data() + a, store), image.data() + c);
  EXPECT_EQ(NextLiveRecord(image.data() + c, store), nullptr);
}

TEST(Walks, ADamagedRecordAtFirstIsSteppedOverLikeAnyOther) {
  // An interrupted first write must not hide the variables written after it.
  StoreImage image(0x1000);
  image.Append(RecordBuilder::Full(u"A", 0).Torn());
  const size_t b = image.Append(RecordBuilder::Full(u"B", 0));
  VariableStore store = testkit::ViewOf(image);
  EXPECT_EQ(FirstLiveRecord(store), image.data() + b);
  EXPECT_EQ(store.First, image.data() + b);
  // First already points at "B", so the scan starts there and the torn record ahead of it plays no
  // part in the result.
  ScanStoreEnd(&store);
  EXPECT_EQ(store.Free, image.data() + image.End());
}

// Unlike a torn record, an erased header has no size to step by. The walk stops at First and
// "Hidden" is not reached, although its bytes are in the area.
TEST(Walks, AnErasedHeaderAtFirstStillMeansAnEmptyStore) {
  StoreImage image(0x1000);
  image.AppendRaw(Bytes(16, 0xFF));
  image.Append(RecordBuilder::Full(u"Hidden", 0));
  VariableStore store = testkit::ViewOf(image);
  EXPECT_EQ(FirstLiveRecord(store), nullptr);
  EXPECT_EQ(store.Free, store.First);
}

// No well-formed record exists, so ScanStoreEnd takes its early path. GuidCount is 0, which keeps
// just one 16-byte slot free at the end, and LastRecordSize grows from 0 to the torn record's
// size.
TEST(ScanStoreEnd, AnInterruptedFirstWriteIsSteppedOver) {
  StoreImage image(0x1000);
  const size_t torn = image.Append(RecordBuilder::Full(u"A", 0).Data("xyz").Torn());
  VariableStore store = testkit::ViewOf(image);
  EXPECT_EQ(store.Free, store.First);
  ScanStoreEnd(&store);
  EXPECT_EQ(store.Free, image.data() + image.End()) << "never write over programmed bytes";
  EXPECT_EQ(store.LastRecordSize, RecordSize(image.data() + torn));
}

// NextRecord does return the data-only record and the deleted "B"; NextLiveRecord passes over both
// by their flags and arrives at "C".
TEST(Walks, DataOnlyAndDeletedRecordsAreNotLive) {
  StoreImage image(0x1000);
  const size_t a = image.Append(RecordBuilder::Full(u"A", 0));
  image.Append(RecordBuilder::DataOnly().Data("x"));
  image.Append(RecordBuilder::Full(u"B", 0).Deleted());
  const size_t c = image.Append(RecordBuilder::Full(u"C", 0));
  VariableStore store = testkit::ViewOf(image);
  EXPECT_EQ(NextLiveRecord(image.data() + a, store), image.data() + c);
}

// One stored record and one request for it. The request is made under kVendor in each case, so the
// outcome depends on the name and its stored form.
struct MatchCase {
  const char *what;
  RecordBuilder record;
  const char16_t *request;
  bool matches;
  // Bytes of the stored name with its terminator, in the form it is stored in: "Lang" takes 5 as
  // 8-bit and 10 as UCS-2. It is not compared when no match is expected.
  UINT64 nameSize;
};
// GoogleTest finds this overload by its name and prints the case's text in failure messages
// instead of a dump of the object.
void PrintTo(const MatchCase &c, std::ostream *out) {
  *out << c.what;
}

class Match : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Match, ComparesNamesExactlyInBothForms) {
  StoreImage image(0x1000);
  // Records built with index 0 get their GUID from this table slot; the full-GUID case carries its
  // own.
  image.SetGuid(0, kVendor);
  const size_t at = image.Append(GetParam().record);
  VariableStore store = testkit::ViewOf(image);
  UINT64 n = 0;
  EXPECT_EQ(MatchRecord(image.data() + at, GetParam().request, &kVendor, store, &n),
            GetParam().matches)
      << GetParam().what;
  if (GetParam().matches) {
    EXPECT_EQ(n, GetParam().nameSize);
  }
}

// Some cases guard the comparison of 8-bit names with 16-bit requests. 0x0141 has the low byte
// 0x41, so cutting the request down to 8 bits would wrongly match "AA". 0xE9 has to be widened
// without its sign, or it would become 0xFFE9 and miss 0x00E9. A name with 0x0416 does not fit in
// 8 bits, so its four characters and terminator take 10 bytes. The empty name is one terminator
// byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Match,
    ::testing::Values(
        MatchCase{"8-bit exact", RecordBuilder::Full(u"Lang", 0), u"Lang", true, 5},
        MatchCase{"UCS-2 exact", RecordBuilder::Full(u"Lang", 0).Ucs2Name(), u"Lang", true, 10},
        MatchCase{"letter case matters", RecordBuilder::Full(u"Lang", 0), u"lang", false, 0},
        MatchCase{"a prefix is not a match", RecordBuilder::Full(u"Lang", 0), u"Lan", false, 0},
        MatchCase{"a longer request is not a match", RecordBuilder::Full(u"Lang", 0), u"Langs",
                  false, 0},
        MatchCase{"character above 0xFF never matches 8-bit", RecordBuilder::Full(u"A\u0041", 0),
                  u"A\u0141", false, 0},
        MatchCase{"0xE9 stored 8-bit matches request 0x00E9", RecordBuilder::Full(u"Caf\u00e9", 0),
                  u"Caf\u00e9", true, 5},
        MatchCase{"UCS-2 name with a wide character", RecordBuilder::Full(u"\u0416Var", 0),
                  u"\u0416Var", true, 10},
        MatchCase{"name without terminator inside the record",
                  RecordBuilder::Full(u"Lang", 0).OmitNameTerminator(), u"Lang", false, 0},
        MatchCase{"full-GUID form", RecordBuilder::FullGuid(u"Lang", kVendor), u"Lang", true, 5},
        MatchCase{"empty name", RecordBuilder::Full(u"", 0), u"", true, 1}));

// The name agrees and table slot 0 holds kVendor, so the other GUID in the request is the one
// reason for the refusal.
TEST(Match, RequiresTheGuid) {
  StoreImage image(0x1000);
  image.SetGuid(0, kVendor);
  const size_t at = image.Append(RecordBuilder::Full(u"Lang", 0));
  VariableStore store = testkit::ViewOf(image);
  EXPECT_FALSE(MatchRecord(image.data() + at, u"Lang", &EFI_GLOBAL_VARIABLE, store));
}

// Slots 0 and 1 hold the same GUID, and a third record carries it in full. All three name one
// variable, so GUIDs have to be compared by value and not by index or form.
TEST(SameVariable, NeedsTheSameNameFormStoreKindGuidAndName) {
  StoreImage image(0x1000);
  image.SetGuid(0, kVendor);
  image.SetGuid(1, kVendor);
  const size_t a = image.Append(RecordBuilder::Full(u"Var", 0));
  const size_t sameViaOtherIndex = image.Append(RecordBuilder::Full(u"Var", 1));
  const size_t fullGuid = image.Append(RecordBuilder::FullGuid(u"Var", kVendor));
  const size_t wide = image.Append(RecordBuilder::Full(u"Var", 0).Ucs2Name());
  const size_t other = image.Append(RecordBuilder::Full(u"Vax", 0));
  VariableStore nv = testkit::ViewOf(image, STORE_NV);
  VariableStore vol = testkit::ViewOf(image, 0);
  UINT8 *p = image.data();
  EXPECT_TRUE(SameVariable(p + a, nv, p + sameViaOtherIndex, nv));
  EXPECT_TRUE(SameVariable(p + a, nv, p + fullGuid, nv));
  EXPECT_FALSE(SameVariable(p + a, nv, p + wide, nv)) << "8-bit never equals UCS-2";
  EXPECT_FALSE(SameVariable(p + a, nv, p + other, nv));
  // Both sides are the same bytes seen through two views; the views differ in STORE_NV alone.
  EXPECT_FALSE(SameVariable(p + a, nv, p + a, vol)) << "non-volatile never equals volatile";
}

// One image with a runtime variable of five data bytes and a boot-time variable without data. The
// view is opened after both records are appended, and it points into image_, so the two have to
// live together.
class ReadFixture : public ::testing::Test {
protected:
  ReadFixture() : image_(0x1000) {
    image_.SetGuid(0, kVendor);
    full_ = image_.Append(RecordBuilder::Full(u"Data", 0).Flags(NVAR_RUNTIME).Data("12345"));
    empty_ = image_.Append(RecordBuilder::Full(u"Empty", 0));
    store_ = testkit::ViewOf(image_);
  }
  StoreImage image_;
  size_t full_ = 0;
  size_t empty_ = 0;
  VariableStore store_;
};

TEST_F(ReadFixture, OneByteTooSmallGivesTheExactSizeAndTheAttributes) {
  UINT8 buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // One byte less than the data needs. The 5 passed to ReadRecord below is the stored size of the
  // name "Data" with its terminator; it equals the data size by chance.
  UINT64 size = 4;
  UINT32 attributes = 0;
  EXPECT_STATUS(ReadRecord(image_.data() + full_, 5, &attributes, &size, buffer, store_),
                EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  // Non-volatile 0x01, boot service 0x02 and runtime 0x04, the last one from the record's
  // NVAR_RUNTIME flag. The attributes are delivered although the buffer was too small.
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(buffer[0], 0xEE) << "buffer untouched";
  size = 5;
  EXPECT_STATUS(ReadRecord(image_.data() + full_, 5, nullptr, &size, buffer, store_), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + 5), Bytes({'1', '2', '3', '4', '5'}));
  EXPECT_EQ(buffer[5], 0xEE);
}

// A null buffer is accepted when the size is 0, which is how a caller asks for the size. Data of
// no bytes already fits into that, so "Empty" gives success and not EFI_BUFFER_TOO_SMALL.
TEST_F(ReadFixture, FindAndReadWithANullBufferAndSizeZero) {
  UINT64 size = 0;
  EXPECT_STATUS(FindAndRead(u"Data", &kVendor, nullptr, &size, nullptr, store_),
                EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  size = 0;
  UINT8 *record = nullptr;
  EXPECT_STATUS(FindAndRead(u"Empty", &kVendor, nullptr, &size, nullptr, store_, &record),
                EFI_SUCCESS);
  EXPECT_EQ(record, image_.data() + empty_);
}

TEST_F(ReadFixture, FindAndReadRefusesMissingArgumentsAndMissingVariables) {
  // A size other than 0 promises a buffer, so the third call below, with a null buffer, is refused
  // before "Data" is read.
  UINT64 size = 1;
  EXPECT_STATUS(FindAndRead(u"Data", nullptr, nullptr, &size, nullptr, store_),
                EFI_INVALID_PARAMETER);
  EXPECT_STATUS(FindAndRead(u"Data", &kVendor, nullptr, nullptr, nullptr, store_),
                EFI_INVALID_PARAMETER);
  EXPECT_STATUS(FindAndRead(u"Data", &kVendor, nullptr, &size, nullptr, store_),
                EFI_INVALID_PARAMETER);
  // Back to 0, so that the null buffer is allowed and the missing variable alone decides the
  // status.
  size = 0;
  EXPECT_STATUS(FindAndRead(u"Nope", &kVendor, nullptr, &size, nullptr, store_), EFI_NOT_FOUND);
  EXPECT_STATUS(ReadRecord(nullptr, 0, nullptr, &size, nullptr, store_), EFI_NOT_FOUND);
}

// An empty name asks for the first variable. Any other name has to exist in the store as the
// previous one, so an unknown name is an invalid parameter, while reaching the end gives
// EFI_NOT_FOUND.
TEST_F(ReadFixture, NextNameAfterAndEmitName) {
  UINT8 *candidate = nullptr;
  EXPECT_STATUS(NextNameAfter(u"Missing", &kVendor, &store_, false, &candidate),
                EFI_INVALID_PARAMETER);
  ASSERT_STATUS(NextNameAfter(u"", &kVendor, &store_, false, &candidate), EFI_SUCCESS);
  EXPECT_EQ(candidate, image_.data() + full_);
  ASSERT_STATUS(NextNameAfter(u"Data", &kVendor, &store_, false, &candidate), EFI_SUCCESS);
  EXPECT_EQ(candidate, image_.data() + empty_);
  EXPECT_STATUS(NextNameAfter(u"Empty", &kVendor, &store_, false, &candidate), EFI_NOT_FOUND);
  // With the runtime filter, "Empty" (boot-time only) is skipped and refused as previous.
  EXPECT_STATUS(NextNameAfter(u"Data", &kVendor, &store_, true, &candidate), EFI_NOT_FOUND);
  EXPECT_STATUS(NextNameAfter(u"Empty", &kVendor, &store_, true, &candidate),
                EFI_INVALID_PARAMETER);

  CHAR16 name[8] = {};
  EFI_GUID guid{};
  // One byte short of the (4 + 1) * 2 = 10 that the name needs. The failed call stores 10 here, so
  // the same variable serves the second call without being set again.
  UINT64 size = 9;
  EXPECT_STATUS(EmitName(image_.data() + full_, name, &size, &guid, &store_, false),
                EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u) << "the 8-bit name \"Data\" needs 10 bytes as UCS-2";
  // A name that was not delivered must not move the enumeration on; the cursor is set by the
  // successful call below.
  EXPECT_EQ(store_.Cursor, nullptr);
  EXPECT_STATUS(EmitName(image_.data() + full_, name, &size, &guid, &store_, false), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Data");
  EXPECT_EQ(guid, kVendor);
  EXPECT_EQ(store_.Cursor, image_.data() + full_);
}

// The record handed in is well-formed apart from its name. EmitName goes on to the next record
// that it can deliver, so one bad name does not end an enumeration.
TEST(EmitName, PassesOverANameWithoutTerminator) {
  StoreImage image(0x1000);
  const size_t broken = image.Append(RecordBuilder::Full(u"Runaway", 0).OmitNameTerminator());
  image.Append(RecordBuilder::Full(u"Next", 0));
  VariableStore store = testkit::ViewOf(image);
  CHAR16 name[16] = {};
  EFI_GUID guid{};
  UINT64 size = sizeof name;
  EXPECT_STATUS(EmitName(image.data() + broken, name, &size, &guid, &store, false), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Next");
}

// Each round passes the name and GUID of the last one back in as the previous variable; the empty
// name starts the walk. The deleted "Two" does not show up in the result.
TEST(NextNameInStore, WalksOneStoreAndEndsWithNotFound) {
  StoreImage image(0x1000);
  image.Append(RecordBuilder::Full(u"One", 0));
  image.Append(RecordBuilder::Full(u"Two", 0).Deleted());
  image.Append(RecordBuilder::Full(u"Three", 0));
  VariableStore store = testkit::ViewOf(image);
  CHAR16 name[16] = {};
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  for (;;) {
    // The size goes in as the buffer's capacity in bytes and can come back changed, so it is set
    // again in each round.
    UINT64 size = sizeof name;
    const EFI_STATUS status = NextNameInStore(&size, name, &guid, &store);
    if (status == EFI_NOT_FOUND) {
      break;
    }
    // A failed assertion leaves the test, so an unexpected status cannot keep the loop running.
    ASSERT_STATUS(status, EFI_SUCCESS);
    seen.emplace_back(name);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"One", u"Three"}));
  UINT64 size = sizeof name;
  EXPECT_STATUS(NextNameInStore(&size, nullptr, &guid, &store), EFI_INVALID_PARAMETER);
}

// A main store image holding nested defaults images, booted as the StoreSet.
class StoreSetFixture : public testkit::StoreSetTest {
protected:
  void Open(StoreImage &main, UINT32 config) { OpenStores(main, config); }
};

// The set is StdDefaults, main, volatile. "Both" exists in the first two, so the defaults copy is
// the primary match and the main store's copy is reported beside it as the live one.
TEST_F(StoreSetFixture, ADefaultsStoreBeforeTheMainStoreGivesThePrimaryMatch) {
  StoreImage main(0x2000);
  // OpenNestedStore looks its variable up under DefaultsImageGuid, so "StdDefaults" has to be
  // stored with that GUID to join the set.
  const UINT8 defaultsIndex = main.AddGuid(DefaultsImageGuid);
  const UINT8 vendorIndex = main.AddGuid(kVendor);
  main.Append(RecordBuilder::Full(u"StdDefaults", defaultsIndex)
                  .Data(testkit::DefaultsImage({{u"Both", "default"}, {u"OnlyDefault", "d"}})));
  main.Append(RecordBuilder::Full(u"Both", vendorIndex).Data("live"));
  Open(main, STORE_CONFIG_STD_FIRST);
  StoreEngineState &engine = StoreEngine();
  ASSERT_EQ(engine.Set.Count, 3u);
  EXPECT_EQ(engine.MainStore, &engine.Set.Stores[1]);
  EXPECT_EQ(engine.VolatileStore, &engine.Set.Stores[2]);
  EXPECT_EQ(engine.Set.Stores[0].StoreFlags, STORE_NV | STORE_DEFAULTS | STORE_SHADOWED);

  VariableMatch match;
  ASSERT_TRUE(FindVariable(u"Both", &kVendor, &match, LookupDepth::WithLive));
  EXPECT_EQ(match.Store, &engine.Set.Stores[0]);
  EXPECT_EQ(match.LiveStore, engine.MainStore);
  ASSERT_NE(match.LiveRecord, nullptr);
  EXPECT_TRUE(MatchRecord(match.LiveRecord, u"Both", &kVendor, *engine.MainStore));

  // The match object still holds the live record of "Both", so this also checks that a lookup
  // clears LiveRecord when the main store has no such variable.
  ASSERT_TRUE(FindVariable(u"OnlyDefault", &kVendor, &match, LookupDepth::WithLive));
  EXPECT_EQ(match.Store, &engine.Set.Stores[0]);
  EXPECT_EQ(match.LiveRecord, nullptr);
  EXPECT_FALSE(FindVariable(u"Nowhere", &kVendor, &match, LookupDepth::WithLive));

  UINT8 *data = nullptr;
  UINT64 size = 0;
  UINT32 attributes = 0;
  // Peeking returns the primary match, so the data is "default" and not "live". Attributes 0x03
  // are non-volatile and boot service, as the record has no runtime flag.
  ASSERT_STATUS(PeekVariable(u"Both", &kVendor, &attributes, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), "default");
  EXPECT_EQ(attributes, 0x03u);
  EXPECT_STATUS(PeekVariable(u"Both", &kVendor, nullptr, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(PeekVariable(u"Nowhere", &kVendor, nullptr, &data, &size), EFI_NOT_FOUND);
}

TEST_F(StoreSetFixture, StoreOrderFollowsTheConfiguration) {
  StoreImage main(0x2000);
  const UINT8 d = main.AddGuid(DefaultsImageGuid);
  const size_t std = main.Append(
      RecordBuilder::Full(u"StdDefaults", d).Data(testkit::DefaultsImage({{u"S", "s"}})));
  const size_t mfg = main.Append(
      RecordBuilder::Full(u"MfgDefaults", d).Data(testkit::DefaultsImage({{u"M", "m"}})));
  // Where each entry's image starts in the main image: the data of a defaults variable, or
  // for the main store its records (kMain).
  constexpr size_t kMain = ~size_t{0};
  // The data follows 11 bytes of record header and GUID index and 12 bytes of name: the 11 letters
  // of "StdDefaults" and a terminator. A record at offset 0 has its data at 23. "MfgDefaults" is
  // just as long.
  const size_t stdData = std + 11 + 12;
  const size_t mfgData = mfg + 11 + 12;
  // The two lists run in step, one element for each entry in set order. The volatile store is left
  // out and checked on its own.
  struct Case {
    UINT32 config;
    std::vector<size_t> begins;
    std::vector<UINT8> flags;
  };
  const UINT8 nested = STORE_NV | STORE_DEFAULTS | STORE_SHADOWED;
  // The record order in the image is the same for all four cases, so the order of the set comes
  // from the config bits. Main goes without STORE_SHADOWED for 0x00 alone, where no defaults store
  // is configured ahead of it.
  for (const Case &c :
       {Case{0x00, {kMain, stdData}, {STORE_NV, nested}},
        Case{0x04, {stdData, kMain}, {nested, STORE_NV | STORE_SHADOWED}},
        Case{0x01, {mfgData, kMain, stdData}, {nested, STORE_NV | STORE_SHADOWED, nested}},
        Case{0x05, {mfgData, stdData, kMain}, {nested, nested, STORE_NV | STORE_SHADOWED}}}) {
    Open(main, c.config);
    StoreEngineState &engine = StoreEngine();
    // One more than listed, for the volatile store appended behind the others.
    ASSERT_EQ(engine.Set.Count, c.begins.size() + 1) << "config " << c.config;
    for (size_t i = 0; i < c.begins.size(); ++i) {
      const VariableStore &s = engine.Set.Stores[i];
      const bool isMain = c.begins[i] == kMain;
      // Main is compared where its records start, behind its area header. A nested store has
      // HeaderSize 0, so its Begin is already the first byte of the variable's data.
      EXPECT_EQ(isMain ? s.Begin + s.HeaderSize : s.Begin, MainAt(isMain ? 0 : c.begins[i]))
          << "config " << c.config << " entry " << i;
      EXPECT_EQ(s.StoreFlags, c.flags[i]) << "config " << c.config << " entry " << i;
      EXPECT_EQ(isMain, engine.MainStore == &s);
    }
    EXPECT_EQ(engine.VolatileStore, &engine.Set.Stores[c.begins.size()]) << "the volatile last";
  }
}

// With 0x05 the set is MfgDefaults, StdDefaults, main, volatile. When "StdDefaults" disappears,
// its entry is emptied and not removed: the others keep their positions, and MainStore and
// VolatileStore still point at the right entries.
TEST_F(StoreSetFixture, ReopenDefaultsStoresEmptiesAnEntryWhoseVariableIsGone) {
  StoreImage main(0x2000);
  const UINT8 d = main.AddGuid(DefaultsImageGuid);
  const size_t mfg = main.Append(
      RecordBuilder::Full(u"MfgDefaults", d).Data(testkit::DefaultsImage({{u"M", "m"}})));
  const size_t std = main.Append(
      RecordBuilder::Full(u"StdDefaults", d).Data(testkit::DefaultsImage({{u"S", "s"}})));
  Open(main, 0x05);
  StoreEngineState &engine = StoreEngine();
  ASSERT_EQ(engine.Set.Count, 4u);
  main.Delete(std); // as if a reclaim had dropped "StdDefaults"
  RewriteMain(main);
  // The main store's bytes have to be in place first, because each nested store is looked up in
  // them again by its saved name.
  ReopenDefaultsStores();
  IndexRebuild();
  EXPECT_EQ(engine.Set.Stores[0].Begin, MainAt(mfg + 11 + 12));
  // An empty nested store would have Free equal to Begin, since it has no header; this entry still
  // holds "M".
  EXPECT_NE(engine.Set.Stores[0].Free, engine.Set.Stores[0].Begin);
  // The emptied entry points at the main store's start with its flags kept, so a later
  // ReopenDefaultsStores still recognises it as nested and can fill it again.
  EXPECT_EQ(engine.Set.Stores[1].Begin, engine.MainStore->Begin);
  EXPECT_EQ(engine.Set.Stores[1].Length, 0u);
  EXPECT_EQ(FirstLiveRecord(engine.Set.Stores[1]), nullptr);
  VariableMatch match;
  EXPECT_TRUE(FindVariable(u"M", &kVendor, &match));
  // "S" lived in the dropped defaults image alone, so no entry serves it now, although the emptied
  // entry is still searched as part of the set.
  EXPECT_FALSE(FindVariable(u"S", &kVendor, &match));
}

} // namespace
