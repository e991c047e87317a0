// Store views, record walks, matching, reading, enumeration steps and FindVariable.
#include "store/store_view.h"

#include "efi/guids.h"
#include "efi/le.h"
#include "store/name_index.h"
#include "store/record.h"

namespace {

// Bytes from the start of a full record's name to the end of the record, or 0 when the
// record is too short to hold a name.
UINT64 NameRoom(const UINT8 *record) {
  const UINT32 offset = NameOffset(RecordFlags(record));
  const UINT32 size = RecordSize(record);
  return size > offset ? size - offset : 0;
}

void StepOverUnreadableRecord(VariableStore *store);

// The first well-formed record from First on, stepping over damaged records of plausible
// size as every walk does; null when there is none.
UINT8 *FirstRecord(const VariableStore &store) {
  return IsWellFormed(store.First, store) ? store.First : NextRecord(store.First, store);
}

bool HasRuntime(const UINT8 *record) {
  return (RecordFlags(record) & NVAR_RUNTIME) != 0;
}

// NextLiveRecord, also past records without NVAR_RUNTIME when `runtimeOnly`.
UINT8 *NextVisibleRecord(UINT8 *record, const VariableStore &store, bool runtimeOnly) {
  UINT8 *next = NextLiveRecord(record, store);
  while (runtimeOnly && next != nullptr && !HasRuntime(next)) {
    next = NextLiveRecord(next, store);
  }
  return next;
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
  for (UINT8 *r = first; r != nullptr; r = NextRecord(r, *store)) {
    const UINT8 flags = RecordFlags(r);
    if ((flags & (NVAR_GUID | NVAR_DATA_ONLY)) == 0 && r[NVAR_OFFSET_GUID] > largestIndex) {
      largestIndex = r[NVAR_OFFSET_GUID];
    }
    last = r;
  }
  store->GuidCount = static_cast<INT16>(largestIndex + 1);
  store->LastRecordSize = RecordSize(last);
  store->Free = last + RecordSize(last);
  StepOverUnreadableRecord(store);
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

// ---- Matching ---------------------------------------------------------------------------

bool MeasureName(const UINT8 *record, UINT64 *characters, UINT64 *storedSize) {
  const UINT8 flags = RecordFlags(record);
  if (flags & NVAR_DATA_ONLY) {
    return false;
  }
  const UINT32 width = NameWidth(flags);
  const UINT8 *p = record + NameOffset(flags);
  UINT64 room = NameRoom(record);
  UINT64 count = 0;
  for (;;) {
    if (room < width) {
      return false; // the terminator is not inside the record
    }
    if (StoredChar(p, width) == 0) {
      break;
    }
    p += width;
    room -= width;
    ++count;
  }
  *characters = count;
  *storedSize = (count + 1) * width;
  return true;
}

bool MatchRecord(const UINT8 *record, const CHAR16 *name, const EFI_GUID *guid,
                 const VariableStore &store, UINT64 *nameSize) {
  const UINT8 flags = RecordFlags(record);
  if ((flags & NVAR_DATA_ONLY) || name == nullptr || guid == nullptr) {
    return false;
  }
  const UINT32 width = NameWidth(flags);
  const UINT8 *p = record + NameOffset(flags);
  UINT64 room = NameRoom(record);
  UINT64 count = 0;
  for (;;) {
    if (room < width) {
      return false;
    }
    const CHAR16 stored = StoredChar(p, width);
    if (stored != name[count]) {
      return false; // also refuses a request character above 0xFF against an 8-bit name
    }
    if (stored == 0) {
      break;
    }
    p += width;
    room -= width;
    ++count;
  }
  const UINT8 *recordGuid = RecordGuid(record, store);
  if (recordGuid == nullptr || !GuidEqual(recordGuid, guid)) {
    return false;
  }
  if (nameSize != nullptr) {
    *nameSize = (count + 1) * width;
  }
  return true;
}

bool SameVariable(const UINT8 *recordA, const VariableStore &storeA, const UINT8 *recordB,
                  const VariableStore &storeB) {
  const UINT8 flagsA = RecordFlags(recordA);
  const UINT8 flagsB = RecordFlags(recordB);
  if ((flagsA & NVAR_ASCII_NAME) != (flagsB & NVAR_ASCII_NAME) ||
      (storeA.StoreFlags & STORE_NV) != (storeB.StoreFlags & STORE_NV) ||
      ((flagsA | flagsB) & NVAR_DATA_ONLY) != 0) {
    return false;
  }
  const UINT8 *guidA = RecordGuid(recordA, storeA);
  const UINT8 *guidB = RecordGuid(recordB, storeB);
  if (guidA == nullptr || guidB == nullptr || !GuidEqual(guidA, guidB)) {
    return false;
  }
  const UINT32 width = NameWidth(flagsA);
  const UINT8 *a = recordA + NameOffset(flagsA);
  const UINT8 *b = recordB + NameOffset(flagsB);
  const UINT64 roomA = NameRoom(recordA);
  const UINT64 roomB = NameRoom(recordB);
  UINT64 room = roomA < roomB ? roomA : roomB;
  for (;;) {
    if (room < width) {
      return false;
    }
    const CHAR16 ca = StoredChar(a, width);
    if (ca != StoredChar(b, width)) {
      return false;
    }
    if (ca == 0) {
      return true;
    }
    a += width;
    b += width;
    room -= width;
  }
}

UINT8 *FindInStore(const CHAR16 *name, const EFI_GUID *guid, const VariableStore &store,
                   UINT64 *nameSize) {
  for (UINT8 *r = FirstLiveRecord(store); r != nullptr; r = NextLiveRecord(r, store)) {
    if (MatchRecord(r, name, guid, store, nameSize)) {
      return r;
    }
  }
  return nullptr;
}

// ---- Reading ----------------------------------------------------------------------------

EFI_STATUS ReadRecord(UINT8 *record, UINT64 nameSize, UINT32 *attributes, UINT64 *size,
                      void *buffer, const VariableStore &store) {
  if (record == nullptr || !IsWellFormed(record, store)) {
    return EFI_NOT_FOUND;
  }
  if (attributes != nullptr) {
    const EFI_STATUS status = RecordAttributes(record, &store, attributes);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  UINT8 *data = nullptr;
  UINT64 dataSize = 0;
  if (!VariableData(record, nameSize, store, &data, &dataSize)) {
    return EFI_ABORTED;
  }
  const UINT64 capacity = *size;
  *size = dataSize;
  if (capacity < dataSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (dataSize != 0) {
    std::memcpy(buffer, data, dataSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS FindAndRead(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINT64 *size,
                       void *buffer, const VariableStore &store, UINT8 **recordOut) {
  if (guid == nullptr || size == nullptr || (buffer == nullptr && *size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 nameSize = 0;
  UINT8 *record = FindInStore(name, guid, store, &nameSize);
  if (record != nullptr && recordOut != nullptr) {
    *recordOut = record;
  }
  return ReadRecord(record, nameSize, attributes, size, buffer, store);
}

// ---- Enumeration steps ------------------------------------------------------------------

EFI_STATUS NextNameAfter(const CHAR16 *name, const EFI_GUID *guid, VariableStore *store,
                         bool runtimeOnly, UINT8 **candidate) {
  if (guid == nullptr || name == nullptr || store == nullptr || candidate == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *next = nullptr;
  if (name[0] == 0) {
    next = FirstLiveRecord(*store);
  } else {
    UINT8 *current = store->Cursor;
    if (current == nullptr || !IsWellFormed(current, *store) ||
        !MatchRecord(current, name, guid, *store)) {
      current = FindInStore(name, guid, *store);
    }
    if (current == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (runtimeOnly && !HasRuntime(current)) {
      return EFI_INVALID_PARAMETER;
    }
    next = NextLiveRecord(current, *store);
  }
  while (runtimeOnly && next != nullptr && !HasRuntime(next)) {
    next = NextLiveRecord(next, *store);
  }
  if (next == nullptr) {
    store->Cursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *candidate = next;
  return EFI_SUCCESS;
}

EFI_STATUS CopyName(const UINT8 *record, CHAR16 *buffer, UINT64 *size) {
  UINT64 characters = 0;
  UINT64 storedSize = 0;
  if (!MeasureName(record, &characters, &storedSize) || characters == 0) {
    return EFI_NOT_FOUND;
  }
  const UINT64 required = 2 * (characters + 1);
  const UINT64 capacity = *size;
  *size = required;
  if (capacity < required) {
    return EFI_BUFFER_TOO_SMALL;
  }
  const UINT8 flags = RecordFlags(record);
  const UINT32 width = NameWidth(flags);
  const UINT8 *p = record + NameOffset(flags);
  for (UINT64 i = 0; i <= characters; ++i, p += width) {
    buffer[i] = StoredChar(p, width);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EmitName(UINT8 *record, CHAR16 *nameBuffer, UINT64 *nameSize, EFI_GUID *guidOut,
                    VariableStore *store, bool runtimeOnly) {
  for (;;) {
    if (record == nullptr || nameSize == nullptr || nameBuffer == nullptr || guidOut == nullptr ||
        store == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT8 *guid = RecordGuid(record, *store);
    const EFI_STATUS named =
        guid != nullptr ? CopyName(record, nameBuffer, nameSize) : EFI_NOT_FOUND;
    if (named == EFI_NOT_FOUND) {
      // Passed over: a name without terminator inside its record, an unreadable GUID, and an
      // empty name, which as the previous name would start the enumeration over for good.
      record = NextVisibleRecord(record, *store, runtimeOnly);
      if (record == nullptr) {
        return EFI_NOT_FOUND;
      }
      continue;
    }
    if (EFI_ERROR(named)) {
      return named;
    }
    std::memcpy(guidOut, guid, sizeof(EFI_GUID));
    store->Cursor = record;
    return EFI_SUCCESS;
  }
}

EFI_STATUS NextNameInStore(UINT64 *nameSize, CHAR16 *name, EFI_GUID *guid, VariableStore *store) {
  if (name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *next = nullptr;
  const EFI_STATUS status = NextNameAfter(name, guid, store, false, &next);
  if (EFI_ERROR(status)) {
    return status;
  }
  return EmitName(next, name, nameSize, guid, store, false);
}

// ---- Across stores ----------------------------------------------------------------------

UINT32 StoreIndexOf(const VariableStore *store) {
  StoreEngineState &engine = StoreEngine();
  for (UINT32 i = 0; i < engine.Set.Count; ++i) {
    if (&engine.Set.Stores[i] == store) {
      return i;
    }
  }
  return STORE_SET_CAPACITY;
}

bool FindVariable(const CHAR16 *name, const EFI_GUID *guid, VariableMatch *match, bool wantLive) {
  VariableMatch local;
  VariableMatch &out = match != nullptr ? *match : local;
  out = VariableMatch{};
  StoreEngineState &engine = StoreEngine();
  UINT32 start = 0;
  bool found = false;

  // The name index, while it is on, answers most lookups without a walk.
  IndexNode *node = nullptr;
  VariableStore *nodeStore = nullptr;
  UINT64 nodeNameSize = 0;
  switch (IndexLookup(name, guid, &node, &nodeStore, &nodeNameSize)) {
  case IndexAnswer::Absent:
    return false;
  case IndexAnswer::Undecided:
    break;
  case IndexAnswer::Node:
    out.NameSize = nodeNameSize;
    out.Store = nodeStore;
    out.Record = node->Record;
    out.Latest = node->Latest;
    if (!wantLive) {
      return true;
    }
    if ((nodeStore->StoreFlags & STORE_DEFAULTS) == 0) {
      out.LiveRecord = node->Record;
      out.LiveLatest = node->Latest;
      out.LiveStore = nodeStore;
      out.LiveNameSize = nodeNameSize;
      return true;
    }
    found = true;
    start = node->StoreIndex + 1;
    break;
  }

  for (UINT32 i = start; i < engine.Set.Count; ++i) {
    VariableStore &store = engine.Set.Stores[i];
    if (found && (store.StoreFlags & STORE_DEFAULTS)) {
      continue;
    }
    UINT64 nameSize = 0;
    UINT8 *record = FindInStore(name, guid, store, &nameSize);
    if (record == nullptr) {
      continue;
    }
    UINT8 *latest = LatestInstance(record, store);
    if (!found) {
      out.NameSize = nameSize;
      out.Store = &store;
      out.Record = record;
      out.Latest = latest;
      if (!wantLive) {
        return true;
      }
      if ((store.StoreFlags & STORE_DEFAULTS) == 0) {
        out.LiveRecord = record;
        out.LiveLatest = latest;
        out.LiveStore = &store;
        out.LiveNameSize = nameSize;
        return true;
      }
      found = true;
      continue;
    }
    out.LiveRecord = record;
    out.LiveLatest = latest;
    out.LiveStore = &store;
    out.LiveNameSize = nameSize;
    return true;
  }
  return found; // a match only in defaults stores leaves the live outputs null
}

EFI_STATUS PeekVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                        UINT8 **dataPointer, UINT64 *dataSize) {
  VariableMatch match;
  if (!FindVariable(name, guid, &match)) {
    return EFI_NOT_FOUND;
  }
  if (dataPointer == nullptr || dataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (attributes != nullptr) {
    const EFI_STATUS status = RecordAttributes(match.Record, match.Store, attributes);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  if (match.Latest == nullptr ||
      !InstanceData(match.Latest, match.NameSize, dataPointer, dataSize)) {
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}
