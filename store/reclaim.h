// Reclaim: compacting a store by copying every live variable (its latest data, as one full
// record) into an erased scratch copy, formatting the real store and copying the variables
// back through the store's operations. The same machinery re-synchronises a store whose
// memory image no longer matches its flash areas and rebuilds a store against its defaults;
// SetVariable's reclaim-and-retry protocol (services/reclaim_and_retry.h) runs it to make room.
// Which variables survive is decided by an optional filter; an optional post step can add
// variables afterwards; one variable can be left out (the one a pending write replaces).
//
// A pass costs time linear in the number of records of both stores: it walks the source once
// and refuses a duplicate (a variable the destination already holds, or one the source holds
// twice) through a table of the variables seen, kept in a ScratchPool slice.
#pragma once

#include "efi/types.h"
#include "platform/defaults_volume.h"
#include "store/keep_lists.h"
#include "store/record_writer.h"
#include "store/variable_store.h"

// What a reclaim pass copies: the variables `Filter` chooses (all without one), then what
// `PostStep` adds; never the variable whose first record in the source is `Excluded`.
struct ReclaimPlan {
  CopyFilter Filter = nullptr;
  const void *FilterContext = nullptr;
  PostCopyStep PostStep = nullptr;
  const UINT8 *Excluded = nullptr;
};

// The clean-store check: the last record is whole, Free and the next GuidTable slot erased.
bool StoreIsClean(const VariableStore &store);

// A scratch store of one ScratchPool slice, all 0xFF, with MemoryStoreOps.
EFI_STATUS CreateScratchStore(VariableStore *out, UINT64 length, UINT32 headerSize,
                              UINT8 storeFlags);

// Copies the variables of `source` that the plan chooses into `destination`, in store order,
// skipping those the destination already holds. Copy errors other than EFI_NOT_FOUND and
// EFI_ALREADY_STARTED end the pass with that error.
EFI_STATUS ReclaimInto(VariableStore *source, VariableStore *destination,
                       const ReclaimPlan &plan = {});

// What a reclaimed copy of a store holds: the bytes up to its Free, and its GuidTable entries.
struct ReclaimedSize {
  UINT64 Used = 0;
  INT16 GuidCount = 0;
};

// Measures, without writing anything, what ReclaimToScratch(source) would leave: one
// read-only walk of the source with the copy's choices (the variables, their layouts, the
// GUIDs it enters, the free-space rule) and its errors. Takes one ScratchPool slice for the
// names (EFI_OUT_OF_RESOURCES without one) and, when free, one for the table of variables
// seen, and returns them.
EFI_STATUS MeasureReclaim(VariableStore *source, ReclaimedSize *size);

// ReclaimInto a new scratch store modelled on `source`. On success the caller owns the
// scratch slice (FreeScratch(scratch->Begin)); on failure it is already freed.
EFI_STATUS ReclaimToScratch(VariableStore *source, VariableStore *scratch,
                            const ReclaimPlan &plan = {});

// Formats `store` and copies the scratch store's variables back, committing the format only
// when the copy succeeded.
EFI_STATUS CommitReclaim(VariableStore *store, VariableStore *scratch, StoreOps *ops);

// EFI_SUCCESS when memory and device agree; EFI_WARN_WRITE_FAILURE or EFI_WARN_STALE_DATA
// when the store was re-synchronised; an error when that failed.
EFI_STATUS RecoverStore(VariableStore *store);

// The policy bits of ResetToDefaults are KEEP_UNDEFAULTED and KEEP_PROTECTED.
EFI_STATUS ResetToDefaults(VariableStore *store, bool fromFirmwareVolume, UINT32 policy);
