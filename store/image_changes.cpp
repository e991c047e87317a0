// The changes of the main and the volatile store images since they were last copied out.
#include "store/image_changes.h"

#include <cstring>

#include "store/store_view.h"

namespace {

// Finds which tracked image holds the address and returns its change record. The two arrays run in
// parallel, so one index must pick a store and its own record. `offset` is written only on a hit.
ImageChanges *ChangesAt(const UINT8 *address, UINT64 *offset) {
  StoreEngineState &engine = StoreEngine();
  const VariableStore *stores[] = {engine.MainStore, engine.VolatileStore};
  ImageChanges *changes[] = {&engine.MainChanges, &engine.VolatileChanges};
  for (int i = 0; i < 2; ++i) {
    const VariableStore *store = stores[i];
    if (store != nullptr && address >= store->Begin &&
        static_cast<UINT64>(address - store->Begin) < store->Length) {
      *offset = static_cast<UINT64>(address - store->Begin);
      return changes[i];
    }
  }
  return nullptr;
}

// Ranges that lie this close are kept as one: copying the gap costs less than a range.
constexpr UINT64 kJoinGap = 64;

} // namespace

void NoteImageChange(const UINT8 *address, UINT64 length) {
  UINT64 offset = 0;
  ImageChanges *changes = length == 0 ? nullptr : ChangesAt(address, &offset);
  if (changes == nullptr || changes->Whole) {
    return;
  }
  UINT64 end = offset + length;
  // Join every kept range that overlaps or nearly touches the new one into it.
  UINT32 kept = 0;
  // Compacts in place: `kept` never passes `i`, so no unread range is overwritten. Kept ranges
  // stay more than 64 bytes apart, which is why one pass is enough. With [0, 16) kept, noting [70,
  // 80) passes 70 <= 16 + 64 and yields [0, 80).
  for (UINT32 i = 0; i < changes->Count; ++i) {
    const ImageChanges::Range r = changes->Ranges[i];
    if (r.Offset <= end + kJoinGap && offset <= r.Offset + r.Length + kJoinGap) {
      offset = r.Offset < offset ? r.Offset : offset;
      end = r.Offset + r.Length > end ? r.Offset + r.Length : end;
    } else {
      changes->Ranges[kept++] = r;
    }
  }
  // Nothing was joined and no slot is free, so tracking falls back to the whole image until the
  // next copy.
  if (kept == IMAGE_CHANGE_RANGES) {
    changes->Whole = true;
    return;
  }
  changes->Ranges[kept++] = {offset, end - offset};
  changes->Count = kept;
}

void NoteImageRewritten(const UINT8 *address) {
  UINT64 offset = 0;
  if (ImageChanges *changes = ChangesAt(address, &offset)) {
    changes->Whole = true;
  }
}

void CopyImageChanges(const VariableStore &store, UINT8 *target) {
  StoreEngineState &engine = StoreEngine();
  const ImageChanges &changes =
      &store == engine.MainStore ? engine.MainChanges : engine.VolatileChanges;
  if (changes.Whole || changes.CopiedImage != store.Begin || changes.CopiedLength != store.Length) {
    std::memcpy(target, store.Begin, store.Length);
  } else {
    for (UINT32 i = 0; i < changes.Count; ++i) {
      const ImageChanges::Range &r = changes.Ranges[i];
      const UINT64 length =
          r.Offset + r.Length <= store.Length ? r.Length : store.Length - r.Offset;
      std::memcpy(target + r.Offset, store.Begin + r.Offset, length);
    }
  }
  NoteImageCopied(store);
}

void NoteImageCopied(const VariableStore &store) {
  StoreEngineState &engine = StoreEngine();
  ImageChanges &changes = &store == engine.MainStore ? engine.MainChanges : engine.VolatileChanges;
  changes = ImageChanges{};
  changes.CopiedImage = store.Begin;
  changes.CopiedLength = store.Length;
  changes.Whole = false;
}
