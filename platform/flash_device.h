// FlashDevice: the table of functions through which the store engine reaches the flash part,
// and FLASH_LOCATOR_PROTOCOL, the SMM protocol that hands the table out.
//
// The functions take no instance argument: there is one flash part. Addresses are flash
// addresses. Callers rely on this contract:
// - every Erase and Write is made between WriteEnable and WriteDisable;
// - an erased range reads 0xFF; erasing works on whole 4 KiB blocks (the caller saves and
//   rewrites the edges of the first and last block);
// - programming only clears bits;
// - a failed Erase or Write may have changed part of its range, so the caller reads it back.
// A status with the error bit set is a failure.
#pragma once

#include "efi/types.h"

// Erase granularity of the flash part.
inline constexpr UINT64 FLASH_BLOCK_SIZE = 0x1000;

using FLASH_DEVICE_READ = EFI_STATUS (*)(EFI_PHYSICAL_ADDRESS Address, UINT64 Length, void *Buffer);
using FLASH_DEVICE_ERASE = EFI_STATUS (*)(EFI_PHYSICAL_ADDRESS Address, UINT64 Length);
using FLASH_DEVICE_WRITE = EFI_STATUS (*)(EFI_PHYSICAL_ADDRESS Address, UINT64 Length,
                                          const void *Source);
using FLASH_DEVICE_UNUSED = void (*)();
using FLASH_DEVICE_WRITE_ENABLE = EFI_STATUS (*)();
using FLASH_DEVICE_WRITE_DISABLE = EFI_STATUS (*)();

// Slot order is fixed.
struct FlashDevice {
  FLASH_DEVICE_READ Read;
  FLASH_DEVICE_ERASE Erase;
  FLASH_DEVICE_WRITE Write;
  FLASH_DEVICE_UNUSED Reserved; // not used by this system
  FLASH_DEVICE_WRITE_ENABLE WriteEnable;
  FLASH_DEVICE_WRITE_DISABLE WriteDisable;
};
static_assert(sizeof(FlashDevice) == 6 * sizeof(void *));

inline constexpr EFI_GUID FLASH_LOCATOR_PROTOCOL_GUID = {
    0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};

// Writes the device table to *Device. A failure, or a null table, means there is no flash.
using FLASH_LOCATOR_GET_FLASH_DEVICE = EFI_STATUS (*)(FlashDevice **Device);

// Located with SmmLocateProtocol; only the first member is used.
struct FLASH_LOCATOR_PROTOCOL {
  FLASH_LOCATOR_GET_FLASH_DEVICE GetFlashDevice;
};
