// The NVAR record format: validation, checksum, chains, data, GUID and attributes.
#include "store/record.h"

UINT8 RecordChecksum(const UINT8 *r) {
  UINT8 sum = static_cast<UINT8>(r[NVAR_OFFSET_SIZE] + r[NVAR_OFFSET_SIZE + 1] + RecordFlags(r));
  const UINT32 size = RecordSize(r);
  for (UINT32 i = NVAR_OFFSET_GUID; i < size; ++i) {
    sum = static_cast<UINT8>(sum + r[i]);
  }
  return sum;
}

bool IsWellFormed(const UINT8 *r, const VariableStore &store) {
  if (r == nullptr || r < store.Begin || r >= store.Free) {
    return false;
  }
  const UINT64 room = static_cast<UINT64>(store.Free - r);
  if (room < NVAR_MIN_SIZE) {
    return false; // not even a header fits before Free
  }
  if (RecordSignature(r) != NVAR_SIGNATURE) {
    return false;
  }
  const UINT8 flags = RecordFlags(r);
  if (flags == 0xFF) {
    return false;
  }
  const UINT32 size = RecordSize(r);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE || size > room) {
    return false;
  }
  if (flags & NVAR_EXT_HEADER) {
    // The ExtHeader must lie inside the record after its fixed part, with ExtFlags and
    // ExtSize not overlapping; a record that breaks this is not a record.
    const UINT32 extSize = ReadU16(r + size - 2);
    if (extSize < NVAR_EXT_MIN_SIZE || size < FixedPartSize(flags) ||
        extSize > size - FixedPartSize(flags)) {
      return false;
    }
    const UINT8 extFlags = r[size - extSize];
    if ((extFlags & NVAR_EXT_CHECKSUM) && (flags & NVAR_VALID) && RecordChecksum(r) != 0) {
      return false;
    }
  }
  return true;
}

UINT8 *LinkedInstance(UINT8 *record, const VariableStore &store) {
  const UINT32 next = RecordNext(record);
  const UINT64 room = static_cast<UINT64>(store.Free - record);
  if (next == NVAR_NEXT_NONE || next < RecordSize(record) || next > room) {
    return nullptr;
  }
  return record + next;
}

UINT8 *LatestInstance(UINT8 *first, const VariableStore &store) {
  if (!IsWellFormed(first, store)) {
    return nullptr;
  }
  UINT8 *current = first;
  // Each link moves forward by at least the size of the record it leaves (>= 11 bytes) and
  // stays below Free, so the walk ends.
  for (;;) {
    UINT8 *candidate = LinkedInstance(current, store);
    // A later instance is always a data-only record: a link to a full record (another
    // variable's, written where a damaged link pointed) ends the chain.
    if (candidate == nullptr || !IsWellFormed(candidate, store) ||
        (RecordFlags(candidate) & NVAR_DATA_ONLY) == 0) {
      return current;
    }
    current = candidate;
  }
}

bool InstanceData(UINT8 *instance, UINT64 nameSize, UINT8 **data, UINT64 *size) {
  const UINT8 flags = RecordFlags(instance);
  const UINT64 offset = (flags & NVAR_DATA_ONLY) ? NVAR_HEADER_SIZE : NameOffset(flags) + nameSize;
  const UINT64 used = offset + RecordExtSize(instance);
  const UINT64 recordSize = RecordSize(instance);
  if (used > recordSize) {
    return false;
  }
  *data = instance + offset;
  *size = recordSize - used;
  return true;
}

bool VariableData(UINT8 *first, UINT64 nameSize, const VariableStore &store, UINT8 **data,
                  UINT64 *size) {
  UINT8 *latest = LatestInstance(first, store);
  return latest != nullptr && InstanceData(latest, nameSize, data, size);
}

const UINT8 *GuidTableEntry(const VariableStore &store, UINT32 index) {
  const UINT64 distance = 16ULL * (index + 1ULL);
  if (store.Begin == nullptr || distance > store.Length) {
    return nullptr;
  }
  return store.Begin + (store.Length - distance);
}

const UINT8 *RecordGuid(const UINT8 *first, const VariableStore &store) {
  const UINT8 flags = RecordFlags(first);
  if (flags & NVAR_DATA_ONLY) {
    return nullptr;
  }
  if (flags & NVAR_GUID) {
    return RecordSize(first) >= NameOffset(flags) ? first + NVAR_OFFSET_GUID : nullptr;
  }
  return GuidTableEntry(store, first[NVAR_OFFSET_GUID]);
}

EFI_STATUS RecordAttributes(const UINT8 *first, const VariableStore *store, UINT32 *attributes) {
  if (first == nullptr || store == nullptr || attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 flags = RecordFlags(first);
  if (flags & NVAR_DATA_ONLY) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 value = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (flags & NVAR_RUNTIME) {
    value |= EFI_VARIABLE_RUNTIME_ACCESS;
  }
  if (store->StoreFlags & STORE_NV) {
    value |= EFI_VARIABLE_NON_VOLATILE;
  }
  if (flags & NVAR_HW_ERROR) {
    value |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  }
  // The authenticated-write bits live in ExtFlags; a record claiming them without an
  // ExtHeader has none to report.
  if ((flags & NVAR_AUTH_WRITE) && (flags & NVAR_EXT_HEADER)) {
    value |= static_cast<UINT32>(*RecordExtHeader(first) & NVAR_EXT_AUTH_MASK);
  }
  *attributes = value;
  return EFI_SUCCESS;
}
