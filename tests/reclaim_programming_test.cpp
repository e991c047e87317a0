// How a reclaim programs the formatted area: the records and the GuidTable the compaction
// leaves, in runs the part splits into whole pages, measured with the flash part's counters;
// with one area (which the format has already erased), an interrupted copy-back never shows
// a variable with other data than its own; and a program call that fails anywhere in the
// copy-back leaves memory equal to the flash and the variables as they were.
#include <gtest/gtest.h>

#include <string>

#include "store/name_index.h"
#include "store/reclaim.h"
#include "store/scratch_pool.h"
#include "tests/flash_store_fixture.h"
#include "tests/status_check.h"
#include "tests/store_checks.h"
#include "tests/store_sweep.h"
#include "tests/variable_io.h"

using namespace testkit;

namespace {

constexpr std::size_t kArea = 0x8000;

// Fills the main store with 40 variables of 1 to 400 bytes, each updated once.
void Fill() {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i));
      const std::string data(static_cast<std::size_t>(1 + (i * 37 + round * 11) % 400),
                             static_cast<char>('a' + (i + round) % 26));
      ASSERT_STATUS(WriteVariable(name.c_str(), data), EFI_SUCCESS);
    }
  }
}

EFI_STATUS Reclaim(VariableStore &main) {
  VariableStore scratch;
  EFI_STATUS status = ReclaimToScratch(&main, &scratch);
  if (status == EFI_SUCCESS) {
    status = CommitReclaim(&main, &scratch, main.Ops);
    FreeScratch(scratch.Begin);
  }
  return status;
}

// A filled store reclaimed once: the variables before, the flash before and what the
// reclaim took of the part. The store is booted and filled here.
struct ReclaimedOnce {
  VariableSet Before;
  std::vector<UINT8> Initial;
  FlashCounters Counters;
};
ReclaimedOnce ReclaimFilledStore(FlashStore &store) {
  ReclaimedOnce run;
  EXPECT_STATUS(store.Boot(), EFI_SUCCESS);
  Fill();
  run.Before = ReadAll();
  run.Initial.assign(store.Part().Contents().begin(), store.Part().Contents().end());
  store.Part().ResetCounters();
  EXPECT_STATUS(Reclaim(store.Main()), EFI_SUCCESS);
  run.Counters = store.Part().Counters();
  return run;
}

// The flash as it was before the reclaim, and the driver booted over it again.
::testing::AssertionResult Restore(FlashStore &store, const std::vector<UINT8> &initial) {
  std::copy(initial.begin(), initial.end(), store.Part().Contents().begin());
  const EFI_STATUS status = store.Reboot();
  return EFI_ERROR(status) ? ::testing::AssertionFailure() << "reboot: " << StatusText(status)
                           : ::testing::AssertionSuccess();
}

// Every variable in `found` is one of `before`, with the value it has there: variables may
// be missing, but none shows data other than its own.
void ExpectOnlyOwnValues(const VariableSet &found, const VariableSet &before) {
  for (const auto &[key, value] : found) {
    const auto it = before.find(key);
    ASSERT_NE(it, before.end()) << "a variable that was never written: " << Narrow(key.name);
    EXPECT_EQ(value, it->second) << Narrow(key.name);
  }
}

class ReclaimProgramming : public ::testing::TestWithParam<bool> {
protected:
  void TearDown() override { ResetDriverState(); }
};

TEST_P(ReclaimProgramming, TheRecordsGoDownInWholePagesAndTheAnswersStay) {
  FlashStore store(FlashStoreOptions{.areaSize = kArea, .backup = GetParam()});
  const ReclaimedOnce run = ReclaimFilledStore(store);
  ASSERT_FALSE(HasFailure());
  const VariableSet &before = run.Before;
  const FlashCounters &c = run.Counters;
  VariableStore &main = store.Main();
  const UINT64 records = static_cast<UINT64>(main.Free - (main.Begin + main.HeaderSize));
  const UINT64 pages = (records + 255) / 256;
  // The records in one run and the GuidTable entry; the area header; with two areas the
  // retired and the committed state bytes; with one, a write per page of signatures.
  const UINT64 limit = GetParam() ? pages + 1 + 1 + 1 + 2 + 2 : 2 * pages + 1 + 1 + 1 + 2;
  EXPECT_LE(c.ProgramOperations, limit) << records << " bytes of records";
  EXPECT_EQ(ReadAll(), before);
  ASSERT_FALSE(EFI_ERROR(store.Reboot()));
  EXPECT_EQ(ReadAll(), before) << "after a reboot";
}

INSTANTIATE_TEST_SUITE_P(Areas, ReclaimProgramming, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "TwoAreas" : "OneArea"; });

TEST(ReclaimProgrammingOneArea, ACutCopyBackLosesVariablesButNeverShowsWrongData) {
  FlashStore store(FlashStoreOptions{.areaSize = kArea});
  const ReclaimedOnce run = ReclaimFilledStore(store);
  ASSERT_FALSE(HasFailure());
  const VariableSet &before = run.Before;
  const std::uint64_t operations = run.Counters.EraseProgramOperations;
  ASSERT_GE(operations, 3u);
  std::size_t cuts = 0;
  for (std::uint64_t n = 1; n <= operations; ++n) {
    for (std::uint64_t shape = 0; shape < 4; ++shape) {
      SCOPED_TRACE("power cut at operation " + std::to_string(n) + ", tear shape " +
                   std::to_string(shape));
      ASSERT_TRUE(Restore(store, run.Initial));
      FlashPart &part = store.Part();
      part.CutPowerAt(n, shape + n);
      EXPECT_TRUE(EFI_ERROR(Reclaim(store.Main())));
      ASSERT_TRUE(part.PowerCutReached());
      ASSERT_FALSE(EFI_ERROR(store.Reboot()));
      ExpectOnlyOwnValues(ReadAll(), before);
      ++cuts;
    }
  }
  EXPECT_EQ(cuts, 4 * operations);
}

TEST_P(ReclaimProgramming, AFailedWriteAnywhereLeavesMemoryEqualToFlashAndTheVariables) {
  FlashStore store(FlashStoreOptions{.areaSize = kArea, .backup = GetParam()});
  const ReclaimedOnce run = ReclaimFilledStore(store);
  ASSERT_FALSE(HasFailure());
  const VariableSet &before = run.Before;
  const std::uint64_t writes = run.Counters.Writes;
  ASSERT_GE(writes, 3u);
  int failed = 0;
  for (std::uint64_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
    ASSERT_TRUE(Restore(store, run.Initial));
    // The failed call programs half of its range before it stops.
    store.Part().FailNth(FlashCall::Write, n, 100);
    const EFI_STATUS status = Reclaim(store.Main());
    failed += EFI_ERROR(status) ? 1 : 0;
    EXPECT_TRUE(store.MemoryEqualsFlash());
    if (EFI_ERROR(status)) {
      // A failed reclaim is repaired the way SetVariable repairs it.
      EXPECT_FALSE(EFI_ERROR(RecoverStore(&store.Main())));
    }
    EXPECT_EQ(ReadAll(), before) << "in memory";
    ASSERT_FALSE(EFI_ERROR(store.Reboot()));
    EXPECT_EQ(ReadAll(), before) << "after a reboot";
  }
  // The second attempt of a reclaim writes again from the scratch copy, so a single failed
  // call only rarely fails the whole reclaim.
  EXPECT_LT(failed, static_cast<int>(writes));
}

TEST_P(ReclaimProgramming, APersistentWriteFailureLeavesMemoryAsFlashHoldsItForRecovery) {
  // From the n-th program call of the reclaim on, every program call fails (touching part of
  // its range); then the part works again and the store is recovered as SetVariable does.
  // Memory must hold only what the flash accepted, before and after the recovery, so that
  // the services read what a reboot reads and no variable shows data other than its own.
  // With a backup area the previous image survives in the other area and comes back whole.
  // With the name index on, each variable is read first, so that its node remembers where
  // its latest instance was.
  FlashStore store(FlashStoreOptions{.areaSize = kArea, .backup = GetParam()});
  const ReclaimedOnce run = ReclaimFilledStore(store);
  ASSERT_FALSE(HasFailure());
  const VariableSet &before = run.Before;
  const std::uint64_t writes = run.Counters.Writes;
  ASSERT_GE(writes, 3u);
  for (std::uint64_t n = 1; n <= writes; ++n) {
    for (const UINT64 touched : {UINT64{0}, UINT64{37}, UINT64{100}, UINT64{1000}}) {
      for (const bool indexed : {false, true}) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) +
                     " and every later one fail, each after programming " +
                     std::to_string(touched) + " bytes" + (indexed ? ", with the name index" : ""));
        ASSERT_TRUE(Restore(store, run.Initial));
        if (indexed) {
          IndexStart();
          ASSERT_TRUE(IndexEnabled());
          ASSERT_EQ(ReadAll(), before);
        }
        FlashPart &part = store.Part();
        part.FailNth(FlashCall::Write, n, touched, true);
        EXPECT_TRUE(EFI_ERROR(Reclaim(store.Main())));
        part.FailNth(FlashCall::Write, 0);
        EXPECT_FALSE(EFI_ERROR(RecoverStore(&store.Main())));
        EXPECT_TRUE(store.MemoryEqualsFlash()) << "after the recovery";
        const VariableSet inMemory = ReadAll();
        ExpectOnlyOwnValues(inMemory, before);
        if (GetParam()) {
          EXPECT_EQ(inMemory, before);
        }
        ASSERT_FALSE(EFI_ERROR(store.Reboot()));
        EXPECT_EQ(ReadAll(), inMemory) << "a reboot reads what the services read";
      }
    }
  }
}

} // namespace
