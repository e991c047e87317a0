// The emulated firmware's HOB list: the handoff HOB, the HOBs a test adds (each padded to a
// multiple of 8 bytes) and the end HOB, in 8-byte aligned storage installed in the system
// configuration table under EFI_HOB_LIST_GUID; or, for the tests of a damaged list, raw
// bytes taken as they are.
#include "host/emulated_firmware.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "efi/le.h"
#include "host/emulated_firmware_services.h"
#include "platform/hob.h"

using emulated::AddressOf;
using emulated::RoundUp;

namespace {

void WriteGuid(UINT8 *p, const EFI_GUID &guid) {
  WriteU32(p, guid.Data1);
  WriteU16(p + 4, guid.Data2);
  WriteU16(p + 6, guid.Data3);
  std::memcpy(p + 8, guid.Data4, 8);
}

} // namespace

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
