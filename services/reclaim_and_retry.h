// The reclaim-and-retry protocol: how SetVariable makes room for a write that does not fit in
// place, or that meets a store a failed write left unclean. The target store is reclaimed
// into a scratch copy without the variable's current record, the pending record is added,
// and the copy is committed. When even the compacted store has no room, the write fails with
// EFI_OUT_OF_RESOURCES and every variable is kept, unless the variable being written is one
// the keep lists protect: then an emergency pass keeps only the variables the keep lists name
// (and the boot options), drops the rest to make room, and reports that with its own status
// code. A caller that is not writing a boot-critical variable therefore never loses another
// variable to its write.
#pragma once

#include "efi/types.h"
#include "platform/status_code.h"
#include "store/record_writer.h"
#include "store/variable_store.h"

// Reported when a write was committed after the emergency pass dropped the variables the keep
// lists do not name. Reported in runtime mode too: the loss must never be silent.
inline constexpr EFI_STATUS_CODE_TYPE EMERGENCY_RECLAIM_CODE_TYPE =
    EFI_ERROR_CODE | EFI_ERROR_MINOR;
inline constexpr EFI_STATUS_CODE_VALUE EMERGENCY_RECLAIM_CODE = 0x03108003;

// The write that the protocol makes room for.
struct PendingWrite {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  UINT64 DataSize;
  const void *Data;
  const AuthInfo *Auth;
  UINT8 *LiveRecord;        // the variable's first record in the target store, or null
  const void *ExistingData; // current data (the prefix of an appending write)
  UINT64 ExistingSize;
};

// The full record that stores `write` (an appending write after its existing data).
inline NewRecord NewRecordOf(const PendingWrite &write) {
  const bool appending = (write.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  return {.Name = write.Name,
          .Guid = write.Guid,
          .Attributes = write.Attributes,
          .DataSize = write.DataSize,
          .Data = write.Data,
          .Prefix = appending ? write.ExistingData : nullptr,
          .PrefixSize = appending ? write.ExistingSize : 0,
          .Auth = write.Auth};
}

// True for a variable the emergency pass keeps (EmergencyKeepList: protected, under a
// preserved GUID, or defaults-backed): only a write of such a variable may run that pass.
bool MayRunEmergencyPass(const CHAR16 *name, const EFI_GUID *guid);

// Runs the protocol on `target` for `write`. `inPlaceStatus` is the status of the in-place
// write that led here (EFI_SUCCESS when the store was not clean and no in-place write was
// made). Every failure ends with RecoverStore on the target, so that memory and device agree.
EFI_STATUS ReclaimAndRetry(VariableStore *target, const PendingWrite &write,
                           EFI_STATUS inPlaceStatus);
