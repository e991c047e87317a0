// Reclaim: the clean-store check, compaction, store recovery and reset to defaults.
#include "store/reclaim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/guids.h"
#include "efi/le.h"
#include "host/emulated_firmware.h"
#include "store/keep_lists.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/record_writer.h"
#include "store/store_ops.h"
#include "store/store_view.h"
#include "tests/environment_boot.h"
#include "tests/flash_store_fixture.h"
#include "tests/status_check.h"
#include "tests/store_set_fixture.h"
#include "tests/variable_io.h"

using testkit::Bytes;
using testkit::kTestVendor;
using testkit::Missing;
using testkit::ReadVariable;
using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

// Builds small variable stores byte by byte, runs the reclaim, recovery and reset routines on
// them, and checks what can still be read. The fixture opens an image as the main store, gives it
// memory-backed operations and installs the scratch slices that a reclaim works in. A reclaim test
// then goes in a fixed order: one call builds the compacted copy in scratch, a second puts it in
// place, and the test hands the slice back. State is shared through the store engine, so tests
// outside the fixture set up their own. Results are judged by lookup, by walking records or by
// comparing bytes.
class ReclaimTest : public testkit::StoreSetTest {
protected:
  void Open(StoreImage &image) {
    OpenStores(image, 0);
    Main().Ops = &MemoryStoreOps;
    scratch_.Install();
  }
  VariableStore &Main() { return *StoreEngine().MainStore; }
  testkit::ScratchArena scratch_;
};

TEST_F(ReclaimTest, TheCleanStoreCheck) {
  StoreImage image(0x1000);
  image.SetGuid(0, kTestVendor);
  image.Append(RecordBuilder::Full(u"A", 0).Data("a"));
  Open(image);
  // The undamaged image has to pass first; otherwise the refusals below would prove nothing about
  // the damage.
  EXPECT_TRUE(StoreIsClean(Main()));
  struct Damage {
    const char *what;
    size_t offset; // from Free, or from the free GuidTable slot when negative
    // When true, the damage goes to the first byte of GuidTable entry 1 and offset plays no part.
    // The table grows down from the end of the store, so in a 0x1000-byte store entry 0 lies at
    // 0xFF0 and entry 1, the first unused one here, at 0xFE0.
    bool inGuidSlot;
  };
  for (const Damage d : {Damage{"a byte programmed at Free", 0, false},
                         Damage{"a Size byte programmed at Free", 4, false},
                         Damage{"the free GuidTable slot programmed", 0, true}}) {
    Open(image);
    UINT8 *at =
        d.inGuidSlot ? const_cast<UINT8 *>(GuidTableEntry(Main(), 1)) : Main().Free + d.offset;
    // The byte is put back after the check, so one case's damage does not reach the next.
    const UINT8 saved = *at;
    *at = 0x00;
    EXPECT_FALSE(StoreIsClean(Main())) << d.what;
    *at = saved;
  }
  Open(image);
  // NVAR_MIN_SIZE is 11, so no record can be 5 bytes long.
  Main().LastRecordSize = 5; // does not point at a whole record
  EXPECT_FALSE(StoreIsClean(Main()));
}

TEST_F(ReclaimTest, ALinkIntoFreeSpaceMakesTheStoreUnclean) {
  // A damaged image: A's Next points at Free, where nothing was written. A record written
  // there would become A's next instance, so the store is not clean until a reclaim, and a
  // full record at a link's end never continues a chain.
  StoreImage image(0x1000);
  image.SetGuid(0, kTestVendor);
  const size_t a = image.Append(RecordBuilder::Full(u"A", 0).Data("a"));
  image.Append(RecordBuilder::Full(u"Z", 0).Data("z"));
  Open(image);
  ASSERT_TRUE(StoreIsClean(Main()));
  UINT8 *record = MainAt(a);
  // The distance equals the room up to Free. LinkedInstance refuses a Next greater than that room,
  // so this one still counts as a valid distance and yields Free itself; the chain ends at A just
  // because IsWellFormed refuses an address at or past Free.
  const UINT32 toFree = static_cast<UINT32>(Main().Free - record);
  WriteU24(record + NVAR_OFFSET_NEXT, toFree);
  // Next was changed directly in the store's bytes, so the end scan has to run again before
  // LinkBeyondFree can show it.
  ScanStoreEnd(&Main());
  EXPECT_TRUE(Main().LinkBeyondFree);
  EXPECT_FALSE(StoreIsClean(Main()));
  // B is written at the old Free, so A's Next now leads to a well-formed record. What stops
  // LatestInstance there is that B lacks NVAR_DATA_ONLY; without that test A would read as "b".
  ASSERT_STATUS(
      AppendRecord(
          &Main(),
          {.Name = u"B", .Guid = &kTestVendor, .Attributes = 0x07, .DataSize = 1, .Data = "b"}),
      EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"A"), "a") << "B's record is not A's next instance";
  EXPECT_EQ(ReadVariable(u"B"), "b");

  VariableStore scratch;
  ASSERT_STATUS(ReclaimToScratch(&Main(), &scratch), EFI_SUCCESS);
  ASSERT_STATUS(CommitReclaim(&Main(), &scratch, Main().Ops), EFI_SUCCESS);
  FreeScratch(scratch.Begin);
  ScanStoreEnd(&Main());
  // The compacted store holds A without its old link, so a new scan finds nothing that points at
  // Free.
  EXPECT_FALSE(Main().LinkBeyondFree);
  EXPECT_TRUE(StoreIsClean(Main()));
  EXPECT_EQ(ReadVariable(u"A"), "a");
  EXPECT_EQ(ReadVariable(u"B"), "b");
}

// Seven records go in: a full "Chain" with four data-only updates, a deleted "Gone" and "Plain".
// Two come out, because a chain shrinks to one full record with its latest data.
TEST_F(ReclaimTest, CompactionKeepsOnlyTheLatestDataOfLiveVariables) {
  StoreImage image(0x1000);
  image.SetGuid(0, kTestVendor);
  // This GUID differs from the test vendor in Data1 and is used by the deleted record alone, so
  // its table slot has no user left after compaction.
  EFI_GUID onlyDeleted = kTestVendor;
  onlyDeleted.Data1 = 0x99;
  image.SetGuid(1, onlyDeleted);
  const size_t first = image.Append(RecordBuilder::Full(u"Chain", 0).Data("v1"));
  image.Append(RecordBuilder::Full(u"Gone", 1).Data("old").Deleted());
  size_t previous = first;
  for (int i = 2; i <= 5; ++i) {
    // Data-only records carry neither name nor GUID. They belong to "Chain" purely through the
    // link set next, which needs the offset that Append returns.
    const size_t next = image.Append(RecordBuilder::DataOnly().Data("v" + std::to_string(i)));
    image.Link(previous, next);
    previous = next;
  }
  image.Append(RecordBuilder::Full(u"Plain", 0).Data("p"));
  Open(image);
  ScanStoreEnd(&Main());
  // Starting from two GUIDs is what gives the later count of one its meaning.
  ASSERT_EQ(Main().GuidCount, 2);
  VariableStore scratch;
  ASSERT_STATUS(ReclaimToScratch(&Main(), &scratch), EFI_SUCCESS);
  ASSERT_STATUS(CommitReclaim(&Main(), &scratch, Main().Ops), EFI_SUCCESS);
  FreeScratch(scratch.Begin);
  EXPECT_EQ(Main().GuidCount, 1) << "rebuilt from the GUIDs actually used";
  UINT8 *r = FirstLiveRecord(Main());
  ASSERT_NE(r, nullptr);
  // "v5" now sits in the full record itself, so there is no later instance to point at.
  EXPECT_EQ(RecordNext(r), NVAR_NEXT_NONE);
  const UINT8 *second = NextRecord(r, Main());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(NextRecord(const_cast<UINT8 *>(second), Main()), nullptr) << "exactly two records";
  // Free follows the second record directly, so the dropped records left no gap.
  EXPECT_EQ(Main().Free, second + RecordSize(second));
  EXPECT_EQ(ReadVariable(u"Chain"), "v5");
  EXPECT_EQ(ReadVariable(u"Plain"), "p");
  // The lookup uses the deleted record's own GUID; under the test vendor it would miss whatever
  // the reclaim did.
  EXPECT_EQ(ReadVariable(u"Gone", onlyDeleted), Missing());
  EXPECT_TRUE(testkit::NoScratchSliceInUse());
}

TEST_F(ReclaimTest, AFilterDecidesWhoSurvives) {
  StoreImage image = testkit::ImageOf({{u"PK", "pk", 0, EFI_GLOBAL_VARIABLE}, {u"Other", "o"}});
  Open(image);
  VariableStore scratch;
  ASSERT_STATUS(
      ReclaimToScratch(&Main(), &scratch, {.Filter = AnyFilter, .FilterContext = RecoveryKeepList}),
      EFI_SUCCESS);
  // The lookups go to the scratch store because nothing was committed: the main store is not where
  // the filter's result is found.
  EXPECT_NE(FindInStore(u"PK", &EFI_GLOBAL_VARIABLE, scratch), nullptr);
  EXPECT_EQ(FindInStore(u"Other", &kTestVendor, scratch), nullptr);
  FreeScratch(scratch.Begin);
}

// Every variable once, whether the pass has its table of variables seen (a third slice is
// free) or looks each variable up in the destination: a variable the source holds twice (a
// damaged image) is copied from its first record only, one the destination holds already is
// not copied, and the excluded one is left out.
TEST_F(ReclaimTest, EveryDuplicateIsRefusedWithOrWithoutTheTable) {
  StoreImage image = testkit::ImageOf({{u"Twice", "first"},
                                       {u"Kept", "k"},
                                       {u"Held", "source"},
                                       {u"Twice", "second"},
                                       {u"Pending", "old"}});
  for (const bool withTable : {true, false}) {
    SCOPED_TRACE(withTable ? "with the table" : "without it");
    Open(image);
    // Of the three slices, the destination takes one and the pass needs another to run at all.
    // Holding the third here leaves none for the optional table, so the pass must look variables
    // up in the destination.
    void *third = withTable ? nullptr : AllocScratch(1);
    VariableStore destination;
    // SameVariable finds no match between stores that differ in STORE_NV, so the destination is
    // created with that flag.
    ASSERT_STATUS(CreateScratchStore(&destination, Main().Length, Main().HeaderSize, STORE_NV),
                  EFI_SUCCESS);
    // The data differs from the source's "Held", so the final list shows which of the two
    // survived.
    ASSERT_STATUS(AppendRecord(&destination, {.Name = u"Held",
                                              .Guid = &kTestVendor,
                                              .Attributes = 0x07,
                                              .DataSize = 4,
                                              .Data = "dest"}),
                  EFI_SUCCESS);
    // The exclusion is given as a record address, not a name, so it has to be looked up in the
    // store as opened for this round.
    const UINT8 *pending = FindInStore(u"Pending", &kTestVendor, Main());
    ASSERT_STATUS(ReclaimInto(&Main(), &destination, {.Excluded = pending}), EFI_SUCCESS);

    std::vector<std::string> copied;
    for (UINT8 *r = FirstLiveRecord(destination); r != nullptr;
         r = NextLiveRecord(r, destination)) {
      char16_t name[16] = {};
      UINT64 size = sizeof name;
      ASSERT_STATUS(CopyName(r, reinterpret_cast<CHAR16 *>(name), &size), EFI_SUCCESS);
      UINT64 characters = 0;
      UINT64 storedSize = 0;
      // ReadRecord needs the name's size as stored, which can differ from the size CopyName
      // returns: "Held" takes 5 bytes as an 8-bit name but 10 as UCS-2.
      ASSERT_TRUE(MeasureName(r, &characters, &storedSize));
      UINT64 dataSize = 16;
      char data[16] = {};
      ASSERT_STATUS(ReadRecord(r, storedSize, nullptr, &dataSize, data, destination), EFI_SUCCESS);
      // CopyName's size counts bytes with the terminator. For "Held" it is 10, and 10 / 2 - 1 = 4
      // characters are kept.
      copied.push_back(std::string(name, name + size / 2 - 1) + "=" + std::string(data, dataSize));
    }
    // "Held" comes first because it was in the destination before the pass; the others follow in
    // source order.
    EXPECT_EQ(copied, (std::vector<std::string>{"Held=dest", "Twice=first", "Kept=k"}));
    FreeScratch(destination.Begin);
    if (third != nullptr) {
      FreeScratch(third);
    }
    EXPECT_TRUE(testkit::NoScratchSliceInUse());
  }
}

TEST_F(ReclaimTest, ReclaimNeedsScratchSlices) {
  StoreImage image = testkit::ImageOf({{u"A", "a"}});
  Open(image);
  // These two calls leave one slice. The reclaim can take it for the scratch store, but then finds
  // none for its own work.
  ASSERT_NE(AllocScratch(1), nullptr);
  ASSERT_NE(AllocScratch(1), nullptr);
  VariableStore scratch;
  EXPECT_STATUS(ReclaimToScratch(&Main(), &scratch), EFI_OUT_OF_RESOURCES);
  // Index 2 is the slice the two calls above left free; a failed reclaim must not keep it.
  EXPECT_FALSE(Scratch().InUse[2]) << "the scratch store's slice was returned";
}

TEST_F(ReclaimTest, RecoveringAMemoryOnlyStoreDoesNothing) {
  StoreImage image = testkit::ImageOf({{u"A", "a"}});
  Open(image);
  // A copy of the bytes is compared afterwards, since the status alone would not reveal a rewrite.
  const Bytes before = MainBytes();
  EXPECT_STATUS(RecoverStore(&Main()), EFI_SUCCESS);
  EXPECT_EQ(MainBytes(), before);
  EXPECT_STATUS(RecoverStore(nullptr), EFI_UNSUPPORTED);
}

// A reset of a store that holds "Setup" (changed from its default), "Mine" (no default),
// "PK" (protected, no default) and a "StdDefaults" image defaulting "Setup", per policy.
struct ResetCase {
  // Doubles as the test name suffix, so it must be unique among the cases and hold just letters,
  // digits or underscores, as GoogleTest requires.
  const char *what;
  UINT32 policy;
  bool keepsMine;
  bool keepsPk;
};
// GoogleTest finds this function through the parameter's namespace and uses it to print a case;
// without it a failure would show the struct as raw bytes.
void PrintTo(const ResetCase &c, std::ostream *out) {
  *out << c.what;
}

class ResetToDefaultsPolicy : public ReclaimTest,
                              public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetToDefaultsPolicy, KeepsWhatThePolicySays) {
  StoreImage defaults = testkit::ImageOf({{u"Setup", "default"}}, 0x400);
  StoreImage image = testkit::ImageOf(
      {{u"Setup", "changed"}, {u"Mine", "mine"}, {u"PK", "pk", 0, EFI_GLOBAL_VARIABLE}});
  // AddGuid returns the table index, which the record below stores as its one-byte GuidIndex.
  const UINT8 d = image.AddGuid(DefaultsImageGuid);
  image.Append(RecordBuilder::Full(u"StdDefaults", d).Data(defaults.bytes()));
  Open(image);
  ScanStoreEnd(&Main());
  // The changed value must be what reads back before the reset, or the check for the default
  // afterwards would show nothing.
  ASSERT_EQ(ReadVariable(u"Setup"), "changed");
  ASSERT_STATUS(ResetToDefaults(&Main(), false, GetParam().policy), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Setup"), "default") << "the default applies again";
  EXPECT_EQ(ReadVariable(u"Mine"), GetParam().keepsMine ? "mine" : Missing());
  EXPECT_EQ(ReadVariable(u"PK", EFI_GLOBAL_VARIABLE), GetParam().keepsPk ? "pk" : Missing());
  // The defaults image has to survive under all four policies, including 0, since "Setup" depends
  // on it.
  EXPECT_NE(FindInStore(u"StdDefaults", &DefaultsImageGuid, Main()), nullptr);
}

// The cases cover both policy bits, set and clear. "Mine" has no default and no protection, so it
// needs KEEP_UNDEFAULTED; "PK" qualifies under either bit and is lost just when both are clear.
INSTANTIATE_TEST_SUITE_P(
    Policies, ResetToDefaultsPolicy,
    ::testing::Values(ResetCase{"undefaulted", KEEP_UNDEFAULTED, true, true},
                      ResetCase{"protected", KEEP_PROTECTED, false, true},
                      ResetCase{"both", KEEP_UNDEFAULTED | KEEP_PROTECTED, true, true},
                      ResetCase{"neither", 0, false, false}),
    [](const ::testing::TestParamInfo<ResetCase> &param) { return std::string(param.param.what); });

// Recovery of a flash-backed store whose medium changed under it.
TEST(RecoverStore, AChangedMediumKeepsOnlyProtectedVariablesFromMemory) {
  testkit::FlashStore store;
  ASSERT_STATUS(store.Boot(), EFI_SUCCESS);
  VariableStore &main = *StoreEngine().MainStore;
  for (const auto &[name, guid] :
       {std::pair{u"PK", EFI_GLOBAL_VARIABLE}, std::pair{u"Mine", kTestVendor}}) {
    ASSERT_STATUS(
        AppendRecord(
            &main, {.Name = name, .Guid = &guid, .Attributes = 0x07, .DataSize = 2, .Data = "mm"}),
        EFI_SUCCESS);
  }
  // Memory and flash must agree here, so that the difference found later can come from nothing but
  // the image copied in below.
  ASSERT_STATUS(main.Ops->VerifyStore(main.Ops, main.Begin), EFI_SUCCESS);
  // Another image arrives on flash: a different variable, its area valid but not marked.
  StoreImage other(0x10000, testkit::kAreaHeaderSize);
  testkit::WriteAreaHeader(other.bytes(), 0x10000, 0xF8);
  other.SetGuid(0, kTestVendor);
  other.Append(RecordBuilder::Full(u"Theirs", 0).Data("tt"));
  // The copy goes straight into the flash part's contents, not through the store's operations, so
  // the store in memory still holds the old variables.
  std::copy(other.bytes().begin(), other.bytes().end(), store.Part().Contents().begin());

  // This is a warning code, which EFI_ERROR does not treat as a failure: recovery completed, but
  // the contents are no longer those held before.
  EXPECT_STATUS(RecoverStore(&main), EFI_WARN_STALE_DATA);
  EXPECT_EQ(ReadVariable(u"Theirs"), "tt");
  EXPECT_EQ(ReadVariable(u"PK", EFI_GLOBAL_VARIABLE), "mm") << "protected: merged from memory";
  EXPECT_EQ(ReadVariable(u"Mine"), Missing()) << "not protected: the new medium wins";
  // The merged "PK" must have reached flash too, not just the copy in memory.
  EXPECT_TRUE(std::equal(store.Image().begin(), store.Image().end(), store.ActiveBytes().begin()));
  EXPECT_STATUS(RecoverStore(&main), EFI_SUCCESS) << "memory and flash agree again";
}

TEST(ResetToDefaults, TakesTheDefaultsFromTheFirmwareVolume) {
  // This test does not use the fixture, so it resets the shared driver state itself, here and
  // again at the end.
  ResetDriverState();
  testkit::ScratchArena scratch;
  EmulatedFirmware firmware;
  ASSERT_STATUS(testkit::BootEnvironment(firmware), EFI_SUCCESS);
  scratch.Install();
  // The volume's defaults file: a store holding "StdDefaults" whose image defaults "Setup".
  StoreImage inner = testkit::ImageOf({{u"Setup", "from-volume"}}, 0x200);
  StoreImage file(0x800);
  file.SetGuid(0, DefaultsImageGuid);
  file.Append(RecordBuilder::Full(u"StdDefaults", 0).Data(inner.bytes()));
  const EFI_HANDLE volume = firmware.AddFirmwareVolume();
  firmware.AddSection(volume, DEFAULTS_FILE_GUID, EFI_SECTION_RAW, file.bytes());

  StoreImage image = testkit::ImageOf({{u"Setup", "changed"}, {u"Mine", "mine"}});
  VariableStore main = testkit::ViewOf(image);
  BuildStoreSet(main);
  VariableStore *store = StoreEngine().MainStore;
  store->Ops = &MemoryStoreOps;
  // Counted just before the reset, so that a section buffer left allocated shows up as a
  // difference.
  const std::size_t poolBefore = firmware.LiveBootPoolAllocations();
  // Passing true makes the reset use the volume's defaults file. The main store here has no
  // "StdDefaults" record of its own, unlike the one in the policy tests, which pass false.
  ASSERT_STATUS(ResetToDefaults(store, true, KEEP_UNDEFAULTED), EFI_SUCCESS);
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), poolBefore) << "the section buffer was freed";
  // As at start-up, the store set is built after the reset, with the new defaults store.
  const VariableStore reset = *store;
  BuildStoreSet(reset);
  // The two stores are the main store and the defaults store gained by the reset.
  ASSERT_EQ(StoreEngine().Set.Count, 2u);
  EXPECT_EQ(ReadVariable(u"Setup"), "from-volume");
  // The volume's image has no default for "Mine", so KEEP_UNDEFAULTED preserves it.
  EXPECT_EQ(ReadVariable(u"Mine"), "mine");
  ResetDriverState();
}

} // namespace
