// StoreMaintenanceProtocol: the SMM protocol through which other SMM code merges a new store
// image with the live store and moves the main store to new flash areas. Both members take
// the protocol interface first (not used).
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID STORE_MAINTENANCE_PROTOCOL_GUID = {
    0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};

struct STORE_MAINTENANCE_PROTOCOL;

// Adds the live store's protected variables and boot options to the store image at Image
// (Length bytes, in place); with Replace, the main store is then rebuilt from it.
using STORE_MAINTENANCE_MERGE_IMAGE = EFI_STATUS (*)(STORE_MAINTENANCE_PROTOCOL *This, void *Image,
                                                     UINT64 Length, BOOLEAN Replace);
// Moves the main store to the flash areas ActiveArea (holding a store area of Length bytes)
// and BackupArea (erased, or 0 for none).
using STORE_MAINTENANCE_MOVE_AREAS = EFI_STATUS (*)(STORE_MAINTENANCE_PROTOCOL *This,
                                                    EFI_PHYSICAL_ADDRESS ActiveArea,
                                                    EFI_PHYSICAL_ADDRESS BackupArea, UINT64 Length);

struct STORE_MAINTENANCE_PROTOCOL {
  STORE_MAINTENANCE_MERGE_IMAGE MergeStoreImage;
  STORE_MAINTENANCE_MOVE_AREAS MoveStoreAreas;
};
static_assert(sizeof(STORE_MAINTENANCE_PROTOCOL) == 2 * sizeof(void *));
