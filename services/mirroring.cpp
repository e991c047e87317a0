// Mirroring into the sibling driver's buffers.
#include "services/mirroring.h"

#include "services/service_state.h"
#include "services/set_variable.h"
#include "store/image_changes.h"
#include "store/store_view.h"

void RecordMirrorTargets(const MirrorTargets &targets) {
  ServiceState &services = Services();
  services.Mirror = targets;
  // MirrorAfterWrite copies nothing until this flag is set.
  services.MirrorTargetsRecorded = true;
  // New copies hold nothing of what was copied before: the first copy into them is whole.
  const StoreEngineState &engine = StoreEngine();
  // Either store may still be absent here; only one that exists has an image to mark as rewritten.
  if (engine.MainStore != nullptr) {
    NoteImageRewritten(engine.MainStore->Begin);
  }
  if (engine.VolatileStore != nullptr) {
    NoteImageRewritten(engine.VolatileStore->Begin);
  }
}

void MirrorStores(bool mainChanged, bool volatileChanged) {
  ServiceState &services = Services();
  const MirrorTargets &targets = services.Mirror;
  const StoreEngineState &engine = StoreEngine();
  const VariableStore *main = engine.MainStore;
  const VariableStore *vol = engine.VolatileStore;
  // The null tests must come first, because the size comparisons read through both store pointers.
  if (main == nullptr || vol == nullptr || targets.SiblingStatus == nullptr ||
      targets.MainSize != main->Length || targets.VolatileSize != vol->Length ||
      targets.MainHeaderSize != main->HeaderSize) {
    // MirrorAfterWrite tests this flag first, so no later write gets as far as copying.
    services.MirrorOff = 1;
    if (targets.SiblingStatus != nullptr) {
      targets.SiblingStatus[0] = 1;
    }
    return;
  }
  if (mainChanged && targets.MainCopy != nullptr) {
    // ORing keeps a bit that an earlier write left set for the other image.
    targets.SiblingStatus[1] |= IMAGES_UPDATED_MAIN;
    CopyImageChanges(*main, targets.MainCopy);
  }
  if (volatileChanged && targets.VolatileCopy != nullptr) {
    targets.SiblingStatus[1] |= IMAGES_UPDATED_VOLATILE;
    CopyImageChanges(*vol, targets.VolatileCopy);
  }
}

void MirrorAfterWrite(UINT32 attributes, UINT64 dataSize, bool bothStores) {
  ServiceState &services = Services();
  if (services.MirrorOff != 0 || !services.MirrorTargetsRecorded) {
    return;
  }
  // The sibling's stop byte is latched in MirrorOff, so clearing the byte later does not restart
  // mirroring.
  if (services.Mirror.SiblingStatus != nullptr && services.Mirror.SiblingStatus[0] != 0) {
    services.MirrorOff = 1;
  } else if (bothStores || IsDeletion(attributes, dataSize)) {
    MirrorStores(true, true);
  } else {
    // One store takes the write: attributes 0x07 refresh the main copy only, 0x06 the volatile
    // copy only.
    const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    MirrorStores(nonVolatile, !nonVolatile);
  }
}
