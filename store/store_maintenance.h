// The store maintenance operations that other SMM code reaches through
// StoreMaintenanceProtocol: merging the live store's protected variables into a new store
// image (and optionally rebuilding the main store from it), and moving the main store to new
// flash areas, the ScratchPool growing with it.
//
// Both report every refusal before they change anything. A move that fails after the main
// store has been switched to the new areas puts the previous areas, image, length and
// HeaderSize back, so that the store goes on from the flash areas it came from.
#pragma once

#include "efi/types.h"
#include "platform/store_maintenance.h"

// Adds to the store image at `image` (`length` bytes, with a store area header whose
// FvLength is `length`) the protected variables and boot options of the main store that it
// does not hold yet; with `replace`, the main store is then rebuilt from the image through
// its operations. EFI_INVALID_PARAMETER (no image, length 0), EFI_NOT_READY (no main store),
// EFI_BAD_BUFFER_SIZE (replace with another length than the main store's), EFI_UNSUPPORTED
// (replace, but the main store has no operations), EFI_VOLUME_CORRUPTED (no valid header for
// that length); otherwise the result of the merge and of the rebuild.
EFI_STATUS MergeStoreImage(UINT8 *image, UINT64 length, bool replace);

// Moves the main store to the flash areas `active` (which must hold a store area of `length`
// bytes) and `backup` (erased, or 0 for none) inside FlashWindow, and carries the protected
// variables and boot options of the current store over. EFI_UNSUPPORTED (the main store is
// not on flash, or no memory for a larger image), EFI_INVALID_PARAMETER (length 0),
// EFI_SECURITY_VIOLATION (an area outside the window, the areas overlapping, the backup not
// erased, the active area not a store area of that length); an error of loading the new
// areas (the previous ones are kept); otherwise the result of the carry-over.
EFI_STATUS MoveStoreAreas(EFI_PHYSICAL_ADDRESS active, EFI_PHYSICAL_ADDRESS backup, UINT64 length);

// The protocol interface that start-up installs under STORE_MAINTENANCE_PROTOCOL_GUID.
extern STORE_MAINTENANCE_PROTOCOL StoreMaintenanceProtocol;
