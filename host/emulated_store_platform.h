// What the platform around the driver supplies for the main store, on the emulated firmware:
// the store HOB built from a flash image's layout (active area, backup area when the part
// holds two, size, StoreConfig), a memory-space descriptor for the flash window, the flash
// locator over the flash part model, and a firmware volume with the defaults file. Only
// platform tables are filled: nothing here calls into the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "efi/types.h"
#include "host/emulated_firmware.h"
#include "host/flash_part.h"

// The fields of a store HOB.
struct StoreHobFields {
  EFI_PHYSICAL_ADDRESS ActiveArea = 0;
  EFI_PHYSICAL_ADDRESS BackupArea = 0; // 0: one area only
  UINT32 StoreSize = 0;
  UINT32 StoreConfig = 0;
};

// The data of a store HOB (STORE_HOB_DATA_SIZE bytes, the unused field zero).
std::vector<UINT8> StoreHobData(const StoreHobFields &fields);

// The HOB of a part that holds one store area of `areaSize` bytes at its base, or with
// `backup` two back to back (the first active).
StoreHobFields StoreHobForPart(const FlashPart &part, UINT64 areaSize, bool backup,
                               UINT32 storeConfig);

// Adds the store HOB to the firmware's HOB list, a memory-mapped I/O memory-space descriptor
// covering the whole part, and FLASH_LOCATOR_PROTOCOL (the part model's) to the SMM protocol
// database. The part must be bound while the driver uses the locator.
void InstallStorePlatform(EmulatedFirmware &firmware, const FlashPart &part,
                          const StoreHobFields &fields);

// Adds a firmware volume whose defaults file holds `image` (a store image with the default
// "StdDefaults"/"MfgDefaults" variables) as its raw section. Returns the volume's handle.
EFI_HANDLE AddDefaultsVolume(EmulatedFirmware &firmware, std::span<const UINT8> image);

// The fields of the first store HOB in the firmware's HOB list as they stand now, or none.
std::optional<StoreHobFields> CurrentStoreHob(const EmulatedFirmware &firmware);
