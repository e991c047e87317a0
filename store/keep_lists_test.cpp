// The (name, GUID) list rule, the keep filters over test-built stores, and the post-copy
// steps driven through recording fakes of the two operations reclaim supplies.
#include "store/keep_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "efi/guids.h"
#include "store/store_setup.h"
#include "tests/status_check.h"
#include "tests/store_checks.h"
#include "tests/store_image_builder.h"
#include "tests/store_set_fixture.h"

using testkit::Bytes;
using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

// Checks which variables are kept when a store is rewritten and what is copied once that is done.
// The fixed lists are asked directly, while the filters that consult defaults run over store
// images built in memory and either opened as a StoreSet or handed over in a context. The
// post-copy tests send the real steps through kFakeServices into gFake, which scripts the answers
// and logs the requests. gFake, gFilterCalls and gStepCalls are globals shared between tests, so a
// scenario has to reset the one it reads before it starts.
constexpr EFI_GUID kVendor = testkit::kTestVendor;
constexpr EFI_GUID kOtherVendor = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 8}};

// ---- MatchNameList and the fixed lists ---------------------------------------------------

TEST(MatchNameList, ProtectedVariables) {
  struct Case {
    const CHAR16 *name;
    const EFI_GUID *guid;
    bool expected;
  };
  // The rows work as near misses. PK passes while pk, PKx and P fail, so names are compared whole
  // and with case. PK under kVendor fails, so the GUID has to match too. A name as arbitrary as
  // "anything" passes under the security database GUID, so that GUID is not limited to db.
  const Case cases[] = {
      {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true},
      {u"anything", &EFI_IMAGE_SECURITY_DATABASE_GUID, true},
      {u"PK", &EFI_GLOBAL_VARIABLE, true},
      {u"pk", &EFI_GLOBAL_VARIABLE, false},
      {u"PKx", &EFI_GLOBAL_VARIABLE, false},
      {u"P", &EFI_GLOBAL_VARIABLE, false},
      {u"KEK", &EFI_GLOBAL_VARIABLE, true},
      {u"ConOut", &EFI_GLOBAL_VARIABLE, true},
      {u"Lang", &EFI_GLOBAL_VARIABLE, false},
      {u"PK", &kVendor, false},
      {u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, true},
      {u"SecureBootSetup", &EFI_GLOBAL_VARIABLE, false},
      {u"Whatever", &PROTECTED_VENDOR_GUID, true},
      {u"MemoryOverwriteRequestControl", &MEMORY_ONLY_RESET_CONTROL_GUID, true},
      {u"MemoryOverwriteRequestControlLock", &MEMORY_ONLY_RESET_CONTROL_GUID, false},
      {u"LastAttemptVersion", &FMP_STATE_GUID, true},
      {u"FmpState", &FMP_STATE_GUID, false},
      {u"SaveKOVRANSetup", &SAVE_KOVRAN_SETUP_GUID, true},
      {u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, true},
      {u"VendorKeysNv", &DEPLOYMENT_MODE_NV_GUID, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(MatchNameList(ProtectedVariables, c.name, c.guid), c.expected)
        << testkit::Narrow(c.name);
    // The wrapper has to give the same answer as the direct list match for the same row.
    EXPECT_EQ(IsProtectedVariable(c.name, c.guid), c.expected);
  }
  // The 18 includes the terminator, so the list has 17 real entries. Adding or removing an entry
  // means changing this number, and a new entry deserves a row above.
  EXPECT_EQ(std::size(ProtectedVariables), 18u);
  // The matcher is given no length, so the null name in the last element is what ends its walk. An
  // entry placed after it would never be reached.
  EXPECT_EQ(std::end(ProtectedVariables)[-1].Name, nullptr);
}

TEST(MatchNameList, WildcardIsTheNameStarAloneAndOnlyUnderItsGuid) {
  const CHAR16 star[] = {u'*', 0}; // a different object than NAME_LIST_ANY
  const NameGuidEntry list[] = {
      {u"**", kVendor}, {u"*x", kVendor}, {star, kOtherVendor}, {u"Exact", EFI_GLOBAL_VARIABLE},
      {nullptr, {}},
  };
  EXPECT_FALSE(MatchNameList(list, u"Name", &kVendor)) << "\"**\" and \"*x\" are plain names";
  EXPECT_TRUE(MatchNameList(list, u"**", &kVendor));
  // star has its own storage, so this passes only if the wildcard is recognised by its characters
  // and not by the address of NAME_LIST_ANY.
  EXPECT_TRUE(MatchNameList(list, u"Name", &kOtherVendor));
  EXPECT_TRUE(MatchNameList(list, u"Exact", &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(MatchNameList(list, u"exact", &EFI_GLOBAL_VARIABLE));
  // A star in the request is an ordinary name. Under this GUID the list holds just "Exact", which
  // does not equal it.
  EXPECT_FALSE(MatchNameList(list, u"*", &EFI_GLOBAL_VARIABLE));
  // No entry carries this GUID, so the wildcard filed under kOtherVendor must not reach it.
  EXPECT_FALSE(MatchNameList(list, u"Name", &DefaultsImageGuid));
}

TEST(MatchNameList, NullArgumentsAndEmptyListsGiveFalse) {
  // The terminator alone is the shortest well-formed list. A null list pointer has to give the
  // same answer.
  const NameGuidEntry empty[] = {{nullptr, {}}};
  EXPECT_FALSE(MatchNameList(nullptr, u"PK", &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(MatchNameList(empty, u"PK", &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(MatchNameList(ProtectedVariables, nullptr, &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(MatchNameList(ProtectedVariables, u"PK", nullptr));
  EXPECT_FALSE(MatchNameList(PreservedGuids, nullptr, &EFI_GLOBAL_VARIABLE))
      << "even a wildcard needs a name";
  EXPECT_FALSE(IsProtectedVariable(nullptr, nullptr));
  EXPECT_FALSE(IsDefaultsBacked(nullptr, &kVendor));
}

TEST(IsInPreservedGuids, KeepsEveryNameOfTheTwoVendors) {
  EXPECT_TRUE(IsInPreservedGuids(u"Setup", &EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(IsInPreservedGuids(u"Boot0001", &EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(IsInPreservedGuids(u"x", &PRESERVED_VENDOR_GUID));
  EXPECT_FALSE(IsInPreservedGuids(u"Setup", &kVendor));
  // db is on ProtectedVariables but not here. The two lists are independent, so a keep list that
  // wants both kinds has to name both filters.
  EXPECT_FALSE(IsInPreservedGuids(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID));
}

TEST(IsDefaultsImage, OnlyTheTwoNamesUnderDefaultsImageGuid) {
  EXPECT_TRUE(IsDefaultsImage(u"StdDefaults", &DefaultsImageGuid));
  EXPECT_TRUE(IsDefaultsImage(u"MfgDefaults", &DefaultsImageGuid));
  EXPECT_FALSE(IsDefaultsImage(u"StdDefaults", &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(IsDefaultsImage(u"stddefaults", &DefaultsImageGuid));
  // One character too many here and one too few on the next line: a comparison that stopped at the
  // end of the shorter string would accept one of them.
  EXPECT_FALSE(IsDefaultsImage(u"StdDefaultsX", &DefaultsImageGuid));
  EXPECT_FALSE(IsDefaultsImage(u"StdDefault", &DefaultsImageGuid));
  EXPECT_FALSE(IsDefaultsImage(u"Other", &DefaultsImageGuid));
  EXPECT_FALSE(IsDefaultsImage(nullptr, &DefaultsImageGuid));
}

// ---- Filters over a StoreSet with defaults stores --------------------------------------

class DefaultsFilterTest : public testkit::StoreSetTest {
protected:
  // Main store: "StdDefaults" {StdOnly, Both, GoneInStd (deleted)}, "MfgDefaults" {MfgOnly},
  // and the live variables MainOnly and Both under kVendor.
  void SetUp() override {
    StoreSetTest::SetUp();
    // A record names its GUID by an index into the table of the store that holds it. d and v are
    // therefore valid in main_ only, and volatile_ adds kVendor for itself below.
    const UINT8 d = main_.AddGuid(DefaultsImageGuid);
    const UINT8 v = main_.AddGuid(kVendor);
    // A defaults store is a complete store image carried as the data of a main-store variable. Its
    // records use its own GUID table, so index 0 means kVendor here whatever v turns out to be.
    StoreImage std(0x400);
    std.SetGuid(0, kVendor);
    std.Append(RecordBuilder::Full(u"StdOnly", 0).Data("s"));
    std.Append(RecordBuilder::Full(u"Both", 0).Data("s"));
    // The record stays in the image but is marked deleted, so GoneInStd must not count as having a
    // default.
    std.Append(RecordBuilder::Full(u"GoneInStd", 0).Data("s").Deleted());
    // The image has to be finished by this point, because its bytes now become the data of a
    // record in main_.
    main_.Append(RecordBuilder::Full(u"StdDefaults", d).Data(std.bytes()));
    main_.Append(
        RecordBuilder::Full(u"MfgDefaults", d).Data(testkit::DefaultsImage({{u"MfgOnly", "d"}})));
    main_.Append(RecordBuilder::Full(u"MainOnly", v).Data("m"));
    main_.Append(RecordBuilder::Full(u"Both", v).Data("m"));
    volatile_.Append(RecordBuilder::Full(u"VolatileOnly", volatile_.AddGuid(kVendor)).Data("v"));
  }

  // main_ must be larger than 0x400 bytes, since SetUp nests a whole 0x400-byte image in it beside
  // the other records.
  StoreImage main_{0x2000};
  StoreImage volatile_{0x400};
};

TEST_F(DefaultsFilterTest, IsDefaultsBackedLooksOnlyAtDefaultsStores) {
  struct Case {
    UINT32 config;
    const CHAR16 *name;
    bool expected;
  };
  // MfgOnly turns from false to true with STORE_CONFIG_MFG_DEFAULTS while StdOnly stays true, so
  // the bit adds a store to the set and does not replace one. STORE_CONFIG_STD_FIRST leaves the
  // answers as they were. Both also has a main-store copy, which must not hide the one in
  // StdDefaults.
  const Case cases[] = {
      {0, u"StdOnly", true},
      {0, u"Both", true},
      {0, u"GoneInStd", false},
      {0, u"MainOnly", false},
      {0, u"VolatileOnly", false},
      {0, u"MfgOnly", false}, // "MfgDefaults" is not in the set without the config bit
      {STORE_CONFIG_MFG_DEFAULTS, u"MfgOnly", true},
      {STORE_CONFIG_MFG_DEFAULTS, u"StdOnly", true},
      {STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST, u"StdOnly", true},
      {STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST, u"MainOnly", false},
  };
  for (const Case &c : cases) {
    // SetUp only builds the images. The configuration takes effect when the stores are opened, so
    // they are opened again for each row.
    OpenStores(main_, c.config, &volatile_);
    EXPECT_EQ(IsDefaultsBacked(c.name, &kVendor), c.expected)
        << "config " << c.config << " name " << testkit::Narrow(c.name);
  }
  OpenStores(main_, 0, &volatile_);
  EXPECT_FALSE(IsDefaultsBacked(u"StdOnly", &kOtherVendor));
  // This record lies in the main store and not inside a defaults store, so its name and GUID alone
  // must decide the answer.
  EXPECT_TRUE(IsDefaultsBacked(u"StdDefaults", &DefaultsImageGuid));
  EXPECT_TRUE(IsDefaultsBacked(u"MfgDefaults", &DefaultsImageGuid))
      << "a defaults image counts whether or not it is in the set";
}

TEST_F(DefaultsFilterTest, WithoutStoresOnlyTheDefaultsImagesAreBacked) {
  // Confirms that nothing has been opened yet, so the false below comes from an empty set and not
  // from a search that missed.
  EXPECT_EQ(StoreEngine().Set.Count, 0u);
  EXPECT_FALSE(IsDefaultsBacked(u"StdOnly", &kVendor));
  EXPECT_TRUE(IsDefaultsBacked(u"StdDefaults", &DefaultsImageGuid));
}

// What each keep list keeps, through AnyFilter as reclaim calls it: the recovery list only
// protected variables, the emergency list protected ones, every variable of a preserved
// vendor, and every defaults-backed one (both defaults stores in the set).
TEST_F(DefaultsFilterTest, EachKeepListKeepsExactlyItsKinds) {
  OpenStores(main_, STORE_CONFIG_MFG_DEFAULTS, &volatile_);
  struct Case {
    const char *kind;
    const CHAR16 *name;
    const EFI_GUID *guid;
    bool recovery;
    bool emergency;
  };
  // StdOnly, MfgOnly and MainOnly share kVendor, and MainOnly is dropped, so it is the defaults
  // stores and not the GUID that keep the first two. Where recovery is true emergency is true as
  // well: the emergency list is the wider one.
  const Case cases[] = {
      {"protected (security database)", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, true},
      {"protected (global)", u"PK", &EFI_GLOBAL_VARIABLE, true, true},
      {"preserved vendor", u"Setup", &EFI_GLOBAL_VARIABLE, false, true},
      {"preserved vendor, numbered", u"Boot0001", &EFI_GLOBAL_VARIABLE, false, true},
      {"defaults-backed by StdDefaults", u"StdOnly", &kVendor, false, true},
      {"defaults-backed by MfgDefaults", u"MfgOnly", &kVendor, false, true},
      {"a defaults image", u"StdDefaults", &DefaultsImageGuid, false, true},
      {"main store only", u"MainOnly", &kVendor, false, false},
      {"volatile only", u"VolatileOnly", &kVendor, false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(AnyFilter(RecoveryKeepList, c.name, c.guid), c.recovery) << c.kind;
    EXPECT_EQ(AnyFilter(EmergencyKeepList, c.name, c.guid), c.emergency) << c.kind;
  }
}

TEST(DefaultsRestoreFilter, EachOption) {
  // The filter gets its defaults through the context, so this test opens no StoreSet. The image
  // gives it three situations: a plain default, a default for a protected variable, and a deleted
  // default.
  StoreImage image(0x400);
  image.SetGuid(0, kVendor);
  image.SetGuid(1, EFI_GLOBAL_VARIABLE);
  image.Append(RecordBuilder::Full(u"Defaulted", 0).Data("d"));
  image.Append(RecordBuilder::Full(u"PK", 1).Data("k"));
  image.Append(RecordBuilder::Full(u"Dropped", 0).Data("d").Deleted());
  const VariableStore defaults = testkit::ViewOf(image, STORE_NV | STORE_DEFAULTS);

  struct Case {
    const char *what;
    const DefaultsRestoreContext *context;
    const CHAR16 *name;
    const EFI_GUID *guid;
    bool expected;
  };
  // The second field is a set of option bits, and a bit only adds variables to keep. PK has a live
  // default, so it fails with KEEP_UNDEFAULTED, passes with KEEP_PROTECTED, and passes with both.
  const DefaultsRestoreContext none{&defaults, 0};
  const DefaultsRestoreContext undefaulted{&defaults, KEEP_UNDEFAULTED};
  // Without a store nothing counts as defaulted, so even "Defaulted" is kept.
  const DefaultsRestoreContext undefaultedNoStore{nullptr, KEEP_UNDEFAULTED};
  const DefaultsRestoreContext prot{&defaults, KEEP_PROTECTED};
  const DefaultsRestoreContext both{&defaults, KEEP_UNDEFAULTED | KEEP_PROTECTED};
  const DefaultsRestoreContext protNoStore{nullptr, KEEP_PROTECTED};
  // A null context and a context without options are opposites: the first keeps everything here
  // but the defaults images, the second keeps none of its rows. The images are dropped even under
  // KEEP_UNDEFAULTED, although the defaults store has no record of them, so that exclusion
  // outranks the option.
  const Case cases[] = {
      {"no context: defaults image", nullptr, u"StdDefaults", &DefaultsImageGuid, false},
      {"no context: MfgDefaults", nullptr, u"MfgDefaults", &DefaultsImageGuid, false},
      {"no context: anything else", nullptr, u"Defaulted", &kVendor, true},
      {"no context: other name under the image GUID", nullptr, u"Other", &DefaultsImageGuid, true},
      {"no options: undefaulted", &none, u"Undefaulted", &kVendor, false},
      {"no options: protected", &none, u"KEK", &EFI_GLOBAL_VARIABLE, false},
      {"undefaulted: not in defaults", &undefaulted, u"Undefaulted", &kVendor, true},
      {"undefaulted: deleted in defaults", &undefaulted, u"Dropped", &kVendor, true},
      {"undefaulted: same name, other GUID", &undefaulted, u"Defaulted", &kOtherVendor, true},
      {"undefaulted: in defaults", &undefaulted, u"Defaulted", &kVendor, false},
      {"undefaulted: protected and in defaults", &undefaulted, u"PK", &EFI_GLOBAL_VARIABLE, false},
      {"undefaulted: defaults image", &undefaulted, u"StdDefaults", &DefaultsImageGuid, false},
      {"undefaulted, no store: anything", &undefaultedNoStore, u"Defaulted", &kVendor, true},
      {"protected: protected and in defaults", &prot, u"PK", &EFI_GLOBAL_VARIABLE, true},
      {"protected: protected, not in defaults", &prot, u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID,
       true},
      {"protected: preserved only", &prot, u"Setup", &EFI_GLOBAL_VARIABLE, false},
      {"protected: undefaulted", &prot, u"Undefaulted", &kVendor, false},
      {"protected, no store: protected", &protNoStore, u"KEK", &EFI_GLOBAL_VARIABLE, true},
      {"both: undefaulted", &both, u"Undefaulted", &kVendor, true},
      {"both: protected and in defaults", &both, u"PK", &EFI_GLOBAL_VARIABLE, true},
      {"both: in defaults, not protected", &both, u"Defaulted", &kVendor, false},
      {"both: defaults image", &both, u"MfgDefaults", &DefaultsImageGuid, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DefaultsRestoreFilter(c.context, c.name, c.guid), c.expected) << c.what;
  }
}

// ---- AnyFilter --------------------------------------------------------------------------

std::vector<int> gFilterCalls;

// A plain function pointer cannot carry captured state. The identity and the answer are template
// arguments instead, which makes each combination a separate function.
template <int Id, bool Result>
bool RecordingFilter(const CHAR16 *, const EFI_GUID *) {
  gFilterCalls.push_back(Id);
  return Result;
}

TEST(AnyFilter, CallsInOrderAndStopsAtTheFirstTrue) {
  // Filter 3 would also answer true, so the result alone cannot show that the walk stopped. The
  // log {1, 2} does.
  const VariableFilter list[] = {RecordingFilter<1, false>, RecordingFilter<2, true>,
                                 RecordingFilter<3, true>, nullptr};
  gFilterCalls.clear();
  EXPECT_TRUE(AnyFilter(list, u"X", &kVendor));
  EXPECT_EQ(gFilterCalls, (std::vector<int>{1, 2}));

  const VariableFilter none[] = {RecordingFilter<1, false>, RecordingFilter<2, false>, nullptr};
  // Without this the log would still hold the first scenario's calls and read {1, 2, 1, 2}.
  gFilterCalls.clear();
  EXPECT_FALSE(AnyFilter(none, u"X", &kVendor));
  EXPECT_EQ(gFilterCalls, (std::vector<int>{1, 2}));

  const VariableFilter empty[] = {nullptr};
  EXPECT_FALSE(AnyFilter(empty, u"X", &kVendor));
  EXPECT_FALSE(AnyFilter(nullptr, u"X", &kVendor));
}

// ---- Post-copy steps --------------------------------------------------------------------

// What the fake operations of a copy in progress answer, and what they were asked.
struct FakeCopy {
  // False makes the read answer EFI_NOT_FOUND. That differs from an empty bootOrder with this left
  // true, which is a successful read of zero bytes.
  bool haveBootOrder = true;
  Bytes bootOrder;
  EFI_STATUS readStatus = EFI_SUCCESS;          // returned instead when not success
  std::map<std::u16string, EFI_STATUS> results; // CopyToTarget answers; success otherwise
  std::vector<std::u16string> copies;
  std::vector<std::pair<std::u16string, UINT64>> reads; // name and offered buffer size
  // Both fakes AND into this, so a single call with another GUID leaves it false until the next
  // reset.
  bool guidsGlobal = true;
};
// kFakeServices holds this object's address, so a reset assigns a fresh FakeCopy to it in place.
FakeCopy gFake;

EFI_STATUS FakeReadSource(void *pass, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                          UINT64 *size, void *buffer) {
  EXPECT_EQ(pass, &gFake);
  // Logged before anything can return, so failed reads are recorded too, and before *size is
  // overwritten, so the entry shows what the caller offered.
  gFake.reads.emplace_back(name, *size);
  gFake.guidsGlobal = gFake.guidsGlobal && *guid == EFI_GLOBAL_VARIABLE;
  if (gFake.readStatus != EFI_SUCCESS) {
    return gFake.readStatus;
  }
  if (std::u16string(name) != u"BootOrder" || !gFake.haveBootOrder) {
    return EFI_NOT_FOUND;
  }
  // An exact fit is accepted: 100 bytes go into a 100-byte buffer, while 102 bytes report the
  // needed size and copy nothing.
  if (*size < gFake.bootOrder.size()) {
    *size = gFake.bootOrder.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(gFake.bootOrder.begin(), gFake.bootOrder.end(), static_cast<UINT8 *>(buffer));
  *size = gFake.bootOrder.size();
  // The caller may pass null when it has no use for the attributes.
  if (attributes != nullptr) {
    *attributes = 0x07;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FakeCopyToTarget(void *pass, const CHAR16 *name, const EFI_GUID *guid) {
  EXPECT_EQ(pass, &gFake);
  // Logged before the scripted answer is looked up, so a copy that fails still appears. The tests
  // rely on this to see where the step stopped.
  gFake.copies.emplace_back(name);
  gFake.guidsGlobal = gFake.guidsGlobal && *guid == EFI_GLOBAL_VARIABLE;
  const auto it = gFake.results.find(name);
  return it == gFake.results.end() ? EFI_SUCCESS : it->second;
}

// The services a pass would hand its post steps, over the fake.
const PostStepServices kFakeServices{&gFake, FakeReadSource, FakeCopyToTarget};

// Lays the entries out as little-endian 16-bit values: 0x000A becomes 0A 00, and 0xABCD becomes CD
// AB.
Bytes BootOrderOf(std::initializer_list<UINT16> entries) {
  Bytes out;
  for (UINT16 e : entries) {
    out.push_back(static_cast<UINT8>(e));
    out.push_back(static_cast<UINT8>(e >> 8));
  }
  return out;
}

class PostCopyTest : public ::testing::Test {
protected:
  // Scripted results or logged calls from another test would otherwise change what this one sees.
  void SetUp() override { gFake = FakeCopy{}; }
  void TearDown() override { gFake = FakeCopy{}; }
  using Names = std::vector<std::u16string>;
};

TEST_F(PostCopyTest, CopiesBootOrderThenEachListedOption) {
  gFake.bootOrder = BootOrderOf({0x0001, 0x000A});
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_SUCCESS);
  EXPECT_EQ(gFake.copies, (Names{u"BootOrder", u"Boot0001", u"Boot000A"}));
  // BootOrder is read once, with no earlier call to ask for its size, and the options are copied
  // without being read. The 100 bytes offered have room for 50 two-byte entries.
  ASSERT_EQ(gFake.reads.size(), 1u);
  EXPECT_EQ(gFake.reads[0].first, u"BootOrder");
  EXPECT_EQ(gFake.reads[0].second, 100u);
  EXPECT_TRUE(gFake.guidsGlobal);
}

TEST_F(PostCopyTest, OptionNamesAreFourUpperCaseHexDigitsInListOrder) {
  // The list is deliberately unsorted, so the copies must follow it as stored. 0x0000 is padded to
  // Boot0000 and does not end the list, since BootFFFF still follows.
  gFake.bootOrder = BootOrderOf({0xABCD, 0x0000, 0xFFFF, 0x1200});
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_SUCCESS);
  EXPECT_EQ(gFake.copies,
            (Names{u"BootOrder", u"BootABCD", u"Boot0000", u"BootFFFF", u"Boot1200"}));
}

TEST_F(PostCopyTest, AnOddTrailingByteIsNoEntry) {
  // Three bytes hold one whole entry, 03 00, which is 0x0003. The lone 0x07 must neither become an
  // entry nor cause an error.
  gFake.bootOrder = {0x03, 0x00, 0x07};
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_SUCCESS);
  EXPECT_EQ(gFake.copies, (Names{u"BootOrder", u"Boot0003"}));
}

TEST_F(PostCopyTest, FiftyEntriesFitAndFiftyOneAreNothingToDo) {
  // 100 zero bytes are 50 entries of 0x0000. Repeats are not filtered out, so Boot0000 is copied
  // 50 times, which with BootOrder makes the 51 copies below.
  gFake.bootOrder.assign(100, 0);
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_SUCCESS);
  EXPECT_EQ(gFake.copies.size(), 51u);

  gFake = FakeCopy{};
  // 102 bytes exceed the buffer offered, so the fake answers EFI_BUFFER_TOO_SMALL. The step then
  // copies nothing, not even BootOrder or the first 50 options, and still succeeds.
  gFake.bootOrder.assign(102, 0);
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_SUCCESS);
  EXPECT_TRUE(gFake.copies.empty());
}

TEST_F(PostCopyTest, ANonexistentOrUnreadableBootOrderIsNothingToDo) {
  for (EFI_STATUS readStatus : {EFI_NOT_FOUND, EFI_UNSUPPORTED, EFI_DEVICE_ERROR}) {
    gFake = FakeCopy{};
    // A usable list is in place, so only the read status can be what prevents the copies.
    gFake.bootOrder = BootOrderOf({1});
    gFake.readStatus = readStatus;
    EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_SUCCESS);
    EXPECT_TRUE(gFake.copies.empty());
  }
  gFake = FakeCopy{};
  gFake.haveBootOrder = false;
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_SUCCESS);
  EXPECT_TRUE(gFake.copies.empty());
}

TEST_F(PostCopyTest, MissingAndAlreadyCopiedVariablesAreTolerated) {
  gFake.bootOrder = BootOrderOf({1, 2, 3});
  // Neither status stops the walk: Boot0003 has no scripted answer, so it succeeds and is still
  // reached. EFI_ALREADY_STARTED is accepted for BootOrder as well as for an option, unlike
  // EFI_NOT_FOUND, which the next test shows to be an error for BootOrder.
  gFake.results = {{u"BootOrder", EFI_ALREADY_STARTED},
                   {u"Boot0001", EFI_NOT_FOUND},
                   {u"Boot0002", EFI_ALREADY_STARTED}};
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_SUCCESS);
  EXPECT_EQ(gFake.copies, (Names{u"BootOrder", u"Boot0001", u"Boot0002", u"Boot0003"}));
}

TEST_F(PostCopyTest, OtherCopyErrorsAreReturnedAtOnce) {
  gFake.bootOrder = BootOrderOf({1, 2, 3});
  // The second option fails, so Boot0003 must not be tried. What was copied before it stays in the
  // log, since nothing is undone.
  gFake.results = {{u"Boot0002", EFI_OUT_OF_RESOURCES}};
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gFake.copies, (Names{u"BootOrder", u"Boot0001", u"Boot0002"}));

  gFake = FakeCopy{};
  gFake.bootOrder = BootOrderOf({1});
  // The read succeeds and only the copy reports the variable missing. That ends the step before
  // Boot0001.
  gFake.results = {{u"BootOrder", EFI_NOT_FOUND}};
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_NOT_FOUND)
      << "only the options may be missing";
  EXPECT_EQ(gFake.copies, (Names{u"BootOrder"}));

  gFake = FakeCopy{};
  gFake.bootOrder = BootOrderOf({1});
  gFake.results = {{u"BootOrder", EFI_VOLUME_FULL}};
  EXPECT_STATUS(RestoreBootOptions(kFakeServices), EFI_VOLUME_FULL);
  EXPECT_EQ(gFake.copies, (Names{u"BootOrder"}));
}

std::vector<int> gStepCalls;

template <int Id, EFI_STATUS Result>
EFI_STATUS RecordingStep(const PostStepServices &services) {
  // Compares addresses, so the runner has to hand on the caller's services object itself and not a
  // copy of it.
  EXPECT_EQ(&services, &kFakeServices);
  gStepCalls.push_back(Id);
  return Result;
}

TEST_F(PostCopyTest, RunPostStepsStopsAtTheFirstError) {
  // Step 3 would fail with a different error, so getting EFI_ABORTED shows that the first error is
  // returned.
  const PostCopyStep failing[] = {RecordingStep<1, EFI_SUCCESS>, RecordingStep<2, EFI_ABORTED>,
                                  RecordingStep<3, EFI_DEVICE_ERROR>, nullptr};
  gStepCalls.clear();
  EXPECT_STATUS(RunPostSteps(failing, kFakeServices), EFI_ABORTED);
  EXPECT_EQ(gStepCalls, (std::vector<int>{1, 2}));

  // EFI_ERROR is false for a warning status, so step 3 still runs. The warning is not passed on
  // either: the run as a whole returns EFI_SUCCESS.
  const PostCopyStep passing[] = {RecordingStep<1, EFI_SUCCESS>,
                                  RecordingStep<2, EFI_WARN_WRITE_FAILURE>,
                                  RecordingStep<3, EFI_SUCCESS>, nullptr};
  gStepCalls.clear();
  EXPECT_STATUS(RunPostSteps(passing, kFakeServices), EFI_SUCCESS);
  EXPECT_EQ(gStepCalls, (std::vector<int>{1, 2, 3})) << "a warning is no error";

  // With no steps to run, whether the list is empty or null, there is nothing to fail.
  const PostCopyStep empty[] = {nullptr};
  EXPECT_STATUS(RunPostSteps(empty, kFakeServices), EFI_SUCCESS);
  EXPECT_STATUS(RunPostSteps(nullptr, kFakeServices), EFI_SUCCESS);
}

TEST_F(PostCopyTest, ReclaimAndRecoveryListsRestoreTheBootOptions) {
  // The two lists must be separate arrays even though both restore the boot options, so that one
  // can be changed without altering the other.
  EXPECT_NE(static_cast<const void *>(ReclaimPostSteps),
            static_cast<const void *>(RecoveryPostSteps));
  for (auto run : {RunReclaimPostSteps, RunRecoveryPostSteps}) {
    gFake = FakeCopy{};
    gFake.bootOrder = BootOrderOf({0x0001, 0x000A});
    EXPECT_STATUS(run(kFakeServices), EFI_SUCCESS);
    // The log is compared in full, so a step added to either list that copies something more
    // through these services would show up here.
    EXPECT_EQ(gFake.copies, (Names{u"BootOrder", u"Boot0001", u"Boot000A"}));

    gFake = FakeCopy{};
    gFake.bootOrder = BootOrderOf({1});
    // The error has to come through the step and its runner unchanged, whichever list is run.
    gFake.results = {{u"Boot0001", EFI_WRITE_PROTECTED}};
    EXPECT_STATUS(run(kFakeServices), EFI_WRITE_PROTECTED);
  }
}

} // namespace
