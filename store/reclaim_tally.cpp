// The reclaim measure of the main and the volatile store, kept current.
#include "store/reclaim_tally.h"

#include <cstring>

#include "efi/guids.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/record_writer.h"
#include "store/store_view.h"

namespace {

// What a variable adds to a reclaimed copy.
struct Share {
  UINT64 Size = 0;
  bool InTable = false;
  EFI_GUID Guid = {};
};

enum class ShareKind {
  None,    // the pass never copies it (a name or GUID that cannot be read, an empty name)
  Counted, // copied, as the Share says
  Unknown, // the pass would stop at it with an error: only the measure itself can tell
};

// What the variable whose live first record is `record` adds to a reclaimed copy of `store`,
// laid out as the pass's copy lays it out: the first record's attributes and GUID form, the
// latest data, the name in 8-bit characters when all of them fit. `latest`, when known, is an
// instance on the variable's chain from which its latest is found.
ShareKind ShareOf(UINT8 *record, const VariableStore &store, UINT8 *latest, Share *out) {
  const UINT8 *guid = RecordGuid(record, store);
  UINT64 characters = 0;
  UINT64 nameSize = 0;
  if (guid == nullptr || !MeasureName(record, &characters, &nameSize) || characters == 0) {
    return ShareKind::None;
  }
  if (2 * (characters + 1) > store.Length) {
    return ShareKind::Unknown; // the pass's name buffer, of the store's length, refuses it
  }
  UINT32 attributes = 0;
  if (EFI_ERROR(RecordAttributes(record, &store, &attributes))) {
    return ShareKind::Unknown;
  }
  UINT8 *instance = LatestInstance(latest != nullptr ? latest : record, store);
  UINT8 *data = nullptr;
  UINT64 dataSize = 0;
  if (instance == nullptr || !InstanceData(instance, nameSize, &data, &dataSize)) {
    return ShareKind::Unknown;
  }
  const UINT8 flags = RecordFlags(record);
  bool eightBit = true;
  if ((flags & NVAR_ASCII_NAME) == 0) {
    const UINT32 width = NameWidth(flags);
    const UINT8 *p = record + NameOffset(flags);
    for (UINT64 i = 0; i < characters && eightBit; ++i, p += width) {
      eightBit = (StoredChar(p, width) & 0xFF00) == 0;
    }
  }
  // The GuidTable position does not change a record's size while the table has room (the
  // tally follows at most TALLY_GUIDS entries); entry 0 of 1 stands for any.
  FullRecordLayout layout;
  if (!LayoutMeasuredName(
          {.Attributes = attributes, .DataSize = dataSize, .Data = data, .Template = record},
          characters, eightBit, 1, 0, &layout)) {
    return ShareKind::Unknown;
  }
  out->Size = layout.Size;
  out->InTable = !layout.FullGuid;
  std::memcpy(&out->Guid, guid, sizeof out->Guid);
  return ShareKind::Counted;
}

ReclaimTally *TallyOf(const VariableStore *store) {
  StoreEngineState &engine = StoreEngine();
  if (store == nullptr) {
    return nullptr;
  }
  if (store == engine.MainStore) {
    return &engine.MainTally;
  }
  return store == engine.VolatileStore ? &engine.VolatileTally : nullptr;
}

// Whether the tally's figures are of `store` as it stands.
bool Holds(const ReclaimTally &tally, const VariableStore &store) {
  return tally.Known && tally.Begin == store.Begin && tally.Length == store.Length &&
         tally.HeaderSize == store.HeaderSize && tally.Free == store.Free;
}

void Stamp(ReclaimTally &tally, const VariableStore &store) {
  tally.Begin = store.Begin;
  tally.Length = store.Length;
  tally.HeaderSize = store.HeaderSize;
  tally.Free = store.Free;
}

UINT32 GuidUseOf(const ReclaimTally &tally, const EFI_GUID &guid) {
  UINT32 i = 0;
  while (i < tally.GuidCount && !GuidEqual(&tally.Guids[i].Guid, &guid)) {
    ++i;
  }
  return i;
}

// False when the copy would need more GuidTable entries than the tally follows.
bool Add(ReclaimTally &tally, const Share &share) {
  if (share.InTable) {
    const UINT32 i = GuidUseOf(tally, share.Guid);
    if (i == tally.GuidCount) {
      if (tally.GuidCount == TALLY_GUIDS) {
        return false;
      }
      tally.Guids[tally.GuidCount++] = {share.Guid, 0};
    }
    ++tally.Guids[i].Variables;
  }
  tally.Used += share.Size;
  ++tally.Variables;
  return true;
}

// False when the tally does not hold the share (it no longer follows the store).
bool Remove(ReclaimTally &tally, const Share &share) {
  if (tally.Variables == 0 || tally.Used < share.Size) {
    return false;
  }
  if (share.InTable) {
    const UINT32 i = GuidUseOf(tally, share.Guid);
    if (i == tally.GuidCount) {
      return false;
    }
    if (--tally.Guids[i].Variables == 0) {
      tally.Guids[i] = tally.Guids[--tally.GuidCount]; // the order of entries does not count
    }
  }
  tally.Used -= share.Size;
  --tally.Variables;
  return true;
}

// Takes the tally from `measured`, the measure of `store`: every live variable's share,
// walked as the pass walks them. Kept only when it agrees with the measure: a variable the
// store holds twice (the pass copies it once) or one the pass cannot copy leaves it unknown.
void Seed(ReclaimTally &tally, const VariableStore &store, const ReclaimedSize &measured) {
  tally = ReclaimTally{};
  tally.Used = store.HeaderSize;
  for (UINT8 *r = FirstLiveRecord(store); r != nullptr; r = NextLiveRecord(r, store)) {
    Share share;
    const ShareKind kind = ShareOf(r, store, nullptr, &share);
    if (kind == ShareKind::Unknown || (kind == ShareKind::Counted && !Add(tally, share))) {
      return;
    }
  }
  if (tally.Used != measured.Used || measured.GuidCount < 0 ||
      tally.GuidCount != static_cast<UINT32>(measured.GuidCount)) {
    return;
  }
  Stamp(tally, store);
  tally.Known = true;
}

} // namespace

EFI_STATUS TalliedReclaim(VariableStore *store, ReclaimedSize *size) {
  ReclaimTally *tally = TallyOf(store);
  if (tally != nullptr && Holds(*tally, *store)) {
    // The copy's free-space rule, checked once for the whole copy: the copy goes in when its
    // records end 10 bytes below its next free GuidTable slot with 16 bytes to spare (a
    // record that carries its GUID in full is checked with room for an entry it does not
    // take), and does not when they do not end 10 bytes below it at all. In between only the
    // measure, record by record, can tell.
    const UINT64 reserved = 16 * (UINT64{tally->GuidCount} + 1) + 10;
    const bool fits = tally->Used <= store->Length && reserved <= store->Length - tally->Used;
    if (tally->Variables == 0 || (fits && 16 <= store->Length - tally->Used - reserved)) {
      size->Used = tally->Used;
      size->GuidCount = static_cast<INT16>(tally->GuidCount);
      return EFI_SUCCESS;
    }
    if (!fits) {
      return EFI_OUT_OF_RESOURCES;
    }
    return MeasureReclaim(store, size);
  }
  const EFI_STATUS status = MeasureReclaim(store, size);
  if (tally != nullptr) {
    tally->Known = false;
    if (!EFI_ERROR(status)) {
      Seed(*tally, *store, *size);
    }
  }
  return status;
}

TallyNote TallyBefore(const VariableStore *store, UINT8 *first, UINT8 *latest) {
  TallyNote note;
  ReclaimTally *tally = TallyOf(store);
  if (tally == nullptr) {
    return note;
  }
  if (!Holds(*tally, *store)) {
    tally->Known = false;
    return note;
  }
  if (first != nullptr && IsWellFormed(first, *store) && IsLiveFlags(RecordFlags(first))) {
    Share share;
    switch (ShareOf(first, *store, latest, &share)) {
    case ShareKind::Unknown:
      tally->Known = false;
      return note;
    case ShareKind::Counted:
      note.Counted = true;
      note.Size = share.Size;
      note.InTable = share.InTable;
      note.Guid = share.Guid;
      break;
    case ShareKind::None:
      break;
    }
  }
  note.Tally = tally;
  return note;
}

void TallyAfter(const TallyNote &note, const VariableStore *store, UINT8 *first, UINT8 *latest) {
  ReclaimTally *tally = note.Tally;
  if (tally == nullptr || !tally->Known || tally != TallyOf(store)) {
    return;
  }
  if (note.Counted && !Remove(*tally, {note.Size, note.InTable, note.Guid})) {
    tally->Known = false;
    return;
  }
  if (first != nullptr && IsWellFormed(first, *store) && IsLiveFlags(RecordFlags(first))) {
    Share share;
    const ShareKind kind = ShareOf(first, *store, latest, &share);
    if (kind == ShareKind::Unknown || (kind == ShareKind::Counted && !Add(*tally, share))) {
      tally->Known = false;
      return;
    }
  }
  Stamp(*tally, *store);
}

void TallyLost(const VariableStore *store) {
  if (ReclaimTally *tally = TallyOf(store)) {
    tally->Known = false;
  }
}

void TallyForget() {
  StoreEngineState &engine = StoreEngine();
  engine.MainTally.Known = false;
  engine.VolatileTally.Known = false;
}
