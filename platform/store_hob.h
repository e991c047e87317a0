// The store HOB: a GUID-extension HOB that the earlier boot phase leaves in the HOB list to
// say where the main non-volatile store lives in flash and how the store set is configured.
// Its data, read and written with the little-endian helpers (offsets from the start of the
// data, which follows the 24-byte HOB header):
//
//   0   u64  HobActiveArea   flash address of the active area (0 is refused)
//   8   u64  HobBackupArea   flash address of the backup area, 0 for one area only
//   16  u32  HobStoreSize    size of each area and of the main store image (0 is refused)
//   20  u32  (not used)
//   24  u32  HobStoreConfig  initial StoreConfig; start-up clears bit 0x02 after a reset
//                            to defaults
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID STORE_HOB_GUID = {
    0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};

inline constexpr UINT32 STORE_HOB_ACTIVE_AREA = 0;
inline constexpr UINT32 STORE_HOB_BACKUP_AREA = 8;
inline constexpr UINT32 STORE_HOB_STORE_SIZE = 16;
inline constexpr UINT32 STORE_HOB_STORE_CONFIG = 24;
// Bytes of data a store HOB must carry.
inline constexpr UINT32 STORE_HOB_DATA_SIZE = 28;
