// SetVariable over a flash-backed main store and a volatile store: the core's create,
// update, append and delete paths; its rules and the lock list's as tables of requests and
// their answers; reclaim when the store fills (and the emergency pass only for keep-listed
// variables); mirroring; and the defaults stores in every store order.
#include "services/set_variable.h"

#include <gtest/gtest.h>

#include <string>

#include "efi/guids.h"
#include "host/emulated_firmware.h"
#include "services/get_variable.h"
#include "services/lock_list.h"
#include "services/mirroring.h"
#include "services/reclaim_and_retry.h"
#include "services/service_state.h"
#include "store/reclaim.h"
#include "store/record.h"
#include "store/record_match.h"
#include "tests/flash_store_fixture.h"
#include "tests/variable_io.h"

using testkit::kTestVendor;
using testkit::Missing;
using testkit::ReadVariable;
using testkit::RecordBuilder;
using testkit::WriteVariable;

namespace {

constexpr UINT32 kNv = 0x07;  // NV, BS, RT
constexpr UINT32 kVol = 0x06; // BS, RT

class SetVariableTest : public ::testing::Test {
protected:
  explicit SetVariableTest(testkit::FlashStoreOptions options = {}) : store_(options) {}
  void SetUp() override { ASSERT_FALSE(EFI_ERROR(store_.Boot())); }
  void TearDown() override { ResetDriverState(); }

  static std::u16string Numbered(std::u16string prefix, int i) {
    const std::string digits = std::to_string(i);
    return prefix + std::u16string(digits.begin(), digits.end());
  }
  VariableStore &Main() { return *StoreEngine().MainStore; }

  testkit::FlashStore store_;
};

TEST_F(SetVariableTest, CreateUpdateAppendDeleteAndSurviveAReboot) {
  ASSERT_STATUS(WriteVariable(u"Var", "one"), EFI_SUCCESS);
  ASSERT_STATUS(WriteVariable(u"Var", "two"), EFI_SUCCESS);
  ASSERT_STATUS(WriteVariable(u"Var", "+3", kNv | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  ASSERT_STATUS(WriteVariable(u"Vol", "volatile", kVol), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(ReadVariable(u"Var", &attributes), "two+3");
  EXPECT_EQ(attributes, kNv);
  EXPECT_EQ(ReadVariable(u"Vol", &attributes), "volatile");
  EXPECT_EQ(attributes, kVol);
  ASSERT_STATUS(WriteVariable(u"Gone", "x"), EFI_SUCCESS);
  ASSERT_STATUS(WriteVariable(u"Gone", "", 0), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Gone"), Missing());

  ASSERT_STATUS(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Var"), "two+3") << "non-volatile data is on flash";
  EXPECT_EQ(ReadVariable(u"Vol"), Missing()) << "volatile data is not";
  EXPECT_EQ(ReadVariable(u"Gone"), Missing());
}

// One SetVariable rule per row: a store holding at most the variable named (with its data
// and attributes), the mode the request runs in, the request, and what it answers and leaves.
// The variable is read back before runtime, where every variable can be read.
enum class Mode { BeforeRuntime, Runtime, RuntimeNotEnforced };

// The entry points a request of the tables goes through.
enum class SetEntry { Pipeline, Core, Private, Smm };

// `data` of `size` bytes written to `name` under kTestVendor through `entry`; the pipeline is
// given no buffer for no data, as WriteVariable does.
EFI_STATUS SetThrough(SetEntry entry, const char16_t *name, UINT32 attributes, UINT64 size,
                      const char *data) {
  switch (entry) {
  case SetEntry::Pipeline:
    return SetVariablePipeline(name, &kTestVendor, attributes, size, size == 0 ? nullptr : data);
  case SetEntry::Core:
    return SetVariableCore(name, &kTestVendor, attributes, size, data);
  case SetEntry::Private:
    return PrivateSetVariable(name, &kTestVendor, attributes, size, data);
  case SetEntry::Smm:
    return SmmSetVariable(name, &kTestVendor, attributes, size, data);
  }
  return EFI_UNSUPPORTED;
}

struct SetRule {
  const char *rule;
  const char *existing; // the variable's data before the request, or nullptr: none
  UINT32 existingAttributes;
  Mode mode;
  SetEntry entry;
  std::string data;
  UINT32 attributes;
  EFI_STATUS expected;
  const char *after; // the variable's data afterwards, or nullptr: not found
  UINT64 size = 0;   // the size passed, when it is not the data's
};

void PrintTo(const SetRule &c, std::ostream *os) {
  *os << c.rule;
}

const SetRule kSetRules[] = {
    // Sizes.
    {"DataLargerThanTheStoreIsRefused", nullptr, 0, Mode::BeforeRuntime, SetEntry::Core,
     std::string(0x10000, 'x'), kNv, EFI_OUT_OF_RESOURCES, nullptr},
    {"DataOf0xFFFFBytesPassesTheSizeCheckButCannotBeARecord", nullptr, 0, Mode::BeforeRuntime,
     SetEntry::Core, std::string(0x10000, 'x'), kNv, EFI_OUT_OF_RESOURCES, nullptr, 0xFFFF},
    // Deletions.
    {"AttributesZeroWithDataDelete", "value", kNv, Mode::BeforeRuntime, SetEntry::Core, "value", 0,
     EFI_SUCCESS, nullptr},
    {"AnAppendOfNothingIsAWriteNotADeletion", "v", kNv, Mode::BeforeRuntime, SetEntry::Pipeline, "",
     kNv | EFI_VARIABLE_APPEND_WRITE, EFI_SUCCESS, "v"},
    {"DeletingAMissingVariableIsNotFound", nullptr, 0, Mode::BeforeRuntime, SetEntry::Pipeline, "",
     0, EFI_NOT_FOUND, nullptr},
    // Non-volatile and volatile.
    {"ANonVolatileVariableIsNotRewrittenVolatile", "nv", kNv, Mode::BeforeRuntime,
     SetEntry::Pipeline, "vol", kVol, EFI_INVALID_PARAMETER, "nv"},
    {"WithoutBootServiceAccessARequestDeletes", "nv", kNv, Mode::BeforeRuntime, SetEntry::Pipeline,
     "x", 0x01, EFI_SUCCESS, nullptr},
    // Runtime.
    {"AtRuntimeABootOnlyWriteIsRefusedByThePolicy", "b", 0x03, Mode::Runtime, SetEntry::Pipeline,
     "c", 0x03, EFI_INVALID_PARAMETER, "b"},
    {"AtRuntimeABootOnlyVariableIsHiddenFromARuntimeWrite", "b", 0x03, Mode::Runtime,
     SetEntry::Pipeline, "c", 0x07, EFI_INVALID_PARAMETER, "b"},
    {"AtRuntimeAVolatileVariableIsNotDeleted", "v", kVol, Mode::Runtime, SetEntry::Pipeline, "", 0,
     EFI_INVALID_PARAMETER, "v"},
    {"AtRuntimeWithoutTheRuleABootOnlyVariableTakesWrites", "b", 0x03, Mode::RuntimeNotEnforced,
     SetEntry::Pipeline, "c", 0x03, EFI_SUCCESS, "c"},
    {"AtRuntimeWithoutTheRuleTheWriterRefusesNewAttributes", "b", 0x03, Mode::RuntimeNotEnforced,
     SetEntry::Pipeline, "d", 0x07, EFI_INVALID_PARAMETER, "b"},
    // Authenticated writes, without a signature service.
    {"AnAuthenticatedWriteIsUnsupported", nullptr, 0, Mode::BeforeRuntime, SetEntry::Pipeline, "x",
     kNv | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED, nullptr},
    {"ATimeBasedAuthenticatedWriteIsUnsupported", nullptr, 0, Mode::BeforeRuntime,
     SetEntry::Pipeline, "x", kNv | 0x20, EFI_UNSUPPORTED, nullptr},
    {"AnUnsignedTimeBasedAuthenticatedAppendIsASecurityViolation", nullptr, 0, Mode::BeforeRuntime,
     SetEntry::Pipeline, "", kNv | 0x20 | EFI_VARIABLE_APPEND_WRITE, EFI_SECURITY_VIOLATION,
     nullptr},
};

// The authenticated rows answer as a platform without a signature service does.
class SetVariableRule : public SetVariableTest, public ::testing::WithParamInterface<SetRule> {
protected:
  SetVariableRule() : SetVariableTest(testkit::FlashStoreOptions{.signatureService = false}) {}
};

TEST_P(SetVariableRule, AnswersAndLeavesTheVariable) {
  const SetRule &c = GetParam();
  if (c.existing != nullptr) {
    ASSERT_STATUS(WriteVariable(u"Var", c.existing, c.existingAttributes), EFI_SUCCESS);
  }
  Services().RuntimeMode = c.mode == Mode::BeforeRuntime ? 0 : 1;
  Services().EnforceRuntimeAccess = c.mode == Mode::RuntimeNotEnforced ? 0 : 1;
  const UINT64 size = c.size != 0 ? c.size : c.data.size();
  EXPECT_STATUS(SetThrough(c.entry, u"Var", c.attributes, size, c.data.data()), c.expected);
  Services().RuntimeMode = 0;
  Services().EnforceRuntimeAccess = 1;
  EXPECT_EQ(ReadVariable(u"Var"), c.after != nullptr ? std::string(c.after) : Missing());
}

INSTANTIATE_TEST_SUITE_P(Rules, SetVariableRule, ::testing::ValuesIn(kSetRules),
                         [](const ::testing::TestParamInfo<SetRule> &param) {
                           return std::string(param.param.rule);
                         });

TEST_F(SetVariableTest, ANameWithoutTerminatorInsideTheStoreIsRefused) {
  std::u16string name(0x10000, u'A'); // no terminator within the store's 0x10000 bytes
  name.push_back(0);
  EXPECT_STATUS(SetVariableCore(name.c_str(), &kTestVendor, kNv, 1, "x"), EFI_OUT_OF_RESOURCES);
}

// The lock list, one rule per row: "Locked" holds "1" and is listed before ready-to-lock; a
// request through one entry point writes "2" to a name, and that name reads back as given.

struct LockRule {
  const char *rule;
  bool readyToLock;
  SetEntry entry;
  const char16_t *name;
  EFI_STATUS expected;
  const char *after; // the name's data afterwards
};

void PrintTo(const LockRule &c, std::ostream *os) {
  *os << c.rule;
}

const LockRule kLockRules[] = {
    {"BeforeReadyToLockTheListIsNotEnforced", false, SetEntry::Pipeline, u"Locked", EFI_SUCCESS,
     "2"},
    {"AfterReadyToLockAListedVariableIsWriteProtected", true, SetEntry::Pipeline, u"Locked",
     EFI_WRITE_PROTECTED, "1"},
    {"PrivateSetVariableKeepsToTheList", true, SetEntry::Private, u"Locked", EFI_WRITE_PROTECTED,
     "1"},
    {"NamesCompareExactly", true, SetEntry::Pipeline, u"locked", EFI_SUCCESS, "2"},
    {"SmmSetVariableIsNotHeldByTheList", true, SetEntry::Smm, u"Locked", EFI_SUCCESS, "2"},
    // The Secure Boot code's own writes of its state come through the core.
    {"TheInternalWriteIsNotHeldByTheList", true, SetEntry::Core, u"Locked", EFI_SUCCESS, "2"},
};

class LockListTest : public SetVariableTest {
protected:
  void SetUp() override {
    SetVariableTest::SetUp();
    LockListInit(block_.data());
    ASSERT_STATUS(WriteVariable(u"Locked", "1"), EFI_SUCCESS);
    ASSERT_STATUS(AddLockEntry(u"Locked", &kTestVendor), EFI_SUCCESS);
  }
  void TearDown() override { ResetDriverState(); } // the list lives in this fixture's block

  std::vector<UINT8> block_ = std::vector<UINT8>(LOCK_LIST_SIZE);
};

class LockListRule : public LockListTest, public ::testing::WithParamInterface<LockRule> {};

TEST_P(LockListRule, AnswersAndLeavesTheVariable) {
  const LockRule &c = GetParam();
  Services().ReadyToLock = c.readyToLock ? 1 : 0;
  EXPECT_STATUS(SetThrough(c.entry, c.name, kNv, 1, "2"), c.expected);
  EXPECT_EQ(ReadVariable(c.name), c.after);
  EXPECT_EQ(Services().ApplyLocks, 1) << "the list applies again after the request";
}

INSTANTIATE_TEST_SUITE_P(Rules, LockListRule, ::testing::ValuesIn(kLockRules),
                         [](const ::testing::TestParamInfo<LockRule> &param) {
                           return std::string(param.param.rule);
                         });

TEST_F(LockListTest, AfterReadyToLockTheListTakesNoEntriesAndHoldsNameAndGuidTogether) {
  Services().ReadyToLock = 1;
  EXPECT_STATUS(AddLockEntry(u"Other", &kTestVendor), EFI_ACCESS_DENIED);
  EXPECT_STATUS(CheckVariableLock(u"Other", &kTestVendor), EFI_SUCCESS);
  EXPECT_STATUS(CheckVariableLock(u"Locked", &EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_STATUS(CheckVariableLock(u"Locked", &kTestVendor), EFI_WRITE_PROTECTED);
}

TEST_F(SetVariableTest, MirroringCopiesWhatChanged) {
  std::vector<UINT8> mainCopy(Main().Length, 0);
  std::vector<UINT8> volCopy(StoreEngine().VolatileStore->Length, 0);
  UINT8 status[2] = {0, 0};
  RecordMirrorTargets({mainCopy.data(), mainCopy.size(), Main().HeaderSize, volCopy.data(),
                       volCopy.size(), status});
  ASSERT_STATUS(WriteVariable(u"Vol", "v", kVol), EFI_SUCCESS);
  EXPECT_EQ(status[1], IMAGES_UPDATED_VOLATILE);
  EXPECT_EQ(mainCopy[0], 0) << "the main image was not copied";
  EXPECT_TRUE(std::equal(volCopy.begin(), volCopy.end(), StoreEngine().VolatileStore->Begin));
  status[1] = 0;
  ASSERT_STATUS(WriteVariable(u"Vol", "", 0), EFI_SUCCESS);
  EXPECT_EQ(status[1], IMAGES_UPDATED_MAIN | IMAGES_UPDATED_VOLATILE) << "a deletion copies both";
  EXPECT_TRUE(std::equal(mainCopy.begin(), mainCopy.end(), Main().Begin));
  EXPECT_STATUS(WriteVariable(u"Bad", "x", 0x80), EFI_INVALID_PARAMETER);

  status[0] = 1; // the sibling stops mirroring
  status[1] = 0;
  ASSERT_STATUS(WriteVariable(u"Nv", "n"), EFI_SUCCESS);
  EXPECT_EQ(Services().MirrorOff, 1);
  EXPECT_EQ(status[1], 0);
  status[0] = 0;
  ASSERT_STATUS(WriteVariable(u"Nv", "m"), EFI_SUCCESS);
  EXPECT_EQ(status[1], 0) << "mirroring never resumes";
}

TEST_F(SetVariableTest, MismatchedMirrorTargetsStopMirroring) {
  std::vector<UINT8> small(16);
  UINT8 status[2] = {0, 0};
  RecordMirrorTargets({small.data(), small.size(), 0, small.data(), small.size(), status});
  ASSERT_STATUS(WriteVariable(u"Nv", "n"), EFI_SUCCESS);
  EXPECT_EQ(Services().MirrorOff, 1);
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(small[0], 0);
}

// Filling the store: reclaim makes room, every variable that should survive does.
TEST_F(SetVariableTest, UpdatesUntilTheStoreFillsAreCarriedThroughReclaim) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_STATUS(
        WriteVariable((u"Keep" + std::u16string(1, static_cast<char16_t>(u'A' + i))).c_str(),
                      std::string(100, static_cast<char>('a' + i))),
        EFI_SUCCESS);
  }
  const EFI_PHYSICAL_ADDRESS before = store_.Ops().ActiveArea;
  std::string last;
  for (int i = 0; i < 400; ++i) {
    last = "counter-" + std::to_string(i) + std::string(200, '.');
    ASSERT_STATUS(WriteVariable(u"Counter", last), EFI_SUCCESS) << "update " << i;
  }
  EXPECT_EQ(store_.Ops().ActiveArea, before) << "no backup area: one area";
  ASSERT_STATUS(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Counter"), last);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ReadVariable((u"Keep" + std::u16string(1, static_cast<char16_t>(u'A' + i))).c_str()),
              std::string(100, static_cast<char>('a' + i)));
  }
}

class SetVariableBackupTest : public SetVariableTest {
protected:
  SetVariableBackupTest() : SetVariableTest(Options()) {}
  static testkit::FlashStoreOptions Options() {
    testkit::FlashStoreOptions options;
    options.backup = true;
    return options;
  }
};

TEST_F(SetVariableBackupTest, ReclaimSwitchesAreas) {
  ASSERT_STATUS(WriteVariable(u"Keep", "kept"), EFI_SUCCESS);
  const EFI_PHYSICAL_ADDRESS first = store_.Ops().ActiveArea;
  bool switched = false;
  for (int i = 0; i < 400 && !switched; ++i) {
    ASSERT_STATUS(WriteVariable(u"Counter", std::to_string(i) + std::string(300, '.')),
                  EFI_SUCCESS);
    switched = store_.Ops().ActiveArea != first;
  }
  ASSERT_TRUE(switched);
  ASSERT_STATUS(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(store_.Ops().ActiveArea, first + 0x10000) << "the reboot finds the new area";
  EXPECT_EQ(ReadVariable(u"Keep"), "kept");
}

// A store that even a compaction cannot make room in: Timeout and 32 variables of 1000 bytes
// (1018-byte records) in a 0x8000-byte area.
class FullStoreTest : public SetVariableTest {
protected:
  FullStoreTest() : SetVariableTest(testkit::FlashStoreOptions{.areaSize = 0x8000}) {}
  void SetUp() override {
    SetVariableTest::SetUp();
    ASSERT_STATUS(WriteVariable(u"Timeout", std::string("\x05\x00", 2), kNv, EFI_GLOBAL_VARIABLE),
                  EFI_SUCCESS);
    for (int i = 0; i < kFills; ++i) {
      ASSERT_STATUS(WriteVariable(Numbered(u"Fill", i).c_str(), Fill(i)), EFI_SUCCESS) << i;
    }
    Firmware().ClearStatusCodes();
  }
  static std::string Fill(int i) { return std::string(1000, static_cast<char>('a' + i % 26)); }
  int EmergencyReports() {
    int n = 0;
    for (const auto &record : Firmware().StatusCodes()) {
      n += record.Type == EMERGENCY_RECLAIM_CODE_TYPE && record.Value == EMERGENCY_RECLAIM_CODE;
    }
    return n;
  }
  static constexpr int kFills = 32;
  // The firmware of the last boot, which receives the status codes.
  EmulatedFirmware &Firmware() { return store_.Firmware(); }
};

TEST_F(FullStoreTest, AWriteThatDoesNotFitKeepsEveryVariable) {
  const auto contents = store_.Part().Contents();
  const std::vector<UINT8> before(contents.begin(), contents.end());
  EXPECT_STATUS(WriteVariable(u"OneMore", std::string(1000, 'x')), EFI_OUT_OF_RESOURCES);
  EXPECT_STATUS(WriteVariable(u"Fill0", std::string(3000, 'x')), EFI_OUT_OF_RESOURCES)
      << "an update neither";
  EXPECT_EQ(EmergencyReports(), 0);
  const auto after = store_.Part().Contents();
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(), after.end()))
      << "a refused write leaves the flash part as it was";
  for (int reboot = 0; reboot < 2; ++reboot) {
    SCOPED_TRACE(reboot == 0 ? "before the reboot" : "after the reboot");
    EXPECT_EQ(ReadVariable(u"OneMore"), Missing());
    for (int i = 0; i < kFills; ++i) {
      EXPECT_EQ(ReadVariable(Numbered(u"Fill", i).c_str()), Fill(i)) << i;
    }
    EXPECT_EQ(ReadVariable(u"Timeout", nullptr, EFI_GLOBAL_VARIABLE), std::string("\x05\x00", 2));
    ASSERT_STATUS(store_.Reboot(), EFI_SUCCESS);
  }
}

TEST_F(FullStoreTest, OnlyAKeepListedVariableRunsTheEmergencyPassAndItIsReported) {
  ASSERT_TRUE(MayRunEmergencyPass(u"Boot0001", &EFI_GLOBAL_VARIABLE));
  ASSERT_FALSE(MayRunEmergencyPass(u"Boot0001", &kTestVendor));
  const std::string option(1000, 'o');
  ASSERT_STATUS(WriteVariable(u"Boot0001", option, kNv, EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(EmergencyReports(), 1);
  ASSERT_STATUS(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Boot0001", nullptr, EFI_GLOBAL_VARIABLE), option);
  EXPECT_EQ(ReadVariable(u"Timeout", nullptr, EFI_GLOBAL_VARIABLE), std::string("\x05\x00", 2));
  EXPECT_EQ(ReadVariable(u"Fill0"), Missing()) << "the pass keeps only what the keep lists name";
}

// A write that needs reclaim, with one flash call failing: the N-th Erase, Write or
// WriteEnable from the write on, for every N until the write no longer reaches it, on a
// store of one area (the reclaim formats the area it copies back into) and of two. Whatever
// fails, memory equals flash, every other variable is kept, and the variable written holds
// its new value after Success and its old one after an error, before and after a reboot.
struct FailedReclaimCase {
  const char *what;
  bool backup;
  FlashCall kind;
};

void PrintTo(const FailedReclaimCase &c, std::ostream *os) {
  *os << c.what;
}

class FailedReclaim : public ::testing::TestWithParam<FailedReclaimCase> {
protected:
  static std::string Value(int i) { return std::string(600, static_cast<char>('a' + i % 26)); }
};

TEST_P(FailedReclaim, KeepsThePendingVariableAndMemoryEqualToFlash) {
  const FailedReclaimCase &c = GetParam();
  constexpr int kKept = 8;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    testkit::FlashStore store({.areaSize = 0x8000, .backup = c.backup});
    ASSERT_STATUS(store.Boot(), EFI_SUCCESS);
    for (int i = 0; i < kKept; ++i) {
      ASSERT_STATUS(
          WriteVariable((u"Kept" + std::u16string(1, static_cast<char16_t>(u'A' + i))).c_str(),
                        std::string(300, static_cast<char>('k' + i))),
          EFI_SUCCESS);
    }
    // Updates of Pending until the next one needs a reclaim.
    VariableStore &main = *StoreEngine().MainStore;
    int version = 0;
    while (main.GuidBase - main.Free > 700) {
      ASSERT_STATUS(WriteVariable(u"Pending", Value(++version)), EFI_SUCCESS);
    }
    const std::uint64_t before = store.Part().Counters().Of(c.kind);
    store.Part().FailNth(c.kind, n);
    const EFI_STATUS status = WriteVariable(u"Pending", Value(version + 1));
    const bool reached = store.Part().Counters().Of(c.kind) - before >= n;
    store.Part().FailNth(c.kind, 0);
    if (!reached) {
      ASSERT_STATUS(status, EFI_SUCCESS);
    }
    EXPECT_TRUE(std::equal(store.Image().begin(), store.Image().end(), store.ActiveBytes().begin()))
        << "memory equals flash";
    const std::string expected = Value(EFI_ERROR(status) ? version : version + 1);
    for (int boot = 0; boot < 2; ++boot) {
      SCOPED_TRACE(boot == 0 ? "before the reboot" : "after the reboot");
      EXPECT_EQ(ReadVariable(u"Pending"), expected);
      for (int i = 0; i < kKept; ++i) {
        EXPECT_EQ(
            ReadVariable((u"Kept" + std::u16string(1, static_cast<char16_t>(u'A' + i))).c_str()),
            std::string(300, static_cast<char>('k' + i)));
      }
      ASSERT_STATUS(store.Reboot(), EFI_SUCCESS);
    }
    EXPECT_STATUS(WriteVariable(u"Pending", Value(version + 2)), EFI_SUCCESS)
        << "the store still takes writes";
    EXPECT_EQ(ReadVariable(u"Pending"), Value(version + 2));
    ResetDriverState();
    if (!reached || HasFailure()) {
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, FailedReclaim,
    ::testing::Values(FailedReclaimCase{"OneAreaErase", false, FlashCall::Erase},
                      FailedReclaimCase{"OneAreaWrite", false, FlashCall::Write},
                      FailedReclaimCase{"OneAreaWriteEnable", false, FlashCall::WriteEnable},
                      FailedReclaimCase{"TwoAreasErase", true, FlashCall::Erase},
                      FailedReclaimCase{"TwoAreasWrite", true, FlashCall::Write},
                      FailedReclaimCase{"TwoAreasWriteEnable", true, FlashCall::WriteEnable}),
    [](const ::testing::TestParamInfo<FailedReclaimCase> &param) { return param.param.what; });

// Defaults stores holding variables that the main store lacks: "StdDefaults" holds Setup,
// "MfgDefaults" holds Mfg; run in every store order (with the index on as well as off in
// the indexed run), since where the defaults stand decides which copy a lookup meets first.
class DefaultsTest : public ::testing::TestWithParam<UINT32> {
protected:
  void SetUp() override {
    testkit::FlashStoreOptions options;
    options.storeConfig = GetParam();
    store_ = std::make_unique<testkit::FlashStore>(options);
    // Put the defaults images into the main store's flash area before booting.
    testkit::StoreImage std = testkit::ImageOf({{u"Setup", "default"}}, 0x400);
    testkit::StoreImage mfg = testkit::ImageOf({{u"Mfg", "m"}}, 0x400);
    testkit::StoreImage main(0x10000, testkit::kAreaHeaderSize);
    testkit::WriteAreaHeader(main.bytes(), 0x10000);
    const UINT8 d = main.AddGuid(DefaultsImageGuid);
    main.Append(RecordBuilder::Full(u"StdDefaults", d).Data(std.bytes()));
    main.Append(RecordBuilder::Full(u"MfgDefaults", d).Data(mfg.bytes()));
    std::copy(main.bytes().begin(), main.bytes().end(), store_->Part().Contents().begin());
    ASSERT_STATUS(store_->Boot(), EFI_SUCCESS);
  }
  void TearDown() override { ResetDriverState(); }
  // The main store's own copy, whatever store a lookup meets first.
  static std::string MainCopy(const char16_t *name) {
    return testkit::ReadFromStore(*StoreEngine().MainStore, name);
  }
  // SetVariableCore: the defaults rules are the core's, not the pipeline's.
  static EFI_STATUS SetCore(const char16_t *name, std::string_view data, UINT32 attributes = kNv) {
    return SetVariableCore(name, &kTestVendor, attributes, data.size(), data.data());
  }
  std::unique_ptr<testkit::FlashStore> store_;
};

TEST_P(DefaultsTest, DefaultOnlyVariablesCannotBeDeletedAndTheirDefaultValueAddsNothing) {
  EXPECT_STATUS(SetVariableCore(u"Setup", &kTestVendor, 0, 0, nullptr), EFI_NOT_FOUND);
  const UINT8 *freeBefore = StoreEngine().MainStore->Free;
  EXPECT_STATUS(SetCore(u"Setup", "default"), EFI_SUCCESS);
  EXPECT_EQ(StoreEngine().MainStore->Free, freeBefore);
  EXPECT_STATUS(SetCore(u"Setup", "vol", kVol), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(SetVariableCore(u"StdDefaults", &DefaultsImageGuid, 0, 0, nullptr),
                EFI_WRITE_PROTECTED);
}

TEST_P(DefaultsTest, AWriteOverADefaultIsReadAndDeletedAtOnce) {
  // A read answers the copy of the earliest store holding the variable: the new record when
  // the defaults store comes after the main store, the default when it precedes it. That
  // holds at once after the write (no rebuild in between, index on or off), and deleting
  // the new record lets the default apply again.
  struct Case {
    const char16_t *name;
    bool defaultFirst;
  };
  const UINT32 config = GetParam();
  for (const Case c : {Case{u"Setup", (config & STORE_CONFIG_STD_FIRST) != 0},
                       Case{u"Mfg", (config & STORE_CONFIG_MFG_DEFAULTS) != 0}}) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    const std::string original = ReadVariable(c.name);
    for (const std::string value : {"changed", "again"}) {
      ASSERT_STATUS(SetCore(c.name, value), EFI_SUCCESS);
      EXPECT_EQ(ReadVariable(c.name), c.defaultFirst ? original : value);
      EXPECT_EQ(MainCopy(c.name), value);
    }
    ASSERT_STATUS(SetVariableCore(c.name, &kTestVendor, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(ReadVariable(c.name), original);
    EXPECT_STATUS(SetVariableCore(c.name, &kTestVendor, 0, 0, nullptr), EFI_NOT_FOUND);
  }
}

TEST_P(DefaultsTest, AnAppendToADefaultStartsFromTheDefaultInPlaceAndThroughReclaim) {
  const std::string tail = "+" + std::string(1500, '.');
  ASSERT_STATUS(SetCore(u"Setup", tail, kNv | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  EXPECT_EQ(MainCopy(u"Setup"), "default" + tail) << "written in place";
  ASSERT_STATUS(SetVariableCore(u"Setup", &kTestVendor, 0, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(MainCopy(u"Setup"), Missing());

  // Superseded records until the append no longer fits in place: it goes through reclaim.
  VariableStore &main = *StoreEngine().MainStore;
  for (int i = 0; main.GuidBase - main.Free > 1200; ++i) {
    ASSERT_STATUS(SetCore(u"Filler", std::string(1000, static_cast<char>('a' + i % 26))),
                  EFI_SUCCESS);
  }
  const UINT8 *before = main.Free;
  ASSERT_STATUS(SetCore(u"Setup", tail, kNv | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  EXPECT_LT(main.Free, before) << "the store was reclaimed";
  EXPECT_EQ(MainCopy(u"Setup"), "default" + tail) << "written through reclaim";
  ASSERT_STATUS(store_->Reboot(), EFI_SUCCESS);
  EXPECT_EQ(MainCopy(u"Setup"), "default" + tail);
}

INSTANTIATE_TEST_SUITE_P(StoreOrders, DefaultsTest,
                         ::testing::Values(0u, STORE_CONFIG_MFG_DEFAULTS, STORE_CONFIG_STD_FIRST,
                                           STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST),
                         [](const ::testing::TestParamInfo<UINT32> &param) {
                           return "config" + std::to_string(param.param);
                         });

} // namespace
