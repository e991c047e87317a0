// Mirroring: after each successful write, the store images are copied into the sibling
// driver's buffers, until the sibling asks to stop or the buffers no longer fit the stores.
#pragma once

#include "efi/types.h"

// Where MirrorStores copies the store images: the sibling's two copies and status bytes.
struct MirrorTargets {
  UINT8 *MainCopy = nullptr;
  UINT64 MainSize = 0;
  UINT32 MainHeaderSize = 0;
  UINT8 *VolatileCopy = nullptr;
  UINT64 VolatileSize = 0;
  UINT8 *SiblingStatus = nullptr; // byte 0 StopMirror, byte 1 ImagesUpdated
};
inline constexpr UINT8 IMAGES_UPDATED_MAIN = 0x01;
inline constexpr UINT8 IMAGES_UPDATED_VOLATILE = 0x02;

// Records the targets (start-up); mirroring starts with the next write.
void RecordMirrorTargets(const MirrorTargets &targets);
// Copies the changed images and marks them in ImagesUpdated; a mismatch between the targets
// and the stores stops mirroring for good and sets StopMirror.
void MirrorStores(bool mainChanged, bool volatileChanged);
// After a successful write of those attributes and data size: mirrors what it changed
// (a deletion, or a request a hook took, both images), or stops for good when the sibling
// set StopMirror.
void MirrorAfterWrite(UINT32 attributes, UINT64 dataSize, bool bothStores = false);
