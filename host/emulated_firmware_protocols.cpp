// The emulated firmware's protocol databases: the boot-services database (HandleProtocol,
// LocateHandleBuffer, LocateProtocol) and the SMM database with its install notifications
// (SmmInstallProtocolInterface, SmmRegisterProtocolNotify, SmmLocateProtocol), and the
// signature service installed into the latter. Handles are kept in creation order, so a
// search lists them in the order they were made; a handle carries a protocol at most once.
#include "host/emulated_firmware.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "host/emulated_firmware_services.h"

EFI_STATUS EmulatedFirmwareServices::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                    void **interface) {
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

EFI_STATUS EmulatedFirmwareServices::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType,
                                                        const EFI_GUID *protocol, void *searchKey,
                                                        UINTN *noHandles, EFI_HANDLE **buffer) {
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

EFI_STATUS EmulatedFirmwareServices::LocateProtocol(const EFI_GUID *protocol, void *registration,
                                                    void **interface) {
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

EFI_STATUS EmulatedFirmwareServices::SmmInstallProtocolInterface(EFI_HANDLE *handle,
                                                                 const EFI_GUID *protocol,
                                                                 EFI_INTERFACE_TYPE interfaceType,
                                                                 void *interface) {
  EmulatedFirmware &fw = Fw();
  if (auto forced = fw.Forced(FirmwareService::SmmInstallProtocolInterface)) {
    return *forced;
  }
  if (handle == nullptr || protocol == nullptr || interfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return fw.InstallSmm(handle, *protocol, interface);
}

EFI_STATUS EmulatedFirmwareServices::SmmRegisterProtocolNotify(const EFI_GUID *protocol,
                                                               EFI_SMM_NOTIFY_FN function,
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

EFI_STATUS EmulatedFirmwareServices::SmmLocateProtocol(const EFI_GUID *protocol, void *registration,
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

// ---- Protocol databases ----------------------------------------------------------------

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

EFI_STATUS EmulatedFirmware::InstallSmm(EFI_HANDLE *handle, const EFI_GUID &guid, void *given) {
  void *interface = DriverInterface(guid, given);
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
    RunDriverCall([&] { function(&protocol, interface, installedOn); });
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

SIGNATURE_SERVICE_PROTOCOL *EmulatedFirmware::InstallSignatureService() {
  if (!signatureService_) {
    signatureService_ = std::make_unique<OpenSslSignatureService>();
    InstallSmmProtocol(SIGNATURE_SERVICE_PROTOCOL_GUID, signatureService_->Protocol());
  }
  return signatureService_->Protocol();
}
