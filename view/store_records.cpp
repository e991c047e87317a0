// The records of a store area, walked as the store engine walks them.
#include "view/store_records.h"

#include <cstring>
#include <map>

#include "efi/le.h"
#include "store/area_header.h"
#include "store/record.h"
#include "store/record_writer.h"
#include "store/store_view.h"
#include "store/variable_store.h"

namespace {

// A readable name of a first record: up to its terminator inside the record.
bool ReadName(const UINT8 *record, std::u16string *name) {
  const UINT8 flags = RecordFlags(record);
  const UINT32 width = NameWidth(flags);
  // The extended header sits at the record's end, so its bytes are taken off here and the scan
  // cannot read them as name characters.
  const UINT64 end = RecordSize(record) - RecordExtSize(record);
  for (UINT64 at = NameOffset(flags); at + width <= end; at += width) {
    const CHAR16 c = StoredChar(record + at, width);
    if (c == 0) {
      return true;
    }
    name->push_back(c);
  }
  // Without a terminator the characters read so far stay in *name, so callers go by the result,
  // kept as HasName.
  return false;
}

// Counts the terminator too: three characters at a width of 2 take (3 + 1) * 2 = 8 bytes.
UINT64 NameBytes(const std::u16string &name, UINT8 flags) {
  return (name.size() + 1) * NameWidth(flags);
}

// Bytes between two well-formed records: holes of a plausible size, then damage.
void AddGap(const UINT8 *begin, UINT64 from, UINT64 to, std::vector<RecordView> *out) {
  while (from < to) {
    RecordView view;
    view.Offset = from;
    const UINT64 left = to - from;
    const UINT8 *p = begin + from;
    // The size is read only when a whole header fits in what is left; the 0 otherwise fails the
    // test below.
    const UINT16 size = left >= NVAR_HEADER_SIZE ? RecordSize(p) : 0;
    if (left >= NVAR_HEADER_SIZE && size >= NVAR_MIN_SIZE && size <= NVAR_MAX_SIZE &&
        size <= left) {
      view.Size = size;
      view.Flags = RecordFlags(p);
      view.Next = RecordNext(p);
      // A signature still all ones marks a hole; with any other value the stated size is used only
      // to step on.
      view.State = RecordSignature(p) == 0xFFFFFFFF ? RecordState::Hole : RecordState::Damaged;
    } else {
      // With no usable size to step by, the rest of the gap becomes one damaged entry, which also
      // ends the loop.
      view.Size = left;
      view.State = RecordState::Damaged;
    }
    from += view.Size;
    out->push_back(view);
  }
}

} // namespace

const char *RecordStateName(RecordState state) {
  switch (state) {
  case RecordState::Live:
    return "live";
  case RecordState::Latest:
    return "latest";
  case RecordState::Superseded:
    return "superseded";
  case RecordState::Deleted:
    return "deleted";
  case RecordState::Damaged:
    return "damaged";
  case RecordState::Hole:
    return "hole";
  }
  return "damaged";
}

// Names come in table order, joined by commas; flags of 0 give "none".
std::string RecordFlagNames(UINT8 flags) {
  static const struct {
    UINT8 bit;
    const char *name;
  } kNames[] = {{NVAR_VALID, "VALID"},           {NVAR_RUNTIME, "RUNTIME"},
                {NVAR_ASCII_NAME, "ASCII_NAME"}, {NVAR_GUID, "GUID"},
                {NVAR_DATA_ONLY, "DATA_ONLY"},   {NVAR_EXT_HEADER, "EXT_HEADER"},
                {NVAR_HW_ERROR, "HW_ERROR"},     {NVAR_AUTH_WRITE, "AUTH_WRITE"}};
  std::string out;
  for (const auto &n : kNames) {
    if (flags & n.bit) {
      if (!out.empty()) {
        out += ',';
      }
      out += n.name;
    }
  }
  return out.empty() ? "none" : out;
}

AreaView ViewArea(std::span<const UINT8> bytes) {
  AreaView view;
  view.Size = bytes.size();
  // The store holds raw pointers into this copy, so the view keeps offsets, which outlive it.
  std::vector<UINT8> copy(bytes.begin(), bytes.end());
  VariableStore store;
  store.Begin = copy.data();
  store.Length = copy.size();
  store.HeaderSize = copy.size() >= AREA_HEADER_PROBE_SIZE ? AreaHeaderSize(copy.data()) : 0;
  store.StoreFlags = STORE_NV;
  view.HeaderSize = store.HeaderSize;
  view.State = copy.size() >= AREA_HEADER_PROBE_SIZE ? AreaState(copy.data()) : 0;
  // No bytes are left for records here. A HeaderSize of 0 alone does not stop a non-empty area: it
  // is walked from offset 0.
  if (store.HeaderSize >= store.Length) {
    return view;
  }
  OpenStoreView(&store);
  ScanStoreEnd(&store);
  UINT8 *const begin = store.Begin;
  const auto offsetOf = [&](const UINT8 *p) { return static_cast<UINT64>(p - begin); };

  // The well-formed records, from the start of the record area.
  UINT8 *const start = begin + store.HeaderSize;
  std::map<UINT64, size_t> byOffset;
  // Where the last listed record ends. Bytes between it and the next record go to AddGap first: a
  // record at 72 of 20 bytes followed by one at 100 yields a gap entry for [92, 100), which keeps
  // Records in order and without overlap.
  UINT64 end = store.HeaderSize;
  for (UINT8 *r = IsWellFormed(start, store) ? start : NextRecord(start, store); r != nullptr;
       r = NextRecord(r, store)) {
    AddGap(begin, end, offsetOf(r), &view.Records);
    RecordView record;
    record.Offset = offsetOf(r);
    record.Size = RecordSize(r);
    record.WellFormed = true;
    record.Flags = RecordFlags(r);
    record.Next = RecordNext(r);
    if (UINT8 *next = LinkedInstance(r, store)) {
      record.NextOffset = offsetOf(next);
    }
    if ((record.Flags & NVAR_DATA_ONLY) == 0) {
      record.HasName = ReadName(r, &record.Name);
      if ((record.Flags & NVAR_GUID) == 0) {
        record.GuidIndex = r[NVAR_OFFSET_GUID];
      }
      if (const UINT8 *guid = RecordGuid(r, store)) {
        EFI_GUID g;
        // Copied bytewise because a GUID inside a record may be unaligned.
        std::memcpy(&g, guid, sizeof g);
        record.Guid = g;
      }
      record.State = (record.Flags & NVAR_VALID) ? RecordState::Live : RecordState::Deleted;
    } else {
      record.State = RecordState::Superseded; // until a chain claims it
    }
    // Taken before the push, so size() is the index this record is about to get. An index survives
    // the vector's growth, where a pointer would not.
    byOffset[record.Offset] = view.Records.size();
    view.Records.push_back(record);
    end = record.Offset + record.Size;
  }
  AddGap(begin, end, offsetOf(store.Free), &view.Records);

  // Each first record's chain: its instances take the variable's state.
  for (size_t i = 0; i < view.Records.size(); ++i) {
    RecordView &first = view.Records[i];
    if (!first.WellFormed || (first.Flags & NVAR_DATA_ONLY) != 0) {
      continue;
    }
    const bool live = (first.Flags & NVAR_VALID) != 0;
    const UINT64 nameBytes = first.HasName ? NameBytes(first.Name, first.Flags) : 0;
    UINT8 *const head = begin + first.Offset;
    UINT8 *const latest = LatestInstance(head, store);
    first.Variable = first.Offset;
    // Stops after the latest instance. For a live chain at 72, 200 and 300 with the latest at 300,
    // 72 stays Live, 200 becomes Superseded and 300 Latest.
    for (UINT8 *r = head; r != nullptr; r = r == latest ? nullptr : LinkedInstance(r, store)) {
      const auto found = byOffset.find(offsetOf(r));
      // A link to an offset where the walk listed no well-formed record ends the chain.
      if (found == byOffset.end()) {
        break;
      }
      RecordView &instance = view.Records[found->second];
      instance.Variable = first.Offset;
      if (r != head) {
        instance.State = !live         ? RecordState::Deleted
                         : r == latest ? RecordState::Latest
                                       : RecordState::Superseded;
        instance.Name = first.Name;
      }
      UINT8 *data = nullptr;
      UINT64 size = 0;
      // The data's start depends on the name's length, so without a terminated name DataSize and
      // DataOffset stay empty.
      if (first.HasName && InstanceData(r, nameBytes, &data, &size)) {
        instance.DataSize = size;
        instance.DataOffset = offsetOf(data);
      }
      instance.AuthStamp = StoredStamp(r);
    }
  }

  for (INT16 i = 0; i < store.GuidCount; ++i) {
    // Entries that cannot be had are skipped, so Index may differ from the position in GuidTable.
    if (const UINT8 *entry = GuidTableEntry(store, static_cast<UINT32>(i))) {
      GuidTableEntryView e;
      e.Index = static_cast<UINT32>(i);
      e.Offset = offsetOf(entry);
      std::memcpy(&e.Guid, entry, sizeof e.Guid);
      view.GuidTable.push_back(e);
    }
  }
  view.FreeOffset = offsetOf(store.Free);
  const UINT64 tableBytes = 16 * view.GuidTable.size();
  // Both subtractions are guarded against unsigned wraparound. In 4096 bytes, 3 entries start the
  // table at 4048, and a FreeOffset of 1000 leaves 3048 free; a table reaching down over the
  // records leaves 0.
  const UINT64 tableStart = view.Size > tableBytes ? view.Size - tableBytes : 0;
  view.FreeSize = tableStart > view.FreeOffset ? tableStart - view.FreeOffset : 0;
  return view;
}
