// The store engine's start-up: where the main store lives (the store HOB), the ScratchPool,
// the main store loaded from its flash areas (or an empty image in memory when there is no
// HOB), a pending reset to defaults, the StoreSet with the nested defaults stores, the
// volatile store and the name index.
//
// Memory: the main and volatile store images, the ScratchPool and the index pool are SMRAM
// pages owned by the store set-up for the life of the system. A failed start-up returns
// every page it took and leaves an empty StoreSet.
#pragma once

#include "efi/types.h"
#include "platform/dxe_services.h"

// Main store size without a store HOB, and the least slice size of the ScratchPool.
inline constexpr UINT64 STORE_SIZE_WITHOUT_HOB = 0x30000;
inline constexpr UINT64 SCRATCH_LEAST_SLICE = 0x10000;
inline constexpr UINT64 VOLATILE_STORE_LENGTH = 0x10000;
// StoreConfig without a store HOB: the main store lives in memory only.
inline constexpr UINT32 STORE_CONFIG_WITHOUT_HOB = 0x08;
// FlashWindow.Length that asks start-up to look the flash window up.
inline constexpr UINT64 FLASH_WINDOW_LOOKUP = 1;

// True when [address, address + size) lies inside the window, neither range wrapping around.
bool InsideFlashWindow(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &window, EFI_PHYSICAL_ADDRESS address,
                       UINT64 size);

// The first GUID-extension HOB named STORE_HOB_GUID in the HOB list starting at `list`:
// EFI_SUCCESS with *data at its data, EFI_NOT_FOUND (no list, or no such HOB before the end
// HOB or a HOB too short to have a length), EFI_INVALID_PARAMETER for a store HOB whose data
// is shorter than STORE_HOB_DATA_SIZE.
EFI_STATUS FindStoreHob(const UINT8 *list, UINT8 **data);

// Start-up, once, before any variable service is reachable. Set FlashWindow.Length to
// FLASH_WINDOW_LOOKUP first to have the flash window looked up. Errors: EFI_INVALID_PARAMETER
// (a store HOB without area or size, or too short), EFI_OUT_OF_RESOURCES (SMRAM),
// EFI_NOT_FOUND (a store HOB but no flash device), and the errors of loading the store.
// Warnings of the load are kept in ReloadStatus and give EFI_SUCCESS.
EFI_STATUS InitStores();

// Returns every page InitStores took (store images, ScratchPool, index pool) and empties the
// StoreSet: for a start-up that fails after InitStores, before any service is reachable.
void ReleaseStores();

// Loads the main store described by the store HOB data `hob` (null: none), applies a pending
// reset to defaults and builds the StoreSet (without the volatile store). Uses the
// ScratchPool; on failure the image it took is returned.
EFI_STATUS OpenMainStore(UINT8 *hob);
