// Driver start-up: the environment, the store set, the import of the sibling's stores, and
// the publication of the variable services.
#include "driver/driver_entry.h"

#include <cstring>

#include "auth/authenticated_write.h"
#include "auth/secure_boot.h"
#include "board/board_flag_hooks.h"
#include "board/protected_items.h"
#include "driver/smi_handler.h"
#include "efi/le.h"
#include "platform/runtime_access_override.h"
#include "platform/sibling_driver.h"
#include "platform/smm_ready_to_lock.h"
#include "platform/smm_variable.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/lock_list.h"
#include "services/mirroring.h"
#include "services/mor_filter.h"
#include "services/query_variable_info.h"
#include "services/service_state.h"
#include "services/set_variable.h"
#include "smm/environment.h"
#include "smm/memory.h"
#include "store/image_changes.h"
#include "store/name_index.h"
#include "store/store_init.h"
#include "store/store_maintenance.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

EFI_STATUS SetRuntimeAccessOverride(BOOLEAN disable) {
  Services().EnforceRuntimeAccess = disable ? 0 : 1;
  return EFI_SUCCESS;
}

EFI_SMM_VARIABLE_PROTOCOL SmmVariableProtocol = {GetVariable, GetNextVariableName, SmmSetVariable,
                                                 QueryVariableInfo};
EFI_SMM_VARIABLE_PROTOCOL PrivateVariableProtocol = {GetVariable, GetNextVariableName,
                                                     PrivateSetVariable, QueryVariableInfo};
RUNTIME_ACCESS_OVERRIDE_TABLE RuntimeAccessOverrideTable = {SetRuntimeAccessOverride};

// The hook chains, fixed here where every layer that contributes a hook is known: the board's
// Get hooks; the Secure Boot Set hooks first, then the board's; the board's result hook.
constexpr GetHook kGetHooks[] = {ProtectedItemGetHook, BoardItemControlGetHook, SavedSetupGetHook,
                                 nullptr};
constexpr SetHook kSetHooks[] = {SecureBootSetupHook, KeyVariableHook, ReadOnlyVariableHook,
                                 BootFlowHook, nullptr};
constexpr SetResultHook kSetResultHooks[] = {ProtectedItemResultHook, nullptr};

bool ServicesAtRuntime() {
  return Services().RuntimeMode != 0;
}

// A rebuild of the main store changes both images as a deletion does: both are mirrored,
// under the same rules (stopped mirroring stays stopped, the sibling may ask to stop).
void MirrorRebuiltStores() {
  MirrorAfterWrite(0, 0);
}

// What the mailbox tells, each field read once from the sibling's memory.
struct SiblingImport {
  SIBLING_READY Ready = nullptr;
  MirrorTargets Targets;
};

UINT8 *ToPointer(UINT64 address) {
  return reinterpret_cast<UINT8 *>(static_cast<UINTN>(address));
}

// Whether [address, address + size) is memory the driver may read and write outside SMRAM:
// EFI_INVALID_PARAMETER for a null address or a range that wraps around, EFI_SECURITY_VIOLATION
// for one that overlaps SMRAM (the sibling's buffers are written by every mirrored write).
EFI_STATUS CheckSiblingRange(UINT64 address, UINT64 size) {
  if (address == 0 || address + size < address) {
    return EFI_INVALID_PARAMETER;
  }
  const EnvironmentRecord &env = Environment();
  for (UINTN i = 0; env.SmramRanges != nullptr && i < env.SmramRangeCount; ++i) {
    const EFI_SMRAM_DESCRIPTOR &range = env.SmramRanges[i];
    if (address < range.CpuStart + range.PhysicalSize && range.CpuStart < address + size) {
      return EFI_SECURITY_VIOLATION;
    }
  }
  return EFI_SUCCESS;
}

// Reads the descriptor whose address is at `field` of the sibling's context: its Begin and
// Length, and HeaderSize when asked for.
EFI_STATUS ReadSiblingDescriptor(const UINT8 *field, UINT8 **begin, UINT64 *length,
                                 UINT32 *headerSize) {
  const UINT64 descriptor = ReadU64(field);
  EFI_STATUS status = CheckSiblingRange(descriptor, SIBLING_DESCRIPTOR_SIZE);
  if (EFI_ERROR(status)) {
    return status;
  }
  const UINT8 *bytes = ToPointer(descriptor);
  const UINT64 copy = ReadU64(bytes + SIBLING_DESCRIPTOR_BEGIN);
  *length = ReadU64(bytes + SIBLING_DESCRIPTOR_LENGTH);
  if (headerSize != nullptr) {
    *headerSize = ReadU32(bytes + SIBLING_DESCRIPTOR_HEADER_SIZE);
  }
  status = CheckSiblingRange(copy, *length);
  *begin = ToPointer(copy);
  return status;
}

// Reads NvramMailBox through the boot-time runtime services and the sibling's context it
// points to. The mailbox must hold exactly its 24 bytes; every address it gives, and every
// range behind it, must lie outside SMRAM.
EFI_STATUS ReadMailbox(SiblingImport *sibling) {
  const EFI_SYSTEM_TABLE *systemTable = Environment().SystemTable;
  if (systemTable == nullptr || systemTable->RuntimeServices == nullptr ||
      systemTable->RuntimeServices->GetVariable == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT8 mailbox[NVRAM_MAILBOX_SIZE] = {};
  UINTN size = sizeof(mailbox);
  const EFI_STATUS read = systemTable->RuntimeServices->GetVariable(
      NVRAM_MAILBOX_NAME, &PRIVATE_VARIABLE_PROTOCOL_GUID, nullptr, &size, mailbox);
  if (EFI_ERROR(read)) {
    return read;
  }
  if (size != NVRAM_MAILBOX_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 context = ReadU64(mailbox + MAILBOX_SIBLING_CONTEXT);
  const UINT64 ready = ReadU64(mailbox + MAILBOX_SIBLING_READY);
  const UINT64 statusBytes = ReadU64(mailbox + MAILBOX_SIBLING_STATUS);
  // The ready function is called from SMM: code inside SMRAM that it named would run with
  // the driver's privileges.
  EFI_STATUS status = CheckSiblingRange(ready, 1);
  if (!EFI_ERROR(status)) {
    status = CheckSiblingRange(context, SIBLING_CONTEXT_SIZE);
  }
  if (!EFI_ERROR(status)) {
    status = CheckSiblingRange(statusBytes, SIBLING_STATUS_SIZE);
  }
  MirrorTargets &targets = sibling->Targets;
  if (!EFI_ERROR(status)) {
    status = ReadSiblingDescriptor(ToPointer(context) + SIBLING_CONTEXT_MAIN_DESCRIPTOR,
                                   &targets.MainCopy, &targets.MainSize, &targets.MainHeaderSize);
  }
  if (!EFI_ERROR(status)) {
    status = ReadSiblingDescriptor(ToPointer(context) + SIBLING_CONTEXT_VOLATILE_DESCRIPTOR,
                                   &targets.VolatileCopy, &targets.VolatileSize, nullptr);
  }
  if (EFI_ERROR(status)) {
    return status;
  }
  sibling->Ready = reinterpret_cast<SIBLING_READY>(static_cast<UINTN>(ready));
  targets.SiblingStatus = ToPointer(statusBytes);
  return EFI_SUCCESS;
}

// Replaces the image of `store` with the sibling's copy, which must have the store's length,
// and reopens the store over it; *changed tells whether a byte changed (a copy equal to the
// image leaves the store, and the index over it, as they are). Either way the copy then holds
// the image, so the next mirroring copies only what changes after the import.
EFI_STATUS ImportStore(VariableStore *store, const UINT8 *copy, UINT64 length, bool *changed) {
  if (store == nullptr || store->Length != length) {
    return EFI_INVALID_PARAMETER;
  }
  if (std::memcmp(store->Begin, copy, length) != 0) {
    *changed = true;
    std::memcpy(store->Begin, copy, length);
    OpenStoreView(store);
    ScanStoreEnd(store);
  }
  NoteImageCopied(*store);
  return EFI_SUCCESS;
}

// Fills what the lower layers ask of the layers above them: the store engine's runtime
// question and rebuild notice, the services' authenticated-write check and hook chains.
void FillSeams() {
  StoreEngineState &engine = StoreEngine();
  engine.AtRuntime = ServicesAtRuntime;
  engine.MainStoreRebuilt = MirrorRebuiltStores;
  Services().Seams = {.VerifyAuthenticatedWrite = VerifyAuthenticatedWrite,
                      .EndAuthenticatedWrite = EndAuthenticatedWrite,
                      .GetHooks = kGetHooks,
                      .SetHooks = kSetHooks,
                      .SetResultHooks = kSetResultHooks};
}

// Steps 2 to 12: the store set, the import, the index and the lock list. Nothing is
// published yet.
EFI_STATUS BuildStores(SiblingImport *sibling) {
  StoreEngineState &engine = StoreEngine();
  engine.FlashWindow.Length = FLASH_WINDOW_LOOKUP;
  EFI_STATUS status = InitStores();
  if (EFI_ERROR(status)) {
    return status;
  }
  FillSeams();
  MorClearKey();

  status = ReadMailbox(sibling);
  if (EFI_ERROR(status)) {
    return status;
  }
  RecordMirrorTargets(sibling->Targets);
  EFI_RUNTIME_SERVICES *bootRuntime = Environment().SystemTable->RuntimeServices;
  if (bootRuntime->SetVariable != nullptr) {
    bootRuntime->SetVariable(NVRAM_MAILBOX_NAME, &PRIVATE_VARIABLE_PROTOCOL_GUID, 0, 0, nullptr);
  }

  const MirrorTargets &targets = sibling->Targets;
  bool imported = false;
  status = ImportStore(engine.VolatileStore, targets.VolatileCopy, targets.VolatileSize, &imported);
  if (EFI_ERROR(status)) {
    return status;
  }
  if ((engine.StoreConfig & STORE_CONFIG_MEMORY_ONLY) != 0) {
    // The copy's records must start where the store's do, or the store would read the copy's
    // header as records.
    bool mainImported = false;
    status = engine.MainStore != nullptr && engine.MainStore->HeaderSize != targets.MainHeaderSize
                 ? EFI_INVALID_PARAMETER
                 : ImportStore(engine.MainStore, targets.MainCopy, targets.MainSize, &mainImported);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (mainImported) {
      // The imported image brings its own defaults stores, which join the set in their places.
      RebuildStoreSet();
      imported = true;
    }
  }
  if (imported) {
    IndexRebuild(); // InitStores built the index over the bytes as they were
  }
  // The Secure Boot state is read, repaired and reflected on the stores the driver serves:
  // before the imports, the volatile variables it writes would be replaced and the mode read
  // from a main image that is not the one served. What it writes reaches the sibling's copies
  // as any write does.
  if (SecureBootStartup()) {
    MirrorAfterWrite(0, 0);
  }

  auto *lockList = static_cast<UINT8 *>(SmramAllocate(LOCK_LIST_SIZE));
  if (lockList == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  LockListInit(lockList);
  return EFI_SUCCESS;
}

// Returns what BuildStores took from SMRAM, for a start-up that ends before anything is
// published.
void ReleaseStartUp() {
  ServiceState &services = Services();
  if (services.LockList != nullptr) {
    Environment().Smst->SmmFreePool(services.LockList);
    services.LockList = nullptr;
  }
  services.Mirror = MirrorTargets{};
  services.MirrorTargetsRecorded = false;
  services.Seams = ServiceSeams{};
  StoreEngine().MainStoreRebuilt = nullptr;
  StoreEngine().AtRuntime = nullptr;
  ReleaseStores();
}

// ModuleEntry's steps; *reachable tells whether the SMI handler was registered, from which on
// the services can be reached and keep using what start-up set up.
EFI_STATUS StartUp(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable, bool *reachable) {
  *reachable = false;
  // Its errors surface as the missing services in the steps that need them.
  EnvironmentSecondStage(imageHandle, systemTable);

  // Without the SMRAM map nothing that arrives from outside can be checked against SMRAM, and
  // the request copies of the SMI handler could not be told from boot-services memory.
  if (Environment().SmramRanges == nullptr) {
    return EFI_NOT_FOUND;
  }

  SiblingImport sibling;
  EFI_STATUS status = BuildStores(&sibling);
  if (EFI_ERROR(status)) {
    ReleaseStartUp();
    return status;
  }

  EnvironmentRecord &env = Environment();
  EFI_SMM_SYSTEM_TABLE2 *smst = env.Smst;
  EFI_HANDLE dispatchHandle = nullptr;
  status = smst->SmiHandlerRegister(VariableSmiHandler, &PRIVATE_VARIABLE_PROTOCOL_GUID,
                                    &dispatchHandle);
  if (EFI_ERROR(status)) {
    ReleaseStartUp();
    return status;
  }
  // From here on the sibling may send requests: nothing is taken back.
  *reachable = true;
  status = sibling.Ready();
  if (EFI_ERROR(status)) {
    return status;
  }

  void *registration = nullptr;
  smst->SmmRegisterProtocolNotify(&EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, MorReadyToLock,
                                  &registration);

  // Only an SMM runtime services table receives the SMM entry points: the system table's is
  // called by code outside SMM, which cannot call into SMRAM.
  EFI_RUNTIME_SERVICES *runtime = env.RuntimeServicesInUse;
  if (runtime != nullptr && runtime != systemTable->RuntimeServices) {
    runtime->GetVariable = GetVariable;
    runtime->GetNextVariableName = GetNextVariableName;
    runtime->SetVariable = PrivateSetVariable;
    runtime->QueryVariableInfo = QueryVariableInfo;
  }

  EFI_HANDLE handle = nullptr;
  smst->SmmInstallProtocolInterface(&handle, &EFI_SMM_VARIABLE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                    &SmmVariableProtocol);
  smst->SmmInstallProtocolInterface(&handle, &PRIVATE_VARIABLE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                    &PrivateVariableProtocol);
  smst->SmmInstallProtocolInterface(&handle, &STORE_MAINTENANCE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                    &StoreMaintenanceProtocol);

  return smst->SmmInstallConfigurationTable(smst, &RUNTIME_ACCESS_OVERRIDE_TABLE_GUID,
                                            &RuntimeAccessOverrideTable,
                                            sizeof(RuntimeAccessOverrideTable));
}

} // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  bool reachable = false;
  return StartUp(imageHandle, systemTable, &reachable);
}

EFI_STATUS DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  EnvironmentFirstStage(imageHandle, systemTable);
  bool reachable = false;
  const EFI_STATUS status = StartUp(imageHandle, systemTable, &reachable);
  // A failed start-up frees the SMRAM map, unless the SMI handler was registered: the handler
  // routes the frees of its request copies by the map.
  if (EFI_ERROR(status) && !reachable) {
    EnvironmentRecord &env = Environment();
    RoutedFree(env.SmramRanges);
    env.SmramRanges = nullptr;
    env.SmramRangeCount = 0;
  }
  return status;
}
