// The emulated firmware's firmware volumes: each an EFI_FIRMWARE_VOLUME2_PROTOCOL on its own
// boot-services handle, holding the sections a test added to its files; ReadSection finds
// a section by file, type and instance and returns its bytes.
#include "host/emulated_firmware.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "host/emulated_firmware_services.h"

// ---- Firmware volumes ------------------------------------------------------------------

// Section `instance` of `sectionType` in file `nameGuid`. With *buffer null the section is
// returned in a new boot-services pool buffer; otherwise it is copied into the caller's
// *bufferSize bytes, truncated with EFI_WARN_BUFFER_TOO_SMALL when they are too few.
// *bufferSize is the section's size in every successful case.
EFI_STATUS EmulatedFirmwareServices::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self,
                                                 const EFI_GUID *nameGuid,
                                                 EFI_SECTION_TYPE sectionType,
                                                 UINTN sectionInstance, void **buffer,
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

// ---- Firmware volumes ------------------------------------------------------------------

EFI_HANDLE EmulatedFirmware::AddFirmwareVolume() {
  auto volume = std::make_unique<FirmwareVolumeRecord>();
  volume->Protocol.ReadSection = Own<&EmulatedFirmwareServices::ReadSection>();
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
