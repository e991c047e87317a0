// The power-loss sweep: each scenario is first run once to record its erase and program
// operations; then, for every cut point k, the initial flash contents are put back, power is
// cut during the k-th operation (which is torn: a prefix done, one byte half-changed), and
// the driver boots again over the same flash through its entry point (which loads the store,
// builds the StoreSet and imports the sibling's copies). Each cut point is tried in several tear
// shapes, each a tear seed of the part's.
//
// After each reboot the store must show either the variables from before the scenario or
// those from after it, exactly, and must stay usable: it takes a further record and reads it
// back, also across another reboot (a store that fails the clean-store check is reclaimed
// first, as SetVariable does before it writes).
//
// A cut point that shows neither fails the sweep, whatever operation it tore: that includes
// the 3-byte Next link of an update, whose torn value leaves the previous instance the end of
// its chain. Each scenario prints one summary line with the figures.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "tests/status_check.h"
#include "tests/store_sweep.h"

using namespace testkit;
using namespace testkit::sweep;

namespace {

// Tear shapes tried at each cut point.
constexpr std::uint64_t kTearShapes = 8;

struct Figures {
  std::size_t cutPoints = 0;
  std::size_t tried = 0;
  std::size_t old = 0;
  std::size_t fresh = 0;
  std::size_t reclaimed = 0;
  std::map<std::string, std::size_t> lost;
  std::map<std::string, std::size_t> byKind; // cut points by the kind of operation torn
};

std::string Summary(const std::string &name, const Figures &f) {
  std::size_t lost = 0;
  std::string kinds;
  for (const auto &[kind, count] : f.lost) {
    lost += count;
    kinds += (kinds.empty() ? "" : ", ") + kind + ": " + std::to_string(count);
  }
  std::string line = "power-loss sweep, " + name + ": " + std::to_string(f.cutPoints) +
                     " cut points x " + std::to_string(kTearShapes) + " tear shapes, tried " +
                     std::to_string(f.tried) + ", survived " + std::to_string(f.old + f.fresh) +
                     " (old " + std::to_string(f.old) + ", new " + std::to_string(f.fresh) +
                     "), not survived " + std::to_string(lost);
  if (!kinds.empty()) {
    line += " (" + kinds + ")";
  }
  line += "; reclaimed before the next write " + std::to_string(f.reclaimed);
  std::string tried;
  for (const auto &[kind, count] : f.byKind) {
    tried += (tried.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  return line + "; cut points by operation: " + tried;
}

// One cut point in one tear shape: the cut falls on the k-th operation of the scenario,
// torn by another seed at another position with another bit pattern.
void SweepCutPoint(ScenarioBench &bench, const Scenario &s,
                   const std::vector<FlashOperationRecord> &operations, std::uint64_t k,
                   std::uint64_t shape, Figures &figures) {
  FlashStore &store = bench.Store();
  const FlashOperationRecord &op = operations[k - 1];
  const std::string kind = KindOf(op);
  SCOPED_TRACE(::testing::Message()
               << s.name << ": power cut at operation " << k << " of " << operations.size() << " ("
               << kind << " at offset 0x" << std::hex << op.Offset << ", " << std::dec << op.Length
               << " bytes), tear shape " << shape);
  ASSERT_TRUE(bench.Restore());
  FlashPart &part = store.Part();
  part.CutPowerAt(k, shape + k);
  EXPECT_TRUE(EFI_ERROR(bench.Run()));
  ASSERT_TRUE(part.PowerCutReached());

  const EFI_STATUS rebooted = store.Reboot();
  EXPECT_FALSE(EFI_ERROR(rebooted)) << "reboot: " << StatusText(rebooted);
  const VariableSet got = ReadAll();
  ++figures.tried;
  ++figures.byKind[kind];
  // Each scenario is one operation of the store: a store that shows some variables old and
  // some new has lost its atomicity, and fails as a lost one does.
  const stress::CutJudgement judgement = stress::JudgeCut(s.before, s.after, got);
  if (judgement.verdict == stress::CutVerdict::Old) {
    ++figures.old;
  } else if (judgement.verdict == stress::CutVerdict::New) {
    ++figures.fresh;
  } else {
    ++figures.lost[kind];
    ADD_FAILURE() << "neither the old nor the new variables ("
                  << stress::VerdictName(judgement.verdict) << "): " << Describe(got)
                  << "\n  before " << Describe(s.before) << "\n  after " << Describe(s.after);
  }
  bool reclaimed = false;
  EXPECT_TRUE(StoreIsUsable(store, &reclaimed));
  figures.reclaimed += reclaimed ? 1 : 0;
}

void Sweep(const Scenario &s) {
  ScenarioBench bench(s);
  FlashStore &store = bench.Store();

  // The measuring run: the scenario's operations, and what it leaves.
  ASSERT_TRUE(bench.Restore());
  std::vector<FlashOperationRecord> operations;
  store.Part().ResetCounters();
  store.Part().SetJournal(&operations);
  ASSERT_STATUS(bench.Run(), EFI_SUCCESS) << s.name;
  store.Part().SetJournal(nullptr);
  ASSERT_FALSE(operations.empty());
  ASSERT_EQ(ReadAll(), s.after) << "in memory after a clean run";
  ASSERT_FALSE(EFI_ERROR(store.Reboot()));
  ASSERT_EQ(ReadAll(), s.after) << "after a clean run and a reboot";
  ASSERT_TRUE(bench.Restore());
  ASSERT_EQ(ReadAll(), s.before);

  Figures figures;
  figures.cutPoints = operations.size();
  for (std::uint64_t k = 1; k <= operations.size(); ++k) {
    for (std::uint64_t shape = 0; shape < kTearShapes; ++shape) {
      SweepCutPoint(bench, s, operations, k, shape, figures);
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
  }
  const std::string line = Summary(s.name, figures);
  std::cout << line << "\n";
  ::testing::Test::RecordProperty(s.name, line);
}

Scenario Make(std::string name, std::function<EFI_STATUS(FlashStore &)> run, VariableSet after) {
  Scenario s;
  s.name = std::move(name);
  s.run = std::move(run);
  s.before = SetOf(kStartSet);
  s.after = std::move(after);
  return s;
}

Scenario WithBackup(Scenario s) {
  s.backup = true;
  return s;
}

class PowerLossSweep : public ::testing::Test {
protected:
  void TearDown() override { ResetDriverState(); }
  const VariableSet start_ = SetOf(kStartSet);
};

TEST_F(PowerLossSweep, AppendOfANewVariable) {
  Sweep(Make(
      "append of a new variable", [](FlashStore &s) { return Add(s.Main(), kEpsilon); },
      With(start_, kEpsilon)));
}

TEST_F(PowerLossSweep, AppendOfANewVariableUnderAKnownGuid) {
  Sweep(Make(
      "append of a new variable under a known GUID",
      [](FlashStore &s) { return Add(s.Main(), kEta); }, With(start_, kEta)));
}

TEST_F(PowerLossSweep, UpdateOfAVariableWithOneRecord) {
  Sweep(Make(
      "update of a variable with one record", [](FlashStore &) { return Update(kAlpha2); },
      With(start_, kAlpha2)));
}

TEST_F(PowerLossSweep, UpdateOfAVariableWithAnUpdateChain) {
  Sweep(Make(
      "update of a variable with an update chain", [](FlashStore &) { return Update(kBeta3); },
      With(start_, kBeta3)));
}

TEST_F(PowerLossSweep, FormatRewriteAndCommitIntoAnErasedBackupArea) {
  Sweep(WithBackup(Make(
      "format, rewrite and commit (backup area erased)",
      [](FlashStore &s) { return Reformat(s, kNewSet); }, SetOf(kNewSet))));
}

TEST_F(PowerLossSweep, FormatRewriteAndCommitOverARetiredImage) {
  Scenario s = WithBackup(Make(
      "format, rewrite and commit (backup area holds a retired image)",
      [](FlashStore &store) { return Reformat(store, kNewSet); }, SetOf(kNewSet)));
  s.build = WriteStartStoreAfterAFormat;
  Sweep(s);
}

} // namespace
