// QueryVariableInfo: the space a reclaim of the store that the attributes choose would leave,
// so superseded and deleted records do not count against the space reported. The figures are
// the reclaim measure's (MeasureReclaim: the reclaim's choices without writing its copy), kept
// current by every write (TalliedReclaim), so a call costs the same whatever the store holds;
// after a rewrite of the store the first call measures it by one read-only walk, whose slices
// are returned before the call ends. The store itself is never touched.
#include "services/query_variable_info.h"

#include "services/attribute_policy.h"
#include "store/reclaim.h"
#include "store/reclaim_tally.h"
#include "store/scratch_pool.h"
#include "store/store_view.h"

namespace {

// Bytes between the last record of a reclaimed copy and its next free GuidTable slot.
UINT64 RemainingSpace(UINT64 length, const ReclaimedSize &copy) {
  const UINT64 guidCount = copy.GuidCount > 0 ? static_cast<UINT64>(copy.GuidCount) : 0;
  const UINT64 slotDistance = 16 * (guidCount + 1);
  const UINT64 used = copy.Used;
  // A reclaimed copy never has its records run into the GuidTable; should it, nothing is
  // left rather than a wrapped-around figure.
  if (length < slotDistance || length - slotDistance < used) {
    return 0;
  }
  return length - slotDistance - used;
}

} // namespace

EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximumVariableStorageSize,
                             UINT64 *remainingVariableStorageSize, UINT64 *maximumVariableSize) {
  if (attributes == 0 || (attributes & VARIABLE_ATTRIBUTES_UNKNOWN) != 0 ||
      (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) ==
          EFI_VARIABLE_RUNTIME_ACCESS ||
      maximumVariableStorageSize == nullptr || remainingVariableStorageSize == nullptr ||
      maximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // Hardware error records and every other class share the figures of their store.
  StoreEngineState &engine = StoreEngine();
  VariableStore *store =
      (attributes & EFI_VARIABLE_NON_VOLATILE) ? engine.MainStore : engine.VolatileStore;
  if (store == nullptr) {
    return EFI_INVALID_PARAMETER; // no store of that class was set up
  }

  ReclaimedSize copy;
  const EFI_STATUS status = TalliedReclaim(store, &copy);
  if (EFI_ERROR(status)) {
    return status; // the slices are already returned
  }
  const UINT64 remaining = RemainingSpace(store->Length, copy);

  const UINT64 largest = remaining < LARGEST_RECORD ? remaining : LARGEST_RECORD;
  *maximumVariableStorageSize = store->Length;
  *remainingVariableStorageSize = remaining;
  *maximumVariableSize = largest > RECORD_OVERHEAD ? largest - RECORD_OVERHEAD : 0;
  return EFI_SUCCESS;
}
