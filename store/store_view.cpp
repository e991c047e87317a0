// Store views and record walks.
#include "store/store_view.h"

#include "efi/guids.h"
#include "efi/le.h"
#include "store/record.h"
#include "store/record_match.h"

namespace {

void StepOverUnreadableRecord(VariableStore *store);

// The first well-formed record from First on, stepping over damaged records of plausible
// size as every walk does; null when there is none.
UINT8 *FirstRecord(const VariableStore &store) {
  return IsWellFormed(store.First, store) ? store.First : NextRecord(store.First, store);
}

} // namespace

// ---- Store views ------------------------------------------------------------------------

void OpenStoreView(VariableStore *store) {
  const UINT64 header = store->HeaderSize <= store->Length ? store->HeaderSize : store->Length;
  store->First = store->Begin + header;
  store->GuidCount = 0;
  store->LastRecordSize = 0;
  // An area too small for a single GuidTable entry has none; GuidBase then stays at Begin.
  store->GuidBase = store->Length >= 16 ? store->Begin + store->Length - 16 : store->Begin;
  store->Cursor = nullptr;
  store->Free = store->Begin + store->Length;
  store->LinkBeyondFree = false;

  UINT8 *live = FirstLiveRecord(*store);
  if (live == store->First) {
    return;
  }
  if (live != nullptr) {
    store->First = live; // records ahead of the first live one are not walked again
    return;
  }
  if (FirstRecord(*store) == nullptr) {
    store->Free = store->First; // empty store
  }
}

VariableStore *OpenNestedStore(const CHAR16 *name, const VariableStore &parent,
                               VariableStore *out) {
  UINT64 nameSize = 0;
  UINT8 *record = FindInStore(name, &DefaultsImageGuid, parent, &nameSize);
  if (record == nullptr) {
    return nullptr;
  }
  UINT8 *data = nullptr;
  UINT64 size = 0;
  if (!VariableData(record, nameSize, parent, &data, &size) || size == 0) {
    return nullptr;
  }
  *out = VariableStore{};
  out->Begin = data;
  out->Length = size;
  out->HeaderSize = 0;
  out->Ops = nullptr;
  out->StoreFlags = STORE_NV | STORE_DEFAULTS | STORE_SHADOWED;
  OpenStoreView(out);
  return out;
}

void ScanStoreEnd(VariableStore *store) {
  UINT8 *first = FirstRecord(*store);
  if (first == nullptr) {
    // No record at all (OpenStoreView left Free = First); an interrupted first write is
    // stepped over below, so writing never resumes on bytes it programmed.
    StepOverUnreadableRecord(store);
    return;
  }
  UINT32 largestIndex = 0;
  UINT8 *last = first;
  UINT64 farthestLink = 0; // offset from Begin of the farthest link target
  for (UINT8 *r = first; r != nullptr; r = NextRecord(r, *store)) {
    const UINT8 flags = RecordFlags(r);
    if ((flags & (NVAR_GUID | NVAR_DATA_ONLY)) == 0 && r[NVAR_OFFSET_GUID] > largestIndex) {
      largestIndex = r[NVAR_OFFSET_GUID];
    }
    if (RecordNext(r) != NVAR_NEXT_NONE) {
      const UINT64 target = static_cast<UINT64>(r - store->Begin) + RecordNext(r);
      farthestLink = target > farthestLink ? target : farthestLink;
    }
    last = r;
  }
  store->GuidCount = static_cast<INT16>(largestIndex + 1);
  store->LastRecordSize = RecordSize(last);
  store->Free = last + RecordSize(last);
  StepOverUnreadableRecord(store);
  store->LinkBeyondFree = farthestLink >= static_cast<UINT64>(store->Free - store->Begin);
}

namespace {

// One unreadable record of plausible size at Free (an interrupted write) is stepped over,
// so writing resumes after it; the clean-store check then sees the damage.
void StepOverUnreadableRecord(VariableStore *store) {
  UINT8 *end = store->Begin + store->Length;
  if (end - store->Free < static_cast<std::ptrdiff_t>(NVAR_OFFSET_SIZE + 2)) {
    return;
  }
  const UINT16 size = ReadU16(store->Free + NVAR_OFFSET_SIZE);
  if (size == 0xFFFF) {
    return;
  }
  const UINT64 slotDistance = 16ULL * (static_cast<UINT64>(store->GuidCount) + 1);
  if (slotDistance > store->Length) {
    return;
  }
  const UINT8 *freeSlot = store->Begin + (store->Length - slotDistance);
  if (freeSlot >= store->Free && size <= static_cast<UINT64>(freeSlot - store->Free)) {
    store->LastRecordSize = static_cast<UINT16>(store->LastRecordSize + size);
    store->Free += size;
  }
}

} // namespace

bool StoreAtRuntime() {
  bool (*atRuntime)() = StoreEngine().AtRuntime;
  return atRuntime != nullptr && atRuntime();
}

void ReopenDefaultsStores() {
  StoreEngineState &engine = StoreEngine();
  VariableStore *main = engine.MainStore;
  if (main == nullptr) {
    return;
  }
  for (UINT32 i = 0; i < engine.Set.Count; ++i) {
    VariableStore &entry = engine.Set.Stores[i];
    if (entry.StoreFlags != (STORE_NV | STORE_DEFAULTS | STORE_SHADOWED) ||
        entry.Begin < main->Begin || entry.Begin > main->Begin + main->Length) {
      continue;
    }
    const CHAR16 *name = engine.NestedName[i];
    if (name == nullptr || OpenNestedStore(name, *main, &entry) == nullptr) {
      entry = VariableStore{};
      entry.Begin = main->Begin;
      entry.Length = 0;
      entry.StoreFlags = STORE_NV | STORE_DEFAULTS | STORE_SHADOWED;
      OpenStoreView(&entry);
    }
  }
}

// ---- Walks ------------------------------------------------------------------------------

UINT8 *NextRecord(UINT8 *record, const VariableStore &store) {
  if (record == nullptr || record >= store.Free) {
    return nullptr;
  }
  UINT8 *p = IsWellFormed(record, store) ? record + RecordSize(record) : record;
  while (p < store.Free) {
    if (IsWellFormed(p, store)) {
      return p;
    }
    if (store.Free - p < static_cast<std::ptrdiff_t>(NVAR_MIN_SIZE)) {
      return nullptr; // no room left for any record
    }
    const UINT32 size = RecordSize(p);
    if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE ||
        size > static_cast<UINT64>(store.Free - p)) {
      return nullptr; // an erased header (or nonsense) ends the walk
    }
    p += size; // an ill-formed record of plausible size is stepped over
  }
  return nullptr;
}

UINT8 *NextLiveRecord(UINT8 *record, const VariableStore &store) {
  UINT8 *r = NextRecord(record, store);
  while (r != nullptr && !IsLiveFlags(RecordFlags(r))) {
    r = NextRecord(r, store);
  }
  return r;
}

UINT8 *FirstLiveRecord(const VariableStore &store) {
  // A damaged record at First (an interrupted first write) is stepped over like any other:
  // the variables written after it must stay visible.
  if (IsWellFormed(store.First, store) && IsLiveFlags(RecordFlags(store.First))) {
    return store.First;
  }
  return NextLiveRecord(store.First, store);
}

UINT64 LiveRecordCount(const VariableStore &store) {
  UINT64 count = 0;
  for (UINT8 *r = FirstLiveRecord(store); r != nullptr; r = NextLiveRecord(r, store)) {
    ++count;
  }
  return count;
}

// ---- The StoreSet ----------------------------------------------------------------------

UINT32 StoreIndexOf(const VariableStore *store) {
  StoreEngineState &engine = StoreEngine();
  for (UINT32 i = 0; i < engine.Set.Count; ++i) {
    if (&engine.Set.Stores[i] == store) {
      return i;
    }
  }
  return STORE_SET_CAPACITY;
}
