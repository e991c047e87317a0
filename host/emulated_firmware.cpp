// The emulated firmware: SMRAM arena, boot services, SMST, protocol databases, configuration
// tables, HOB list and recorders (see emulated_firmware.h).
#include "host/emulated_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "efi/le.h"
#include "platform/hob.h"
#include "smm/environment.h"

namespace {

EmulatedFirmware *gCurrent = nullptr;

constexpr UINT8 FRESH_FILL = 0xAF; // new allocations: code that expects zeroes sees garbage
constexpr UINT8 FREED_FILL = 0xDF;
constexpr std::size_t POOL_ALIGNMENT = 16;
constexpr std::size_t RED_ZONE = 16;

std::size_t RoundUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::uintptr_t AddressOf(const void *pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

void WriteGuid(UINT8 *p, const EFI_GUID &guid) {
  WriteU32(p, guid.Data1);
  WriteU16(p + 4, guid.Data2);
  WriteU16(p + 6, guid.Data3);
  std::memcpy(p + 8, guid.Data4, 8);
}

} // namespace

// The functions that the tables point to. Each acts on the firmware bound at the time of the
// call.
struct EmulatedFirmwareServices {
  static EmulatedFirmware &Fw() {
    if (gCurrent == nullptr) {
      std::fprintf(stderr, "emulated firmware: a firmware service was called with none bound\n");
      std::abort();
    }
    return *gCurrent;
  }

  // ---- Boot services -------------------------------------------------------------------

  static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer) {
    EmulatedFirmware &fw = Fw();
    if (buffer == nullptr || poolType >= EfiMaxMemoryType) {
      return EFI_INVALID_PARAMETER;
    }
    if (fw.bootPoolFailure_.Next()) {
      return EFI_OUT_OF_RESOURCES;
    }
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memset(memory, FRESH_FILL, size);
    fw.bootPool_[memory] = size;
    *buffer = memory;
    return EFI_SUCCESS;
  }

  static EFI_STATUS FreePool(void *buffer) {
    EmulatedFirmware &fw = Fw();
    auto it = fw.bootPool_.find(buffer);
    if (it == fw.bootPool_.end()) {
      fw.CountInvalidFree();
      return EFI_INVALID_PARAMETER;
    }
    std::free(it->first);
    fw.bootPool_.erase(it);
    return EFI_SUCCESS;
  }

  static EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::HandleProtocol)) {
      return *forced;
    }
    if (protocol == nullptr || interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const EmulatedFirmware::HandleRecord *record = fw.bootDatabase_.Find(handle);
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto &entry : record->Protocols) {
      if (entry.Guid == *protocol) {
        *interface = entry.Interface;
        return EFI_SUCCESS;
      }
    }
    *interface = nullptr;
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol,
                                       void *searchKey, UINTN *noHandles, EFI_HANDLE **buffer) {
    static_cast<void>(searchKey);
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::LocateHandleBuffer)) {
      return *forced;
    }
    if (noHandles == nullptr || buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> found;
    switch (searchType) {
    case AllHandles:
      for (const auto &handle : fw.bootDatabase_.Handles) {
        found.push_back(handle.get());
      }
      break;
    case ByProtocol:
      if (protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (const auto &handle : fw.bootDatabase_.Handles) {
        for (const auto &entry : handle->Protocols) {
          if (entry.Guid == *protocol) {
            found.push_back(handle.get());
            break;
          }
        }
      }
      break;
    case ByRegisterNotify:
      return EFI_UNSUPPORTED; // the boot services here offer no notifications
    default:
      return EFI_INVALID_PARAMETER;
    }
    *noHandles = 0;
    *buffer = nullptr;
    if (found.empty()) {
      return EFI_NOT_FOUND;
    }
    void *memory = nullptr;
    if (EFI_ERROR(AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &memory))) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(memory, found.data(), found.size() * sizeof(EFI_HANDLE));
    *noHandles = found.size();
    *buffer = static_cast<EFI_HANDLE *>(memory);
    return EFI_SUCCESS;
  }

  static EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *registration, void **interface) {
    static_cast<void>(registration);
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::LocateProtocol)) {
      return *forced;
    }
    if (protocol == nullptr || interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *interface = fw.bootDatabase_.First(*protocol);
    return *interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  // ---- Runtime services ----------------------------------------------------------------

  static EFI_STATUS ConvertPointer(UINTN debugDisposition, void **address) {
    EmulatedFirmware &fw = Fw();
    ++fw.convertPointerCalls_;
    if (auto forced = fw.Forced(FirmwareService::ConvertPointer)) {
      return *forced;
    }
    if (address == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (*address == nullptr) {
      return (debugDisposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    *address = reinterpret_cast<void *>(AddressOf(*address) + fw.convertPointerDelta_);
    return EFI_SUCCESS;
  }
  static EFI_STATUS GetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS SetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
    return EFI_UNSUPPORTED;
  }

  // ---- SMST ----------------------------------------------------------------------------

  static EFI_STATUS SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *systemTable,
                                                 const EFI_GUID *guid, void *table,
                                                 UINTN tableSize) {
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

  static EFI_STATUS SmmAllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer) {
    return Fw().SmramAllocatePool(poolType, size, buffer);
  }
  static EFI_STATUS SmmFreePool(void *buffer) { return Fw().SmramFreePool(buffer); }
  static EFI_STATUS SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType,
                                     UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
    return Fw().SmramAllocatePages(type, memoryType, pages, memory);
  }
  static EFI_STATUS SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    return Fw().SmramFreePages(memory, pages);
  }

  static EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                EFI_INTERFACE_TYPE interfaceType, void *interface) {
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::SmmInstallProtocolInterface)) {
      return *forced;
    }
    if (handle == nullptr || protocol == nullptr || interfaceType != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    return fw.InstallSmm(handle, *protocol, interface);
  }

  static EFI_STATUS SmmRegisterProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                                              void **registration) {
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::SmmRegisterProtocolNotify)) {
      return *forced;
    }
    if (protocol == nullptr || registration == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto &notifications = fw.notifications_;
    if (function == nullptr) { // cancels the registration given in *registration
      auto it = std::find_if(notifications.begin(), notifications.end(), [&](const auto &n) {
        return n.get() == *registration && n->Guid == *protocol;
      });
      if (it == notifications.end()) {
        return EFI_NOT_FOUND;
      }
      notifications.erase(it);
      return EFI_SUCCESS;
    }
    auto notification = std::make_unique<EmulatedFirmware::Notification>();
    notification->Guid = *protocol;
    notification->Function = function;
    notification->LastSeen = fw.installSequence_;
    *registration = notification.get();
    notifications.push_back(std::move(notification));
    return EFI_SUCCESS;
  }

  static EFI_STATUS SmmLocateProtocol(const EFI_GUID *protocol, void *registration,
                                      void **interface) {
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::SmmLocateProtocol)) {
      return *forced;
    }
    if (protocol == nullptr || interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *interface = nullptr;
    if (registration == nullptr) {
      *interface = fw.smmDatabase_.First(*protocol);
      return *interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    // With a registration: the next installation of the protocol not yet returned for it.
    for (const auto &notification : fw.notifications_) {
      if (notification.get() != registration) {
        continue;
      }
      for (const auto &event : fw.smmInstalls_) {
        if (event.Sequence > notification->LastSeen && event.Guid == notification->Guid) {
          notification->LastSeen = event.Sequence;
          *interface = event.Interface;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                                       const EFI_GUID *handlerType, EFI_HANDLE *dispatchHandle) {
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::SmiHandlerRegister)) {
      return *forced;
    }
    if (handler == nullptr || dispatchHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    fw.dispatchHandles_.push_back(std::make_unique<UINT8>(0));
    EmulatedFirmware::SmiHandlerRecord record{handler, std::nullopt,
                                              fw.dispatchHandles_.back().get()};
    if (handlerType != nullptr) {
      record.HandlerType = *handlerType;
    }
    fw.smiHandlers_.push_back(record);
    *dispatchHandle = record.DispatchHandle;
    return EFI_SUCCESS;
  }

  // ---- Protocols -----------------------------------------------------------------------

  static EFI_STATUS InSmm(const EFI_SMM_BASE2_PROTOCOL *self, BOOLEAN *inSmram) {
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

  static EFI_STATUS GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *self,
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

  static EFI_STATUS GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *self, UINTN *smramMapSize,
                                    EFI_SMRAM_DESCRIPTOR *smramMap) {
    static_cast<void>(self);
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::GetCapabilities)) {
      return *forced;
    }
    if (smramMapSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const UINTN needed = fw.smramMap_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
    if (*smramMapSize < needed || smramMap == nullptr) {
      *smramMapSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(smramMap, fw.smramMap_.data(), needed);
    *smramMapSize = needed;
    return EFI_SUCCESS;
  }

  static EFI_STATUS ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL *self,
                                     EFI_STATUS_CODE_TYPE codeType, EFI_STATUS_CODE_VALUE value,
                                     UINT32 instance, const EFI_GUID *callerId,
                                     const EFI_STATUS_CODE_DATA *data) {
    static_cast<void>(self);
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::ReportStatusCode)) {
      return *forced;
    }
    EmulatedFirmware::StatusCodeRecord record{codeType, value, instance, std::nullopt,
                                              data != nullptr};
    if (callerId != nullptr) {
      record.CallerId = *callerId;
    }
    fw.statusCodes_.push_back(record);
    return EFI_SUCCESS;
  }

  static EFI_STATUS ValidateBuffer(const void *buffer, UINTN size) {
    EmulatedFirmware &fw = Fw();
    ++fw.bufferValidationCalls_;
    if (auto forced = fw.Forced(FirmwareService::ValidateBuffer)) {
      return *forced;
    }
    if (buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const std::uintptr_t start = AddressOf(buffer);
    const std::uintptr_t length = size == 0 ? 1 : size;
    if (start + length < start) {
      return EFI_ACCESS_DENIED; // wraps around the address space
    }
    const std::uintptr_t smramStart = AddressOf(fw.smram_);
    if (start < smramStart + fw.smramSize_ && smramStart < start + length) {
      return EFI_ACCESS_DENIED; // overlaps SMRAM
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS baseAddress,
                                             EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
    EmulatedFirmware &fw = Fw();
    if (auto forced = fw.Forced(FirmwareService::GetMemorySpaceDescriptor)) {
      return *forced;
    }
    if (descriptor == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto &region : fw.memorySpace_) {
      if (baseAddress >= region.BaseAddress && baseAddress - region.BaseAddress < region.Length) {
        *descriptor = region;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  // ---- Firmware volumes ----------------------------------------------------------------

  // Section `instance` of `sectionType` in file `nameGuid`. With *buffer null the section is
  // returned in a new boot-services pool buffer; otherwise it is copied into the caller's
  // *bufferSize bytes, truncated with EFI_WARN_BUFFER_TOO_SMALL when they are too few.
  // *bufferSize is the section's size in every successful case.
  static EFI_STATUS ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *nameGuid,
                                EFI_SECTION_TYPE sectionType, UINTN sectionInstance, void **buffer,
                                UINTN *bufferSize, UINT32 *authenticationStatus) {
    EmulatedFirmware &fw = Fw();
    ++fw.readSectionCalls_;
    if (auto forced = fw.Forced(FirmwareService::ReadSection)) {
      return *forced;
    }
    const EmulatedFirmware::FirmwareVolumeRecord *volume = fw.FindVolume(self);
    if (volume == nullptr || nameGuid == nullptr || buffer == nullptr || bufferSize == nullptr ||
        authenticationStatus == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const EmulatedFirmware::SectionRecord *found = nullptr;
    UINTN seen = 0;
    for (const auto &section : volume->Sections) {
      if (section.File == *nameGuid && section.Type == sectionType && seen++ == sectionInstance) {
        found = &section;
        break;
      }
    }
    if (found == nullptr) {
      return EFI_NOT_FOUND; // no such file, no section of that type, or too few of them
    }
    const std::size_t size = found->Bytes.size();
    EFI_STATUS status = EFI_SUCCESS;
    std::size_t copied = size;
    if (*buffer == nullptr) {
      if (EFI_ERROR(AllocatePool(EfiBootServicesData, size, buffer))) {
        return EFI_OUT_OF_RESOURCES; // *buffer stays null
      }
    } else if (*bufferSize < size) {
      copied = *bufferSize;
      status = EFI_WARN_BUFFER_TOO_SMALL;
    }
    if (copied != 0) {
      std::memcpy(*buffer, found->Bytes.data(), copied);
    }
    *bufferSize = size;
    *authenticationStatus = 0;
    return status;
  }
};

// ---- Construction and binding ---------------------------------------------------------

EmulatedFirmware::EmulatedFirmware(const EmulatedFirmwareOptions &options) : options_(options) {
  using S = EmulatedFirmwareServices;

  smramSize_ = RoundUp(std::max<std::size_t>(options.SmramSize, EFI_PAGE_SIZE), EFI_PAGE_SIZE);
  const std::size_t pages = smramSize_ / EFI_PAGE_SIZE;
  const std::size_t ranges = std::max<std::size_t>(options.SmramRangeCount, 1);
  if (ranges > pages) {
    throw std::invalid_argument("emulated firmware: more SMRAM ranges than SMRAM pages");
  }
  smram_ = static_cast<UINT8 *>(std::aligned_alloc(EFI_PAGE_SIZE, smramSize_));
  if (smram_ == nullptr) {
    throw std::bad_alloc();
  }
  ASAN_POISON_MEMORY_REGION(smram_, smramSize_);
  smramFree_[0] = smramSize_;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < ranges; ++i) {
    const std::size_t rangePages = pages / ranges + (i + 1 == ranges ? pages % ranges : 0);
    const EFI_PHYSICAL_ADDRESS start = AddressOf(smram_) + offset;
    smramMap_.push_back({start, start, rangePages * EFI_PAGE_SIZE,
                         EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE});
    offset += rangePages * EFI_PAGE_SIZE;
  }

  bootDatabase_.Handles.push_back(std::make_unique<HandleRecord>());
  imageHandle_ = bootDatabase_.Handles.back().get();

  bootServices_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bootServices_.AllocatePool = S::AllocatePool;
  bootServices_.FreePool = S::FreePool;
  bootServices_.HandleProtocol = S::HandleProtocol;
  bootServices_.LocateHandleBuffer = S::LocateHandleBuffer;
  bootServices_.LocateProtocol = S::LocateProtocol;

  for (EFI_RUNTIME_SERVICES *runtime : {&runtimeServices_, &smmRuntimeServices_}) {
    runtime->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    runtime->ConvertPointer = S::ConvertPointer;
    runtime->GetVariable = S::GetVariable;
    runtime->GetNextVariableName = S::GetNextVariableName;
    runtime->SetVariable = S::SetVariable;
    runtime->QueryVariableInfo = S::QueryVariableInfo;
  }

  systemTable_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  systemTable_.FirmwareVendor = u"Emulated firmware";
  systemTable_.FirmwareRevision = 1;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;

  smst_.Hdr = {SMM_SMST_SIGNATURE, 0x00010046, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0};
  smst_.SmmFirmwareVendor = u"Emulated firmware";
  smst_.SmmFirmwareRevision = 1;
  smst_.SmmInstallConfigurationTable = S::SmmInstallConfigurationTable;
  smst_.SmmAllocatePool = S::SmmAllocatePool;
  smst_.SmmFreePool = S::SmmFreePool;
  smst_.SmmAllocatePages = S::SmmAllocatePages;
  smst_.SmmFreePages = S::SmmFreePages;
  smst_.SmmInstallProtocolInterface = S::SmmInstallProtocolInterface;
  smst_.SmmRegisterProtocolNotify = S::SmmRegisterProtocolNotify;
  smst_.SmmLocateProtocol = S::SmmLocateProtocol;
  smst_.SmiHandlerRegister = S::SmiHandlerRegister;

  smmBase2_.InSmm = S::InSmm;
  smmBase2_.GetSmstLocation = S::GetSmstLocation;
  smmAccess2_.GetCapabilities = S::GetCapabilities;
  statusCode_.ReportStatusCode = S::ReportStatusCode;
  bufferValidation_.ValidateBuffer = S::ValidateBuffer;
  dxeServices_.Hdr = {DXE_SERVICES_SIGNATURE, 0x00010046, sizeof(EFI_DXE_SERVICES), 0, 0};
  dxeServices_.GetMemorySpaceDescriptor = S::GetMemorySpaceDescriptor;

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
  hobListInstalled_ = options.InstallHobList;
  RebuildHobList();
  RebuildSmmConfiguration();
  Bind();
}

EmulatedFirmware::~EmulatedFirmware() {
  if (gCurrent == this) {
    gCurrent = nullptr;
  }
  for (auto &[memory, size] : bootPool_) {
    static_cast<void>(size);
    std::free(memory);
  }
  ASAN_UNPOISON_MEMORY_REGION(smram_, smramSize_);
  std::free(smram_);
}

void EmulatedFirmware::Bind() {
  gCurrent = this;
}

EmulatedFirmware *EmulatedFirmware::Current() {
  return gCurrent;
}

EFI_STATUS EmulatedFirmware::Boot() {
  return Boot(imageHandle_);
}

EFI_STATUS EmulatedFirmware::Boot(EFI_HANDLE imageHandle) {
  Bind();
  EnvironmentFirstStage(imageHandle, &systemTable_);
  return EnvironmentSecondStage(imageHandle, &systemTable_);
}

void EmulatedFirmware::ForceStatus(FirmwareService service, EFI_STATUS status) {
  forced_[service] = status;
}

void EmulatedFirmware::ClearForcedStatus(FirmwareService service) {
  forced_.erase(service);
}

std::optional<EFI_STATUS> EmulatedFirmware::Forced(FirmwareService service) const {
  auto it = forced_.find(service);
  if (it == forced_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// ---- SMRAM arena ------------------------------------------------------------------------

bool EmulatedFirmware::FailureSwitch::Next() {
  ++Calls;
  if (FailAt == 0 || Calls < FailAt) {
    return false;
  }
  if (Calls == FailAt) {
    return true;
  }
  return Persistent;
}

void EmulatedFirmware::FailSmramAllocation(std::uint64_t n, bool persistent) {
  smramFailure_.FailAt = n == 0 ? 0 : smramFailure_.Calls + n;
  smramFailure_.Persistent = persistent;
}

void EmulatedFirmware::FailBootPoolAllocation(std::uint64_t n, bool persistent) {
  bootPoolFailure_.FailAt = n == 0 ? 0 : bootPoolFailure_.Calls + n;
  bootPoolFailure_.Persistent = persistent;
}

bool EmulatedFirmware::InSmram(const void *address, std::size_t length) const {
  const std::uintptr_t start = AddressOf(address);
  const std::uintptr_t base = AddressOf(smram_);
  return start >= base && start - base < smramSize_ && length <= smramSize_ - (start - base);
}

std::size_t EmulatedFirmware::LiveSmramBytes() const {
  std::size_t total = 0;
  for (const auto &[offset, block] : smramAllocations_) {
    total += block.Info.Size;
  }
  return total;
}

std::optional<EmulatedFirmware::SmramAllocation>
EmulatedFirmware::FindSmramAllocation(const void *address) const {
  if (!InSmram(address)) {
    return std::nullopt;
  }
  auto it = smramAllocations_.find(AddressOf(address) - AddressOf(smram_));
  if (it == smramAllocations_.end()) {
    return std::nullopt;
  }
  return it->second.Info;
}

std::size_t EmulatedFirmware::LiveBootPoolBytes() const {
  std::size_t total = 0;
  for (const auto &[memory, size] : bootPool_) {
    total += size;
  }
  return total;
}

bool EmulatedFirmware::IsLiveBootPoolAllocation(const void *address) const {
  return bootPool_.count(const_cast<void *>(address)) != 0;
}

std::optional<std::size_t> EmulatedFirmware::FindFree(std::size_t length, std::size_t alignment,
                                                      std::size_t minimum,
                                                      std::size_t limit) const {
  for (const auto &[offset, size] : smramFree_) {
    const std::size_t start = RoundUp(std::max(offset, minimum), alignment);
    if (start >= offset + size || length > offset + size - start) {
      continue;
    }
    if (start + length > limit) {
      return std::nullopt; // ranges are in address order; later ones end higher still
    }
    return start;
  }
  return std::nullopt;
}

void EmulatedFirmware::TakeRange(std::size_t offset, std::size_t length) {
  auto it = std::prev(smramFree_.upper_bound(offset));
  const std::size_t rangeStart = it->first;
  const std::size_t rangeEnd = it->first + it->second;
  smramFree_.erase(it);
  if (rangeStart < offset) {
    smramFree_[rangeStart] = offset - rangeStart;
  }
  if (offset + length < rangeEnd) {
    smramFree_[offset + length] = rangeEnd - (offset + length);
  }
}

void EmulatedFirmware::ReleaseRange(std::size_t offset, std::size_t length) {
  auto [it, inserted] = smramFree_.emplace(offset, length);
  static_cast<void>(inserted);
  auto next = std::next(it);
  if (next != smramFree_.end() && it->first + it->second == next->first) {
    it->second += next->second;
    smramFree_.erase(next);
  }
  if (it != smramFree_.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second == it->first) {
      before->second += it->second;
      smramFree_.erase(it);
    }
  }
}

EFI_STATUS EmulatedFirmware::SmramAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (buffer == nullptr || type >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  if (smramFailure_.Next() || size > smramSize_) {
    return EFI_OUT_OF_RESOURCES;
  }
  const std::size_t length = RoundUp(std::max<std::size_t>(size, 1), POOL_ALIGNMENT) + RED_ZONE;
  const std::optional<std::size_t> offset = FindFree(length, POOL_ALIGNMENT, 0, smramSize_);
  if (!offset) {
    return EFI_OUT_OF_RESOURCES;
  }
  TakeRange(*offset, length);
  UINT8 *memory = smram_ + *offset;
  ASAN_UNPOISON_MEMORY_REGION(memory, size);
  std::memset(memory, FRESH_FILL, size);
  smramAllocations_[*offset] = {length, {size, false, 0, type}};
  *buffer = memory;
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmware::SmramFreePool(void *buffer) {
  if (!InSmram(buffer)) {
    CountInvalidFree();
    return EFI_INVALID_PARAMETER;
  }
  const std::size_t offset = AddressOf(buffer) - AddressOf(smram_);
  auto it = smramAllocations_.find(offset);
  if (it == smramAllocations_.end() || it->second.Info.Pages) {
    CountInvalidFree();
    return EFI_INVALID_PARAMETER;
  }
  std::memset(buffer, FREED_FILL, it->second.Info.Size);
  ASAN_POISON_MEMORY_REGION(buffer, it->second.Length);
  ReleaseRange(offset, it->second.Length);
  smramAllocations_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmware::SmramAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType,
                                                UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || memoryType >= EfiMaxMemoryType || pages == 0 || type > AllocateAddress) {
    return EFI_INVALID_PARAMETER;
  }
  if (smramFailure_.Next() || pages > smramSize_ / EFI_PAGE_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  const std::size_t length = pages * EFI_PAGE_SIZE;
  const std::uintptr_t base = AddressOf(smram_);
  std::optional<std::size_t> offset;
  switch (type) {
  case AllocateAnyPages:
    offset = FindFree(length, EFI_PAGE_SIZE, 0, smramSize_);
    break;
  case AllocateMaxAddress:
    if (*memory >= base) {
      const std::size_t limit =
          std::min<std::size_t>(smramSize_, static_cast<std::size_t>(*memory - base) + 1);
      offset = FindFree(length, EFI_PAGE_SIZE, 0, limit);
    }
    break;
  case AllocateAddress:
    if (*memory % EFI_PAGE_SIZE != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (*memory >= base && *memory - base < smramSize_) {
      const std::size_t wanted = static_cast<std::size_t>(*memory - base);
      offset = FindFree(length, EFI_PAGE_SIZE, wanted, smramSize_);
      if (offset && *offset != wanted) {
        offset.reset();
      }
    }
    if (!offset) {
      return EFI_NOT_FOUND;
    }
    break;
  }
  if (!offset) {
    return EFI_OUT_OF_RESOURCES;
  }
  TakeRange(*offset, length);
  UINT8 *start = smram_ + *offset;
  ASAN_UNPOISON_MEMORY_REGION(start, length);
  std::memset(start, FRESH_FILL, length);
  smramAllocations_[*offset] = {length, {length, true, pages, memoryType}};
  *memory = AddressOf(start);
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedFirmware::SmramFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  void *start = reinterpret_cast<void *>(static_cast<std::uintptr_t>(memory));
  auto it = InSmram(start) ? smramAllocations_.find(AddressOf(start) - AddressOf(smram_))
                           : smramAllocations_.end();
  if (it == smramAllocations_.end() || !it->second.Info.Pages) {
    CountInvalidFree();
    return EFI_NOT_FOUND;
  }
  if (it->second.Info.PageCount != pages) {
    CountInvalidFree();
    return EFI_INVALID_PARAMETER;
  }
  std::memset(start, FREED_FILL, it->second.Length);
  ASAN_POISON_MEMORY_REGION(start, it->second.Length);
  ReleaseRange(it->first, it->second.Length);
  smramAllocations_.erase(it);
  return EFI_SUCCESS;
}

// ---- Protocol databases -----------------------------------------------------------------

EmulatedFirmware::HandleRecord *EmulatedFirmware::ProtocolDatabase::Find(EFI_HANDLE handle) const {
  for (const auto &record : Handles) {
    if (record.get() == handle) {
      return record.get();
    }
  }
  return nullptr;
}

EFI_STATUS EmulatedFirmware::ProtocolDatabase::Install(EFI_HANDLE *handle, const EFI_GUID &guid,
                                                       void *interface) {
  HandleRecord *record = nullptr;
  if (*handle == nullptr) {
    Handles.push_back(std::make_unique<HandleRecord>());
    record = Handles.back().get();
    *handle = record;
  } else {
    record = Find(*handle);
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto &entry : record->Protocols) {
      if (entry.Guid == guid) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  record->Protocols.push_back({guid, interface});
  return EFI_SUCCESS;
}

void *EmulatedFirmware::ProtocolDatabase::First(const EFI_GUID &guid) const {
  for (const auto &record : Handles) {
    for (const auto &entry : record->Protocols) {
      if (entry.Guid == guid) {
        return entry.Interface;
      }
    }
  }
  return nullptr;
}

EFI_STATUS EmulatedFirmware::InstallSmm(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  const EFI_STATUS status = smmDatabase_.Install(handle, guid, interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  smmInstalls_.push_back({++installSequence_, guid, interface});
  // Notification functions may install or register in turn: call from a snapshot.
  std::vector<EFI_SMM_NOTIFY_FN> functions;
  for (const auto &notification : notifications_) {
    if (notification->Guid == guid) {
      functions.push_back(notification->Function);
    }
  }
  const EFI_GUID protocol = guid;
  const EFI_HANDLE installedOn = *handle;
  for (EFI_SMM_NOTIFY_FN function : functions) {
    function(&protocol, interface, installedOn);
  }
  return EFI_SUCCESS;
}

EFI_HANDLE EmulatedFirmware::InstallProtocol(const EFI_GUID &guid, void *interface,
                                             EFI_HANDLE handle) {
  if (EFI_ERROR(bootDatabase_.Install(&handle, guid, interface))) {
    throw std::invalid_argument("emulated firmware: protocol already on that handle, or no handle");
  }
  return handle;
}

EFI_HANDLE EmulatedFirmware::InstallSmmProtocol(const EFI_GUID &guid, void *interface,
                                                EFI_HANDLE handle) {
  if (EFI_ERROR(InstallSmm(&handle, guid, interface))) {
    throw std::invalid_argument("emulated firmware: protocol already on that handle, or no handle");
  }
  return handle;
}

void *EmulatedFirmware::FindSmmProtocol(const EFI_GUID &guid) const {
  return smmDatabase_.First(guid);
}

// ---- SMIs -------------------------------------------------------------------------------

EFI_STATUS EmulatedFirmware::RaiseSmi(const EFI_GUID &handlerType, void *commBuffer,
                                      UINTN *commBufferSize, const void *context) {
  // A handler may register others while it runs: call from a snapshot.
  std::vector<SmiHandlerRecord> handlers;
  for (const auto &record : smiHandlers_) {
    if (record.HandlerType && *record.HandlerType == handlerType) {
      handlers.push_back(record);
    }
  }
  EFI_STATUS status = EFI_NOT_FOUND;
  for (const auto &record : handlers) {
    status = record.Handler(record.DispatchHandle, context, commBuffer, commBufferSize);
  }
  return status;
}

// ---- Configuration tables ---------------------------------------------------------------

void EmulatedFirmware::AddConfigurationTable(const EFI_GUID &guid, void *table) {
  systemEntries_.push_back({guid, table, std::nullopt});
  RebuildSystemConfiguration();
}

void EmulatedFirmware::AddSmmConfigurationTable(const EFI_GUID &guid, void *table) {
  smmEntries_.push_back({guid, table, std::nullopt});
  RebuildSmmConfiguration();
}

std::optional<UINTN> EmulatedFirmware::SmmConfigurationTableSize(const EFI_GUID &guid) const {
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
  smst_.SmmConfigurationTable = smmConfiguration_.empty() ? nullptr : smmConfiguration_.data();
}

// ---- HOB list ---------------------------------------------------------------------------

void EmulatedFirmware::AddHob(UINT16 type, std::span<const UINT8> body) {
  if (rawHobList_) {
    throw std::logic_error("emulated firmware: the HOB list was replaced with raw bytes");
  }
  const std::size_t length = RoundUp(EFI_HOB_GENERIC_HEADER_SIZE + body.size(), 8);
  if (length > 0xFFF8) {
    throw std::length_error("emulated firmware: a HOB holds at most 65528 bytes");
  }
  std::vector<UINT8> hob(length, 0);
  WriteU16(hob.data(), type);
  WriteU16(hob.data() + 2, static_cast<UINT16>(length));
  std::copy(body.begin(), body.end(), hob.begin() + EFI_HOB_GENERIC_HEADER_SIZE);
  hobs_.push_back(std::move(hob));
  hobListInstalled_ = true;
  RebuildHobList();
}

void EmulatedFirmware::AddGuidHob(const EFI_GUID &name, std::span<const UINT8> data) {
  std::vector<UINT8> body(16 + data.size());
  WriteGuid(body.data(), name);
  std::copy(data.begin(), data.end(), body.begin() + 16);
  AddHob(EFI_HOB_TYPE_GUID_EXTENSION, body);
}

void EmulatedFirmware::SetHobList(std::span<const UINT8> bytes) {
  hobs_.clear();
  rawHobList_.emplace(bytes.begin(), bytes.end());
  hobListInstalled_ = true;
  RebuildHobList();
}

void EmulatedFirmware::RemoveHobList() {
  hobListInstalled_ = false;
  RebuildHobList();
}

const UINT8 *EmulatedFirmware::HobList() const {
  return hobListInstalled_ ? reinterpret_cast<const UINT8 *>(hobStorage_.data()) : nullptr;
}

void EmulatedFirmware::RebuildHobList() {
  auto entry = std::find_if(systemEntries_.begin(), systemEntries_.end(),
                            [](const auto &e) { return e.Guid == EFI_HOB_LIST_GUID; });
  if (!hobListInstalled_) {
    if (entry != systemEntries_.end()) {
      systemEntries_.erase(entry);
    }
    hobStorage_.clear();
    RebuildSystemConfiguration();
    return;
  }

  std::vector<UINT8> bytes;
  if (rawHobList_) {
    bytes = *rawHobList_;
  } else {
    bytes.assign(EFI_HOB_HANDOFF_INFO_TABLE_SIZE, 0);
    WriteU16(bytes.data(), EFI_HOB_TYPE_HANDOFF);
    WriteU16(bytes.data() + 2, EFI_HOB_HANDOFF_INFO_TABLE_SIZE);
    WriteU32(bytes.data() + 8, EFI_HOB_HANDOFF_TABLE_VERSION);
    for (const auto &hob : hobs_) {
      bytes.insert(bytes.end(), hob.begin(), hob.end());
    }
    const std::size_t end = bytes.size();
    bytes.resize(end + EFI_HOB_GENERIC_HEADER_SIZE, 0);
    WriteU16(bytes.data() + end, EFI_HOB_TYPE_END_OF_HOB_LIST);
    WriteU16(bytes.data() + end + 2, EFI_HOB_GENERIC_HEADER_SIZE);
  }
  hobStorage_.assign(std::max<std::size_t>(RoundUp(bytes.size(), 8) / 8, 1), 0);
  auto *list = reinterpret_cast<UINT8 *>(hobStorage_.data());
  std::memcpy(list, bytes.data(), bytes.size());
  if (!rawHobList_) {
    // EfiEndOfHobList of the handoff HOB: the address of the end HOB.
    WriteU64(list + 48, AddressOf(list) + bytes.size() - EFI_HOB_GENERIC_HEADER_SIZE);
  }
  if (entry != systemEntries_.end()) {
    entry->Table = list;
  } else {
    systemEntries_.push_back({EFI_HOB_LIST_GUID, list, std::nullopt});
  }
  RebuildSystemConfiguration();
}

void EmulatedFirmware::AddMemorySpace(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &descriptor) {
  memorySpace_.push_back(descriptor);
}

// ---- Firmware volumes -------------------------------------------------------------------

EFI_HANDLE EmulatedFirmware::AddFirmwareVolume() {
  auto volume = std::make_unique<FirmwareVolumeRecord>();
  volume->Protocol.ReadSection = EmulatedFirmwareServices::ReadSection;
  volume->Handle = InstallProtocol(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume->Protocol);
  volumes_.push_back(std::move(volume));
  return volumes_.back()->Handle;
}

void EmulatedFirmware::AddSection(EFI_HANDLE volume, const EFI_GUID &fileGuid,
                                  EFI_SECTION_TYPE sectionType, std::span<const UINT8> bytes) {
  for (const auto &record : volumes_) {
    if (record->Handle == volume) {
      record->Sections.push_back({fileGuid, sectionType, {bytes.begin(), bytes.end()}});
      return;
    }
  }
  throw std::invalid_argument("emulated firmware: that handle is not a firmware volume");
}

EFI_FIRMWARE_VOLUME2_PROTOCOL *EmulatedFirmware::FirmwareVolume(EFI_HANDLE volume) {
  for (const auto &record : volumes_) {
    if (record->Handle == volume) {
      return &record->Protocol;
    }
  }
  return nullptr;
}

EmulatedFirmware::FirmwareVolumeRecord *
EmulatedFirmware::FindVolume(const EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol) const {
  for (const auto &record : volumes_) {
    if (&record->Protocol == protocol) {
      return record.get();
    }
  }
  return nullptr;
}
