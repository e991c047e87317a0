// The record writer: what it writes (read back through the read path, which does not trust
// the writer), the free-space and size rules, the GuidTable, updates and appends, copying,
// authenticated-write information, invalidation, and recovery after a failed write.
#include "store/record_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "efi/guids.h"
#include "services/get_variable.h"
#include "store/lookup.h"
#include "store/record.h"
#include "store/store_ops.h"
#include "store/store_view.h"
#include "tests/flash_store_fixture.h"
#include "tests/status_check.h"
#include "tests/store_set_fixture.h"
#include "tests/variable_io.h"

using testkit::Bytes;
using testkit::kTestVendor;
using testkit::ReadVariable;
using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

// Exercises AppendRecord, AppendUpdateRecord, CopyVariable and InvalidateRecord and judges them by
// what FindVariable, ReadVariable and the raw record bytes show afterwards. WriterTest runs over a
// memory image: its Append and Update helpers build the requests, and the tests then compare the
// store's Free, LastRecordSize and GuidCount with hand-computed sizes. Most size checks rest on
// one sum: a 10-byte header, a 1-byte GUID index, the name with its terminator, the data, and an
// ExtHeader if the record is authenticated. FailedWriteTest runs over a flash model that can be
// told which call fails, and checks the same fields after the failure.
constexpr UINT32 kNvBsRt = 0x07;

// A memory-backed main store booted over a test image, with a scratch pool of the test's.
class WriterTest : public testkit::StoreSetTest {
protected:
  void SetUp() override {
    StoreSetTest::SetUp();
    Open(StoreImage(0x2000));
  }
  // Replaces the store that SetUp opened, so a test can call it again with another size or
  // prepared content. The image is moved into the fixture first so that it lives as long as the
  // test; pointers into the earlier store must not be used afterwards.
  void Open(StoreImage image) {
    image_ = std::move(image);
    OpenStores(image_, 0);
    IndexState() = NameIndexState{}; // the index stays off in these tests
    scratch_.Install();
    // The writer answers EFI_UNSUPPORTED for a store with null Ops, so the back-end has to be set
    // after every opening of the stores.
    Main().Ops = &MemoryStoreOps;
  }
  // Looked up anew on each call, so it follows the store when a test calls Open again.
  VariableStore &Main() { return *StoreEngine().MainStore; }

  // Leaves Template and Prefix unset; tests that need them call AppendRecord directly. The size
  // comes from the string_view, so no terminator is counted as data.
  EFI_STATUS Append(const char16_t *name, std::string_view data, UINT32 attributes = kNvBsRt,
                    const EFI_GUID &guid = kTestVendor, const AuthInfo *auth = nullptr) {
    return AppendRecord(&Main(), {.Name = name,
                                  .Guid = &guid,
                                  .Attributes = attributes,
                                  .DataSize = data.size(),
                                  .Data = data.data(),
                                  .Auth = auth});
  }
  // Does the lookup that an update relies on: Base is the variable's first record, which holds the
  // name, and Latest is its newest instance. EFI_NOT_FOUND comes from this helper, not from the
  // writer.
  EFI_STATUS Update(const char16_t *name, std::string_view data, UINT32 attributes = kNvBsRt,
                    const AuthInfo *auth = nullptr) {
    VariableMatch match;
    if (!FindVariable(name, &kTestVendor, &match)) {
      return EFI_NOT_FOUND;
    }
    return AppendUpdateRecord(match.Store, {.Base = match.Record,
                                            .NameSize = match.NameSize,
                                            .Latest = match.Latest,
                                            .Attributes = attributes,
                                            .DataSize = data.size(),
                                            .Data = data.data(),
                                            .Auth = auth});
  }
  // Returns the first record of the variable even when updates are linked to it; tests that want
  // the newest instance read VariableMatch::Latest instead.
  UINT8 *Find(const char16_t *name, const EFI_GUID &guid = kTestVendor) {
    VariableMatch match;
    return FindVariable(name, &guid, &match) ? match.Record : nullptr;
  }

  // Only a placeholder until SetUp moves the real image in.
  StoreImage image_{0x10};
  testkit::ScratchArena scratch_;
};

TEST_F(WriterTest, AFullRecordReadsBackThroughTheReadPath) {
  ASSERT_STATUS(Append(u"Lang", "eng"), EFI_SUCCESS);
  ASSERT_STATUS(Append(u"\u0416ar", "wide", 0x03), EFI_SUCCESS);
  ASSERT_STATUS(Append(u"Caf\u00e9", "8-bit", 0x0F), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(ReadVariable(u"Lang", &attributes), "eng");
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(ReadVariable(u"\u0416ar", &attributes), "wide");
  EXPECT_EQ(attributes, 0x03u);
  EXPECT_EQ(ReadVariable(u"Caf\u00e9", &attributes), "8-bit");
  EXPECT_EQ(attributes, 0x0Fu);

  UINT8 *lang = Find(u"Lang");
  EXPECT_EQ(RecordFlags(lang), NVAR_VALID | NVAR_RUNTIME | NVAR_ASCII_NAME);
  // A 10-byte header, 1 byte of GUID index, 5 bytes for "Lang" with its terminator and 3 bytes of
  // data make 19.
  EXPECT_EQ(RecordSize(lang), 10u + 1 + 5 + 3);
  // No update has been linked yet, so the record ends its own chain.
  EXPECT_EQ(RecordNext(lang), NVAR_NEXT_NONE);
  // U+0416 does not fit in 8 bits, so one such character puts the whole name in the wide form.
  EXPECT_EQ(RecordFlags(Find(u"\u0416ar")) & NVAR_ASCII_NAME, 0);
  EXPECT_TRUE(RecordFlags(Find(u"Caf\u00e9")) & NVAR_ASCII_NAME) << "0xE9 fits the 8-bit form";
  // All three variables share one GUID: the first append adds it and the other two reuse the
  // entry.
  EXPECT_EQ(Main().GuidCount, 1);
  EXPECT_EQ(Main().LastRecordSize, RecordSize(Find(u"Caf\u00e9")));
  // Free sits directly behind the last record, with no padding between records.
  EXPECT_EQ(Main().Free, Find(u"Caf\u00e9") + Main().LastRecordSize);
}

TEST_F(WriterTest, AKnownGuidIsStoredByItsIndex) {
  StoreImage image(0x2000);
  for (UINT32 i = 0; i < 3; ++i) {
    EFI_GUID g = EFI_GLOBAL_VARIABLE;
    // Changing Data1 makes three distinct GUIDs, so the vendor GUID lands on index 3 and a writer
    // that just stored 0 would be caught.
    g.Data1 = i;
    image.AddGuid(g);
  }
  image.AddGuid(kTestVendor); // entry 3
  // Seed refers to the highest entry, index 3, so the opened store has entries 0 to 3 in use.
  image.Append(RecordBuilder::Full(u"Seed", 3));
  Open(std::move(image));
  ASSERT_EQ(Main().GuidCount, 4);
  ASSERT_STATUS(Append(u"Var", "x"), EFI_SUCCESS);
  UINT8 *record = Find(u"Var");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record[NVAR_OFFSET_GUID], 3);
  // The GUID was found in the table, so no second copy of it was added.
  EXPECT_EQ(Main().GuidCount, 4);
}

// The index is one byte, so 256 entries (0 to 255) use up every value. At 16 bytes each they take
// 0x1000 bytes, which is why the image is larger here.
TEST_F(WriterTest, WithAFullGuidTableANewGuidIsStoredInFull) {
  StoreImage image(0x4000);
  for (UINT32 i = 0; i < 256; ++i) {
    EFI_GUID g = EFI_GLOBAL_VARIABLE;
    g.Data1 = 0x1000 + i;
    image.AddGuid(g);
  }
  image.Append(RecordBuilder::Full(u"Seed", 255));
  Open(std::move(image));
  ASSERT_EQ(Main().GuidCount, 256);
  const UINT8 *freeBefore = Main().Free;
  ASSERT_STATUS(Append(u"Var", "x"), EFI_SUCCESS);
  UINT8 *record = Find(u"Var");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(RecordFlags(record) & NVAR_GUID);
  // The record starts exactly where Free was, so the full GUID went into the record itself and
  // nothing was written in front of it.
  EXPECT_EQ(record, freeBefore);
  EXPECT_EQ(Main().GuidCount, 256);
  EXPECT_EQ(ReadVariable(u"Var"), "x");
}

// The template's form wins over the table: the GuidTable is empty and has room, yet the new record
// carries the whole GUID because the template does.
TEST_F(WriterTest, AFullGuidTemplateKeepsTheFullForm) {
  StoreImage source(0x1000);
  const size_t at = source.Append(RecordBuilder::FullGuid(u"Var", kTestVendor));
  const std::string data = "y";
  ASSERT_STATUS(AppendRecord(&Main(), {.Name = u"Var",
                                       .Guid = &kTestVendor,
                                       .Attributes = kNvBsRt,
                                       .DataSize = 1,
                                       .Data = data.data(),
                                       .Template = source.data() + at}),
                EFI_SUCCESS);
  EXPECT_TRUE(RecordFlags(Find(u"Var")) & NVAR_GUID);
  // With the GUID inside the record, no table entry is needed.
  EXPECT_EQ(Main().GuidCount, 0);
}

TEST_F(WriterTest, TheFreeSpaceRuleKeepsTenBytesBelowTheNextGuidSlot) {
  // 0x100 bytes of records: one GUID in use after the first append, so the next free slot
  // starts 32 bytes before the store's end and records must end at least 10 bytes below it.
  Open(StoreImage(0x100));
  ASSERT_STATUS(Append(u"A", "a"), EFI_SUCCESS); // 14 bytes, adds the GUID
  const UINT64 used = static_cast<UINT64>(Main().Free - Main().Begin);
  // With a Length of 256 and the 14 bytes of "A" in use, this is 256 - 32 - 10 - 14 = 200 bytes,
  // the largest record that may still be written.
  const UINT64 room = Main().Length - 32 - 10 - used;
  // A record of 10 + 1 + 2 ("B\0") + d bytes.
  const std::string tooBig(room - 13 + 1, 'x');
  // 187 bytes of data make a record of 200 and fill the room exactly; tooBig has 188 and makes
  // 201.
  const std::string exact(room - 13, 'x');
  const UINT8 *freeBefore = Main().Free;
  EXPECT_STATUS(Append(u"B", tooBig), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Main().Free, freeBefore);
  EXPECT_EQ(freeBefore[0], 0xFF) << "nothing written";
  EXPECT_STATUS(Append(u"B", exact), EFI_SUCCESS);
  // The accepted record ends on the limit itself, at 256 - 42 = 214 bytes from Begin, so the bound
  // is inclusive.
  EXPECT_EQ(Main().Free, Main().Begin + Main().Length - 32 - 10);
}

// A new GUID takes the slot that starts 32 bytes before the end, so the next free slot starts 48
// bytes before it and the limit for records drops by 16.
TEST_F(WriterTest, ANewGuidReservesItsSlotToo) {
  Open(StoreImage(0x100));
  ASSERT_STATUS(Append(u"A", "a"), EFI_SUCCESS);
  const UINT64 used = static_cast<UINT64>(Main().Free - Main().Begin);
  const UINT64 room = Main().Length - 32 - 10 - used;
  EFI_GUID other = kTestVendor;
  other.Data1 = 0x99;
  // This size fits a known GUID exactly, as the previous test shows, and is refused here only
  // because the GUID is new.
  EXPECT_STATUS(Append(u"B", std::string(room - 13, 'x'), kNvBsRt, other), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Main().GuidCount, 1) << "a refused append takes no GuidTable entry";
  // With 16 bytes less the record takes 184 bytes and ends at 14 + 184 = 198, which is 256 - 48 -
  // 10.
  EXPECT_STATUS(Append(u"B", std::string(room - 13 - 16, 'x'), kNvBsRt, other), EFI_SUCCESS);
  EXPECT_EQ(Main().GuidCount, 2);
}

TEST_F(WriterTest, RecordsTooLargeForTheFormatAreRefusedBeforeAnythingIsWritten) {
  // The store is far larger than one record can be, so a refusal comes from the record's size
  // limit and not from lack of room.
  Open(StoreImage(0x30000));
  const UINT8 *freeBefore = Main().Free;
  // The largest record is 0xFFFE bytes, which leaves 65534 - 15 = 65519 for the data. One byte
  // more would give 0xFFFF, the value that two erased bytes hold.
  const std::string fits(0xFFFE - 10 - 1 - 4, 'x'); // "Big\0" in 8-bit form
  const std::string over(fits.size() + 1, 'x');
  EXPECT_STATUS(Append(u"Big", over), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Main().Free, freeBefore);
  EXPECT_EQ(Main().GuidCount, 0);
  // An authenticated trailer or an appended prefix counts too.
  AuthInfo auth;
  // The ExtHeader of a full authenticated record takes 43 bytes, so with 42 bytes less data the
  // record is again one byte over the limit.
  EXPECT_STATUS(
      Append(u"Big", std::string(fits.size() - 42, 'x'), kNvBsRt | 0x20, kTestVendor, &auth),
      EFI_OUT_OF_RESOURCES);
  const std::string prefix(100, 'p');
  // The 100 prefix bytes and fits.size() - 99 new bytes together are one more than fits, although
  // each part alone is small enough.
  EXPECT_STATUS(AppendRecord(&Main(), {.Name = u"Big",
                                       .Guid = &kTestVendor,
                                       .Attributes = kNvBsRt | EFI_VARIABLE_APPEND_WRITE,
                                       .DataSize = fits.size() - 99,
                                       .Data = fits.data(),
                                       .Prefix = prefix.data(),
                                       .PrefixSize = prefix.size()}),
                EFI_OUT_OF_RESOURCES);
  // This is 2^64 - 6. Adding the 15 bytes of header, index and name would wrap to 9 and look like
  // a tiny record, so the size has to be refused before such a sum is trusted.
  const UINT64 huge = ~UINT64{0} - 5;
  EXPECT_STATUS(AppendRecord(&Main(), {.Name = u"Big",
                                       .Guid = &kTestVendor,
                                       .Attributes = kNvBsRt,
                                       .DataSize = huge,
                                       .Data = fits.data()}),
                EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Main().Free, freeBefore);
  // The largest size succeeds in the same store, which also shows that the refusals above used up
  // nothing.
  ASSERT_STATUS(Append(u"Big", fits), EFI_SUCCESS);
  EXPECT_EQ(RecordSize(Find(u"Big")), 0xFFFE);
  EXPECT_EQ(ReadVariable(u"Big").size(), fits.size());
}

TEST_F(WriterTest, AStoreWithoutOpsIsNotWritten) {
  Main().Ops = nullptr;
  // Appending and invalidating both go through the back-end, so both must report the missing Ops
  // instead of success.
  EXPECT_STATUS(Append(u"A", "a"), EFI_UNSUPPORTED);
  EXPECT_STATUS(InvalidateRecord(Main().Begin, &Main()), EFI_UNSUPPORTED);
}

TEST_F(WriterTest, AnAuthenticatedRecordCarriesStampAndDigest) {
  AuthInfo auth;
  auth.AuthStamp = 0x1122334455667788ULL;
  for (int i = 0; i < 32; ++i) {
    auth.KeyDigest[i] = static_cast<UINT8>(i);
  }
  ASSERT_STATUS(Append(u"db", "list", kNvBsRt | 0x20, kTestVendor, &auth), EFI_SUCCESS);
  UINT8 *record = Find(u"db");
  // The 0x50 is what an authenticated record adds to the flags of a plain one.
  EXPECT_EQ(RecordFlags(record), NVAR_VALID | NVAR_RUNTIME | NVAR_ASCII_NAME | 0x50);
  // One leading byte, 8 bytes of stamp and 32 of digest make 41; two more bytes close the
  // ExtHeader.
  EXPECT_EQ(RecordExtSize(record), 43u);
  const UINT8 *ext = RecordExtHeader(record);
  EXPECT_EQ(ext[0], 0x20);
  EXPECT_EQ(ReadU64(ext + 1), auth.AuthStamp);
  EXPECT_EQ(Bytes(ext + 9, ext + 41), Bytes(auth.KeyDigest, auth.KeyDigest + 32));
  UINT32 attributes = 0;
  EXPECT_EQ(ReadVariable(u"db", &attributes), "list");
  // The authenticated bit 0x20 comes back with the 0x07 of the other attributes.
  EXPECT_EQ(attributes, 0x27u);

  // Its update: a data-only record with an 11-byte ExtHeader holding the new stamp.
  AuthInfo next = auth;
  next.AuthStamp = 0x99;
  ASSERT_STATUS(Update(u"db", "list2", kNvBsRt | 0x20, &next), EFI_SUCCESS);
  VariableMatch match;
  ASSERT_TRUE(FindVariable(u"db", &kTestVendor, &match));
  // The valid bit 0x80, the 0x50 of an authenticated record and 0x08 for data-only. The runtime
  // flag is not repeated in an update; it stays in the first record.
  EXPECT_EQ(RecordFlags(match.Latest), 0xD8 | NVAR_RUNTIME * 0);
  // An update leaves out the 32-byte digest: 43 - 32 = 11.
  EXPECT_EQ(RecordExtSize(match.Latest), 11u);
  // No GUID index and no name are stored, because both come from the first record.
  EXPECT_EQ(RecordSize(match.Latest), 10u + 5 + 11);
  EXPECT_EQ(ReadVariable(u"db"), "list2");

  AuthInfo gathered;
  // Collects from both ends of the chain, so a caller that rewrites the variable as one record
  // loses neither the current stamp nor the key digest.
  GatherAuthInfo(match.Record, match.Store, &gathered);
  EXPECT_EQ(gathered.AuthFlags, AUTH_INFO_NV | 0x20);
  EXPECT_EQ(gathered.AuthStamp, 0x99u) << "the stamp of the latest instance";
  EXPECT_EQ(Bytes(gathered.KeyDigest, gathered.KeyDigest + 32),
            Bytes(auth.KeyDigest, auth.KeyDigest + 32))
      << "the digest of the first record";
}

TEST_F(WriterTest, UpdatesLinkADataOnlyRecordAndSkipIdenticalData) {
  ASSERT_STATUS(Append(u"Var", "one"), EFI_SUCCESS);
  const UINT8 *freeBefore = Main().Free;
  // Success with nothing written: the variable already has the requested content, and skipping the
  // write saves store space.
  EXPECT_STATUS(Update(u"Var", "one"), EFI_SUCCESS);
  EXPECT_EQ(Main().Free, freeBefore) << "identical data writes nothing";
  ASSERT_STATUS(Update(u"Var", "two!"), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Var"), "two!");
  VariableMatch match;
  ASSERT_TRUE(FindVariable(u"Var", &kTestVendor, &match));
  EXPECT_EQ(RecordFlags(match.Latest), NVAR_VALID | NVAR_DATA_ONLY);
  // The link is the distance from the linking record to the next one, not an address or an offset
  // from the store's start.
  EXPECT_EQ(RecordNext(match.Record), static_cast<UINT32>(match.Latest - match.Record));
  EXPECT_EQ(match.Latest, freeBefore);

  // The append bit asks for the new data to follow the current data, so the reader sees both
  // joined.
  ASSERT_STATUS(Update(u"Var", "+3", kNvBsRt | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Var"), "two!+3");
  // An append of identical data still appends.
  ASSERT_STATUS(Update(u"Var", "", kNvBsRt | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Var"), "two!+3");
}

TEST_F(WriterTest, UpdatesMustKeepTheVariablesAttributes) {
  ASSERT_STATUS(Append(u"Var", "one"), EFI_SUCCESS);
  // These drop the runtime bit, drop the non-volatile bit, add 0x08 and add 0x20. The append bit
  // is not part of this comparison, as the previous test shows.
  for (const UINT32 attributes : {0x03u, 0x06u, 0x0Fu, 0x27u}) {
    EXPECT_STATUS(Update(u"Var", "two", attributes), EFI_INVALID_PARAMETER) << attributes;
  }
  EXPECT_EQ(ReadVariable(u"Var"), "one");
}

TEST_F(WriterTest, CopyingCollapsesAChainAndRefusesWhatTheDestinationHolds) {
  StoreImage source(0x1000);
  // Places the vendor GUID in entry 0, the index that the source records are built with.
  source.SetGuid(0, kTestVendor);
  std::array<UINT8, 32> digest{};
  // Only the first record will carry the digest, so a non-zero byte shows whether the copy fetched
  // it from there.
  digest[0] = 0xAB;
  const size_t first =
      source.Append(RecordBuilder::Full(u"Chain", 0).Data("v1").Auth(0x20, 1, digest));
  size_t previous = first;
  // Builds the chain v1 to v5, each record linked to the next and stamped with its number, so data
  // and stamp both tell which instance was copied.
  for (int i = 2; i <= 5; ++i) {
    const size_t next = source.Append(
        RecordBuilder::DataOnly().Data("v" + std::to_string(i)).Auth(0x20, static_cast<UINT64>(i)));
    source.Link(previous, next);
    previous = next;
  }
  source.Append(RecordBuilder::Full(u"Empty", 0));
  VariableStore from = testkit::ViewOf(source);
  ScanStoreEnd(&from);

  ASSERT_STATUS(CopyVariable(u"Chain", &kTestVendor, from, &Main()), EFI_SUCCESS);
  VariableMatch match;
  ASSERT_TRUE(FindVariable(u"Chain", &kTestVendor, &match));
  EXPECT_EQ(match.Latest, match.Record) << "one full record";
  EXPECT_EQ(ReadVariable(u"Chain"), "v5");
  AuthInfo info;
  GatherAuthInfo(match.Record, match.Store, &info);
  // The copy takes the stamp from the last instance, as it does the data, and the digest below
  // from the first.
  EXPECT_EQ(info.AuthStamp, 5u);
  EXPECT_EQ(info.KeyDigest[0], 0xAB);

  const UINT8 *freeBefore = Main().Free;
  // A copy never replaces what the destination already holds, and the caller can tell this status
  // from a failure.
  EXPECT_STATUS(CopyVariable(u"Chain", &kTestVendor, from, &Main()), EFI_ALREADY_STARTED);
  // A variable without data is copied like any other.
  ASSERT_STATUS(CopyVariable(u"Empty", &kTestVendor, from, &Main()), EFI_SUCCESS);
  const UINT8 *afterEmpty = Main().Free;
  EXPECT_GT(afterEmpty, freeBefore);
  EXPECT_STATUS(CopyVariable(u"Empty", &kTestVendor, from, &Main()), EFI_ALREADY_STARTED)
      << "an empty variable is held just the same";
  EXPECT_EQ(Main().Free, afterEmpty);
  EXPECT_STATUS(CopyVariable(u"Missing", &kTestVendor, from, &Main()), EFI_NOT_FOUND);
  EXPECT_STATUS(CopyVariable(nullptr, &kTestVendor, from, &Main()), EFI_INVALID_PARAMETER);
}

TEST_F(WriterTest, CopyingTakesNoScratchSlice) {
  // The data goes from the source record straight into the new one: a copy works even when
  // the scratch pool is gone (as during a reclaim that holds every slice).
  StoreImage source = testkit::ImageOf({{u"A", "a"}});
  VariableStore from = testkit::ViewOf(source);
  // Without a ScratchBase every AllocScratch returns null, so a copy that asked for a slice would
  // fail here.
  Scratch() = ScratchPool{};
  ASSERT_STATUS(CopyVariable(u"A", &kTestVendor, from, &Main()), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"A"), "a");
}

TEST_F(WriterTest, AppendingNothingWritesNothing) {
  // Written, it would repeat the current data, or for an empty variable leave a bare
  // 10-byte header that no walk can step over.
  ASSERT_STATUS(Append(u"Empty", ""), EFI_SUCCESS);
  ASSERT_STATUS(Append(u"Full", "data"), EFI_SUCCESS);
  const UINT8 *freeBefore = Main().Free;
  for (const char16_t *name : {u"Empty", u"Full", u"Empty"}) {
    EXPECT_STATUS(Update(name, "", kNvBsRt | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  }
  EXPECT_EQ(Main().Free, freeBefore);
  // Another record behind the two shows that the store can still be walked to its end after the
  // skipped appends.
  ASSERT_STATUS(Append(u"After", "a"), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Full"), "data");
  EXPECT_EQ(ReadVariable(u"Empty"), "");
  EXPECT_EQ(ReadVariable(u"After"), "a");
}

TEST_F(WriterTest, FreeSpaceThatIsNotErasedIsNoRoom) {
  // Programming only clears bits: over a programmed byte, flash would hold other bytes
  // than memory. Such free space is no room, so that the caller reclaims.
  ASSERT_STATUS(Append(u"A", "a"), EFI_SUCCESS);
  UINT8 *const free = Main().Free;
  // Byte 5 lies inside the 10-byte header of whatever record comes next, so even the smallest one
  // would cover it.
  free[5] = 0x00;
  EXPECT_STATUS(Append(u"B", "b"), EFI_OUT_OF_RESOURCES);
  EXPECT_STATUS(Update(u"A", "a2"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Main().Free, free) << "nothing was written";
  free[5] = 0xFF;

  // A new GUID also needs its GuidTable slot erased; a known GUID needs no slot.
  EFI_GUID other = kTestVendor;
  other.Data1 ^= 1;
  // Entries are numbered from 0, so the index GuidCount names the first unused slot, here slot 1.
  UINT8 *slot = const_cast<UINT8 *>(GuidTableEntry(Main(), static_cast<UINT32>(Main().GuidCount)));
  ASSERT_NE(slot, nullptr);
  slot[3] = 0x00;
  EXPECT_STATUS(Append(u"C", "c", kNvBsRt, other), EFI_OUT_OF_RESOURCES);
  // The known vendor GUID does not touch the programmed slot, so the same store accepts this
  // record.
  EXPECT_STATUS(Append(u"C", "c"), EFI_SUCCESS);
}

TEST_F(WriterTest, InvalidatingClearsOnlyTheValidBit) {
  ASSERT_STATUS(Append(u"Var", "x"), EFI_SUCCESS);
  UINT8 *record = Find(u"Var");
  const UINT8 flags = RecordFlags(record);
  ASSERT_STATUS(InvalidateRecord(record, &Main()), EFI_SUCCESS);
  // Masking with 0x7F drops bit 7, the valid bit; size, name and data stay, so a walk can still
  // step over the record.
  EXPECT_EQ(RecordFlags(record), flags & 0x7F);
  EXPECT_EQ(Find(u"Var"), nullptr);
  // Invalidating twice is harmless, which suits a bit that flash can clear but not set back
  // without an erase.
  ASSERT_STATUS(InvalidateRecord(record, &Main()), EFI_SUCCESS);
  EXPECT_EQ(RecordFlags(record), flags & 0x7F) << "a second invalidation never sets the bit";
}

// Failed writes on the flash back-end: what RecoverFailedWrite leaves behind.
class FailedWriteTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(EFI_ERROR(store_.Boot())); }
  EFI_STATUS Append(const char16_t *name, std::string_view data) {
    return AppendRecord(&store_.Main(), {.Name = name,
                                         .Guid = &kTestVendor,
                                         .Attributes = kNvBsRt,
                                         .DataSize = data.size(),
                                         .Data = data.data()});
  }
  testkit::FlashStore store_;
};

TEST_F(FailedWriteTest, BeforeAnyByteIsProgrammedNothingChanges) {
  // Gives Free and LastRecordSize real values to preserve and puts the GUID in the table, so the
  // failing appends add only a record.
  ASSERT_STATUS(Append(u"First", "1"), EFI_SUCCESS);
  const UINT8 *freeBefore = store_.Main().Free;
  const UINT16 lastBefore = store_.Main().LastRecordSize;
  // The failure comes before any data reaches the part, so the space at Free stays usable and the
  // fields must not move.
  store_.Part().FailNth(FlashCall::WriteEnable, 1);
  EXPECT_STATUS(Append(u"Second", "2"), EFI_DEVICE_ERROR);
  EXPECT_EQ(store_.Main().Free, freeBefore);
  EXPECT_EQ(store_.Main().LastRecordSize, lastBefore);
  store_.Part().FailNth(FlashCall::Write, 1); // the header write, nothing programmed
  EXPECT_STATUS(Append(u"Second", "2"), EFI_DEVICE_ERROR);
  // A failed write that programmed nothing counts like one that never started.
  EXPECT_EQ(store_.Main().Free, freeBefore);
  EXPECT_EQ(store_.Main().LastRecordSize, lastBefore);
}

TEST_F(FailedWriteTest, APartlyProgrammedHeaderMovesFreeToTheFirstProgrammedByte) {
  ASSERT_STATUS(Append(u"First", "1"), EFI_SUCCESS);
  // The place where the second record would begin, kept to measure how far Free moves.
  UINT8 *start = store_.Main().Free;
  store_.Part().FailNth(FlashCall::Write, 1, 5); // signature (FF) and one Size byte
  EXPECT_STATUS(Append(u"Second", "2"), EFI_DEVICE_ERROR);
  // The signature is written last, so the first 4 of the 5 bytes are still 0xFF and the byte at
  // offset 4 is the first programmed one. Free now points at a byte that is not erased, which
  // later appends treat as no room.
  EXPECT_EQ(store_.Main().Free, start + 4);
  // No complete hole was left here, unlike in the next test, where the field becomes 0.
  EXPECT_NE(store_.Main().LastRecordSize, 0);
  // Compares the whole image, so bytes of the failed record that remained in memory but not in
  // flash would show up.
  EXPECT_TRUE(
      std::equal(store_.Image().begin(), store_.Image().end(), store_.ActiveBytes().begin()))
      << "memory equals flash";
}

TEST_F(FailedWriteTest, AFailureBeforeTheSignatureLeavesAnUnsignedHoleBehind) {
  UINT8 *start = store_.Main().Free;
  // The record's bytes (one write), the GuidTable entry, then the signature fails.
  store_.Part().FailNth(FlashCall::Write, 1 + 1 + 1);
  EXPECT_STATUS(Append(u"Hole!", "x"), EFI_DEVICE_ERROR);
  // Header, GUID index, "Hole!" with its terminator and one data byte: 18 bytes, all programmed
  // except the signature.
  const UINT64 size = 10 + 1 + 6 + 1;
  // The record is written apart from its signature, so its space cannot be used again and Free
  // steps over all of it.
  EXPECT_EQ(store_.Main().Free, start + size);
  // Zero says that no finished record ends at Free, only the hole.
  EXPECT_EQ(store_.Main().LastRecordSize, 0);
  EXPECT_EQ(RecordSignature(start), 0xFFFFFFFFu);
  ASSERT_STATUS(Append(u"After", "y"), EFI_SUCCESS);
  // Starting again forces the store to be read from flash, where the walk has to cross the
  // unsigned hole to reach "After".
  ASSERT_STATUS(store_.Reboot(), EFI_SUCCESS);
  char buffer[8];
  UINT64 n = sizeof buffer;
  EXPECT_STATUS(GetVariable(u"After", &kTestVendor, nullptr, &n, buffer), EFI_SUCCESS);
  // GetVariable stores the data size in n, so the capacity has to be set again before the next
  // call.
  n = sizeof buffer;
  EXPECT_STATUS(GetVariable(u"Hole!", &kTestVendor, nullptr, &n, buffer), EFI_NOT_FOUND);
}

} // namespace
