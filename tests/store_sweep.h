// Shared pieces of the exhaustive fault sweeps over the flash-backed main store (the fail-Nth
// sweep, the power-loss sweep and the area-state sweep): the store contents the scenarios
// start from, the scenarios themselves, what the operations the part journals write, and the check
// that a store is still usable after a fault (the variable sets they compare come from
// tests/store_checks.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/flash_store.h"
#include "tests/flash_store_fixture.h"
#include "tests/store_checks.h"
#include "tests/variable_io.h"

namespace testkit::sweep {

inline constexpr EFI_GUID kOtherVendor = {0xA5A5A5A5, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kNewVendor = {0x5A5A5A5A, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
// The size of each area of the swept store.
inline constexpr std::size_t kSweepArea = 0x8000;

// ---- Writing through the record writer ----------------------------------------------------

// A variable written by the sweeps, always with kNvBsRt.
struct Var {
  const char16_t *name;
  const EFI_GUID *guid;
  std::string_view data;
};

// AppendRecord of a new variable `v` into `store`.
EFI_STATUS Add(VariableStore &store, const Var &v);

// AppendUpdateRecord of `v` over its current record; EFI_NOT_FOUND when it has none.
EFI_STATUS Update(const Var &v);

// InvalidateRecord of `v`'s current record; EFI_NOT_FOUND when it has none.
EFI_STATUS Delete(const Var &v);

// The variable set holding exactly `vars`.
VariableSet SetOf(const std::vector<Var> &vars);

// `set` with `v` added or given its value.
VariableSet With(VariableSet set, const Var &v);

// `set` without `v`.
VariableSet Without(VariableSet set, const Var &v);

// The store every scenario starts from: a variable with one record, one with an update
// chain, one under a second GUID, and a deleted one.
inline constexpr Var kAlpha{u"Alpha", &kTestVendor, "alpha, first"};
inline constexpr Var kBeta1{u"Beta", &kTestVendor, "beta-1"};
inline constexpr Var kBeta2{u"Beta", &kTestVendor, "beta, second"};
inline constexpr Var kGamma{u"Gamma", &kOtherVendor, "gamma value"};
inline constexpr Var kDelta{u"Delta", &kTestVendor, "delta (deleted)"};

// What the start store holds: kAlpha, kBeta2, kGamma.
extern const std::vector<Var> kStartSet;

// What the scenarios write. The data lengths differ from every fixed length KindOf tells
// apart.
inline constexpr Var kEpsilon{u"Epsilon", &kNewVendor, "epsilon, new"};
inline constexpr Var kEta{u"Eta", &kOtherVendor, "eta, known GUID"};
inline constexpr Var kAlpha2{u"Alpha", &kTestVendor, "alpha, second value"};
inline constexpr Var kBeta3{u"Beta", &kTestVendor, "beta, third value"};
inline constexpr Var kGammaNew{u"Gamma", &kOtherVendor, "gamma, rewritten"};
inline constexpr Var kZeta{u"Zeta", &kNewVendor, "zeta, new one"};

// The variables a format rewrites: one kept, one with a new value, one new, two dropped
// (kAlpha, kGammaNew, kZeta).
extern const std::vector<Var> kNewSet;

// Writes the start store (kAlpha, kBeta1 then kBeta2, kGamma, kDelta deleted) into `store`.
void WriteStartStore(FlashStore &store);

// Formats the store and writes `vars` into it, then commits, the way reclaim does it: a
// failed rewrite is rolled back with CommitFormat(failed), and so is a failed commit.
EFI_STATUS Reformat(FlashStore &store, const std::vector<Var> &vars);

// The same start set, but reached through an earlier format: the first area holds a retired
// image and the store lives in the second.
void WriteStartStoreAfterAFormat(FlashStore &store);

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
  // Boots a store of kSweepArea-byte areas (two with `scenario.backup`), builds the
  // scenario's contents and keeps them as the initial flash contents.
  explicit ScenarioBench(const Scenario &scenario);

  // Puts the initial contents back, boots on them with fault modes cleared, and prepares.
  ::testing::AssertionResult Restore();

  // Runs the operation under test once.
  EFI_STATUS Run() { return scenario_.run(store_); }

  FlashStore &Store() { return store_; }
  const Scenario &Definition() const { return scenario_; }

private:
  const Scenario &scenario_;
  FlashStore store_;
  std::vector<UINT8> initial_;
};

// ---- The operations that reach the part -----------------------------------------------------

// What an operation writes (stress/cut_points.h), in the swept store's areas. The scenarios use
// data lengths that none of its fixed lengths share.
std::string KindOf(const FlashOperationRecord &op);

// ---- Usability ------------------------------------------------------------------------------

// The variable StoreIsUsable writes.
inline constexpr Var kProbe{u"UsableAfterwards", &kNewVendor, "written after the fault"};

// The store takes a further record and gives it back, also after one more reboot, while every
// other variable stays as it was. A store that fails the clean-store check is first reclaimed,
// as SetVariable does before writing into it; `reclaimed` tells whether that was needed.
::testing::AssertionResult StoreIsUsable(FlashStore &store, bool *reclaimed);

} // namespace testkit::sweep
