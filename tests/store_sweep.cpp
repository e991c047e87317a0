#include "tests/store_sweep.h"

#include "store/lookup.h"
#include "store/reclaim.h"
#include "store/record_writer.h"
#include "store/store_view.h"
#include "stress/cut_points.h"

namespace testkit::sweep {

// ---- Writing through the record writer ----------------------------------------------------

EFI_STATUS Add(VariableStore &store, const Var &v) {
  return AppendRecord(&store, {.Name = v.name,
                               .Guid = v.guid,
                               .Attributes = kNvBsRt,
                               .DataSize = v.data.size(),
                               .Data = v.data.data()});
}

// Update and Delete find the record through the driver's lookup rather than in a store passed in,
// so the variable must already be visible there; otherwise they write nothing and return
// EFI_NOT_FOUND.
EFI_STATUS Update(const Var &v) {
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

EFI_STATUS Delete(const Var &v) {
  VariableMatch match;
  if (!FindVariable(v.name, v.guid, &match)) {
    return EFI_NOT_FOUND;
  }
  return InvalidateRecord(match.Record, match.Store);
}

VariableSet SetOf(const std::vector<Var> &vars) {
  VariableSet set;
  for (const Var &v : vars) {
    set = With(std::move(set), v);
  }
  return set;
}

VariableSet With(VariableSet set, const Var &v) {
  set[KeyOf(v.name, *v.guid)] = {kNvBsRt, std::string(v.data)};
  return set;
}

VariableSet Without(VariableSet set, const Var &v) {
  set.erase(KeyOf(v.name, *v.guid));
  return set;
}

// What WriteStartStore leaves: kBeta2 has replaced kBeta1, and kDelta is deleted again.
const std::vector<Var> kStartSet = {kAlpha, kBeta2, kGamma};
const std::vector<Var> kNewSet = {kAlpha, kGammaNew, kZeta};

// The braced list runs all six writes from left to right before the loop looks at the first
// status, so a failed write does not stop the later ones.
void WriteStartStore(FlashStore &store) {
  for (const EFI_STATUS status :
       {Add(store.Main(), kAlpha), Add(store.Main(), kBeta1), Update(kBeta2),
        Add(store.Main(), kGamma), Add(store.Main(), kDelta), Delete(kDelta)}) {
    ASSERT_STATUS(status, EFI_SUCCESS);
  }
}

EFI_STATUS Reformat(FlashStore &store, const std::vector<Var> &vars) {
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
  // When the writes went well but the commit fails, CommitFormat is called again with the failure
  // flag set and the commit's error is returned. A failed Add keeps its own status.
  if (!EFI_ERROR(status) && EFI_ERROR(committed)) {
    ops->CommitFormat(ops, true, main.Begin);
    return committed;
  }
  return status;
}

void WriteStartStoreAfterAFormat(FlashStore &store) {
  ASSERT_STATUS(Add(store.Main(), kAlpha), EFI_SUCCESS);
  ASSERT_STATUS(Add(store.Main(), kBeta1), EFI_SUCCESS);
  ASSERT_STATUS(Reformat(store, {kAlpha, kBeta1}), EFI_SUCCESS);
  // Shows that the format moved the store to the second area, so the remaining writes, including
  // the update of a record copied there, land in that area.
  ASSERT_EQ(store.Ops().ActiveArea, kFlashBase + kSweepArea);
  for (const EFI_STATUS status :
       {Update(kBeta2), Add(store.Main(), kGamma), Add(store.Main(), kDelta), Delete(kDelta)}) {
    ASSERT_STATUS(status, EFI_SUCCESS);
  }
}

// ---- Scenarios ----------------------------------------------------------------------------

ScenarioBench::ScenarioBench(const Scenario &scenario)
    : scenario_(scenario),
      store_(FlashStoreOptions{.areaSize = kSweepArea, .backup = scenario.backup}) {
  // A fatal assertion cannot be used in a constructor, so a failed boot is only recorded.
  if (store_.Boot() != EFI_SUCCESS) {
    ADD_FAILURE() << scenario.name << ": the first boot failed";
  }
  scenario.build(store_);
  initial_.assign(store_.Part().Contents().begin(), store_.Part().Contents().end());
}

::testing::AssertionResult ScenarioBench::Restore() {
  store_.Part().Reboot();
  // The contents go back before Boot, which has to start from them. `prepare` runs after it and is
  // not part of the snapshot, so each Restore repeats it.
  std::copy(initial_.begin(), initial_.end(), store_.Part().Contents().begin());
  const EFI_STATUS status = store_.Boot();
  if (status != EFI_SUCCESS) {
    return ::testing::AssertionFailure() << "boot on the initial contents: " << StatusText(status);
  }
  if (scenario_.prepare) {
    scenario_.prepare(store_);
  }
  return ::testing::AssertionSuccess();
}

// ---- The operations that reach the part -----------------------------------------------------

std::string KindOf(const FlashOperationRecord &op) {
  return stress::OperationKind(op, kSweepArea);
}

// ---- Usability ------------------------------------------------------------------------------

::testing::AssertionResult StoreIsUsable(FlashStore &store, bool *reclaimed) {
  // Read before anything changes, as the measure for the comparisons below; whether it is the
  // right set is left to the caller.
  const VariableSet found = ReadAll();
  *reclaimed = !StoreIsClean(store.Main());
  if (*reclaimed) {
    VariableStore scratch;
    EFI_STATUS status = ReclaimToScratch(&store.Main(), &scratch);
    if (status == EFI_SUCCESS) {
      status = CommitReclaim(&store.Main(), &scratch, store.Main().Ops);
      // Freed after a failed commit as well.
      FreeScratch(scratch.Begin);
    }
    if (EFI_ERROR(status)) {
      return ::testing::AssertionFailure()
             << "reclaim of the unclean store: " << StatusText(status);
    }
    if (!StoreIsClean(store.Main()) || ReadAll() != found) {
      return ::testing::AssertionFailure() << "reclaim changed the store: " << Describe(ReadAll());
    }
  }
  const EFI_STATUS added = Add(store.Main(), kProbe);
  if (added != EFI_SUCCESS) {
    return ::testing::AssertionFailure() << "AppendRecord after the fault: " << StatusText(added);
  }
  if (!store.MemoryEqualsFlash()) {
    return ::testing::AssertionFailure() << "memory and flash differ after the new record";
  }
  const VariableSet expected = With(found, kProbe);
  if (ReadAll() != expected) {
    return ::testing::AssertionFailure() << "read back: " << Describe(ReadAll());
  }
  // The reboot shows whether the new record is also found when the driver starts again from the
  // flash.
  const EFI_STATUS rebooted = store.Reboot();
  if (EFI_ERROR(rebooted)) {
    return ::testing::AssertionFailure() << "second reboot: " << StatusText(rebooted);
  }
  if (ReadAll() != expected) {
    return ::testing::AssertionFailure() << "after the second reboot: " << Describe(ReadAll());
  }
  return ::testing::AssertionSuccess();
}

} // namespace testkit::sweep
