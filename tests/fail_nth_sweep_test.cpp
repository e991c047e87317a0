// The fail-Nth sweep: for each store operation below, the N-th call of one kind of flash
// call (Read, Erase, Write, WriteEnable) is made to fail, once touching nothing and once
// touching part of its range, for every N until the operation completes without reaching N.
//
// Operations: AppendRecord of a new variable (with a new GUID), AppendUpdateRecord,
// InvalidateRecord, FormatStore of a single area, FormatStore with a backup area, and
// CommitFormat after a format and the rewrite of the records (backup area).
//
// What is asserted after each run:
// 1. The result is EFI_DEVICE_ERROR exactly when the failure was reached (the operation made
//    at least N calls of the kind), otherwise EFI_SUCCESS. Every Erase, Write and WriteEnable
//    these operations make lies on their success path, so every one of them matters: no
//    failure may be absorbed. Read is not called on any success path (only to re-read memory
//    after a failure), so its sweep must end at N = 1 with nothing injected; that is checked.
// 2. The memory image equals the active flash area byte for byte. FormatStore is the one
//    exception, and it is checked exactly (CheckFailedFormat): when the erase succeeded and
//    programming the area header failed, only the header is re-read and the rest of memory
//    still holds the previous image while flash holds 0xFF; when WriteEnable fails after the
//    switch to the other area, nothing was written and memory is the previous image with the
//    state byte of an area being filled. Both are deliberate: the memory image is the copy
//    from which store recovery merges the variables back.
// 3. The variables that the services see, in memory and after a reboot, are those from
//    before the operation or those from after it (not checked for the single-area format,
//    which by design leaves no previous image to return to). That includes a failed link
//    write of AppendUpdateRecord that programmed part of the three Next bytes: the previous
//    instance then keeps a Next that is no valid distance and stays the latest instance.
#include <gtest/gtest.h>

#include <iostream>

#include "store/area_header.h"
#include "tests/status_check.h"
#include "tests/store_sweep.h"

using namespace testkit;
using namespace testkit::sweep;

namespace {

constexpr std::size_t kStateOffset = 72 + 23;
constexpr UINT8 kFilling = 0xFC;

EFI_STATUS FormatOnly(FlashStore &store) {
  StoreOps *ops = store.Main().Ops;
  return ops->FormatStore(ops, store.Main().Begin, store.Main().Length);
}

enum class Check { Exact, Format };

struct FailScenario {
  Scenario scenario;
  Check memoryCheck = Check::Exact;
  bool checkSets = true;
};

std::vector<FailScenario> Scenarios() {
  const VariableSet start = SetOf(kStartSet);
  std::vector<FailScenario> list(6);
  list[0].scenario.name = "AppendRecord of a new variable";
  list[0].scenario.run = [](FlashStore &s) { return Add(s.Main(), kEpsilon); };
  list[0].scenario.after = With(start, kEpsilon);
  list[1].scenario.name = "AppendUpdateRecord";
  list[1].scenario.run = [](FlashStore &) { return Update(kAlpha2); };
  list[1].scenario.after = With(start, kAlpha2);
  list[2].scenario.name = "InvalidateRecord";
  list[2].scenario.run = [](FlashStore &) { return Delete(kGamma); };
  list[2].scenario.after = Without(start, kGamma);
  list[3].scenario.name = "FormatStore, single area";
  list[3].scenario.run = FormatOnly;
  list[3].memoryCheck = Check::Format;
  list[3].checkSets = false;
  list[4].scenario.name = "FormatStore with a backup area";
  list[4].scenario.backup = true;
  list[4].scenario.run = FormatOnly;
  list[4].scenario.after = start; // without a commit a reboot still finds the old area
  list[4].memoryCheck = Check::Format;
  list[5].scenario.name = "CommitFormat after a format";
  list[5].scenario.backup = true;
  list[5].scenario.prepare = [](FlashStore &s) {
    ASSERT_STATUS(FormatOnly(s), EFI_SUCCESS);
    OpenStoreView(&s.Main());
    for (const Var &v : kNewSet) {
      ASSERT_STATUS(Add(s.Main(), v), EFI_SUCCESS);
    }
  };
  list[5].scenario.run = [](FlashStore &s) {
    StoreOps *ops = s.Main().Ops;
    return ops->CommitFormat(ops, false, s.Main().Begin);
  };
  list[5].scenario.after = SetOf(kNewSet);
  for (FailScenario &fs : list) {
    if (fs.checkSets) {
      fs.scenario.before = start;
    }
  }
  return list;
}

const char *NameOf(FlashCall kind) {
  switch (kind) {
  case FlashCall::Read:
    return "Read";
  case FlashCall::Erase:
    return "Erase";
  case FlashCall::Write:
    return "Write";
  case FlashCall::WriteEnable:
    return "WriteEnable";
  }
  return "?";
}

std::vector<UINT64> TouchesOf(FlashCall kind) {
  switch (kind) {
  case FlashCall::Read:
    return {0, 5};
  case FlashCall::Erase:
    return {0, 1};
  case FlashCall::Write:
    return {0, 1, 5};
  case FlashCall::WriteEnable:
    return {0};
  }
  return {0};
}

bool Equal(std::span<const UINT8> a, std::span<const UINT8> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool Erased(std::span<const UINT8> a) {
  return std::all_of(a.begin(), a.end(), [](UINT8 b) { return b == 0xFF; });
}

// What a failed FormatStore leaves, by the kind of call that failed (see the file comment).
::testing::AssertionResult CheckFailedFormat(FlashStore &store, FlashCall kind,
                                             const std::vector<UINT8> &imageBefore,
                                             const std::vector<UINT8> &flashBefore, bool backup) {
  const std::span<const UINT8> image = store.Image();
  const std::span<const UINT8> active = store.ActiveBytes();
  const std::size_t d = AreaHeaderSize(imageBefore.data());
  switch (kind) {
  case FlashCall::Erase:
  case FlashCall::Read:
    if (!Equal(image, active)) {
      return ::testing::AssertionFailure() << "memory differs from flash";
    }
    return ::testing::AssertionSuccess();
  case FlashCall::Write:
    if (!Equal(image.first(d), active.first(d))) {
      return ::testing::AssertionFailure() << "the area header was not re-read";
    }
    if (!Equal(image.subspan(d), std::span(imageBefore).subspan(d))) {
      return ::testing::AssertionFailure() << "memory lost the previous records";
    }
    if (!Erased(active.subspan(d))) {
      return ::testing::AssertionFailure() << "the active area is not erased behind its header";
    }
    return ::testing::AssertionSuccess();
  case FlashCall::WriteEnable: {
    if (!Equal(store.Part().Contents(), flashBefore)) {
      return ::testing::AssertionFailure() << "flash changed without a write window";
    }
    std::vector<UINT8> expected = imageBefore;
    if (backup) {
      expected[kStateOffset] = kFilling;
    } else if (!Equal(image, active)) {
      return ::testing::AssertionFailure() << "memory differs from flash";
    }
    if (!Equal(image, expected)) {
      return ::testing::AssertionFailure() << "memory is not the previous image";
    }
    return ::testing::AssertionSuccess();
  }
  }
  return ::testing::AssertionFailure() << "unknown kind";
}

::testing::AssertionResult OneOf(const VariableSet &got, const Scenario &s) {
  if (got == s.before || got == s.after) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "variables " << Describe(got) << "\n  before "
                                       << Describe(s.before) << "\n  after " << Describe(s.after);
}

void Sweep(const FailScenario &fs) {
  const Scenario &s = fs.scenario;
  ScenarioBench bench(s);
  FlashStore &store = bench.Store();
  std::size_t injected = 0;
  for (const FlashCall kind :
       {FlashCall::Read, FlashCall::Erase, FlashCall::Write, FlashCall::WriteEnable}) {
    for (const UINT64 touch : TouchesOf(kind)) {
      for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << s.name << ": " << NameOf(kind) << " #" << n
                                          << " fails, touching " << touch);
        ASSERT_TRUE(bench.Restore());
        const std::vector<UINT8> imageBefore(store.Image().begin(), store.Image().end());
        const std::vector<UINT8> flashBefore(store.Part().Contents().begin(),
                                             store.Part().Contents().end());
        store.Part().ResetCounters();
        store.Part().FailNth(kind, n, touch);
        const EFI_STATUS status = bench.Run();
        const bool reached = store.Part().Counters().Of(kind) >= n;

        EXPECT_STATUS(status, reached ? EFI_DEVICE_ERROR : EFI_SUCCESS);
        if (reached && fs.memoryCheck == Check::Format) {
          EXPECT_TRUE(CheckFailedFormat(store, kind, imageBefore, flashBefore, s.backup));
        } else {
          EXPECT_TRUE(store.MemoryEqualsFlash()) << "memory differs from flash";
        }

        // The variables: before or after.
        auto judge = [&](const VariableSet &got, const char *where) {
          if (!reached) {
            EXPECT_EQ(got, s.after) << where;
          } else if (got != s.before && got != s.after) {
            ADD_FAILURE() << where << ": " << OneOf(got, s).message();
          }
        };
        if (fs.checkSets && fs.memoryCheck == Check::Exact) {
          judge(ReadAll(), "in memory");
        }
        if (fs.checkSets) {
          EXPECT_FALSE(EFI_ERROR(store.Reboot()));
          judge(ReadAll(), "after a reboot");
        }
        if (!reached) {
          if (kind == FlashCall::Read) {
            EXPECT_EQ(n, 1u) << "Read is called on the success path";
          }
          break;
        }
        ++injected;
        if (::testing::Test::HasFatalFailure() || n > 1000) {
          return;
        }
      }
    }
  }
  const std::string line =
      "fail-Nth sweep, " + s.name + ": " + std::to_string(injected) + " failures injected";
  std::cout << line << "\n";
  ::testing::Test::RecordProperty(s.name, line);
}

class FailNthSweep : public ::testing::TestWithParam<std::size_t> {
protected:
  void TearDown() override { ResetDriverState(); }
};

TEST_P(FailNthSweep, EveryFailureIsReportedAndLeavesMemoryEqualToFlash) {
  static const std::vector<FailScenario> scenarios = Scenarios();
  Sweep(scenarios.at(GetParam()));
}

std::string OperationName(const ::testing::TestParamInfo<std::size_t> &param) {
  static const char *const kNames[] = {"AppendRecord",     "AppendUpdateRecord", "InvalidateRecord",
                                       "FormatSingleArea", "FormatWithBackup",   "CommitFormat"};
  return kNames[param.param];
}

INSTANTIATE_TEST_SUITE_P(Operations, FailNthSweep, ::testing::Range<std::size_t>(0, 6),
                         OperationName);

} // namespace
