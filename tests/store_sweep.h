// Shared pieces of the two exhaustive fault sweeps over the flash-backed main store (the
// fail-Nth sweep and the power-loss sweep): the store contents the scenarios start from, the
// scenarios themselves, a recorder of the erase and program operations that reach the part,
// and the check that a store is still usable after a fault (the variable sets they compare
// come from tests/store_checks.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "store/flash_store.h"
#include "store/lookup.h"
#include "store/reclaim.h"
#include "store/record_writer.h"
#include "store/store_view.h"
#include "tests/flash_store_fixture.h"
#include "tests/store_checks.h"

namespace testkit::sweep {

inline constexpr UINT32 kNvBsRt = 0x07;
inline constexpr EFI_GUID kOtherVendor = {0xA5A5A5A5, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kNewVendor = {0x5A5A5A5A, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
inline constexpr std::size_t kSweepArea = 0x8000;

// ---- Writing through the record writer --------------------------------------------------------

struct Var {
  const char16_t *name;
  const EFI_GUID *guid;
  std::string_view data;
};

inline EFI_STATUS Add(VariableStore &store, const Var &v) {
  return AppendRecord(&store, {.Name = v.name,
                               .Guid = v.guid,
                               .Attributes = kNvBsRt,
                               .DataSize = v.data.size(),
                               .Data = v.data.data()});
}

inline EFI_STATUS Update(const Var &v) {
  VariableMatch match;
  if (!FindVariable(v.name, v.guid, &match)) {
    return EFI_NOT_FOUND;
  }
  return AppendUpdateRecord(match.Store, {.Base = match.Record,
                                          .NameSize = match.NameSize,
                                          .Latest = match.Latest,
                                          .Attributes = kNvBsRt,
                                          .DataSize = v.data.size(),
                                          .Data = v.data.data()});
}

inline EFI_STATUS Delete(const Var &v) {
  VariableMatch match;
  if (!FindVariable(v.name, v.guid, &match)) {
    return EFI_NOT_FOUND;
  }
  return InvalidateRecord(match.Record, match.Store);
}

inline VariableSet SetOf(const std::vector<Var> &vars) {
  VariableSet set;
  for (const Var &v : vars) {
    set[KeyOf(v.name, *v.guid)] = {kNvBsRt, std::string(v.data)};
  }
  return set;
}

// The store every scenario starts from: a variable with one record, one with an update
// chain, one under a second GUID, and a deleted one.
inline const Var kAlpha{u"Alpha", &kTestVendor, "alpha, first"};
inline const Var kBeta1{u"Beta", &kTestVendor, "beta-1"};
inline const Var kBeta2{u"Beta", &kTestVendor, "beta, second"};
inline const Var kGamma{u"Gamma", &kOtherVendor, "gamma value"};
inline const Var kDelta{u"Delta", &kTestVendor, "delta (deleted)"};

inline const std::vector<Var> kStartSet = {kAlpha, kBeta2, kGamma};

// What the scenarios write. The data lengths differ from every fixed length KindOf tells
// apart.
inline const Var kEpsilon{u"Epsilon", &kNewVendor, "epsilon, new"};
inline const Var kEta{u"Eta", &kOtherVendor, "eta, known GUID"};
inline const Var kAlpha2{u"Alpha", &kTestVendor, "alpha, second value"};
inline const Var kBeta3{u"Beta", &kTestVendor, "beta, third value"};
inline const Var kGammaNew{u"Gamma", &kOtherVendor, "gamma, rewritten"};
inline const Var kZeta{u"Zeta", &kNewVendor, "zeta, new one"};
// The variables a format rewrites: one kept, one with a new value, one new, two dropped.
inline const std::vector<Var> kNewSet = {kAlpha, kGammaNew, kZeta};

inline VariableSet With(VariableSet set, const Var &v) {
  set[KeyOf(v.name, *v.guid)] = {kNvBsRt, std::string(v.data)};
  return set;
}

inline VariableSet Without(VariableSet set, const Var &v) {
  set.erase(KeyOf(v.name, *v.guid));
  return set;
}

inline void WriteStartStore(FlashStore &store) {
  for (const EFI_STATUS status :
       {Add(store.Main(), kAlpha), Add(store.Main(), kBeta1), Update(kBeta2),
        Add(store.Main(), kGamma), Add(store.Main(), kDelta), Delete(kDelta)}) {
    ASSERT_EQ(status, EFI_SUCCESS);
  }
}

// Formats the store and writes `vars` into it, then commits, the way reclaim does it: a
// failed rewrite is rolled back with CommitFormat(failed), and so is a failed commit.
inline EFI_STATUS Reformat(FlashStore &store, const std::vector<Var> &vars) {
  VariableStore &main = store.Main();
  StoreOps *ops = main.Ops;
  EFI_STATUS status = ops->FormatStore(ops, main.Begin, main.Length);
  if (EFI_ERROR(status)) {
    return status;
  }
  OpenStoreView(&main);
  for (const Var &v : vars) {
    status = Add(main, v);
    if (EFI_ERROR(status)) {
      break;
    }
  }
  const EFI_STATUS committed = ops->CommitFormat(ops, EFI_ERROR(status), main.Begin);
  if (!EFI_ERROR(status) && EFI_ERROR(committed)) {
    ops->CommitFormat(ops, true, main.Begin);
    return committed;
  }
  return status;
}

// The same start set, but reached through an earlier format: the first area holds a retired
// image and the store lives in the second.
inline void WriteStartStoreAfterAFormat(FlashStore &store) {
  ASSERT_EQ(Add(store.Main(), kAlpha), EFI_SUCCESS);
  ASSERT_EQ(Add(store.Main(), kBeta1), EFI_SUCCESS);
  ASSERT_EQ(Reformat(store, {kAlpha, kBeta1}), EFI_SUCCESS);
  ASSERT_EQ(store.Ops().ActiveArea, kFlashBase + kSweepArea);
  for (const EFI_STATUS status :
       {Update(kBeta2), Add(store.Main(), kGamma), Add(store.Main(), kDelta), Delete(kDelta)}) {
    ASSERT_EQ(status, EFI_SUCCESS);
  }
}

// ---- Scenarios ----------------------------------------------------------------------------

struct Scenario {
  std::string name;
  bool backup = false;
  std::function<void(FlashStore &)> build = WriteStartStore; // the initial flash contents
  std::function<void(FlashStore &)> prepare;                 // after each boot, unfaulted
  std::function<EFI_STATUS(FlashStore &)> run;               // the operation under test
  VariableSet before;                                        // what a reboot may show
  VariableSet after;
};

// Runs a scenario again and again from the same flash contents.
class ScenarioBench {
public:
  explicit ScenarioBench(const Scenario &scenario)
      : scenario_(scenario),
        store_(FlashStoreOptions{.areaSize = kSweepArea, .backup = scenario.backup}) {
    if (store_.Boot() != EFI_SUCCESS) {
      ADD_FAILURE() << scenario.name << ": the first boot failed";
    }
    scenario.build(store_);
    initial_.assign(store_.Part().Contents().begin(), store_.Part().Contents().end());
  }

  // Puts the initial contents back, boots on them with fault modes cleared, and prepares.
  ::testing::AssertionResult Restore() {
    store_.Part().Reboot();
    std::copy(initial_.begin(), initial_.end(), store_.Part().Contents().begin());
    const EFI_STATUS status = store_.Boot();
    if (status != EFI_SUCCESS) {
      return ::testing::AssertionFailure() << "boot on the initial contents: " << status;
    }
    if (scenario_.prepare) {
      scenario_.prepare(store_);
    }
    return ::testing::AssertionSuccess();
  }

  EFI_STATUS Run() { return scenario_.run(store_); }

  FlashStore &Store() { return store_; }
  const Scenario &Definition() const { return scenario_; }

private:
  const Scenario &scenario_;
  FlashStore store_;
  std::vector<UINT8> initial_;
};

// ---- Recording the operations that reach the part -------------------------------------------

struct FlashOperation {
  bool erase = false;
  EFI_PHYSICAL_ADDRESS address = 0;
  UINT64 length = 0;
};

// While alive, the store's flash operations go through a recorder that keeps every erase and
// program of a non-empty range (the operations a power cut can fall on) and then passes the
// call on to the part.
class FlashRecorder {
public:
  explicit FlashRecorder(FlashStoreOps &ops) : ops_(ops), saved_(ops.Device) {
    current_ = this;
    ops.Device = &table_;
  }
  ~FlashRecorder() {
    ops_.Device = saved_;
    current_ = nullptr;
  }
  FlashRecorder(const FlashRecorder &) = delete;
  FlashRecorder &operator=(const FlashRecorder &) = delete;

  const std::vector<FlashOperation> &Operations() const { return operations_; }

private:
  static EFI_STATUS Read(EFI_PHYSICAL_ADDRESS address, UINT64 length, void *buffer) {
    return FlashPart::DeviceTable()->Read(address, length, buffer);
  }
  static EFI_STATUS Erase(EFI_PHYSICAL_ADDRESS address, UINT64 length) {
    if (length != 0) {
      current_->operations_.push_back({true, address, length});
    }
    return FlashPart::DeviceTable()->Erase(address, length);
  }
  static EFI_STATUS Write(EFI_PHYSICAL_ADDRESS address, UINT64 length, const void *source) {
    if (length != 0) {
      current_->operations_.push_back({false, address, length});
    }
    return FlashPart::DeviceTable()->Write(address, length, source);
  }
  static EFI_STATUS WriteEnable() { return FlashPart::DeviceTable()->WriteEnable(); }
  static EFI_STATUS WriteDisable() { return FlashPart::DeviceTable()->WriteDisable(); }

  static inline FlashRecorder *current_ = nullptr;
  static inline FlashDevice table_ = {Read, Erase, Write, nullptr, WriteEnable, WriteDisable};

  FlashStoreOps &ops_;
  FlashDevice *saved_;
  std::vector<FlashOperation> operations_;
};

// What an operation writes, told from where it lands in its area and how long it is. The
// scenarios use data lengths that none of these fixed lengths share.
inline std::string KindOf(const FlashOperation &op) {
  const UINT64 offset = (op.address - kFlashBase) % kSweepArea;
  if (op.erase) {
    return "area erase";
  }
  if (offset == 0 && op.length == kAreaHeaderSize) {
    return "area header";
  }
  if (offset == 72 + 23 && op.length == 1) {
    return "area state byte";
  }
  if (op.length == 3) {
    return "link (Next)";
  }
  if (op.length == 10) {
    return "record header";
  }
  if (op.length == 4) {
    return "record signature";
  }
  if (op.length == 16 && offset >= kSweepArea - 16 * 256) {
    return "GuidTable entry";
  }
  return "record body";
}

// ---- Usability ------------------------------------------------------------------------------

inline bool MemoryEqualsFlash(FlashStore &store) {
  const std::span<UINT8> flash = store.ActiveBytes();
  return std::equal(store.Image().begin(), store.Image().end(), flash.begin());
}

inline const Var kProbe{u"UsableAfterwards", &kNewVendor, "written after the fault"};

// The store takes a further record and gives it back, also after one more reboot, while every
// other variable stays as it was. A store that fails the clean-store check is first reclaimed,
// as SetVariable does before writing into it; `reclaimed` tells whether that was needed.
inline ::testing::AssertionResult StoreIsUsable(FlashStore &store, bool *reclaimed) {
  const VariableSet found = ReadAll();
  *reclaimed = !StoreIsClean(store.Main());
  if (*reclaimed) {
    VariableStore scratch;
    EFI_STATUS status = ReclaimToScratch(&store.Main(), &scratch);
    if (status == EFI_SUCCESS) {
      status = CommitReclaim(&store.Main(), &scratch, store.Main().Ops);
      FreeScratch(scratch.Begin);
    }
    if (EFI_ERROR(status)) {
      return ::testing::AssertionFailure() << "reclaim of the unclean store: " << status;
    }
    if (!StoreIsClean(store.Main()) || ReadAll() != found) {
      return ::testing::AssertionFailure() << "reclaim changed the store: " << Describe(ReadAll());
    }
  }
  const EFI_STATUS added = Add(store.Main(), kProbe);
  if (added != EFI_SUCCESS) {
    return ::testing::AssertionFailure() << "AppendRecord after the fault: " << added;
  }
  if (!MemoryEqualsFlash(store)) {
    return ::testing::AssertionFailure() << "memory and flash differ after the new record";
  }
  VariableSet expected = found;
  expected[KeyOf(kProbe.name, *kProbe.guid)] = {kNvBsRt, std::string(kProbe.data)};
  if (ReadAll() != expected) {
    return ::testing::AssertionFailure() << "read back: " << Describe(ReadAll());
  }
  const EFI_STATUS rebooted = store.Reboot();
  if (EFI_ERROR(rebooted)) {
    return ::testing::AssertionFailure() << "second reboot: " << rebooted;
  }
  if (ReadAll() != expected) {
    return ::testing::AssertionFailure() << "after the second reboot: " << Describe(ReadAll());
  }
  return ::testing::AssertionSuccess();
}

} // namespace testkit::sweep
