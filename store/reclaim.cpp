// Reclaim, store recovery, reset to defaults and the reclaim-and-retry protocol.
#include "store/reclaim.h"

#include <initializer_list>

#include "platform/boot_services.h"
#include "platform/firmware_volume2.h"
#include "platform/status_code.h"
#include "smm/driver_state.h"
#include "smm/environment.h"
#include "store/name_index.h"
#include "store/record.h"
#include "store/scratch_pool.h"
#include "store/store_ops.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

constexpr UINT32 kResetProgressCode = 0x03108002;
constexpr UINT64 kGiveUpGrowth = 512;
constexpr UINT64 kGiveUpSize = 1024;

// ---- The two services a post step gets while a pass's post step runs -----------------------

EFI_STATUS ReadSource(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINT64 *size,
                      void *buffer) {
  VariableStore *source = StoreEngine().PostStepSource;
  if (source == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FindAndRead(name, guid, attributes, size, buffer, *source);
}

EFI_STATUS CopyToTarget(const CHAR16 *name, const EFI_GUID *guid) {
  StoreEngineState &engine = StoreEngine();
  if (engine.PostStepSource == nullptr || engine.PostStepTarget == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return CopyVariable(name, guid, *engine.PostStepSource, engine.PostStepTarget);
}

// After a store's bytes were rebuilt: enumeration starts over, the nested defaults stores
// are opened again and the name index is rebuilt.
void AfterRebuild(VariableStore *store) {
  StoreEngineState &engine = StoreEngine();
  engine.EnumCursor = 0;
  if (store == engine.MainStore) {
    ReopenDefaultsStores();
  }
  IndexRebuild();
}

void ToggleValid(UINT8 *record) {
  if (record != nullptr) {
    record[NVAR_OFFSET_FLAGS] ^= NVAR_VALID;
  }
}

// The defaults source of a reset: the first firmware volume whose defaults file has a raw
// section. On success *section holds the pool buffer (the caller frees it).
EFI_STATUS ReadDefaultsSection(void **section, UINTN *sectionSize) {
  EFI_BOOT_SERVICES *boot = Driver().Environment.BootServices;
  if (boot == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = boot->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                               nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = count == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    void *interface = nullptr;
    status = boot->HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interface);
    if (EFI_ERROR(status)) {
      continue;
    }
    auto *volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface);
    UINT32 authentication = 0;
    *section = nullptr;
    status = volume->ReadSection(volume, &DEFAULTS_FILE_GUID, EFI_SECTION_RAW, 0, section,
                                 sectionSize, &authentication);
    if (!EFI_ERROR(status)) {
      break;
    }
    *section = nullptr;
  }
  if (handles != nullptr) {
    boot->FreePool(handles);
  }
  return *section != nullptr ? EFI_SUCCESS : status;
}

} // namespace

bool StoreIsClean(const VariableStore &store) {
  const UINT8 *areaEnd = store.Begin + store.Length;
  if (store.LastRecordSize != 0) {
    if (store.Free - store.Begin < store.LastRecordSize ||
        !IsWellFormed(store.Free - store.LastRecordSize, store)) {
      return false;
    }
  }
  if (areaEnd - store.Free < static_cast<std::ptrdiff_t>(NVAR_OFFSET_SIZE + 2) ||
      ReadU32(store.Free) != 0xFFFFFFFF || ReadU16(store.Free + NVAR_OFFSET_SIZE) != 0xFFFF) {
    return false;
  }
  const UINT8 *slot = GuidTableEntry(store, static_cast<UINT32>(store.GuidCount));
  return slot != nullptr && ReadU32(slot) == 0xFFFFFFFF;
}

EFI_STATUS CreateScratchStore(VariableStore *out, UINT64 length, UINT32 headerSize,
                              UINT8 storeFlags) {
  void *slice = AllocScratch(length);
  if (slice == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(slice, 0xFF, length);
  *out = VariableStore{};
  out->Begin = static_cast<UINT8 *>(slice);
  out->Length = length;
  out->StoreFlags = storeFlags;
  out->Ops = &MemoryStoreOps;
  out->HeaderSize = headerSize;
  OpenStoreView(out);
  return EFI_SUCCESS;
}

EFI_STATUS ReclaimInto(VariableStore *source, VariableStore *destination, CopyFilter filter,
                       const void *filterContext, ReclaimPostStep postStep) {
  auto *name = static_cast<CHAR16 *>(AllocScratch(source->Length));
  if (name == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  name[0] = 0;
  EFI_GUID guid{};
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    UINT64 size = source->Length;
    const EFI_STATUS walk = NextNameInStore(&size, name, &guid, source);
    if (walk == EFI_NOT_FOUND || walk == EFI_ALREADY_STARTED) {
      break;
    }
    if (EFI_ERROR(walk)) {
      status = walk;
      break;
    }
    if (filter != nullptr && !filter(filterContext, name, &guid)) {
      continue;
    }
    const EFI_STATUS copied = CopyVariable(name, &guid, *source, destination);
    if (EFI_ERROR(copied) && copied != EFI_NOT_FOUND && copied != EFI_ALREADY_STARTED) {
      status = copied;
      break;
    }
  }
  if (!EFI_ERROR(status) && postStep != nullptr) {
    StoreEngineState &engine = StoreEngine();
    engine.PostStepSource = source;
    engine.PostStepTarget = destination;
    status = postStep(ReadSource, CopyToTarget);
    engine.PostStepSource = nullptr;
    engine.PostStepTarget = nullptr;
  }
  FreeScratch(name);
  return status;
}

EFI_STATUS ReclaimToScratch(VariableStore *source, CopyFilter filter, const void *filterContext,
                            VariableStore *scratch, ReclaimPostStep postStep) {
  EFI_STATUS status =
      CreateScratchStore(scratch, source->Length, source->HeaderSize, source->StoreFlags);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = ReclaimInto(source, scratch, filter, filterContext, postStep);
  if (EFI_ERROR(status)) {
    FreeScratch(scratch->Begin);
  }
  return status;
}

EFI_STATUS CommitReclaim(VariableStore *store, VariableStore *scratch, StoreOps *ops) {
  if (ops->FormatStore != nullptr) {
    const EFI_STATUS formatted = ops->FormatStore(ops, store->Begin, store->Length);
    if (EFI_ERROR(formatted)) {
      return formatted;
    }
  }
  OpenStoreView(store);
  const EFI_STATUS copied = ReclaimInto(scratch, store, nullptr, nullptr, nullptr);
  EFI_STATUS status = copied;
  if (ops->CommitFormat != nullptr) {
    const EFI_STATUS committed = ops->CommitFormat(ops, EFI_ERROR(copied), store->Begin);
    if (EFI_ERROR(copied)) {
      return copied;
    }
    if (EFI_ERROR(committed)) {
      ops->CommitFormat(ops, true, store->Begin);
      return committed;
    }
    status = committed;
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  AfterRebuild(store);
  return status;
}

EFI_STATUS RecoverStore(VariableStore *store) {
  if (store == nullptr || store->Ops == nullptr) {
    return EFI_UNSUPPORTED;
  }
  StoreOps *ops = store->Ops;
  const EFI_STATUS verified = ops->VerifyStore(ops, store->Begin);
  if (verified == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  bool mediaChanged = verified == EFI_MEDIA_CHANGED;

  // Keep the memory image, then reload the store from its device and merge back what only
  // memory had.
  VariableStore copy;
  EFI_STATUS status =
      CreateScratchStore(&copy, store->Length, store->HeaderSize, store->StoreFlags);
  if (EFI_ERROR(status)) {
    return status;
  }
  std::memcpy(copy.Begin, store->Begin, store->Length);
  OpenStoreView(&copy);
  ScanStoreEnd(&copy);

  const EFI_STATUS reloaded =
      ops->ReloadStore(ops, store->Begin, store->Length, false, &store->HeaderSize);
  if (EFI_ERROR(reloaded)) {
    FreeScratch(copy.Begin);
    return reloaded;
  }
  mediaChanged = mediaChanged && reloaded != EFI_WARN_WRITE_FAILURE;
  OpenStoreView(store);
  ScanStoreEnd(store);

  status = mediaChanged
               ? ReclaimInto(&copy, store, AnyFilter, RecoveryKeepList, RunRecoveryPostSteps)
               : ReclaimInto(&copy, store, nullptr, nullptr, nullptr);
  if (EFI_ERROR(status)) {
    status = CommitReclaim(store, &copy, ops); // rebuild from the memory image
  }
  FreeScratch(copy.Begin);
  if (EFI_ERROR(status)) {
    return status;
  }
  AfterRebuild(store);
  return mediaChanged ? EFI_WARN_STALE_DATA : EFI_WARN_WRITE_FAILURE;
}

EFI_STATUS ResetToDefaults(VariableStore *store, bool fromFirmwareVolume, UINT32 policy) {
  ReportStatusCode(EFI_PROGRESS_CODE, kResetProgressCode);
  VariableStore copy;
  EFI_STATUS status =
      CreateScratchStore(&copy, store->Length, store->HeaderSize, store->StoreFlags);
  if (EFI_ERROR(status)) {
    return status;
  }
  std::memcpy(copy.Begin, store->Begin, store->HeaderSize <= store->Length ? store->HeaderSize : 0);

  VariableStore volumeStore;
  VariableStore *source = store;
  void *section = nullptr;
  if (fromFirmwareVolume) {
    UINTN sectionSize = 0;
    status = ReadDefaultsSection(&section, &sectionSize);
    if (section == nullptr) {
      FreeScratch(copy.Begin);
      return status;
    }
    volumeStore.Begin = static_cast<UINT8 *>(section);
    volumeStore.Length = sectionSize;
    volumeStore.HeaderSize = 0;
    volumeStore.StoreFlags = STORE_NV | STORE_DEFAULTS | STORE_SHADOWED;
    volumeStore.Ops = nullptr;
    OpenStoreView(&volumeStore);
    source = &volumeStore;
  }

  status = EFI_SUCCESS;
  for (const CHAR16 *name : {STD_DEFAULTS_NAME, MFG_DEFAULTS_NAME}) {
    const EFI_STATUS copied = CopyVariable(name, &DefaultsImageGuid, *source, &copy);
    if (EFI_ERROR(copied) && copied != EFI_NOT_FOUND) {
      status = copied;
      break;
    }
  }
  VariableStore defaultsView;
  if (!EFI_ERROR(status)) {
    DefaultsRestoreContext context;
    context.Defaults = OpenNestedStore(STD_DEFAULTS_NAME, *source, &defaultsView);
    context.Options = static_cast<UINT8>(policy);
    status = ReclaimInto(store, &copy, DefaultsRestoreFilter, &context,
                         (policy & KEEP_PROTECTED) ? RunRecoveryPostSteps : nullptr);
  }
  if (section != nullptr && Driver().Environment.BootServices != nullptr) {
    Driver().Environment.BootServices->FreePool(section);
  }
  const bool empty = copy.Free == copy.First;
  const bool unchanged =
      source == store && (copy.Free - copy.Begin) == (store->Free - store->Begin);
  if (!EFI_ERROR(status) && !empty && !unchanged) {
    status = store->Ops == nullptr ? EFI_UNSUPPORTED : CommitReclaim(store, &copy, store->Ops);
  }
  FreeScratch(copy.Begin);
  return status;
}

EFI_STATUS ReclaimAndRetry(VariableStore *target, const PendingWrite &write,
                           EFI_STATUS inPlaceStatus) {
  // The pending write replaces the variable's record in the target: hide it from the pass.
  ToggleValid(write.LiveRecord);
  const bool appending = (write.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    VariableStore scratch;
    const EFI_STATUS reclaimed =
        attempt == 1
            ? ReclaimToScratch(target, nullptr, nullptr, &scratch, nullptr)
            : ReclaimToScratch(target, AnyFilter, EmergencyKeepList, &scratch, RunReclaimPostSteps);
    if (EFI_ERROR(reclaimed)) {
      ToggleValid(write.LiveRecord);
      RecoverStore(target);
      return EFI_ERROR(inPlaceStatus) ? inPlaceStatus : reclaimed;
    }
    const EFI_STATUS appended = AppendRecord(
        write.Name, write.Guid, write.Attributes, write.DataSize, write.Data, &scratch, nullptr,
        write.Auth, appending ? write.ExistingData : nullptr, appending ? write.ExistingSize : 0);
    if (appended != EFI_OUT_OF_RESOURCES) {
      EFI_STATUS status = appended;
      bool rebuilt = false;
      if (!EFI_ERROR(appended)) {
        status =
            target->Ops == nullptr ? EFI_UNSUPPORTED : CommitReclaim(target, &scratch, target->Ops);
        rebuilt = target->Ops != nullptr;
      }
      FreeScratch(scratch.Begin);
      if (!EFI_ERROR(status)) {
        return status;
      }
      // After a failed commit the store's bytes were rebuilt and the record is no longer at
      // that address; recovery reloads the store from its device.
      if (!rebuilt) {
        ToggleValid(write.LiveRecord);
      }
      RecoverStore(target);
      return status;
    }
    FreeScratch(scratch.Begin);
    const bool giveUp =
        write.DataSize - write.ExistingSize >= kGiveUpGrowth && write.DataSize >= kGiveUpSize &&
        !IsProtectedVariable(write.Name, write.Guid) && !IsInPreservedGuids(write.Name, write.Guid);
    if (giveUp || attempt == 2) {
      ToggleValid(write.LiveRecord);
      RecoverStore(target);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}
