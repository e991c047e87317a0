// The bytes of the main and the volatile store images that changed since the layer above
// last copied them out (the sibling driver's copies): every store operation notes the range
// it changed in memory, and a rebuilt or reloaded image counts as changed whole. A copy then
// takes only the ranges noted, which keeps an update's copy as small as its record instead
// of the store's size. (The ranges, ImageChanges, are kept in the StoreEngineState.)
#pragma once

#include "efi/types.h"
#include "store/variable_store.h"

// Notes that [address, address + length) changed, when it lies in the main or the volatile
// store image; anything else (a scratch store, a caller's image) is ignored.
void NoteImageChange(const UINT8 *address, UINT64 length);

// Notes that the image holding `address` changed as a whole (formatted, reloaded).
void NoteImageRewritten(const UINT8 *address);

// Copies what changed in `store`'s image since the last copy into `target` (a copy of the
// image of the same length), the whole image when its ranges are not known, and starts
// noting afresh. `store` is the main or the volatile store.
void CopyImageChanges(const VariableStore &store, UINT8 *target);

// Notes that the layer above holds `store`'s image as it now stands (its copy was found equal
// to the image, or was copied into it): the next copy takes only what changes from here on.
// `store` is the main or the volatile store.
void NoteImageCopied(const VariableStore &store);
