// Reclaim: compacting a store by copying every live variable (its latest data, as one full
// record) into an erased scratch copy, formatting the real store and copying the variables
// back through the store's operations. The same machinery re-synchronises a store whose
// memory image no longer matches its flash areas, rebuilds a store against its defaults,
// and gives SetVariable room when a write does not fit (the reclaim-and-retry protocol).
// Which variables survive is decided by an optional filter; an optional post step can add
// variables afterwards.
#pragma once

#include "efi/types.h"
#include "services/keep_lists.h"
#include "store/record_writer.h"
#include "store/variable_store.h"

// A post step run once after a successful pass, with the two services of the copy.
using ReclaimPostStep = EFI_STATUS (*)(ReadSourceFn readSource, CopyToTargetFn copyToTarget);

// The clean-store check: the last record is whole, Free and the next GuidTable slot erased.
bool StoreIsClean(const VariableStore &store);

// A scratch store of one ScratchPool slice, all 0xFF, with MemoryStoreOps.
EFI_STATUS CreateScratchStore(VariableStore *out, UINT64 length, UINT32 headerSize,
                              UINT8 storeFlags);

EFI_STATUS ReclaimInto(VariableStore *source, VariableStore *destination, CopyFilter filter,
                       const void *filterContext, ReclaimPostStep postStep);

// On success the caller owns the scratch slice (FreeScratch(scratch->Begin)).
EFI_STATUS ReclaimToScratch(VariableStore *source, CopyFilter filter, const void *filterContext,
                            VariableStore *scratch, ReclaimPostStep postStep);

EFI_STATUS CommitReclaim(VariableStore *store, VariableStore *scratch, StoreOps *ops);

// EFI_SUCCESS when memory and device agree; EFI_WARN_WRITE_FAILURE or EFI_WARN_STALE_DATA
// when the store was re-synchronised; an error when that failed.
EFI_STATUS RecoverStore(VariableStore *store);

// The policy bits of ResetToDefaults are KEEP_UNDEFAULTED and KEEP_PROTECTED.
EFI_STATUS ResetToDefaults(VariableStore *store, bool fromFirmwareVolume, UINT32 policy);

// The write that the reclaim-and-retry protocol makes room for.
struct PendingWrite {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  UINT64 DataSize;
  const void *Data;
  const AuthInfo *Auth;
  UINT8 *LiveRecord;        // the variable's record in the target store, or null
  const void *ExistingData; // current data (the prefix of an appending write)
  UINT64 ExistingSize;
};

// Runs the two-attempt reclaim-and-retry protocol on `target` for `write`. `inPlaceStatus`
// is the status of the in-place write that led here (EFI_SUCCESS when the store was not
// clean and no in-place write was made).
EFI_STATUS ReclaimAndRetry(VariableStore *target, const PendingWrite &write,
                           EFI_STATUS inPlaceStatus);

// The DEFAULTS_FILE_GUID file of the firmware volume holding a defaults store image.
inline constexpr EFI_GUID DEFAULTS_FILE_GUID = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
