// SetVariable over a flash-backed main store and a volatile store: the core's create,
// update, append and delete paths, its refusals, reclaim when the store fills (and the
// emergency pass only for keep-listed variables), the lock list, the pipeline's hooks and
// mirroring.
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
#include "tests/environment_boot.h"
#include "tests/flash_store_fixture.h"

using testkit::kTestVendor;
using testkit::RecordBuilder;

namespace {

constexpr UINT32 kNv = 0x07;
// NV, BS, RT
constexpr UINT32 kVol = 0x06; // BS, RT

class SetVariableTest : public ::testing::Test {
protected:
  explicit SetVariableTest(testkit::FlashStoreOptions options = {}) : store_(options) {}
  void SetUp() override { ASSERT_FALSE(EFI_ERROR(store_.Boot())); }
  void TearDown() override { ResetDriverState(); }

  EFI_STATUS Set(const char16_t *name, std::string_view data, UINT32 attributes = kNv,
                 const EFI_GUID &guid = kTestVendor) {
    return SetVariablePipeline(name, &guid, attributes, data.size(),
                               data.empty() ? nullptr : data.data());
  }
  std::string Get(const char16_t *name, UINT32 *attributes = nullptr,
                  const EFI_GUID &guid = kTestVendor) {
    std::string buffer(0x10000, '\0');
    UINT64 size = buffer.size();
    const EFI_STATUS status = GetVariable(name, &guid, attributes, &size, buffer.data());
    return status == EFI_SUCCESS ? buffer.substr(0, size) : "<" + std::to_string(status) + ">";
  }
  static std::u16string Numbered(std::u16string prefix, int i) {
    const std::string digits = std::to_string(i);
    return prefix + std::u16string(digits.begin(), digits.end());
  }
  static std::string Missing() { return "<" + std::to_string(EFI_NOT_FOUND) + ">"; }
  VariableStore &Main() { return *StoreEngine().MainStore; }

  testkit::FlashStore store_;
};

TEST_F(SetVariableTest, CreateUpdateAppendDeleteAndSurviveAReboot) {
  ASSERT_EQ(Set(u"Var", "one"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Var", "two"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Var", "+3", kNv | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Vol", "volatile", kVol), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Var", &attributes), "two+3");
  EXPECT_EQ(attributes, kNv);
  EXPECT_EQ(Get(u"Vol", &attributes), "volatile");
  EXPECT_EQ(attributes, kVol);
  ASSERT_EQ(Set(u"Gone", "x"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", "", 0), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Gone"), Missing());

  ASSERT_EQ(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var"), "two+3") << "non-volatile data is on flash";
  EXPECT_EQ(Get(u"Vol"), Missing()) << "volatile data is not";
  EXPECT_EQ(Get(u"Gone"), Missing());
}

TEST_F(SetVariableTest, SizeAndDeletionRules) {
  const std::string big(0x10000, 'x');
  EXPECT_EQ(SetVariableCore(u"Big", &kTestVendor, kNv, big.size(), big.data()),
            EFI_OUT_OF_RESOURCES);
  // 0xFFFF passes the size check; such a record cannot be represented and is refused too.
  EXPECT_EQ(SetVariableCore(u"Big", &kTestVendor, kNv, 0xFFFF, big.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(u"Big"), Missing());

  ASSERT_EQ(Set(u"Var", "value"), EFI_SUCCESS);
  // Attributes 0 with data deletes.
  ASSERT_EQ(SetVariableCore(u"Var", &kTestVendor, 0, 5, "value"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var"), Missing());
  // An append of nothing is a write, not a deletion.
  ASSERT_EQ(Set(u"Var", "v"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Var", "", kNv | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var"), "v");
  EXPECT_EQ(Set(u"Nothing", "", 0), EFI_NOT_FOUND);
}

TEST_F(SetVariableTest, AVariableNeverMovesBetweenNonVolatileAndVolatile) {
  ASSERT_EQ(Set(u"Var", "nv"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Var", "vol", kVol), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"Var"), "nv");
  // Without boot-service access the request deletes it.
  EXPECT_EQ(Set(u"Var", "x", 0x01), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var"), Missing());
}

TEST_F(SetVariableTest, RuntimeRules) {
  ASSERT_EQ(Set(u"BootOnly", "b", 0x03), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Vol", "v", kVol), EFI_SUCCESS);
  Services().RuntimeMode = 1;
  EXPECT_EQ(Set(u"BootOnly", "c", 0x03), EFI_INVALID_PARAMETER) << "refused by the policy";
  EXPECT_EQ(Set(u"BootOnly", "c", 0x07), EFI_INVALID_PARAMETER) << "hidden at runtime";
  EXPECT_EQ(Set(u"Vol", "", 0), EFI_INVALID_PARAMETER) << "volatile deletion at runtime";
  Services().EnforceRuntimeAccess = 0;
  EXPECT_EQ(Set(u"BootOnly", "c", 0x03), EFI_SUCCESS);
  EXPECT_EQ(Set(u"BootOnly", "d", 0x07), EFI_INVALID_PARAMETER)
      << "the writer refuses new attributes";
  Services().RuntimeMode = 0;
  Services().EnforceRuntimeAccess = 1;
  EXPECT_EQ(Get(u"BootOnly"), "c");
}

TEST_F(SetVariableTest, ANameWithoutTerminatorInsideTheStoreIsRefused) {
  std::u16string name(0x10000, u'A'); // no terminator within the store's 0x10000 bytes
  name.push_back(0);
  EXPECT_EQ(SetVariableCore(name.c_str(), &kTestVendor, kNv, 1, "x"), EFI_OUT_OF_RESOURCES);
}

TEST_F(SetVariableTest, AuthenticatedRequestsAreRefusedWithoutASignatureService) {
  EXPECT_EQ(Set(u"Counter", "x", kNv | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS), EFI_UNSUPPORTED);
  EXPECT_EQ(Set(u"Timed", "x", kNv | 0x20), EFI_UNSUPPORTED);
  EXPECT_EQ(Set(u"Timed", "", kNv | 0x20 | EFI_VARIABLE_APPEND_WRITE), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Get(u"Timed"), Missing());
}

TEST_F(SetVariableTest, TheLockListAppliesAfterReadyToLockOutsideSmmSetVariable) {
  std::vector<UINT8> block(LOCK_LIST_SIZE);
  LockListInit(block.data());
  ASSERT_EQ(Set(u"Locked", "1"), EFI_SUCCESS);
  ASSERT_EQ(AddLockEntry(u"Locked", &kTestVendor), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Locked", "2"), EFI_SUCCESS) << "not enforced before ready-to-lock";
  Services().ReadyToLock = 1;
  EXPECT_EQ(AddLockEntry(u"Other", &kTestVendor), EFI_ACCESS_DENIED);
  EXPECT_EQ(Set(u"Locked", "3"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(PrivateSetVariable(u"Locked", &kTestVendor, kNv, 1, "3"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"locked", "3"), EFI_SUCCESS) << "names compare exactly";
  EXPECT_EQ(SmmSetVariable(u"Locked", &kTestVendor, kNv, 1, "4"), EFI_SUCCESS);
  EXPECT_EQ(Services().ApplyLocks, 1);
  EXPECT_EQ(Get(u"Locked"), "4");
  EXPECT_EQ(CheckVariableLock(u"Locked", &EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  ResetDriverState(); // the list lives in this test's block
}

TEST_F(SetVariableTest, MirroringCopiesWhatChanged) {
  std::vector<UINT8> mainCopy(Main().Length, 0);
  std::vector<UINT8> volCopy(StoreEngine().VolatileStore->Length, 0);
  UINT8 status[2] = {0, 0};
  RecordMirrorTargets({mainCopy.data(), mainCopy.size(), Main().HeaderSize, volCopy.data(),
                       volCopy.size(), status});
  ASSERT_EQ(Set(u"Vol", "v", kVol), EFI_SUCCESS);
  EXPECT_EQ(status[1], IMAGES_UPDATED_VOLATILE);
  EXPECT_EQ(mainCopy[0], 0) << "the main image was not copied";
  EXPECT_TRUE(std::equal(volCopy.begin(), volCopy.end(), StoreEngine().VolatileStore->Begin));
  status[1] = 0;
  ASSERT_EQ(Set(u"Vol", "", 0), EFI_SUCCESS);
  EXPECT_EQ(status[1], IMAGES_UPDATED_MAIN | IMAGES_UPDATED_VOLATILE) << "a deletion copies both";
  EXPECT_TRUE(std::equal(mainCopy.begin(), mainCopy.end(), Main().Begin));
  EXPECT_EQ(Set(u"Bad", "x", 0x80), EFI_INVALID_PARAMETER);

  status[0] = 1; // the sibling stops mirroring
  status[1] = 0;
  ASSERT_EQ(Set(u"Nv", "n"), EFI_SUCCESS);
  EXPECT_EQ(Services().MirrorOff, 1);
  EXPECT_EQ(status[1], 0);
  status[0] = 0;
  ASSERT_EQ(Set(u"Nv", "m"), EFI_SUCCESS);
  EXPECT_EQ(status[1], 0) << "mirroring never resumes";
}

TEST_F(SetVariableTest, MismatchedMirrorTargetsStopMirroring) {
  std::vector<UINT8> small(16);
  UINT8 status[2] = {0, 0};
  RecordMirrorTargets({small.data(), small.size(), 0, small.data(), small.size(), status});
  ASSERT_EQ(Set(u"Nv", "n"), EFI_SUCCESS);
  EXPECT_EQ(Services().MirrorOff, 1);
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(small[0], 0);
}

// Filling the store: reclaim makes room, every variable that should survive does.
TEST_F(SetVariableTest, UpdatesUntilTheStoreFillsAreCarriedThroughReclaim) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Set((u"Keep" + std::u16string(1, static_cast<char16_t>(u'A' + i))).c_str(),
                  std::string(100, static_cast<char>('a' + i))),
              EFI_SUCCESS);
  }
  const EFI_PHYSICAL_ADDRESS before = store_.Ops().ActiveArea;
  std::string last;
  for (int i = 0; i < 400; ++i) {
    last = "counter-" + std::to_string(i) + std::string(200, '.');
    ASSERT_EQ(Set(u"Counter", last), EFI_SUCCESS) << "update " << i;
  }
  EXPECT_EQ(store_.Ops().ActiveArea, before) << "no backup area: one area";
  ASSERT_EQ(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Counter"), last);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Get((u"Keep" + std::u16string(1, static_cast<char16_t>(u'A' + i))).c_str()),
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
  ASSERT_EQ(Set(u"Keep", "kept"), EFI_SUCCESS);
  const EFI_PHYSICAL_ADDRESS first = store_.Ops().ActiveArea;
  bool switched = false;
  for (int i = 0; i < 400 && !switched; ++i) {
    ASSERT_EQ(Set(u"Counter", std::to_string(i) + std::string(300, '.')), EFI_SUCCESS);
    switched = store_.Ops().ActiveArea != first;
  }
  ASSERT_TRUE(switched);
  ASSERT_EQ(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(store_.Ops().ActiveArea, first + 0x10000) << "the reboot finds the new area";
  EXPECT_EQ(Get(u"Keep"), "kept");
}

// A store that even a compaction cannot make room in: Timeout and 32 variables of 1000 bytes
// (1018-byte records) in a 0x8000-byte area.
class FullStoreTest : public SetVariableTest {
protected:
  FullStoreTest() : SetVariableTest(testkit::FlashStoreOptions{.areaSize = 0x8000}) {}
  void SetUp() override {
    SetVariableTest::SetUp();
    ASSERT_EQ(testkit::BootEnvironment(firmware_),
              EFI_SUCCESS); // after the store: it brings the status codes
    ASSERT_EQ(Set(u"Timeout", std::string("\x05\x00", 2), kNv, EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
    for (int i = 0; i < kFills; ++i) {
      ASSERT_EQ(Set(Numbered(u"Fill", i).c_str(), Fill(i)), EFI_SUCCESS) << i;
    }
    firmware_.ClearStatusCodes();
  }
  static std::string Fill(int i) { return std::string(1000, static_cast<char>('a' + i % 26)); }
  int EmergencyReports() const {
    int n = 0;
    for (const auto &record : firmware_.StatusCodes()) {
      n += record.Type == EMERGENCY_RECLAIM_CODE_TYPE && record.Value == EMERGENCY_RECLAIM_CODE;
    }
    return n;
  }
  static constexpr int kFills = 32;
  EmulatedFirmware firmware_;
};

TEST_F(FullStoreTest, AWriteThatDoesNotFitKeepsEveryVariable) {
  const auto contents = store_.Part().Contents();
  const std::vector<UINT8> before(contents.begin(), contents.end());
  EXPECT_EQ(Set(u"OneMore", std::string(1000, 'x')), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"Fill0", std::string(3000, 'x')), EFI_OUT_OF_RESOURCES) << "an update neither";
  EXPECT_EQ(EmergencyReports(), 0);
  const auto after = store_.Part().Contents();
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(), after.end()))
      << "a refused write leaves the flash part as it was";
  for (int reboot = 0; reboot < 2; ++reboot) {
    SCOPED_TRACE(reboot == 0 ? "before the reboot" : "after the reboot");
    EXPECT_EQ(Get(u"OneMore"), Missing());
    for (int i = 0; i < kFills; ++i) {
      EXPECT_EQ(Get(Numbered(u"Fill", i).c_str()), Fill(i)) << i;
    }
    EXPECT_EQ(Get(u"Timeout", nullptr, EFI_GLOBAL_VARIABLE), std::string("\x05\x00", 2));
    ASSERT_EQ(store_.Reboot(), EFI_SUCCESS);
  }
}

TEST_F(FullStoreTest, OnlyAKeepListedVariableRunsTheEmergencyPassAndItIsReported) {
  ASSERT_TRUE(MayRunEmergencyPass(u"Boot0001", &EFI_GLOBAL_VARIABLE));
  ASSERT_FALSE(MayRunEmergencyPass(u"Boot0001", &kTestVendor));
  const std::string option(1000, 'o');
  ASSERT_EQ(Set(u"Boot0001", option, kNv, EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(EmergencyReports(), 1);
  ASSERT_EQ(store_.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Boot0001", nullptr, EFI_GLOBAL_VARIABLE), option);
  EXPECT_EQ(Get(u"Timeout", nullptr, EFI_GLOBAL_VARIABLE), std::string("\x05\x00", 2));
  EXPECT_EQ(Get(u"Fill0"), Missing()) << "the pass keeps only what the keep lists name";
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
  static std::string Get(const char16_t *name) {
    char buffer[0x800];
    UINT64 size = sizeof buffer;
    const EFI_STATUS status = GetVariable(name, &kTestVendor, nullptr, &size, buffer);
    return status == EFI_SUCCESS ? std::string(buffer, size) : "<" + std::to_string(status) + ">";
  }
  static EFI_STATUS Set(const char16_t *name, const std::string &data) {
    return SetVariablePipeline(name, &kTestVendor, kNv, data.size(), data.data());
  }
  static std::string Value(int i) { return std::string(600, static_cast<char>('a' + i % 26)); }
};

TEST_P(FailedReclaim, KeepsThePendingVariableAndMemoryEqualToFlash) {
  const FailedReclaimCase &c = GetParam();
  constexpr int kKept = 8;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    testkit::FlashStore store({.areaSize = 0x8000, .backup = c.backup});
    ASSERT_EQ(store.Boot(), EFI_SUCCESS);
    for (int i = 0; i < kKept; ++i) {
      ASSERT_EQ(Set((u"Kept" + std::u16string(1, static_cast<char16_t>(u'A' + i))).c_str(),
                    std::string(300, static_cast<char>('k' + i))),
                EFI_SUCCESS);
    }
    // Updates of Pending until the next one needs a reclaim.
    VariableStore &main = *StoreEngine().MainStore;
    int version = 0;
    while (main.GuidBase - main.Free > 700) {
      ASSERT_EQ(Set(u"Pending", Value(++version)), EFI_SUCCESS);
    }
    const std::uint64_t before = store.Part().Counters().Of(c.kind);
    store.Part().FailNth(c.kind, n);
    const EFI_STATUS status = Set(u"Pending", Value(version + 1));
    const bool reached = store.Part().Counters().Of(c.kind) - before >= n;
    store.Part().FailNth(c.kind, 0);
    if (!reached) {
      ASSERT_EQ(status, EFI_SUCCESS);
    }
    EXPECT_TRUE(std::equal(store.Image().begin(), store.Image().end(), store.ActiveBytes().begin()))
        << "memory equals flash";
    const std::string expected = Value(EFI_ERROR(status) ? version : version + 1);
    for (int boot = 0; boot < 2; ++boot) {
      SCOPED_TRACE(boot == 0 ? "before the reboot" : "after the reboot");
      EXPECT_EQ(Get(u"Pending"), expected);
      for (int i = 0; i < kKept; ++i) {
        EXPECT_EQ(Get((u"Kept" + std::u16string(1, static_cast<char16_t>(u'A' + i))).c_str()),
                  std::string(300, static_cast<char>('k' + i)));
      }
      ASSERT_EQ(store.Reboot(), EFI_SUCCESS);
    }
    EXPECT_EQ(Set(u"Pending", Value(version + 2)), EFI_SUCCESS) << "the store still takes writes";
    EXPECT_EQ(Get(u"Pending"), Value(version + 2));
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
    ASSERT_EQ(store_->Boot(), EFI_SUCCESS);
  }
  void TearDown() override { ResetDriverState(); }
  static std::string Get(const char16_t *name) {
    char buffer[0x1000];
    UINT64 size = sizeof buffer;
    const EFI_STATUS status = GetVariable(name, &kTestVendor, nullptr, &size, buffer);
    return status == EFI_SUCCESS ? std::string(buffer, size) : "<" + std::to_string(status) + ">";
  }
  // The main store's own copy, whatever store a lookup meets first.
  static std::string MainCopy(const char16_t *name) {
    char buffer[0x1000];
    UINT64 size = sizeof buffer;
    const EFI_STATUS status =
        FindAndRead(name, &kTestVendor, nullptr, &size, buffer, *StoreEngine().MainStore);
    return status == EFI_SUCCESS ? std::string(buffer, size) : "<" + std::to_string(status) + ">";
  }
  static EFI_STATUS Set(const char16_t *name, std::string_view data, UINT32 attributes = kNv) {
    return SetVariableCore(name, &kTestVendor, attributes, data.size(), data.data());
  }
  std::unique_ptr<testkit::FlashStore> store_;
};

TEST_P(DefaultsTest, DefaultOnlyVariablesCannotBeDeletedAndTheirDefaultValueAddsNothing) {
  EXPECT_EQ(SetVariableCore(u"Setup", &kTestVendor, 0, 0, nullptr), EFI_NOT_FOUND);
  const UINT8 *freeBefore = StoreEngine().MainStore->Free;
  EXPECT_EQ(Set(u"Setup", "default"), EFI_SUCCESS);
  EXPECT_EQ(StoreEngine().MainStore->Free, freeBefore);
  EXPECT_EQ(Set(u"Setup", "vol", kVol), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableCore(u"StdDefaults", &DefaultsImageGuid, 0, 0, nullptr),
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
    const std::string original = Get(c.name);
    for (const std::string value : {"changed", "again"}) {
      ASSERT_EQ(Set(c.name, value), EFI_SUCCESS);
      EXPECT_EQ(Get(c.name), c.defaultFirst ? original : value);
      EXPECT_EQ(MainCopy(c.name), value);
    }
    ASSERT_EQ(SetVariableCore(c.name, &kTestVendor, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Get(c.name), original);
    EXPECT_EQ(SetVariableCore(c.name, &kTestVendor, 0, 0, nullptr), EFI_NOT_FOUND);
  }
}

TEST_P(DefaultsTest, AnAppendToADefaultStartsFromTheDefaultInPlaceAndThroughReclaim) {
  const std::string tail = "+" + std::string(1500, '.');
  ASSERT_EQ(Set(u"Setup", tail, kNv | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  EXPECT_EQ(MainCopy(u"Setup"), "default" + tail) << "written in place";
  ASSERT_EQ(SetVariableCore(u"Setup", &kTestVendor, 0, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(MainCopy(u"Setup"), "<" + std::to_string(EFI_NOT_FOUND) + ">");

  // Superseded records until the append no longer fits in place: it goes through reclaim.
  VariableStore &main = *StoreEngine().MainStore;
  for (int i = 0; main.GuidBase - main.Free > 1200; ++i) {
    ASSERT_EQ(Set(u"Filler", std::string(1000, static_cast<char>('a' + i % 26))), EFI_SUCCESS);
  }
  const UINT8 *before = main.Free;
  ASSERT_EQ(Set(u"Setup", tail, kNv | EFI_VARIABLE_APPEND_WRITE), EFI_SUCCESS);
  EXPECT_LT(main.Free, before) << "the store was reclaimed";
  EXPECT_EQ(MainCopy(u"Setup"), "default" + tail) << "written through reclaim";
  ASSERT_EQ(store_->Reboot(), EFI_SUCCESS);
  EXPECT_EQ(MainCopy(u"Setup"), "default" + tail);
}

INSTANTIATE_TEST_SUITE_P(StoreOrders, DefaultsTest,
                         ::testing::Values(0u, STORE_CONFIG_MFG_DEFAULTS, STORE_CONFIG_STD_FIRST,
                                           STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST),
                         [](const ::testing::TestParamInfo<UINT32> &param) {
                           return "config" + std::to_string(param.param);
                         });

} // namespace
