// The emulated firmware's facade: construction and binding, forced results, the runtime
// services, the SMST's configuration table and SMI handlers, SMM base, status codes and the
// DXE services (see emulated_firmware.h). The SMRAM arena, the protocol databases, the HOB
// list and the firmware volumes each have their own file.
#include "host/emulated_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/emulated_firmware_services.h"

using emulated::AddressOf;

EmulatedFirmware &EmulatedFirmwareServices::Fw() {
  EmulatedFirmware *current = EmulatedFirmware::Current();
  if (current == nullptr) {
    std::fprintf(stderr, "emulated firmware: a firmware service was called with none bound\n");
    std::abort();
  }
  return *current;
}

// ---- Runtime services ------------------------------------------------------------------

EFI_STATUS EmulatedFirmwareServices::ConvertPointer(UINTN debugDisposition, void **address) {
  EmulatedFirmware &fw = Fw();
  // Counted before the forced status is looked up, so forced and rejected calls show in
  // ConvertPointerCalls too.
  ++fw.convertPointerCalls_;
  if (auto forced = fw.Forced(FirmwareService::ConvertPointer)) {
    return *forced;
  }
  if (address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null pointer is never shifted by the delta: it stays null, and is accepted only when the
  // caller marks it optional. With a delta of 0x1000, 0x5000 becomes 0x6000 but an optional null
  // remains null.
  if (*address == nullptr) {
    return (debugDisposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  *address = reinterpret_cast<void *>(AddressOf(*address) + fw.convertPointerDelta_);
  return EFI_SUCCESS;
}
// This and the other three variable stubs never call Fw(), so they answer the same with no
// firmware bound, and no FirmwareService value exists to force them.
EFI_STATUS EmulatedFirmwareServices::GetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *,
                                                 UINTN *, void *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EmulatedFirmwareServices::GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EmulatedFirmwareServices::SetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN,
                                                 const void *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EmulatedFirmwareServices::QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}

// ---- SMST ------------------------------------------------------------------------------

EFI_STATUS EmulatedFirmwareServices::SmmInstallConfigurationTable(
    const EFI_SMM_SYSTEM_TABLE2 *systemTable, const EFI_GUID *guid, void *table, UINTN tableSize) {
  static_cast<void>(systemTable);
  EmulatedFirmware &fw = Fw();
  if (auto forced = fw.Forced(FirmwareService::SmmInstallConfigurationTable)) {
    return *forced;
  }
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto &entries = fw.smmEntries_;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const auto &entry) { return entry.Guid == *guid; });
  if (table != nullptr) {
    table = fw.DriverInterface(*guid, table);
  }
  if (table == nullptr) {
    if (it == entries.end()) {
      return EFI_NOT_FOUND;
    }
    entries.erase(it);
  } else if (it != entries.end()) {
    it->Table = table;
    it->Size = tableSize;
  } else {
    entries.push_back({*guid, table, tableSize});
  }
  fw.RebuildSmmConfiguration();
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmwareServices::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                                                        const EFI_GUID *handlerType,
                                                        EFI_HANDLE *dispatchHandle) {
  EmulatedFirmware &fw = Fw();
  if (auto forced = fw.Forced(FirmwareService::SmiHandlerRegister)) {
    return *forced;
  }
  if (handler == nullptr || dispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The byte's value is unused; its heap address serves as the handle. Owning it through a
  // unique_ptr keeps that address fixed when the vector grows, and keeping it for the firmware's
  // life prevents two registrations from sharing a handle.
  fw.dispatchHandles_.push_back(std::make_unique<UINT8>(0));
  EmulatedFirmware::SmiHandlerRecord record{handler, std::nullopt,
                                            fw.dispatchHandles_.back().get()};
  // Without a type the record stays a root handler, which RaiseSmi skips because it matches on
  // type.
  if (handlerType != nullptr) {
    record.HandlerType = *handlerType;
  }
  fw.smiHandlers_.push_back(record);
  *dispatchHandle = record.DispatchHandle;
  return EFI_SUCCESS;
}

// ---- Protocols -------------------------------------------------------------------------

EFI_STATUS EmulatedFirmwareServices::InSmm(const EFI_SMM_BASE2_PROTOCOL *self, BOOLEAN *inSmram) {
  static_cast<void>(self);
  EmulatedFirmware &fw = Fw();
  if (auto forced = fw.Forced(FirmwareService::InSmm)) {
    return *forced;
  }
  if (inSmram == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *inSmram = fw.options_.InSmm;
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmwareServices::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *self,
                                                     EFI_SMM_SYSTEM_TABLE2 **smst) {
  static_cast<void>(self);
  EmulatedFirmware &fw = Fw();
  if (auto forced = fw.Forced(FirmwareService::GetSmstLocation)) {
    return *forced;
  }
  if (smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *smst = &fw.smst_;
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmwareServices::ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL *self,
                                                      EFI_STATUS_CODE_TYPE codeType,
                                                      EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                                      const EFI_GUID *callerId,
                                                      const EFI_STATUS_CODE_DATA *data) {
  static_cast<void>(self);
  EmulatedFirmware &fw = Fw();
  if (auto forced = fw.Forced(FirmwareService::ReportStatusCode)) {
    return *forced;
  }
  // Only the presence of data is kept, not its bytes, so the record never refers to caller memory
  // after the call. The caller's GUID is copied below for the same reason.
  EmulatedFirmware::StatusCodeRecord record{codeType, value, instance, std::nullopt,
                                            data != nullptr};
  if (callerId != nullptr) {
    record.CallerId = *callerId;
  }
  fw.statusCodes_.push_back(record);
  return EFI_SUCCESS;
}

EFI_STATUS
EmulatedFirmwareServices::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS baseAddress,
                                                   EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  EmulatedFirmware &fw = Fw();
  if (auto forced = fw.Forced(FirmwareService::GetMemorySpaceDescriptor)) {
    return *forced;
  }
  if (descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &region : fw.memorySpace_) {
    // Subtracting after the lower-bound check avoids the overflow that BaseAddress + Length could
    // hit. For a region at 0xFFFFFFFFFFFFF000 of length 0x1000 the sum would wrap to 0, while
    // address 0xFFFFFFFFFFFFFFFF gives 0xFFF, which is inside. The end is exclusive, and the first
    // added of overlapping regions wins.
    if (baseAddress >= region.BaseAddress && baseAddress - region.BaseAddress < region.Length) {
      *descriptor = region;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// ---- Construction and binding ----------------------------------------------------------

EmulatedFirmware::EmulatedFirmware(const EmulatedFirmwareOptions &options) : options_(options) {
  using S = EmulatedFirmwareServices;

  SetUpSmram();

  bootDatabase_.Handles.push_back(std::make_unique<HandleRecord>());
  imageHandle_ = bootDatabase_.Handles.back().get();

  bootServices_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bootServices_.AllocatePool = Own<&S::AllocatePool>();
  bootServices_.FreePool = Own<&S::FreePool>();
  bootServices_.HandleProtocol = Own<&S::HandleProtocol>();
  bootServices_.LocateHandleBuffer = Own<&S::LocateHandleBuffer>();
  bootServices_.LocateProtocol = Own<&S::LocateProtocol>();

  for (EFI_RUNTIME_SERVICES *runtime : {&runtimeServices_, &smmRuntimeServices_}) {
    runtime->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    runtime->ConvertPointer = Own<&S::ConvertPointer>();
    runtime->GetVariable = Own<&S::GetVariable>();
    runtime->GetNextVariableName = Own<&S::GetNextVariableName>();
    runtime->SetVariable = Own<&S::SetVariable>();
    runtime->QueryVariableInfo = Own<&S::QueryVariableInfo>();
  }

  systemTable_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  systemTable_.FirmwareVendor = u"Emulated firmware";
  systemTable_.FirmwareRevision = 1;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;

  smst_.Hdr = {SMM_SMST_SIGNATURE, 0x00010046, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  smst_.SmmFirmwareVendor = u"Emulated firmware";
  smst_.SmmFirmwareRevision = 1;
  smst_.SmmInstallConfigurationTable = Own<&S::SmmInstallConfigurationTable>();
  smst_.SmmAllocatePool = Own<&S::SmmAllocatePool>();
  smst_.SmmFreePool = Own<&S::SmmFreePool>();
  smst_.SmmAllocatePages = Own<&S::SmmAllocatePages>();
  smst_.SmmFreePages = Own<&S::SmmFreePages>();
  smst_.SmmInstallProtocolInterface = Own<&S::SmmInstallProtocolInterface>();
  smst_.SmmRegisterProtocolNotify = Own<&S::SmmRegisterProtocolNotify>();
  smst_.SmmLocateProtocol = Own<&S::SmmLocateProtocol>();
  smst_.SmiHandlerRegister = Own<&S::SmiHandlerRegister>();

  smmBase2_.InSmm = Own<&S::InSmm>();
  smmBase2_.GetSmstLocation = Own<&S::GetSmstLocation>();
  smmAccess2_.GetCapabilities = Own<&S::GetCapabilities>();
  statusCode_.ReportStatusCode = Own<&S::ReportStatusCode>();
  bufferValidation_.ValidateBuffer = Own<&S::ValidateBuffer>();
  dxeServices_.Hdr = {DXE_SERVICES_SIGNATURE, 0x00010046, sizeof(EFI_DXE_SERVICES), 0, 0};
  dxeServices_.GetMemorySpaceDescriptor = Own<&S::GetMemorySpaceDescriptor>();

  if (options.InstallSmmBase2) {
    InstallProtocol(EFI_SMM_BASE2_PROTOCOL_GUID, &smmBase2_);
  }
  if (options.InstallSmmAccess2) {
    InstallProtocol(EFI_SMM_ACCESS2_PROTOCOL_GUID, &smmAccess2_);
  }
  if (options.InstallStatusCode) {
    InstallSmmProtocol(EFI_SMM_STATUS_CODE_PROTOCOL_GUID, &statusCode_);
  }
  if (options.InstallBufferValidation) {
    InstallSmmProtocol(BUFFER_VALIDATION_PROTOCOL_GUID, &bufferValidation_);
  }
  if (options.InstallSmmRuntimeServices) {
    AddSmmConfigurationTable(SmmRuntimeServicesTableGuid, &smmRuntimeServices_);
  }
  if (options.InstallDxeServices) {
    AddConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID, &dxeServices_);
  }
  if (options.InstallSignatureService) {
    InstallSignatureService();
  }
  hobListInstalled_ = options.InstallHobList;
  RebuildHobList();
  RebuildSmmConfiguration();
}

EmulatedFirmware::~EmulatedFirmware() {
  ThreadBinding<EmulatedFirmware>::Forget(this);
  ReleaseMemory();
}

EmulatedFirmware *EmulatedFirmware::Current() {
  return ThreadBinding<EmulatedFirmware>::Current();
}

void EmulatedFirmware::SetDriverBinding(DriverBinding binding) {
  driverBinding_ = std::move(binding);
}

void EmulatedFirmware::RunDriverCall(const std::function<void()> &call) {
  if (driverBinding_.Around) {
    driverBinding_.Around(call);
  } else {
    call();
  }
}

void *EmulatedFirmware::DriverInterface(const EFI_GUID &guid, void *interface) {
  return driverBinding_.Interface ? driverBinding_.Interface(guid, interface) : interface;
}

void EmulatedFirmware::ForceStatus(FirmwareService service, EFI_STATUS status) {
  forced_[service] = status;
}

void EmulatedFirmware::ClearForcedStatus(FirmwareService service) {
  forced_.erase(service);
}

// None means the service runs normally, so a forced EFI_SUCCESS is still an override: the service
// returns success without writing its outputs or changing state.
std::optional<EFI_STATUS> EmulatedFirmware::Forced(FirmwareService service) const {
  auto it = forced_.find(service);
  if (it == forced_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// ---- SMIs ------------------------------------------------------------------------------

EFI_STATUS EmulatedFirmware::RaiseSmi(const EFI_GUID &handlerType, void *commBuffer,
                                      UINTN *commBufferSize, const void *context) {
  ++smiCalls_;
  // A handler may register others while it runs: call from a snapshot.
  std::vector<SmiHandlerRecord> handlers;
  for (const auto &record : smiHandlers_) {
    if (record.HandlerType && *record.HandlerType == handlerType) {
      handlers.push_back(record);
    }
  }
  EFI_STATUS status = EFI_NOT_FOUND;
  for (const auto &record : handlers) {
    RunDriverCall([&] {
      status = record.Handler(record.DispatchHandle, context, commBuffer, commBufferSize);
    });
  }
  return status;
}

// ---- Configuration tables --------------------------------------------------------------

void EmulatedFirmware::AddConfigurationTable(const EFI_GUID &guid, void *table) {
  systemEntries_.push_back({guid, table, std::nullopt});
  RebuildSystemConfiguration();
}

void EmulatedFirmware::AddSmmConfigurationTable(const EFI_GUID &guid, void *table) {
  // No size is stored, so SmmConfigurationTableSize gives none for this entry until
  // SmmInstallConfigurationTable replaces it.
  smmEntries_.push_back({guid, table, std::nullopt});
  RebuildSmmConfiguration();
}

std::optional<UINTN> EmulatedFirmware::SmmConfigurationTableSize(const EFI_GUID &guid) const {
  // Only the first match counts. None can mean either that the GUID is absent or that its entry
  // was added without a size.
  for (const auto &entry : smmEntries_) {
    if (entry.Guid == guid) {
      return entry.Size;
    }
  }
  return std::nullopt;
}

void EmulatedFirmware::RebuildSystemConfiguration() {
  systemConfiguration_.clear();
  for (const auto &entry : systemEntries_) {
    systemConfiguration_.push_back({entry.Guid, entry.Table});
  }
  // Count and pointer are set together after the array is filled, since growth may have moved its
  // storage. A ConfigurationTable pointer read before a rebuild must be fetched again.
  systemTable_.NumberOfTableEntries = systemConfiguration_.size();
  systemTable_.ConfigurationTable =
      systemConfiguration_.empty() ? nullptr : systemConfiguration_.data();
}

void EmulatedFirmware::RebuildSmmConfiguration() {
  smmConfiguration_.clear();
  for (const auto &entry : smmEntries_) {
    smmConfiguration_.push_back({entry.Guid, entry.Table});
  }
  smst_.NumberOfTableEntries = smmConfiguration_.size();
  // With the last entry removed, the driver sees a count of 0 and a null pointer, not the address
  // of an emptied array.
  smst_.SmmConfigurationTable = smmConfiguration_.empty() ? nullptr : smmConfiguration_.data();
}

void EmulatedFirmware::AddMemorySpace(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &descriptor) {
  memorySpace_.push_back(descriptor);
}
