// The memory-overwrite request control on the booted driver, through SMI communication
// buffers: both variables before ready-to-lock, what ready-to-lock does, every state of the
// lock and every way out of it, the control values, refusals that hold in every state, a
// failed write after an accepted key, writes through SetVariableCore (not filtered), and the
// key: compared without regard to where it differs, and wiped from every copy the request
// made.
#include "services/mor_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "efi/secret.h"
#include "platform/smm_ready_to_lock.h"
#include "platform/smm_variable.h"
#include "services/service_state.h"
#include "services/set_variable.h"
#include "tests/driver_machine.h"
#include "tests/status_check.h"

namespace {

using testkit::Bytes;
using testkit::DriverMachine;
using testkit::SmiReply;

// A non-zero key, because MorFilter takes an all-zero key slot to mean that no key is set.
const Bytes kKey = {0x4B, 0x65, 0x79, 0x21, 0x9C, 0x3E, 0x71, 0xD2};
// 0xD2 and 0xD3 differ in their lowest bit alone, so a comparison that stopped short of the last
// byte, or of its last bit, would accept this key.
const Bytes kOtherKey = {0x4B, 0x65, 0x79, 0x21, 0x9C, 0x3E, 0x71, 0xD3}; // last byte differs
const Bytes kSecondKey = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};

enum class Target { Control, Lock };

// Each test boots its own emulated machine and sends its writes through the SMI handler, so they
// pass MorFilter before they reach the stores. The helpers return the status the caller would see.
// The machine's call scope stays bound for the whole test, which is what lets a test body read
// Services() directly.
class MemoryOverwrite : public ::testing::Test {
protected:
  // May be called more than once in a test; each call replaces the machine, and with it the stores
  // and the service state, by one whose flash holds only the given variables.
  void Boot(const std::vector<testkit::TestVariable> &vars = {}) {
    // The scope was built on a raw pointer to the current machine, so it has to end before the
    // assignment below destroys that machine.
    bound_.reset();
    machine_ = std::make_unique<DriverMachine>(testkit::AreaImage(vars));
    // The tests read the services' state themselves.
    bound_ = std::make_unique<DriverMachine::CallScope>(machine_.get());
    ASSERT_STATUS(machine_->Boot(), EFI_SUCCESS);
  }
  // Installing the protocol runs the driver's notification before the call returns, so a test can
  // check the new state on the next line. Calling it twice delivers a second notification.
  void ReadyToLock() {
    machine_->Firmware().InstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
  }
  EFI_STATUS Write(Target target, const Bytes &data, UINT32 attributes = MOR_ATTRIBUTES) {
    return target == Target::Lock
               ? testkit::SmiSet(*machine_, MOR_LOCK_NAME,
                                 MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID, attributes, data)
               : testkit::SmiSet(*machine_, MOR_CONTROL_NAME, MEMORY_ONLY_RESET_CONTROL_GUID,
                                 attributes, data);
  }
  EFI_STATUS Lock(const Bytes &data, UINT32 attributes = MOR_ATTRIBUTES) {
    return Write(Target::Lock, data, attributes);
  }
  EFI_STATUS Control(const Bytes &data, UINT32 attributes = MOR_ATTRIBUTES) {
    return Write(Target::Control, data, attributes);
  }
  SmiReply Read(Target target) {
    return target == Target::Lock
               ? testkit::SmiGet(*machine_, MOR_LOCK_NAME,
                                 MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID)
               : testkit::SmiGet(*machine_, MOR_CONTROL_NAME, MEMORY_ONLY_RESET_CONTROL_GUID);
  }
  // The stored value of the variable, or its status text when it cannot be read.
  std::string Stored(Target target) {
    const SmiReply reply = Read(target);
    if (reply.Status != EFI_SUCCESS) {
      return "<" + testkit::StatusText(reply.Status) + ">";
    }
    std::string hex;
    for (UINT8 byte : reply.Data) {
      // High digit first: 0x4B gives '4', then 'b'.
      hex += "0123456789abcdef"[byte >> 4];
      hex += "0123456789abcdef"[byte & 15];
    }
    return hex;
  }

  std::unique_ptr<DriverMachine> machine_;
  // Declared after machine_ so that it is destroyed first: the scope must not outlive the machine
  // it points to.
  std::unique_ptr<DriverMachine::CallScope> bound_;
};

// ---- Before and at ready-to-lock ----------------------------------------------------------

TEST_F(MemoryOverwrite, BeforeReadyToLockBothAreOrdinaryVariables) {
  Boot();
  // 0x10 is the value to try here, since the active filter refuses it even while the lock is open.
  EXPECT_STATUS(Control({0x10}), EFI_SUCCESS);
  EXPECT_EQ(Stored(Target::Control), "10");
  EXPECT_STATUS(Control({}, 0), EFI_SUCCESS) << "deleted";
  EXPECT_EQ(Stored(Target::Control), "<Not Found>");
  // Two bytes with attributes 0x03 would break both the size and the attribute rule of
  // FilterControl; success shows that the filter declined the request.
  EXPECT_STATUS(Control({0x80, 0x81}, 0x03), EFI_SUCCESS);
  EXPECT_EQ(Stored(Target::Control), "8081");
  EXPECT_STATUS(Lock(kKey), EFI_SUCCESS);
  EXPECT_EQ(Stored(Target::Lock), "4b6579219c3e71d2") << "stored as it came";
  EXPECT_STATUS(Lock({}, 0), EFI_SUCCESS);
  // MorFilter returns before it looks at the name while MorActive is 0, so even an 8-byte write of
  // the lock variable sets no lock.
  EXPECT_EQ(Services().MorLocked, 0);
}

TEST_F(MemoryOverwrite, ReadyToLockUnlocksCreatesAMissingControlVariableAndActivatesTheFilter) {
  struct Case {
    const char *What;
    std::vector<testkit::TestVariable> Stored;
    std::string Control;
  };
  // The second case tells the two variables apart: a lock byte left at 0x02 by an earlier boot is
  // overwritten with 0x00, while a stored control byte 0x11 is found by GetVariable and kept.
  const Case cases[] = {
      {"nothing stored", {}, "00"},
      {"both stored",
       {{u"MemoryOverwriteRequestControl", "\x11", 0, MEMORY_ONLY_RESET_CONTROL_GUID},
        {u"MemoryOverwriteRequestControlLock", "\x02", 0,
         MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID}},
       "11"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Boot(c.Stored);
    EXPECT_EQ(Services().MorActive, 0);
    ReadyToLock();
    EXPECT_EQ(Services().ReadyToLock, 1);
    EXPECT_EQ(Services().MorActive, 1);
    EXPECT_EQ(Stored(Target::Control), c.Control);
    EXPECT_EQ(Read(Target::Control).Attributes, MOR_ATTRIBUTES);
    EXPECT_EQ(Stored(Target::Lock), "00");
    EXPECT_EQ(Read(Target::Lock).Attributes, MOR_ATTRIBUTES);
    // The refusal leaves the stored control value alone. Before ready-to-lock the same write
    // succeeds.
    EXPECT_STATUS(Control({0x10}), EFI_INVALID_PARAMETER) << "the filter is active";
    // The request is well formed, so the refusal comes from the ready-to-lock check, which
    // AddLockEntry makes before it looks at the list.
    EXPECT_STATUS(machine_->SendStatus(testkit::smi::LockRequest(u"Late")), EFI_ACCESS_DENIED)
        << "the lock list is frozen";
  }
}

TEST_F(MemoryOverwrite, ALaterReadyToLockNotificationChangesNothing) {
  Boot();
  ReadyToLock();
  ASSERT_STATUS(Lock({MOR_LOCKED}), EFI_SUCCESS);
  ReadyToLock();
  // The stored byte is the telling check. If the second notification got past the MorActive test,
  // its write through the pipeline, which does not consult MorLocked, would put 0x00 back while
  // MorLocked stayed 1.
  EXPECT_EQ(Stored(Target::Lock), "01");
  EXPECT_STATUS(Control({0x01}), EFI_ACCESS_DENIED);
}

// Uses a machine of its own because the fixture's Boot() has no way to pass a hook.
TEST_F(MemoryOverwrite, StartUpZeroesTheKeySlot) {
  DriverMachine machine(testkit::AreaImage({}));
  const DriverMachine::CallScope bound(&machine);
  DriverBoot boot;
  // Fills the slot before the driver's entry runs, so that zeroes found afterwards must come from
  // start-up and not from memory that was zero already.
  boot.BeforeEntry = [](DriverMachine &) { std::fill_n(Services().MorKey, 8, UINT8{0xA5}); };
  ASSERT_STATUS(machine.Boot(boot), EFI_SUCCESS);
  EXPECT_TRUE(
      std::all_of(Services().MorKey, Services().MorKey + 8, [](UINT8 b) { return b == 0; }));
}

// ---- The lock's states ----------------------------------------------------------------------

struct Step {
  Target On;
  Bytes Data;
  EFI_STATUS Status;
};
struct StateCase {
  // Becomes part of the test's name, so it must be unique in the suite and consist of letters,
  // digits and underscores.
  const char *Name;
  std::vector<Step> Steps;
  std::string LockVariable; // stored afterwards, one byte
  bool Locked;              // afterwards: control writes refused
};
// GoogleTest finds this overload by argument lookup and prints the name; without it a failure
// would show the parameter as raw bytes.
void PrintTo(const StateCase &c, std::ostream *out) {
  *out << c.Name;
}

class MemoryOverwriteStates : public MemoryOverwrite,
                              public ::testing::WithParamInterface<StateCase> {};

// Checks the outcome in three places that could drift apart: the stored lock byte, MorLocked, and
// what a control write then meets. A case that gives the right statuses but leaves the wrong state
// still fails.
TEST_P(MemoryOverwriteStates, EachWayThroughTheLockGivesItsStatusesAndLeavesItsState) {
  const StateCase &c = GetParam();
  Boot();
  ReadyToLock();
  for (std::size_t i = 0; i < c.Steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step &step = c.Steps[i];
    EXPECT_STATUS(Write(step.On, step.Data), step.Status);
  }
  EXPECT_EQ(Stored(Target::Lock), c.LockVariable);
  EXPECT_EQ(Services().MorLocked, c.Locked ? 1 : 0);
  EXPECT_STATUS(Control({0x01}), c.Locked ? EFI_ACCESS_DENIED : EFI_SUCCESS);
  // Ready-to-lock created the control variable as 0x00 and no step changes it, so "00" means that
  // the last write was refused and "01" that it was stored.
  EXPECT_EQ(Stored(Target::Control), c.Locked ? "00" : "01");
}

constexpr Target L = Target::Lock;
constexpr Target C = Target::Control;

// The wrong-key case, traced: kKey sets MorLocked to 1, fills MorKey and stores 0x02; kOtherKey
// differs, so MorKey is wiped; kKey then meets an empty slot and is refused. No refusal writes the
// variable, so it stays "02". Eight zero bytes would equal an empty slot, which is why
// UnlockAttempt tests for the empty slot before it compares. The byte 0x02 is refused as a request
// because only a write with a key may lead to it.
INSTANTIATE_TEST_SUITE_P(
    , MemoryOverwriteStates,
    ::testing::Values(StateCase{"UnlockedStaysUnlockedWith00AndRefusesOtherBytes",
                                {{L, {0x00}, EFI_SUCCESS},
                                 {L, {0x02}, EFI_INVALID_PARAMETER},
                                 {L, {0xFF}, EFI_INVALID_PARAMETER}},
                                "00",
                                false},
                      StateCase{"TheByte01LocksWithoutKeyUntilTheNextBoot",
                                {{L, {0x01}, EFI_SUCCESS},
                                 {C, {0x00}, EFI_ACCESS_DENIED},
                                 {L, {0x00}, EFI_ACCESS_DENIED},
                                 {L, {0x01}, EFI_ACCESS_DENIED},
                                 {L, kKey, EFI_ACCESS_DENIED},
                                 {L, Bytes(8, 0), EFI_ACCESS_DENIED}},
                                "01",
                                true},
                      StateCase{"AKeyLocksAndTheSameKeyUnlocks",
                                {{L, kKey, EFI_SUCCESS},
                                 {C, {0x01}, EFI_ACCESS_DENIED},
                                 {L, {0x00}, EFI_ACCESS_DENIED},
                                 {L, kKey, EFI_SUCCESS}},
                                "00",
                                false},
                      StateCase{"AWrongKeyIsRefusedAndUsesTheKeyUp",
                                {{L, kKey, EFI_SUCCESS},
                                 {L, kOtherKey, EFI_ACCESS_DENIED},
                                 {L, kKey, EFI_ACCESS_DENIED}},
                                "02",
                                true},
                      StateCase{"AfterAnUnlockANewKeyLocksAndTheOldOneNoLongerOpens",
                                {{L, kKey, EFI_SUCCESS},
                                 {L, kKey, EFI_SUCCESS},
                                 {L, kSecondKey, EFI_SUCCESS},
                                 {L, kKey, EFI_ACCESS_DENIED},
                                 {L, kSecondKey, EFI_ACCESS_DENIED}},
                                "02",
                                true},
                      StateCase{"ALockWithoutKeyTakesNoKey",
                                {{L, {0x01}, EFI_SUCCESS}, {L, kKey, EFI_ACCESS_DENIED}},
                                "01",
                                true},
                      // Eight zero bytes are no key: the lock they set cannot be opened.
                      StateCase{
                          "AnAllZeroKeyLocksForGood",
                          {{L, Bytes(8, 0), EFI_SUCCESS}, {L, Bytes(8, 0), EFI_ACCESS_DENIED}},
                          "02",
                          true}),
    [](const auto &param) { return std::string(param.param.Name); });

TEST_F(MemoryOverwrite, TheKeyIsNeverStoredAndTheLockVariableHoldsOneByte) {
  Boot();
  ReadyToLock();
  ASSERT_STATUS(Lock(kKey), EFI_SUCCESS);
  const SmiReply lock = Read(Target::Lock);
  EXPECT_EQ(lock.Data, Bytes{MOR_LOCKED_WITH_KEY});
  // Searches the raw flash and not just the variable, so a key left in a superseded record would
  // be found as well.
  const auto flash = machine_->Part().Contents();
  EXPECT_EQ(std::search(flash.begin(), flash.end(), kKey.begin(), kKey.end()), flash.end());
  const std::span<const UINT8> copy = machine_->Sibling().MainCopy();
  EXPECT_EQ(std::search(copy.begin(), copy.end(), kKey.begin(), kKey.end()), copy.end());
}

struct RefusalCase {
  const char *Name;
  // Each write must succeed, or the test stops before it checks the refusals.
  std::vector<Bytes> Setup; // lock writes that reach the state
  std::string LockVariable;
};
void PrintTo(const RefusalCase &c, std::ostream *out) {
  *out << c.Name;
}
class MemoryOverwriteRefusals : public MemoryOverwrite,
                                public ::testing::WithParamInterface<RefusalCase> {};

// FilterLock checks the form of a request before it looks at MorLocked, so the expected statuses
// are the same in each of the three states.
TEST_P(MemoryOverwriteRefusals, MalformedLockWritesAreRefusedAndChangeNothing) {
  const RefusalCase &c = GetParam();
  Boot();
  ReadyToLock();
  for (const Bytes &data : c.Setup) {
    ASSERT_STATUS(Lock(data), EFI_SUCCESS);
  }
  const UINT8 locked = Services().MorLocked;
  // Only sizes 1 and 8 are accepted; 4 and 9 lie on either side of the key size.
  EXPECT_STATUS(Lock({1, 0, 0, 0}), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(Lock(Bytes(9, 0)), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(Lock({0x01}, 0x03), EFI_INVALID_PARAMETER);
  // With the key lock set, this write carries the right key but the wrong attributes. It must be
  // turned away before UnlockAttempt, which would use the key up.
  EXPECT_STATUS(Lock(kKey, 0x03), EFI_INVALID_PARAMETER);
  // Attributes of 0 or an empty value ask for a deletion. That test precedes the attribute
  // comparison, hence EFI_WRITE_PROTECTED and not EFI_INVALID_PARAMETER, although 0 differs from
  // MOR_ATTRIBUTES.
  EXPECT_STATUS(Lock({0x00}, 0), EFI_WRITE_PROTECTED);
  EXPECT_STATUS(Lock({}, MOR_ATTRIBUTES), EFI_WRITE_PROTECTED);
  EXPECT_STATUS(Lock({}, 0), EFI_WRITE_PROTECTED);
  // Only an SMM caller can hand over a size without data.
  auto *smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(
      machine_->Firmware().FindSmmProtocol(EFI_SMM_VARIABLE_PROTOCOL_GUID));
  ASSERT_NE(smm, nullptr);
  // FilterLock tests for a size without data first. Otherwise its deletion test, which also covers
  // null data, would answer EFI_WRITE_PROTECTED.
  EXPECT_STATUS(smm->SmmSetVariable(MOR_LOCK_NAME, &MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID,
                                    MOR_ATTRIBUTES, 1, nullptr),
                EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services().MorLocked, locked);
  EXPECT_EQ(Stored(Target::Lock), c.LockVariable);
  // Comes last because it opens the lock. Success proves that none of the refused writes wiped or
  // replaced MorKey.
  if (c.LockVariable == "02") {
    EXPECT_STATUS(Lock(kKey), EFI_SUCCESS) << "the key still opens the lock";
  }
}

INSTANTIATE_TEST_SUITE_P(, MemoryOverwriteRefusals,
                         ::testing::Values(RefusalCase{"Unlocked", {}, "00"},
                                           RefusalCase{"LockedWithoutKey", {{0x01}}, "01"},
                                           RefusalCase{"LockedWithKey", {kKey}, "02"}),
                         [](const auto &param) { return std::string(param.param.Name); });

TEST_F(MemoryOverwrite, ControlValuesWhileUnlocked) {
  Boot();
  ReadyToLock();
  struct Case {
    Bytes Data;
    UINT32 Attributes;
    EFI_STATUS Status;
  };
  // The reserved mask 0xEE lets 0x00, 0x01, 0x10 and 0x11 through: 0x11 & 0xEE is 0, while 0x02
  // and 0x80 leave a bit set. 0x10 therefore needs its separate comparison in FilterControl. The
  // accepted rows come first, so the refused ones run against a stored 0x11.
  const Case cases[] = {
      {{0x00}, MOR_ATTRIBUTES, EFI_SUCCESS},
      {{0x01}, MOR_ATTRIBUTES, EFI_SUCCESS},
      {{0x11}, MOR_ATTRIBUTES, EFI_SUCCESS},
      {{0x10}, MOR_ATTRIBUTES, EFI_INVALID_PARAMETER},
      {{0x02}, MOR_ATTRIBUTES, EFI_INVALID_PARAMETER},
      {{0x80}, MOR_ATTRIBUTES, EFI_INVALID_PARAMETER},
      {{0x01}, 0x03, EFI_INVALID_PARAMETER},
      {{0x01, 0x00}, MOR_ATTRIBUTES, EFI_INVALID_PARAMETER},
      {{}, MOR_ATTRIBUTES, EFI_INVALID_PARAMETER},
      {{}, 0, EFI_INVALID_PARAMETER}, // no deletion
  };
  // The value ready-to-lock created. It is updated on success only, so after a refused row the
  // check expects the value of the last accepted one.
  std::string stored = "00";
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Data) + " attributes " + std::to_string(c.Attributes));
    EXPECT_STATUS(Control(c.Data, c.Attributes), c.Status);
    if (c.Status == EFI_SUCCESS) {
      // The first digit is made a string because adding two chars would give an integer sum.
      // Data[0] exists here, as each accepted row has one byte.
      stored =
          std::string(1, "0123456789abcdef"[c.Data[0] >> 4]) + "0123456789abcdef"[c.Data[0] & 15];
    }
    EXPECT_EQ(Stored(Target::Control), stored);
  }
}

TEST_F(MemoryOverwrite, ANameUnderAnotherGuidIsAnOrdinaryVariable) {
  Boot();
  ReadyToLock();
  // With the lock in force, a filtered control write would return EFI_ACCESS_DENIED, so the
  // successes below show that the filter let the requests pass.
  ASSERT_STATUS(Lock({MOR_LOCKED}), EFI_SUCCESS);
  EXPECT_STATUS(
      testkit::SmiSet(*machine_, MOR_CONTROL_NAME, testkit::kTestVendor, MOR_ATTRIBUTES, {0x10}),
      EFI_SUCCESS);
  // The lock's name under the control variable's GUID: both GUIDs are known to the filter, but
  // only the matching pair of name and GUID counts.
  EXPECT_STATUS(
      testkit::SmiSet(*machine_, MOR_LOCK_NAME, MEMORY_ONLY_RESET_CONTROL_GUID, 0x03, {0x07, 0x08}),
      EFI_SUCCESS);
  // Only the case of the last letter differs. For the real name this empty write would be refused
  // with EFI_WRITE_PROTECTED.
  EXPECT_STATUS(testkit::SmiSet(*machine_, u"MemoryOverwriteRequestControlLocK",
                                MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID, MOR_ATTRIBUTES, {}),
                EFI_NOT_FOUND)
      << "the name is compared exactly: this deletion reaches the stores";
}

TEST_F(MemoryOverwrite, AFailedWriteAfterAnAcceptedKeyKeepsTheStateChange) {
  Boot();
  // The lock variable is in the lock list: from ready-to-lock on, the pipeline refuses it.
  ASSERT_STATUS(machine_->SendStatus(testkit::smi::LockRequest(
                    MOR_LOCK_NAME, MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID)),
                EFI_SUCCESS);
  // MorReadyToLock sets ReadyToLock before it writes the lock variable, so the list already
  // refuses that reset. The notification ignores the status and still activates the filter.
  ReadyToLock();
  EXPECT_EQ(Stored(Target::Lock), "<Not Found>") << "the reset at ready-to-lock was refused";
  // LockRequest sets MorLocked and MorKey before it writes the byte, so the lock is in force
  // although the caller sees the pipeline's error.
  EXPECT_STATUS(Lock(kKey), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Services().MorLocked, 1);
  EXPECT_STATUS(Control({0x01}), EFI_ACCESS_DENIED);
  // A wrong key would give EFI_ACCESS_DENIED. UnlockAttempt clears MorLocked before its write, so
  // the lock is open in spite of the error.
  EXPECT_STATUS(Lock(kKey), EFI_WRITE_PROTECTED) << "the key was accepted; the write failed";
  EXPECT_EQ(Services().MorLocked, 0);
  EXPECT_STATUS(Control({0x01}), EFI_SUCCESS);
}

TEST_F(MemoryOverwrite, WritesThroughSetVariableCoreAreNotFiltered) {
  Boot();
  ReadyToLock();
  ASSERT_STATUS(Lock({MOR_LOCKED}), EFI_SUCCESS);
  ASSERT_STATUS(Control({0x01}), EFI_ACCESS_DENIED);
  // The filter would refuse this write twice over: 0x10 is malformed, and the lock is in force.
  const UINT8 request = 0x10;
  EXPECT_STATUS(SetVariableCore(MOR_CONTROL_NAME, &MEMORY_ONLY_RESET_CONTROL_GUID, MOR_ATTRIBUTES,
                                1, &request),
                EFI_SUCCESS);
  EXPECT_EQ(Stored(Target::Control), "10");
  // The filter would have treated these 8 bytes as an unlock attempt; here they are plain data and
  // are stored whole.
  EXPECT_STATUS(SetVariableCore(MOR_LOCK_NAME, &MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID,
                                MOR_ATTRIBUTES, kKey.size(), kKey.data()),
                EFI_SUCCESS);
  EXPECT_EQ(Stored(Target::Lock), "4b6579219c3e71d2");
  EXPECT_EQ(Services().MorLocked, 1) << "the lock state is MorFilter's alone";
  // The lock was set by the byte 0x01, so the slot was empty before the write and must still be.
  EXPECT_TRUE(
      std::all_of(Services().MorKey, Services().MorKey + 8, [](UINT8 b) { return b == 0; }));
}

// ---- The key --------------------------------------------------------------------------------

// After each request: no SMRAM block the request released held either key, and none in use
// holds one; the handler's copy of the 8 data bytes was released zeroed.
TEST_F(MemoryOverwrite, TheKeyIsWipedFromEveryCopyTheRequestMade) {
  Boot();
  ReadyToLock();
  EmulatedFirmware &fw = machine_->Firmware();
  // Recording starts after boot, so only blocks released while handling the requests are examined.
  fw.RecordReleases(true);
  auto holds = [](const std::vector<UINT8> &bytes, const Bytes &key) {
    return std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) != bytes.end();
  };
  struct Request {
    const char *What;
    Bytes Data;
    EFI_STATUS Status;
  };
  // The order leads through the different paths of the filter: setting a key, a match, a mismatch,
  // and the return on an empty slot. Each must leave no copy behind, whatever its status.
  const Request requests[] = {
      {"lock with the key", kKey, EFI_SUCCESS},
      {"unlock with the key", kKey, EFI_SUCCESS},
      {"lock with the key again", kKey, EFI_SUCCESS},
      {"a wrong key", kOtherKey, EFI_ACCESS_DENIED},
      {"the right key, used up", kKey, EFI_ACCESS_DENIED},
  };
  for (const Request &r : requests) {
    SCOPED_TRACE(r.What);
    fw.ClearReleases();
    EXPECT_STATUS(Lock(r.Data), r.Status);
    std::size_t dataCopies = 0;
    for (const auto &block : fw.Releases()) {
      EXPECT_FALSE(holds(block.Bytes, kKey));
      EXPECT_FALSE(holds(block.Bytes, kOtherKey));
      // The data copy is recognised by its size of 8 bytes. It is compared with zeroes because a
      // search for the two keys would miss a partly wiped one.
      if (block.Bytes.size() == kKey.size()) {
        ++dataCopies;
        EXPECT_EQ(block.Bytes, Bytes(8, 0));
      }
    }
    // Without this count the check for zeroes would pass unnoticed if no 8-byte block had been
    // released.
    EXPECT_EQ(dataCopies, 1u) << "the handler's copy of the data";
    // After a successful lock MorKey itself holds kKey, as it must, so this can hold only as long
    // as the search does not cover the service state.
    EXPECT_FALSE(fw.LiveSmramHolds(kKey));
    EXPECT_FALSE(fw.LiveSmramHolds(kOtherKey));
  }
  EXPECT_TRUE(std::all_of(Services().MorKey, Services().MorKey + 8, [](UINT8 b) { return b == 0; }))
      << "the wrong key wiped the key slot";
}

TEST(SecretEqual, EveryByteAndBitCountsAndNothingElse) {
  const UINT8 key[8] = {0x4B, 0x65, 0x79, 0x21, 0x9C, 0x3E, 0x71, 0xD2};
  UINT8 probe[8];
  std::copy_n(key, 8, probe);
  EXPECT_TRUE(SecretEqual(key, probe, 8));
  // With length 0 there is nothing to differ, so the result is true.
  EXPECT_TRUE(SecretEqual(key, probe, 0));
  for (int byte = 0; byte < 8; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      // Flips one bit at a time, 64 single-bit differences in all, so a comparison that skips a
      // byte or masks a bit fails at that position.
      probe[byte] ^= static_cast<UINT8>(1 << bit);
      EXPECT_FALSE(SecretEqual(key, probe, 8)) << "byte " << byte << " bit " << bit;
      // The length equals the index of the changed byte, which therefore lies just past the range.
      // For byte 0 this is the empty comparison again.
      EXPECT_EQ(SecretEqual(key, probe, static_cast<UINTN>(byte)), true)
          << "the bytes before the difference are equal";
      // The same XOR restores the bit, so each round differs from the key in one bit only.
      probe[byte] ^= static_cast<UINT8>(1 << bit);
    }
  }
}

TEST(WipeSecret, ZeroesExactlyTheBytesGiven) {
  UINT8 bytes[10];
  std::fill_n(bytes, 10, UINT8{0xA5});
  // Wipes indexes 1 to 8. The bytes at 0 and 9 are guards whose 0xA5 must survive, which shows a
  // wipe that starts early or runs one byte too far.
  WipeSecret(bytes + 1, 8);
  EXPECT_EQ(bytes[0], 0xA5);
  EXPECT_TRUE(std::all_of(bytes + 1, bytes + 9, [](UINT8 b) { return b == 0; }));
  EXPECT_EQ(bytes[9], 0xA5);
}

} // namespace
