// The reclaim-and-retry protocol.
#include "services/reclaim_and_retry.h"

#include "smm/environment.h"
#include "store/keep_lists.h"
#include "store/reclaim.h"
#include "store/scratch_pool.h"

bool MayRunEmergencyPass(const CHAR16 *name, const EFI_GUID *guid) {
  return AnyFilter(EmergencyKeepList, name, guid);
}

EFI_STATUS ReclaimAndRetry(VariableStore *target, const PendingWrite &write,
                           EFI_STATUS inPlaceStatus) {
  const bool emergencyAllowed = MayRunEmergencyPass(write.Name, write.Guid);
  // The pending write replaces the variable's record in the target: the passes leave it out.
  const ReclaimPlan compaction{.Excluded = write.LiveRecord};
  const ReclaimPlan emergency{.Filter = AnyFilter,
                              .FilterContext = EmergencyKeepList,
                              .PostStep = RunReclaimPostSteps,
                              .Excluded = write.LiveRecord};
  const ReclaimPlan *const plans[] = {&compaction, &emergency};
  // Each pass copies from the target again, which stays uncommitted until a record fits, so the
  // emergency pass does not build on the failed compaction.
  for (const ReclaimPlan *plan : plans) {
    if (plan == &emergency && !emergencyAllowed) {
      break;
    }
    VariableStore scratch;
    const EFI_STATUS reclaimed = ReclaimToScratch(target, &scratch, *plan);
    if (EFI_ERROR(reclaimed)) {
      RecoverStore(target);
      // The earlier in-place error wins: EFI_DEVICE_ERROR there hides EFI_OUT_OF_RESOURCES here,
      // while EFI_SUCCESS there lets the reclaim's status through.
      return EFI_ERROR(inPlaceStatus) ? inPlaceStatus : reclaimed;
    }
    const EFI_STATUS appended = AppendRecord(&scratch, NewRecordOf(write));
    // Only lack of room moves on to the next plan; any other append error skips the commit and is
    // returned below.
    if (appended == EFI_OUT_OF_RESOURCES) {
      FreeScratch(scratch.Begin);
      continue;
    }
    EFI_STATUS status = appended;
    if (!EFI_ERROR(appended)) {
      status =
          target->Ops == nullptr ? EFI_UNSUPPORTED : CommitReclaim(target, &scratch, target->Ops);
    }
    // Released before the status is checked, so success and failure both give the slice back.
    FreeScratch(scratch.Begin);
    if (EFI_ERROR(status)) {
      RecoverStore(target);
      return status;
    }
    // Reached only after a successful commit, so a failed emergency pass reports no loss.
    if (plan == &emergency) {
      ReportStatusCode(EMERGENCY_RECLAIM_CODE_TYPE, EMERGENCY_RECLAIM_CODE);
    }
    return status;
  }
  // Compaction left too little room, and the emergency pass was barred or fell short too.
  RecoverStore(target);
  return EFI_OUT_OF_RESOURCES;
}
