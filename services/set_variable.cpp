// SetVariableCore, the pipeline around it and its two entry points.
#include "services/set_variable.h"

#include "efi/le.h"
#include "services/attribute_policy.h"
#include "services/defaults_image_check.h"
#include "services/lock_list.h"
#include "services/mirroring.h"
#include "services/mor_filter.h"
#include "services/reclaim_and_retry.h"
#include "services/service_state.h"
#include "services/sio_bracket.h"
#include "store/keep_lists.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/reclaim.h"
#include "store/record.h"
#include "store/record_writer.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

constexpr UINT64 kMaxDataSize = 0xFFFF;

// The store a request's attributes name: the main store for non-volatile variables.
VariableStore *NamedStore(UINT32 attributes) {
  StoreEngineState &engine = StoreEngine();
  return (attributes & EFI_VARIABLE_NON_VOLATILE) ? engine.MainStore : engine.VolatileStore;
}

// What the lookup pass of SetVariableCore establishes.
struct WriteTarget {
  VariableMatch Match;
  VariableStore *Store = nullptr;
  const UINT8 *ExistingData = nullptr;
  UINT64 ExistingSize = 0;
  AuthInfo Auth;
  bool Live() const { return Match.LiveRecord != nullptr; }
  bool InDefaults() const { return Match.Record != nullptr; }
};

// One lookup: the variable, the target store, the existing data and the AuthInfo.
EFI_STATUS LookUp(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, WriteTarget *out) {
  *out = WriteTarget{};
  VariableMatch &match = out->Match;
  const bool found = FindVariable(name, guid, &match, LookupDepth::WithLive);
  UINT8 *data = nullptr;
  UINT64 size = 0;
  if (found && match.LiveRecord != nullptr) {
    if (RuntimeFilterActive() && (RecordFlags(match.LiveRecord) & NVAR_RUNTIME) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) &&
        NamedStore(attributes) != match.LiveStore) {
      return EFI_INVALID_PARAMETER; // a variable never moves between NV and volatile
    }
    out->Store = match.LiveStore;
    GatherAuthInfo(match.LiveRecord, out->Store, &out->Auth);
    if (match.LiveLatest != nullptr &&
        InstanceData(match.LiveLatest, match.LiveNameSize, &data, &size)) {
      out->ExistingData = data;
      out->ExistingSize = size;
    }
    return EFI_SUCCESS;
  }
  if (found) {
    // Held by a defaults store only.
    if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) &&
        (attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    GatherAuthInfo(match.Record, match.Store, &out->Auth);
    if (match.Latest != nullptr && InstanceData(match.Latest, match.NameSize, &data, &size)) {
      out->ExistingData = data;
      out->ExistingSize = size;
    }
  } else {
    match = VariableMatch{};
  }
  out->Store = NamedStore(attributes);
  return out->Store != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The name's byte size with terminator, looking at no more than `limit` bytes; 0 when the
// terminator is not within them.
UINT64 BoundedNameSize(const CHAR16 *name, UINT64 limit) {
  for (UINT64 i = 0; 2 * (i + 1) <= limit; ++i) {
    if (name[i] == 0) {
      return 2 * (i + 1);
    }
  }
  return 0;
}

void AfterDefaultsImageWrite() {
  ReopenDefaultsStores();
  IndexRebuild();
}

// The write a request comes to once the authenticated-write check has had its say: the data
// to store (a descriptor removed) and where it goes.
struct CoreWrite {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  const void *Data;
  UINT64 Size;
  bool DefaultsImage; // "StdDefaults" or "MfgDefaults": a whole store image
};

// The lookup, repeated once when the target store had to be re-synchronised with its device
// (every output is recomputed over the reloaded image).
EFI_STATUS LookUpInSyncedStore(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                               WriteTarget *target) {
  for (int pass = 0; pass < 2; ++pass) {
    EFI_STATUS status = LookUp(name, guid, attributes, target);
    if (EFI_ERROR(status)) {
      return status;
    }
    status = RecoverStore(target->Store);
    if (status == EFI_SUCCESS || EFI_ERROR(status)) {
      return status;
    }
  }
  return EFI_DEVICE_ERROR;
}

// Without an authenticated-write check nothing authenticated is written: neither a request
// that asks for it nor one over a variable stored with it.
EFI_STATUS NoAuthenticatedWrites(UINT32 attributes, const AuthInfo &auth) {
  return (attributes & VARIABLE_AUTH_BITS) != 0 || (auth.AuthFlags & NVAR_EXT_AUTH_MASK) != 0
             ? EFI_UNSUPPORTED
             : EFI_SUCCESS;
}

// The authenticated-write check over the request: *write is what is stored. EFI_ALREADY_STARTED
// means accepted with nothing to store.
EFI_STATUS CheckAuthenticatedWrite(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                   UINT64 dataSize, const void *data, WriteTarget *target,
                                   CoreWrite *write) {
  *write = {name, guid, attributes, data, dataSize, IsDefaultsImage(name, guid)};
  const VerifyAuthenticatedWriteFunction verify = Services().Seams.VerifyAuthenticatedWrite;
  UINT32 requested = attributes;
  const EFI_STATUS status = verify == nullptr
                                ? NoAuthenticatedWrites(attributes, target->Auth)
                                : verify(name, guid, &requested, &write->Data, &write->Size,
                                         target->ExistingData, target->ExistingSize, &target->Auth);
  if (attributes == 0) {
    write->Size = 0;
  }
  return status;
}

// Deletes the live variable; a value held only by a defaults store cannot be deleted, nor a
// volatile variable at runtime, nor a defaults image.
EFI_STATUS DeleteVariable(const CoreWrite &write, const WriteTarget &target) {
  VariableStore *store = target.Store;
  if (!target.Live()) {
    return EFI_NOT_FOUND;
  }
  if (Services().RuntimeMode == 1 && (store->StoreFlags & STORE_NV) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (write.DefaultsImage) {
    return EFI_WRITE_PROTECTED;
  }
  const EFI_STATUS status = InvalidateRecord(target.Match.LiveRecord, store);
  if (!EFI_ERROR(status) && target.Match.Store == store) {
    IndexForget(write.Name, write.Guid, store);
  }
  return status;
}

// True when a write of a variable that only a defaults store holds would store what already
// applies: the default's data, and its stamp.
bool DefaultAlreadyApplies(const CoreWrite &write, const WriteTarget &target) {
  return target.InDefaults() && (write.Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 &&
         write.Size == target.ExistingSize &&
         KeepsStoredStamp(target.Match.Latest, write.Attributes, &target.Auth) &&
         (write.Size == 0 || std::memcmp(write.Data, target.ExistingData, write.Size) == 0);
}

// The write as the reclaim takes it: with the live first record and the existing data.
PendingWrite PendingOf(const CoreWrite &write, const WriteTarget &target) {
  return {.Name = write.Name,
          .Guid = write.Guid,
          .Attributes = write.Attributes,
          .DataSize = write.Size,
          .Data = write.Data,
          .Auth = &target.Auth,
          .LiveRecord = target.Live() ? target.Match.LiveRecord : nullptr,
          .ExistingData = target.ExistingData,
          .ExistingSize = target.ExistingSize};
}

// A new record for the variable, or a new instance of the live one, appended in place. An
// appending write starts from the variable's current data: a default's, when only a defaults
// store holds it (as the reclaim does).
EFI_STATUS WriteInPlace(const CoreWrite &write, WriteTarget &target) {
  VariableStore *store = target.Store;
  const VariableMatch &match = target.Match;
  const EFI_STATUS status = !target.Live()
                                ? AppendRecord(store, NewRecordOf(PendingOf(write, target)))
                                : AppendUpdateRecord(store, {.Base = match.LiveRecord,
                                                             .NameSize = match.LiveNameSize,
                                                             .Latest = match.LiveLatest,
                                                             .Attributes = write.Attributes,
                                                             .DataSize = write.Size,
                                                             .Data = write.Data,
                                                             .Auth = &target.Auth});
  if (!EFI_ERROR(status) && write.DefaultsImage) {
    AfterDefaultsImageWrite();
  }
  return status;
}

// Whether the store must be reclaimed for the write after the in-place attempt: it was not
// clean, the write did not fit, or a failed write left it unclean.
bool NeedsReclaim(bool wasClean, EFI_STATUS inPlace, const VariableStore &store) {
  return !wasClean || inPlace == EFI_OUT_OF_RESOURCES ||
         (inPlace == EFI_DEVICE_ERROR && !StoreIsClean(store));
}

// Space recovery: the target reclaimed with the pending write added.
EFI_STATUS ReclaimWithWrite(const CoreWrite &write, const WriteTarget &target, bool wasClean,
                            EFI_STATUS inPlace) {
  return ReclaimAndRetry(target.Store, PendingOf(write, target), wasClean ? inPlace : EFI_SUCCESS);
}

// Ends the authenticated-write check's keep for the request (*data of its write may point
// into it) once the request's write is over, on every path.
struct AuthenticatedWriteScope {
  ~AuthenticatedWriteScope() {
    if (Services().Seams.EndAuthenticatedWrite != nullptr) {
      Services().Seams.EndAuthenticatedWrite();
    }
  }
};

} // namespace

EFI_STATUS SetVariableCore(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                           UINT32 attributes, UINT64 dataSize, const void *data) {
  if (dataSize > kMaxDataSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The lock list is the pipeline's: every outside request meets it there, before any hook,
  // while the Secure Boot code's own writes of its state come here directly and pass.
  EFI_STATUS status =
      ValidateVariableParameters(variableName, vendorGuid, attributes, dataSize, data);
  if (EFI_ERROR(status)) {
    return status;
  }
  WriteTarget target;
  status = LookUpInSyncedStore(variableName, vendorGuid, attributes, &target);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (BoundedNameSize(variableName, target.Store->Length) == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  const bool clean = StoreIsClean(*target.Store);

  const AuthenticatedWriteScope authenticatedWrite;
  CoreWrite write;
  status = CheckAuthenticatedWrite(variableName, vendorGuid, attributes, dataSize, data, &target,
                                   &write);
  if (status == EFI_ALREADY_STARTED) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  if (IsDeletion(attributes, write.Size)) {
    return DeleteVariable(write, target);
  }
  if (!target.Live() && DefaultAlreadyApplies(write, target)) {
    return EFI_SUCCESS;
  }
  if (target.Live() && write.DefaultsImage) {
    status = DefaultsImageCheck(variableName, write.Size, write.Data);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  const EFI_STATUS inPlace = clean ? WriteInPlace(write, target) : EFI_SUCCESS;
  if (!NeedsReclaim(clean, inPlace, *target.Store)) {
    return inPlace;
  }
  return ReclaimWithWrite(write, target, clean, inPlace);
}

EFI_STATUS SetVariablePipeline(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 attributes, UINT64 dataSize, const void *data) {
  EFI_STATUS status =
      ValidateVariableParameters(variableName, vendorGuid, attributes, dataSize, data);
  if (!EFI_ERROR(status)) {
    status = CheckVariableLock(variableName, vendorGuid);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  SioBracketOpen();
  EFI_STATUS result = EFI_UNSUPPORTED;
  const ServiceSeams &seams = Services().Seams;
  for (const SetHook *hook = seams.SetHooks;
       hook != nullptr && *hook != nullptr && result == EFI_UNSUPPORTED; ++hook) {
    result = (*hook)(variableName, vendorGuid, attributes, dataSize, data);
  }
  // A hook that takes a request may have written more than the request's own store (the
  // Secure Boot hooks keep volatile mode variables beside a key variable), and may fail after
  // a write: its requests mirror both stores, whatever the result.
  const bool hookTook = result != EFI_UNSUPPORTED;
  if (!hookTook) {
    result = SetVariableCore(variableName, vendorGuid, attributes, dataSize, data);
  }
  for (const SetResultHook *hook = seams.SetResultHooks; hook != nullptr && *hook != nullptr;
       ++hook) {
    if ((*hook)(variableName, vendorGuid, attributes, dataSize, data, result) != EFI_UNSUPPORTED) {
      break;
    }
  }
  SioBracketClose();

  if (hookTook || !EFI_ERROR(result)) {
    MirrorAfterWrite(attributes, dataSize, hookTook);
  }
  return result;
}

EFI_STATUS PrivateSetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                              UINT32 attributes, UINT64 dataSize, const void *data) {
  const EFI_STATUS filtered = MorFilter(variableName, vendorGuid, attributes, dataSize, data);
  if (filtered != EFI_UNSUPPORTED) {
    return filtered;
  }
  return SetVariablePipeline(variableName, vendorGuid, attributes, dataSize, data);
}

EFI_STATUS SmmSetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                          UINT64 dataSize, const void *data) {
  Services().ApplyLocks = 0;
  const EFI_STATUS status =
      PrivateSetVariable(variableName, vendorGuid, attributes, dataSize, data);
  Services().ApplyLocks = 1;
  return status;
}
