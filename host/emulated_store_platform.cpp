// The main store's platform pieces on the emulated firmware.
#include "host/emulated_store_platform.h"

#include <cstring>

#include "efi/le.h"
#include "platform/defaults_volume.h"
#include "platform/dxe_services.h"
#include "platform/flash_device.h"
#include "platform/hob.h"
#include "platform/store_hob.h"

// Converts store settings to and from the HOB's byte layout and registers the platform tables that
// describe the flash part. StoreHobForPart derives the fields, InstallStorePlatform serializes
// them through StoreHobData into the HOB list, and CurrentStoreHob decodes them again from the
// same offsets.
std::vector<UINT8> StoreHobData(const StoreHobFields &fields) {
  std::vector<UINT8> data(STORE_HOB_DATA_SIZE, 0);
  WriteU64(data.data() + STORE_HOB_ACTIVE_AREA, fields.ActiveArea);
  WriteU64(data.data() + STORE_HOB_BACKUP_AREA, fields.BackupArea);
  WriteU32(data.data() + STORE_HOB_STORE_SIZE, fields.StoreSize);
  WriteU32(data.data() + STORE_HOB_STORE_CONFIG, fields.StoreConfig);
  return data;
}

StoreHobFields StoreHobForPart(const FlashPart &part, UINT64 areaSize, bool backup,
                               UINT32 storeConfig) {
  StoreHobFields fields;
  fields.ActiveArea = part.Base();
  // The backup area starts right where the active one ends: base 0x1000000 with areaSize 0x40000
  // gives 0x1040000. Zero marks its absence.
  fields.BackupArea = backup ? part.Base() + areaSize : 0;
  fields.StoreSize = static_cast<UINT32>(areaSize);
  fields.StoreConfig = storeConfig;
  return fields;
}

void InstallStorePlatform(EmulatedFirmware &firmware, const FlashPart &part,
                          const StoreHobFields &fields) {
  firmware.AddGuidHob(STORE_HOB_GUID, StoreHobData(fields));
  // Value-initialized, so descriptor fields not set below stay zero.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR window{};
  window.BaseAddress = part.Base();
  window.Length = part.Size();
  window.GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
  firmware.AddMemorySpace(window);
  firmware.InstallSmmProtocol(FLASH_LOCATOR_PROTOCOL_GUID, FlashPart::LocatorProtocol());
}

EFI_HANDLE AddDefaultsVolume(EmulatedFirmware &firmware, std::span<const UINT8> image) {
  const EFI_HANDLE volume = firmware.AddFirmwareVolume();
  firmware.AddSection(volume, DEFAULTS_FILE_GUID, EFI_SECTION_RAW, image);
  return volume;
}

std::optional<StoreHobFields> CurrentStoreHob(const EmulatedFirmware &firmware) {
  const UINT8 *hob = firmware.HobList();
  if (hob == nullptr) {
    return std::nullopt;
  }
  // Each step advances by the HOB's own length. A length below 8, the generic HOB header, ends the
  // walk, since a zero length would loop forever.
  for (; HobType(hob) != EFI_HOB_TYPE_END_OF_HOB_LIST && HobLength(hob) >= 8;
       hob += HobLength(hob)) {
    // The length test precedes the GUID comparison, so neither the GUID nor the data is read from
    // a HOB too short to hold both.
    if (HobType(hob) == EFI_HOB_TYPE_GUID_EXTENSION &&
        HobLength(hob) >= EFI_HOB_GUID_TYPE_SIZE + STORE_HOB_DATA_SIZE &&
        std::memcmp(HobGuidName(hob), &STORE_HOB_GUID, sizeof(EFI_GUID)) == 0) {
      const UINT8 *data = HobGuidData(hob);
      // The initializers follow the declaration order of StoreHobFields. They are copies, so later
      // HOB changes need another call.
      return StoreHobFields{
          ReadU64(data + STORE_HOB_ACTIVE_AREA), ReadU64(data + STORE_HOB_BACKUP_AREA),
          ReadU32(data + STORE_HOB_STORE_SIZE), ReadU32(data + STORE_HOB_STORE_CONFIG)};
    }
  }
  return std::nullopt;
}
