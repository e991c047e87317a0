// The record format: the well-formed rule, the checksum, chains, data, GUID and attributes.
#include "store/record.h"

#include <gtest/gtest.h>

#include "efi/guids.h"
#include <string>

#include "tests/status_check.h"
#include "tests/store_image_builder.h"

using testkit::Bytes;
using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

// A store whose Free is set to the end of what was appended, so bounds rules are exact.
VariableStore ExactStore(StoreImage &image, UINT8 flags = STORE_NV) {
  VariableStore store = testkit::ViewOf(image, flags);
  // Free is read from the image's end at the moment of the call, so each test appends its records
  // first; a record appended later would lie beyond Free. The view points into the image and must
  // not outlive it.
  store.Free = image.data() + image.End();
  return store;
}

struct WellFormedCase {
  const char *what;
  RecordBuilder record;
  bool wellFormed;
};
// GoogleTest finds this overload through the type's namespace and prints the label for a failing
// parameter instead of a dump of the struct's bytes.
void PrintTo(const WellFormedCase &c, std::ostream *out) {
  *out << c.what;
}

class WellFormed : public ::testing::TestWithParam<WellFormedCase> {};

TEST_P(WellFormed, FollowsTheRule) {
  StoreImage image(0x1000);
  const size_t at = image.Append(GetParam().record);
  VariableStore store = ExactStore(image);
  EXPECT_EQ(IsWellFormed(image.data() + at, store), GetParam().wellFormed) << GetParam().what;
}

// The record takes 19 bytes: a 10-byte header, 1 byte of GuidIndex, 4 bytes for the 8-bit name
// with its terminator and 4 bytes of data. The boundary cases below are built around that number,
// so a change to the name or the data means changing them too.
RecordBuilder Plain() {
  return RecordBuilder::Full(u"Var", 0).Data("abcd");
}

// With a 19-byte record ending exactly at Free, a Size of 20 crosses Free by one byte, a Next of
// 19 points right at Free and a Next of 18 would land inside the record. Size is held to a lower
// bound of 11, the header plus one byte. Validity in Flags is a separate matter: clearing it
// deletes the record but leaves its structure intact.
INSTANTIATE_TEST_SUITE_P(
    Cases, WellFormed,
    ::testing::Values(WellFormedCase{"plain record", Plain(), true},
                      WellFormedCase{"bad signature", Plain().Signature(0x52415645), false},
                      WellFormedCase{"torn signature", Plain().Torn(), false},
                      WellFormedCase{"erased flags", Plain().RawFlags(0xFF), false},
                      WellFormedCase{"deleted is still well-formed", Plain().Deleted(), true},
                      WellFormedCase{"size 10 (header only)", Plain().SizeOverride(10), false},
                      WellFormedCase{"size 11 accepted by the size rule", Plain().SizeOverride(11),
                                     true},
                      WellFormedCase{"size 0xFFFF", Plain().SizeOverride(0xFFFF), false},
                      WellFormedCase{"ends one byte beyond Free", Plain().SizeOverride(20), false},
                      WellFormedCase{"Next equal to Size", Plain().Next(19), true},
                      // A Next that is no valid distance ends the chain (LatestInstance below);
                      // the record itself stays well-formed.
                      WellFormedCase{"Next one less than Size", Plain().Next(18), true},
                      WellFormedCase{"Next beyond Free", Plain().Next(20), true},
                      WellFormedCase{"ExtHeader in bounds", Plain().Ext(0, {1, 2}), true},
                      WellFormedCase{"checksummed and intact", Plain().Ext(0, {7}, true), true},
                      WellFormedCase{"authenticated full record", Plain().Auth(0x20, 5), true}));

TEST(WellFormedBounds, SizeAt0xFFFEIsAcceptedAndExtSizeOutOfRecordIsNot) {
  StoreImage image(0x20000);
  // The header, GuidIndex and 8-bit name with terminator take 10 + 1 + 4 = 15 bytes, so this much
  // data brings Size to exactly 0xFFFE. The image is 0x20000 bytes so that the bounds rule does
  // not reject the record first.
  const size_t big = image.Append(RecordBuilder::Full(u"Big", 0).Data(Bytes(0xFFFE - 15, 1)));
  // An ExtHeader without payload is one ExtFlags byte and a 16-bit ExtSize, which fills the last
  // two bytes of the record. That is why the writes at size() - 2 change ExtSize alone.
  Bytes broken = RecordBuilder::Full(u"Ext", 0).Data("xy").Ext(0, {}).Build();
  WriteU16(broken.data() + broken.size() - 2, 0x200); // ExtSize larger than the record
  const size_t bad = image.AppendRaw(broken);
  Bytes tiny = RecordBuilder::Full(u"Ext", 0).Data("xy").Ext(0, {}).Build();
  WriteU16(tiny.data() + tiny.size() - 2, 2); // ExtFlags and ExtSize would overlap
  const size_t overlap = image.AppendRaw(tiny);
  VariableStore store = ExactStore(image);
  EXPECT_EQ(RecordSize(image.data() + big), 0xFFFE);
  EXPECT_TRUE(IsWellFormed(image.data() + big, store));
  EXPECT_FALSE(IsWellFormed(image.data() + bad, store));
  EXPECT_FALSE(IsWellFormed(image.data() + overlap, store));
}

TEST(Checksum, WrongChecksumCountsOnlyWhileValid) {
  StoreImage image(0x1000);
  Bytes record = RecordBuilder::Full(u"Sum", 0).Data("data").Ext(0, {9}, true).Build();
  // The name starts at offset 11, after the header and GuidIndex, so offset 12 is its second
  // character. Size and ExtSize stay intact, which leaves the checksum as the only reason to
  // reject the record.
  record[12] ^= 0x01; // damage a name byte
  const size_t at = image.AppendRaw(record);
  VariableStore store = ExactStore(image);
  UINT8 *r = image.data() + at;
  EXPECT_NE(RecordChecksum(r), 0);
  EXPECT_FALSE(IsWellFormed(r, store));
  // Flags is itself covered by the checksum, so deleting a record by clearing this one bit changes
  // its sum. Testing the sum of a deleted record would turn every deletion into a malformed
  // record.
  r[NVAR_OFFSET_FLAGS] &= static_cast<UINT8>(~NVAR_VALID);
  EXPECT_TRUE(IsWellFormed(r, store)) << "a deleted record is never checksum-tested";
}

// The writer programs the signature after the body, and Next only when a later instance is linked.
// A checksum over either field would stop matching once those bytes change.
TEST(Checksum, CoversSizeFlagsAndBodyButNotSignatureOrNext) {
  const Bytes base = RecordBuilder::Full(u"Sum", 0).Data("data").Ext(0, {9}, true).Build();
  // An intact record sums to 0. The loop reads any other result as a detected change, so it makes
  // sense only from this starting point.
  ASSERT_EQ(RecordChecksum(base.data()), 0);
  struct Change {
    size_t offset;
    bool changesSum;
  };
  // Offsets 0 and 3 are the ends of Signature, 6 and 8 the ends of Next, 4 and 5 are Size, 9 is
  // Flags and 10 is the first body byte. The last offset is the byte just before the 16-bit
  // ExtSize.
  for (const Change c :
       {Change{0, false}, Change{3, false}, Change{6, false}, Change{8, false}, Change{4, true},
        Change{5, true}, Change{9, true}, Change{10, true}, Change{base.size() - 3, true}}) {
    Bytes r = base;
    r[c.offset] ^= 0x10;
    // The checksum runs over as many bytes as Size states. Flipping 0x10 in the high byte at
    // offset 5 adds 0x1000 to Size, so the sum would read past the end of the built record without
    // this padding.
    if (c.offset == 4 || c.offset == 5) {
      r.resize(0x2000, 0); // keep the changed Size readable
    }
    EXPECT_EQ(RecordChecksum(r.data()) != 0, c.changesSum) << "offset " << c.offset;
  }
}

TEST(LatestInstance, FollowsTheChainAndStopsAtAnIncompleteRecord) {
  StoreImage image(0x1000);
  const size_t first = image.Append(RecordBuilder::Full(u"Chain", 0).Data("v1"));
  const size_t a = image.Append(RecordBuilder::DataOnly().Data("v2"));
  const size_t torn = image.Append(RecordBuilder::DataOnly().Data("v3").Torn());
  image.Link(first, a);
  // The chain does reach the third record, but its signature is incomplete, so the walk has to
  // fall back to the last complete one.
  image.Link(a, torn);
  VariableStore store = ExactStore(image);
  EXPECT_EQ(LatestInstance(image.data() + first, store), image.data() + a);

  UINT8 *data = nullptr;
  UINT64 size = 0;
  // The 6 is the stored name length: five 8-bit characters and the terminator. The result is
  // checked with ASSERT because data and size are used right after it.
  ASSERT_TRUE(VariableData(image.data() + first, 6, store, &data, &size));
  EXPECT_EQ(Bytes(data, data + size), Bytes({'v', '2'}));
}

// A power cut while a link is programmed leaves a prefix of its three bytes programmed and
// one byte with only some of its bits cleared: a Next that is neither 0xFFFFFF nor a valid
// distance. The record holding it stays the latest instance, with its data, and a variable
// whose only record it is stays visible.
TEST(LatestInstance, ATornLinkEndsTheChainAtTheRecordHoldingIt) {
  struct TornLink {
    const char *what;
    UINT32 next; // what the torn field holds
  };
  // The first three values are distances of about 16 million and 0x00FFFF is 65535, which all
  // leave the 4096-byte image. A distance of 3 would land inside the 10-byte header of the record
  // that holds it.
  for (const TornLink t :
       {TornLink{"low byte only, others erased", 0xFFFF0F},
        TornLink{"half of the low byte cleared", 0xFFFFF3},
        TornLink{"low byte done, middle byte torn", 0xFF7F0F},
        TornLink{"shorter than the record", 0x000003}, TornLink{"past Free", 0x00FFFF}}) {
    for (const bool chained : {false, true}) {
      SCOPED_TRACE(::testing::Message() << t.what << (chained ? ", chained" : ", single record"));
      StoreImage image(0x1000);
      const size_t first = image.Append(RecordBuilder::Full(u"Link", 0).Data("v1"));
      size_t latest = first;
      if (chained) {
        latest = image.Append(RecordBuilder::DataOnly().Data("v2"));
        image.Link(first, latest);
      }
      // This is the state between the writer's signature write and its link write. The complete
      // record lies right behind the latest one, so the test also shows that being next in the
      // store does not make it part of the chain.
      image.Append(RecordBuilder::DataOnly().Data("v-new")); // signed, never linked
      WriteU24(image.data() + latest + NVAR_OFFSET_NEXT, t.next);
      VariableStore store = ExactStore(image);
      EXPECT_TRUE(IsWellFormed(image.data() + first, store));
      // No successor is reported for a torn link, and LatestInstance then settles on the record
      // that holds it.
      EXPECT_EQ(LinkedInstance(image.data() + latest, store), nullptr);
      EXPECT_EQ(LatestInstance(image.data() + first, store), image.data() + latest);
      UINT8 *data = nullptr;
      UINT64 size = 0;
      ASSERT_TRUE(VariableData(image.data() + first, 5, store, &data, &size));
      EXPECT_EQ(std::string(data, data + size), chained ? "v2" : "v1");
    }
  }
}

TEST(LatestInstance, NoneForARecordThatIsNotWellFormed) {
  StoreImage image(0x1000);
  // The first record itself is incomplete, so there is no earlier instance to fall back to and the
  // result is null, not the record passed in.
  const size_t at = image.Append(RecordBuilder::Full(u"X", 0).Torn());
  VariableStore store = ExactStore(image);
  EXPECT_EQ(LatestInstance(image.data() + at, store), nullptr);
}

TEST(VariableData, AuthenticatedDataOnlyInstanceExcludesItsExtHeader) {
  StoreImage image(0x1000);
  const size_t first = image.Append(RecordBuilder::Full(u"db", 0).Data("old").Auth(0x20, 1));
  const size_t update = image.Append(RecordBuilder::DataOnly().Data("new!").Auth(0x20, 2));
  image.Link(first, update);
  VariableStore store = ExactStore(image);
  UINT8 *data = nullptr;
  UINT64 size = 0;
  ASSERT_TRUE(VariableData(image.data() + first, 3, store, &data, &size));
  // The update is 10 bytes of header, 4 of data and 11 of ExtHeader (ExtFlags, an 8-byte stamp and
  // a 2-byte ExtSize), 25 in total, which leaves 4. Unlike a full record's ExtHeader, it carries
  // no key digest.
  EXPECT_EQ(size, RecordSize(image.data() + update) - 10u - 11u);
  EXPECT_EQ(Bytes(data, data + size), Bytes({'n', 'e', 'w', '!'}));
}

TEST(Guid, IndexFormReadsTheStoresTableAndFullFormTheRecord) {
  StoreImage image(0x2000);
  EFI_GUID last = EFI_GLOBAL_VARIABLE;
  // Changing Data1 makes this GUID differ from EFI_GLOBAL_VARIABLE, so the comparison below cannot
  // succeed by reading that one.
  last.Data1 = 0x255;
  image.SetGuid(255, last);
  // GuidIndex is one byte, so 255 is the last table entry a record can name; the writer stores the
  // whole GUID in the record for a new GUID beyond that.
  const size_t indexed = image.Append(RecordBuilder::Full(u"A", 255));
  const size_t full = image.Append(RecordBuilder::FullGuid(u"B", DefaultsImageGuid));
  VariableStore store = ExactStore(image);
  // The table grows down from the end of the area in 16-byte entries, so entry i starts 16 * (i +
  // 1) bytes below the end. For 255 that is 256 * 16 = 4096.
  EXPECT_EQ(GuidTableEntry(store, 255), image.data() + image.bytes().size() - 4096);
  EXPECT_TRUE(GuidEqual(RecordGuid(image.data() + indexed, store), &last));
  EXPECT_TRUE(GuidEqual(RecordGuid(image.data() + full, store), &DefaultsImageGuid));
}

TEST(Guid, AnEntryOutsideASmallAreaIsUnreadable) {
  StoreImage image(64); // room for three GuidTable entries at most
  const size_t at = image.Append(RecordBuilder::Full(u"A", 200));
  VariableStore store = ExactStore(image);
  // Entry 200 would start 201 * 16 = 3216 bytes below the end of a 64-byte area. The lookup gives
  // null instead of a pointer in front of the image, and callers must check for it.
  EXPECT_EQ(RecordGuid(image.data() + at, store), nullptr);
}

struct AttributeCase {
  const char *what;
  RecordBuilder record;
  UINT8 storeFlags;
  UINT32 attributes;
};
void PrintTo(const AttributeCase &c, std::ostream *out) {
  *out << c.what;
}

class Attributes : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(Attributes, ComeFromTheFirstRecordAndTheStore) {
  StoreImage image(0x1000);
  const size_t at = image.Append(GetParam().record);
  VariableStore store = ExactStore(image, GetParam().storeFlags);
  UINT32 attributes = 0;
  ASSERT_STATUS(RecordAttributes(image.data() + at, &store, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, GetParam().attributes) << GetParam().what;
}

// The expected values are UEFI attribute bits: 0x01 non-volatile, 0x02 boot service, 0x04 runtime,
// 0x08 hardware error record, 0x20 time-based authentication. Non-volatile comes from the store's
// flags, and boot service is set in each case. ExtFlags 0xFE masked with 0x30 gives 0x30, which
// with 0x03 makes 0x33.
INSTANTIATE_TEST_SUITE_P(
    Cases, Attributes,
    ::testing::Values(
        AttributeCase{"boot service only, volatile", RecordBuilder::Full(u"V", 0), 0, 0x02},
        AttributeCase{"non-volatile store", RecordBuilder::Full(u"V", 0), STORE_NV, 0x03},
        AttributeCase{"runtime", RecordBuilder::Full(u"V", 0).Flags(NVAR_RUNTIME), STORE_NV, 0x07},
        AttributeCase{"hardware error record",
                      RecordBuilder::Full(u"V", 0).Flags(NVAR_RUNTIME | NVAR_HW_ERROR), STORE_NV,
                      0x0F},
        AttributeCase{"time-based authenticated",
                      RecordBuilder::Full(u"V", 0).Flags(NVAR_RUNTIME).Auth(0x20, 1), STORE_NV,
                      0x27},
        AttributeCase{"ExtFlags bits outside 0x30 are not reported",
                      RecordBuilder::Full(u"V", 0).Ext(0xFE, {}).Flags(NVAR_AUTH_WRITE), STORE_NV,
                      0x33},
        AttributeCase{"ExtFlags without NVAR_AUTH_WRITE are not reported",
                      RecordBuilder::Full(u"V", 0).Ext(0x30, {}), STORE_NV, 0x03}));

TEST(Attributes, RefusedForDataOnlyRecordsAndMissingArguments) {
  StoreImage image(0x1000);
  // A data-only record holds just a new value; the variable's attributes belong to the first
  // record of its chain, so callers have to pass that one.
  const size_t at = image.Append(RecordBuilder::DataOnly().Data("x"));
  VariableStore store = ExactStore(image);
  // The marker value shows that a refused call leaves the output as it was.
  UINT32 attributes = 0xAA;
  EXPECT_STATUS(RecordAttributes(image.data() + at, &store, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(attributes, 0xAAu);
  EXPECT_STATUS(RecordAttributes(nullptr, &store, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(RecordAttributes(image.data() + at, nullptr, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(RecordAttributes(image.data() + at, &store, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
