// Matching a request's name and GUID with stored records, and reading a variable's data.
#include "store/record_match.h"

#include "efi/guids.h"
#include "efi/le.h"
#include "store/record.h"
#include "store/store_view.h"

namespace {

// Bytes from the start of a full record's name to the end of the record, or 0 when the
// record is too short to hold a name.
UINT64 NameRoom(const UINT8 *record) {
  const UINT32 offset = NameOffset(RecordFlags(record));
  const UINT32 size = RecordSize(record);
  // The subtraction is unsigned, so it must not run when the record ends before its name would
  // start. An 11-byte record with an embedded GUID has its name offset at 26, and 11 - 26 would
  // wrap to a huge room.
  return size > offset ? size - offset : 0;
}

// Walks the stored name of a full record up to its terminator, giving `visit` each stored
// character and its index; stops early when `visit` answers false. True, with the number of
// characters before the terminator and the stored size (terminator included), when the walk
// reached a terminator inside the record and every visit answered true.
template <typename Visit>
bool WalkName(const UINT8 *record, Visit visit, UINT64 *characters, UINT64 *storedSize) {
  const UINT8 flags = RecordFlags(record);
  if (flags & NVAR_DATA_ONLY) {
    return false;
  }
  const UINT32 width = NameWidth(flags);
  const UINT8 *p = record + NameOffset(flags);
  UINT64 room = NameRoom(record);
  for (UINT64 count = 0;; ++count, p += width, room -= width) {
    if (room < width) {
      return false; // the terminator is not inside the record
    }
    const CHAR16 stored = StoredChar(p, width);
    if (!visit(count, stored)) {
      return false;
    }
    if (stored == 0) {
      *characters = count;
      *storedSize = (count + 1) * width;
      return true;
    }
  }
}

} // namespace

// ---- Matching ---------------------------------------------------------------------------

bool MeasureName(const UINT8 *record, UINT64 *characters, UINT64 *storedSize) {
  return WalkName(
      record, [](UINT64, CHAR16) { return true; }, characters, storedSize);
}

bool MatchRecord(const UINT8 *record, const CHAR16 *name, const EFI_GUID *guid,
                 const VariableStore &store, UINT64 *nameSize) {
  if (name == nullptr || guid == nullptr) {
    return false;
  }
  UINT64 characters = 0;
  UINT64 storedSize = 0;
  // A stored character unlike the request's also refuses a request character above 0xFF
  // against an 8-bit name.
  const auto same = [name](UINT64 index, CHAR16 stored) { return stored == name[index]; };
  if (!WalkName(record, same, &characters, &storedSize)) {
    return false;
  }
  const UINT8 *recordGuid = RecordGuid(record, store);
  if (recordGuid == nullptr || !GuidEqual(recordGuid, guid)) {
    return false;
  }
  if (nameSize != nullptr) {
    *nameSize = storedSize;
  }
  return true;
}

bool SameVariable(const UINT8 *recordA, const VariableStore &storeA, const UINT8 *recordB,
                  const VariableStore &storeB) {
  const UINT8 flagsA = RecordFlags(recordA);
  const UINT8 flagsB = RecordFlags(recordB);
  // The loop below steps through both names with one width, so names stored in different widths
  // count as different even when their text is equal.
  if ((flagsA & NVAR_ASCII_NAME) != (flagsB & NVAR_ASCII_NAME) ||
      (storeA.StoreFlags & STORE_NV) != (storeB.StoreFlags & STORE_NV) ||
      ((flagsA | flagsB) & NVAR_DATA_ONLY) != 0) {
    return false;
  }
  // GUIDs are compared by value, because the same vendor may have a different table index in the
  // other store or be embedded in the record.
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
  // The smaller room bounds both names, so neither pointer can leave its record.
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
    // MatchRecord writes nameSize on a match alone, so a failed search leaves the caller's value
    // as it was.
    if (MatchRecord(r, name, guid, store, nameSize)) {
      return r;
    }
  }
  return nullptr;
}

EFI_STATUS CopyName(const UINT8 *record, CHAR16 *buffer, UINT64 *size) {
  UINT64 characters = 0;
  UINT64 storedSize = 0;
  if (!MeasureName(record, &characters, &storedSize) || characters == 0) {
    return EFI_NOT_FOUND;
  }
  const UINT64 required = 2 * (characters + 1);
  // The capacity is saved before size is overwritten, so a caller whose buffer is too small still
  // learns what it needs: 6 bytes for "PK".
  const UINT64 capacity = *size;
  *size = required;
  if (capacity < required) {
    return EFI_BUFFER_TOO_SMALL;
  }
  const UINT8 flags = RecordFlags(record);
  const UINT32 width = NameWidth(flags);
  const UINT8 *p = record + NameOffset(flags);
  // Running up to and including characters copies the terminator too. The source advances by the
  // stored width, which widens 8-bit names on the way.
  for (UINT64 i = 0; i <= characters; ++i, p += width) {
    buffer[i] = StoredChar(p, width);
  }
  return EFI_SUCCESS;
}

// ---- Reading ----------------------------------------------------------------------------

EFI_STATUS ReadRecord(UINT8 *record, UINT64 nameSize, UINT32 *attributes, UINT64 *size,
                      void *buffer, const VariableStore &store) {
  if (record == nullptr || !IsWellFormed(record, store)) {
    return EFI_NOT_FOUND;
  }
  // Attributes are filled in before the capacity check, so a caller gets them along with
  // EFI_BUFFER_TOO_SMALL.
  if (attributes != nullptr) {
    const EFI_STATUS status = RecordAttributes(record, &store, attributes);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  UINT8 *data = nullptr;
  UINT64 dataSize = 0;
  // The data comes from the latest instance. The name size matters while that is still the full
  // record; a data-only instance has its data right after the 10-byte header.
  if (!VariableData(record, nameSize, store, &data, &dataSize)) {
    return EFI_ABORTED;
  }
  const UINT64 capacity = *size;
  *size = dataSize;
  if (capacity < dataSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer is allowed for a size of zero, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (dataSize != 0) {
    std::memcpy(buffer, data, dataSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS FindAndRead(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINT64 *size,
                       void *buffer, const VariableStore &store, UINT8 **recordOut) {
  // A null name is not refused here: it matches no record, so the result is EFI_NOT_FOUND.
  if (guid == nullptr || size == nullptr || (buffer == nullptr && *size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 nameSize = 0;
  UINT8 *record = FindInStore(name, guid, store, &nameSize);
  // Set before the read, so the caller has the record even when its buffer proves too small.
  if (record != nullptr && recordOut != nullptr) {
    *recordOut = record;
  }
  // When nothing was found, record is null and ReadRecord turns that into EFI_NOT_FOUND before
  // nameSize is used.
  return ReadRecord(record, nameSize, attributes, size, buffer, store);
}
