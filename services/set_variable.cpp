// SetVariableCore, the pipeline around it and its two entry points.
#include "services/set_variable.h"

#include "efi/le.h"
#include "services/attribute_policy.h"
#include "services/authenticated_write_check.h"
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

  // Lookup, repeated once when the target store had to be re-synchronised with its device.
  WriteTarget target;
  for (int pass = 0;; ++pass) {
    status = LookUp(variableName, vendorGuid, attributes, &target);
    if (EFI_ERROR(status)) {
      return status;
    }
    const EFI_STATUS recovered = RecoverStore(target.Store);
    if (EFI_ERROR(recovered)) {
      return recovered;
    }
    if (recovered == EFI_SUCCESS) {
      break;
    }
    if (pass == 1) {
      return EFI_DEVICE_ERROR;
    }
  }
  VariableStore *store = target.Store;
  const bool clean = StoreIsClean(*store);
  if (BoundedNameSize(variableName, store->Length) == 0) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT32 requested = attributes;
  const void *newData = data;
  UINT64 newSize = dataSize;
  // What the check keeps for the request (*newData may point into it) lives until the
  // request's write is over.
  struct AuthenticatedWriteScope {
    ~AuthenticatedWriteScope() { EndAuthenticatedWrite(); }
  } authenticatedWrite;
  status = VerifyAuthenticatedWrite(variableName, vendorGuid, &requested, &newData, &newSize,
                                    target.ExistingData, target.ExistingSize, &target.Auth);
  if (status == EFI_ALREADY_STARTED) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  if (attributes == 0) {
    newSize = 0;
  }
  const bool defaultsImage = IsDefaultsImage(variableName, vendorGuid);
  const bool live = target.Live();
  const VariableMatch &match = target.Match;

  if (IsDeletion(attributes, newSize)) {
    if (!live) {
      return EFI_NOT_FOUND; // a value held only by a defaults store cannot be deleted
    }
    if (Services().RuntimeMode == 1 && (store->StoreFlags & STORE_NV) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (defaultsImage) {
      return EFI_WRITE_PROTECTED;
    }
    status = InvalidateRecord(match.LiveRecord, store);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (match.Store == store) {
      IndexForget(variableName, vendorGuid, store);
    }
    return EFI_SUCCESS;
  }

  EFI_STATUS inPlace = EFI_SUCCESS;
  if (!live) {
    const bool appending = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    if (target.InDefaults() && !appending && newSize == target.ExistingSize &&
        KeepsStoredStamp(match.Latest, attributes, &target.Auth) &&
        (newSize == 0 || std::memcmp(newData, target.ExistingData, newSize) == 0)) {
      return EFI_SUCCESS; // the default value, with its stamp, already applies
    }
    if (clean) {
      // An appending write starts from the variable's current data: a default's, when only
      // a defaults store holds it (as the reclaim path below does).
      inPlace = AppendRecord(store, {.Name = variableName,
                                     .Guid = vendorGuid,
                                     .Attributes = attributes,
                                     .DataSize = newSize,
                                     .Data = newData,
                                     .Prefix = appending ? target.ExistingData : nullptr,
                                     .PrefixSize = appending ? target.ExistingSize : 0,
                                     .Auth = &target.Auth});
      if (!EFI_ERROR(inPlace)) {
        if (defaultsImage) {
          AfterDefaultsImageWrite();
        }
        return inPlace;
      }
    }
  } else {
    if (defaultsImage) {
      status = DefaultsImageCheck(variableName, newSize, newData);
      if (EFI_ERROR(status)) {
        return status;
      }
    }
    if (clean) {
      inPlace = AppendUpdateRecord(store, {.Base = match.LiveRecord,
                                           .NameSize = match.LiveNameSize,
                                           .Latest = match.LiveLatest,
                                           .Attributes = attributes,
                                           .DataSize = newSize,
                                           .Data = newData,
                                           .Auth = &target.Auth});
      if (!EFI_ERROR(inPlace) && defaultsImage) {
        AfterDefaultsImageWrite();
      }
    }
  }
  if (clean && inPlace != EFI_OUT_OF_RESOURCES &&
      !(inPlace == EFI_DEVICE_ERROR && !StoreIsClean(*store))) {
    return inPlace;
  }

  // Space recovery: reclaim the target with the pending write added.
  PendingWrite write;
  write.Name = variableName;
  write.Guid = vendorGuid;
  write.Attributes = attributes;
  write.DataSize = newSize;
  write.Data = newData;
  write.Auth = &target.Auth;
  write.LiveRecord = live ? match.LiveRecord : nullptr;
  write.ExistingData = target.ExistingData;
  write.ExistingSize = target.ExistingSize;
  return ReclaimAndRetry(store, write, clean ? inPlace : EFI_SUCCESS);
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
  for (const SetHook *hook = SetHookChain; *hook != nullptr && result == EFI_UNSUPPORTED; ++hook) {
    result = (*hook)(variableName, vendorGuid, attributes, dataSize, data);
  }
  // A hook that takes a request may have written more than the request's own store (the
  // Secure Boot hooks keep volatile mode variables beside a key variable), and may fail after
  // a write: its requests mirror both stores, whatever the result.
  const bool hookTook = result != EFI_UNSUPPORTED;
  if (!hookTook) {
    result = SetVariableCore(variableName, vendorGuid, attributes, dataSize, data);
  }
  for (const SetResultHook *hook = SetResultHookChain; *hook != nullptr; ++hook) {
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
