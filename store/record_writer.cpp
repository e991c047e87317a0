// The record writer.
#include "store/record_writer.h"

#include <cstring>
#include <initializer_list>

#include "efi/le.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "store/reclaim_tally.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/scratch_pool.h"
#include "store/store_ops.h"

UINT64 StoredStamp(const UINT8 *instance) {
  return (RecordFlags(instance) & NVAR_EXT_HEADER) != 0 &&
                 RecordExtSize(instance) >= NVAR_AUTH_UPDATE_EXT_SIZE
             ? ReadU64(RecordExtHeader(instance) + 1)
             : 0;
}

namespace {

// The 10-byte header of a record under construction: Signature FF FF FF FF.
void UnsignedHeader(UINT8 header[NVAR_HEADER_SIZE], UINT64 size, UINT8 flags) {
  WriteU32(header, 0xFFFFFFFF);
  WriteU16(header + NVAR_OFFSET_SIZE, static_cast<UINT16>(size));
  WriteU24(header + NVAR_OFFSET_NEXT, NVAR_NEXT_NONE);
  header[NVAR_OFFSET_FLAGS] = flags;
}

// Appends `length` bytes from `source` at *at (nothing for 0).
void Put(UINT8 **at, const void *source, UINT64 length) {
  if (length != 0) {
    std::memmove(*at, source, length);
    *at += length;
  }
}

// Whether `size` bytes are free at the store's Free: the free-space rule and bytes that read
// erased (programming only clears bits, so a record written over bytes that are not erased
// would hold other bytes in flash than in memory; such damage is no room, and the reclaim
// that follows writes a freshly formatted store).
bool Fits(const VariableStore &store, UINT64 size, bool newGuid) {
  if (!RoomForRecord(store.Length, static_cast<UINT64>(store.Free - store.Begin), store.GuidCount,
                     size, newGuid) ||
      !ReadsErased(store.Free, size)) {
    return false;
  }
  const UINT8 *slot =
      newGuid ? GuidTableEntry(store, static_cast<UINT32>(store.GuidCount)) : nullptr;
  return slot == nullptr || ReadsErased(slot, sizeof(EFI_GUID));
}

// Index of `guid` among the GuidTable entries in use, or GuidCount when it is not there.
UINT32 FindGuid(const VariableStore &store, const EFI_GUID *guid) {
  const UINT32 count = store.GuidCount > 0 ? static_cast<UINT32>(store.GuidCount) : 0;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT8 *entry = GuidTableEntry(store, i);
    if (entry != nullptr && GuidEqual(entry, guid)) {
      return i;
    }
  }
  return count;
}

// The bytes of a full record with its signature still erased, laid out at `at`.
void ComposeFullRecord(UINT8 *at, const NewRecord &in, const FullRecordLayout &layout) {
  UnsignedHeader(at, layout.Size, layout.Flags);
  UINT8 *p = at + NVAR_HEADER_SIZE;
  if (layout.FullGuid) {
    Put(&p, in.Guid, sizeof(EFI_GUID));
  } else {
    *p++ = static_cast<UINT8>(layout.GuidIndex);
  }
  for (UINT64 i = 0; i <= layout.Characters; ++i) {
    if (layout.EightBit) {
      *p++ = static_cast<UINT8>(in.Name[i]);
    } else {
      WriteU16(p, static_cast<UINT16>(in.Name[i]));
      p += 2;
    }
  }
  Put(&p, in.Prefix, layout.PrefixBytes);
  Put(&p, in.Data, in.DataSize);
  if (layout.Flags & NVAR_AUTH_WRITE) {
    static const UINT8 kNoDigest[32] = {};
    *p++ = static_cast<UINT8>(in.Attributes & VARIABLE_AUTH_BITS);
    WriteU64(p, in.Auth != nullptr ? in.Auth->AuthStamp : 0);
    p += 8;
    Put(&p, in.Auth != nullptr ? in.Auth->KeyDigest : kNoDigest, 32);
    WriteU16(p, NVAR_AUTH_EXT_SIZE);
  }
}

// Programs a record composed at `record` in the store's erased free space: its bytes with the
// signature erased in one write, then, for a record under a GUID new to the store, the
// GuidTable entry (counted once the record's bytes are down, even if its own write fails),
// then the signature, so that an interrupted write never carries a valid signature. After a
// failed write the back-end has re-read the range from its device: memory holds what the
// device holds.
bool ProgramRecord(VariableStore *store, UINT8 *record, UINT64 size, const EFI_GUID *newGuid) {
  StoreOps *ops = store->Ops;
  if (!ops->WriteRange(ops, record, size, record)) {
    return false;
  }
  if (newGuid != nullptr) {
    UINT8 *slot =
        const_cast<UINT8 *>(GuidTableEntry(*store, static_cast<UINT32>(store->GuidCount)));
    ++store->GuidCount;
    if (slot == nullptr || !ops->WriteRange(ops, slot, sizeof(EFI_GUID), newGuid)) {
      return false;
    }
  }
  UINT8 signature[4];
  WriteU32(signature, NVAR_SIGNATURE);
  return ops->WriteRange(ops, record, sizeof signature, signature) != 0;
}

// The full-record write behind AppendRecord and CopyRecord; `*appended` is the new record.
EFI_STATUS WriteFullRecord(VariableStore *store, const NewRecord &in, UINT8 **appended) {
  if (store == nullptr || store->Ops == nullptr) {
    return EFI_UNSUPPORTED;
  }
  const UINT32 guidCount = store->GuidCount > 0 ? static_cast<UINT32>(store->GuidCount) : 0;
  FullRecordLayout layout;
  if (!LayoutFullRecord(in, guidCount, FindGuid(*store, in.Guid), &layout) ||
      !Fits(*store, layout.Size, layout.NewGuid)) {
    return EFI_OUT_OF_RESOURCES;
  }
  StoreOps *ops = store->Ops;
  UINT8 *record = store->Free;
  const TallyNote tally = TallyBefore(store, nullptr);
  const bool opened = ops->BeginUpdate(ops, store->Begin, store->Length) != 0;
  bool written = false;
  if (opened) {
    ComposeFullRecord(record, in, layout);
    written = ProgramRecord(store, record, layout.Size,
                            layout.NewGuid && !layout.FullGuid ? in.Guid : nullptr);
  }
  ops->EndUpdate(ops, store->Begin, store->Length);
  if (written) {
    store->Free = record + layout.Size;
    store->LastRecordSize = static_cast<UINT16>(layout.Size);
    TallyAfter(tally, store, record, record);
    *appended = record;
    return EFI_SUCCESS;
  }
  TallyLost(store);
  RecoverFailedWrite(store, opened ? record + layout.Size : record, layout.Size, record);
  return EFI_DEVICE_ERROR;
}

} // namespace

bool RoomForRecord(UINT64 length, UINT64 used, INT16 guidCount, UINT64 size, bool newGuid) {
  // Computed in offsets, so no pointer leaves the area.
  const UINT64 reserved = 16ULL * (static_cast<UINT64>(guidCount) + 1) + 10;
  if (reserved > length) {
    return false;
  }
  const UINT64 limit = length - reserved;
  const UINT64 need = size + (newGuid ? 16 : 0);
  return used <= limit && need <= limit - used;
}

bool LayoutFullRecord(const NewRecord &in, UINT32 guidCount, UINT32 guidIndex,
                      FullRecordLayout *layout) {
  // The name's length and whether every character has a zero high byte, in one pass.
  CHAR16 high = 0;
  UINT64 characters = 0;
  for (; in.Name[characters] != 0; ++characters) {
    high |= static_cast<CHAR16>(in.Name[characters] & 0xFF00);
  }
  return LayoutMeasuredName(in, characters, high == 0, guidCount, guidIndex, layout);
}

bool LayoutMeasuredName(const NewRecord &in, UINT64 characters, bool eightBit, UINT32 guidCount,
                        UINT32 guidIndex, FullRecordLayout *layout) {
  FullRecordLayout l;
  l.Flags = NVAR_VALID;
  if (in.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) {
    l.Flags |= NVAR_RUNTIME;
  }
  if (in.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    l.Flags |= NVAR_HW_ERROR;
  }
  const bool authenticated = (in.Attributes & VARIABLE_AUTH_BITS) != 0;
  if (authenticated) {
    l.Flags |= NVAR_EXT_HEADER | NVAR_AUTH_WRITE;
  }
  l.GuidIndex = guidIndex;
  l.NewGuid = guidIndex == guidCount;
  l.FullGuid = (in.Template != nullptr && (RecordFlags(in.Template) & NVAR_GUID)) ||
               (guidCount > 255 && l.NewGuid);
  if (l.FullGuid) {
    l.Flags |= NVAR_GUID;
  }
  l.Characters = characters;
  l.EightBit = eightBit;
  if (l.EightBit) {
    l.Flags |= NVAR_ASCII_NAME;
  }
  const UINT64 nameBytes = l.EightBit ? l.Characters + 1 : 2 * (l.Characters + 1);
  l.PrefixBytes = (in.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 ? in.PrefixSize : 0;
  // Size, refusing any sum that overflows or that a 16-bit Size cannot hold: each part is
  // checked against the limit first, so the sum of the four cannot wrap.
  if (nameBytes > NVAR_MAX_SIZE || l.PrefixBytes > NVAR_MAX_SIZE || in.DataSize > NVAR_MAX_SIZE) {
    return false;
  }
  l.Size = NVAR_HEADER_SIZE + (l.FullGuid ? 16 : 1) + nameBytes + l.PrefixBytes + in.DataSize +
           (authenticated ? NVAR_AUTH_EXT_SIZE : 0);
  if (l.Size > NVAR_MAX_SIZE) {
    return false;
  }
  *layout = l;
  return true;
}

EFI_STATUS AppendRecord(VariableStore *store, const NewRecord &record, UINT8 **appended) {
  UINT8 *written = nullptr;
  const EFI_STATUS status = WriteFullRecord(store, record, &written);
  if (EFI_ERROR(status)) {
    return status;
  }
  IndexCreated(written, store);
  if (appended != nullptr) {
    *appended = written;
  }
  return status;
}

namespace {

// The size of a data-only record carrying `instance`'s data after `currentSize` bytes of
// current data when appending; 0 when a 16-bit Size cannot hold it.
UINT64 UpdateRecordSize(const NewInstance &instance, UINT64 currentSize) {
  const bool appending = (instance.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool authenticated = (instance.Attributes & VARIABLE_AUTH_BITS) != 0;
  UINT64 size = NVAR_HEADER_SIZE;
  for (const UINT64 part : {instance.DataSize, appending ? currentSize : UINT64{0},
                            UINT64{authenticated ? NVAR_AUTH_UPDATE_EXT_SIZE : 0}}) {
    if (part > NVAR_MAX_SIZE || size + part > NVAR_MAX_SIZE) {
      return 0;
    }
    size += part;
  }
  return size;
}

// The bytes of a data-only record with its signature still erased, laid out at `at`.
void ComposeUpdateRecord(UINT8 *at, UINT64 size, const NewInstance &instance, const UINT8 *current,
                         UINT64 currentSize) {
  const bool authenticated = (instance.Attributes & VARIABLE_AUTH_BITS) != 0;
  UnsignedHeader(at, size,
                 NVAR_VALID | NVAR_DATA_ONLY |
                     (authenticated ? NVAR_EXT_HEADER | NVAR_AUTH_WRITE : 0));
  UINT8 *p = at + NVAR_HEADER_SIZE;
  if (instance.Attributes & EFI_VARIABLE_APPEND_WRITE) {
    Put(&p, current, currentSize);
  }
  Put(&p, instance.Data, instance.DataSize);
  if (authenticated) {
    *p++ = 0;
    WriteU64(p, instance.Auth != nullptr ? instance.Auth->AuthStamp : 0);
    p += 8;
    WriteU16(p, NVAR_AUTH_UPDATE_EXT_SIZE);
  }
}

} // namespace

EFI_STATUS AppendUpdateRecord(VariableStore *store, const NewInstance &instance) {
  if (instance.Base == nullptr || store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (store->Ops == nullptr) {
    return EFI_UNSUPPORTED;
  }
  const UINT32 attributes = instance.Attributes;
  const UINT8 baseFlags = RecordFlags(instance.Base);
  const bool authenticated = (attributes & VARIABLE_AUTH_BITS) != 0;
  if (((baseFlags & NVAR_RUNTIME) != 0) != ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) ||
      ((store->StoreFlags & STORE_NV) != 0) != ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) ||
      ((baseFlags & NVAR_HW_ERROR) != 0) !=
          ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) ||
      ((baseFlags & NVAR_AUTH_WRITE) != 0) != authenticated) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *latest = instance.Latest;
  UINT8 *current = nullptr;
  UINT64 currentSize = 0;
  if (latest == nullptr || !IsWellFormed(latest, *store) ||
      !InstanceData(latest, instance.NameSize, &current, &currentSize)) {
    return EFI_ABORTED;
  }
  const bool appending = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!appending && KeepsStoredStamp(instance.Latest, attributes, instance.Auth) &&
      instance.DataSize == currentSize &&
      (instance.DataSize == 0 || std::memcmp(current, instance.Data, instance.DataSize) == 0)) {
    return EFI_SUCCESS;
  }
  // Appending nothing changes nothing. (Written, it would repeat the current data, or for
  // an empty variable be a bare header, shorter than any well-formed record.)
  if (appending && instance.DataSize == 0 && !authenticated) {
    return EFI_SUCCESS;
  }
  const UINT64 size = UpdateRecordSize(instance, currentSize);
  // No room in place: the record does not fit, the link would be too long, or the latest
  // instance's Next is no longer erased (a link torn by a power cut), so that no link can be
  // programmed over it (programming only clears bits). Only a reclaim gives the variable a
  // new instance then.
  UINT8 *record = store->Free;
  if (size == 0 || !Fits(*store, size, false) || record <= latest ||
      static_cast<UINT64>(record - latest) > NVAR_MAX_LINK ||
      RecordNext(latest) != NVAR_NEXT_NONE) {
    return EFI_OUT_OF_RESOURCES;
  }

  StoreOps *ops = store->Ops;
  const TallyNote tally = TallyBefore(store, instance.Base, latest);
  const bool opened = ops->BeginUpdate(ops, store->Begin, store->Length) != 0;
  bool signedRecord = false;
  bool linked = false;
  if (opened) {
    ComposeUpdateRecord(record, size, instance, current, currentSize);
    signedRecord = ProgramRecord(store, record, size, nullptr);
    if (signedRecord) {
      UINT8 link[3];
      WriteU24(link, static_cast<UINT32>(record - latest));
      linked = ops->WriteRange(ops, latest + NVAR_OFFSET_NEXT, sizeof link, link) != 0;
    }
  }
  ops->EndUpdate(ops, store->Begin, store->Length);
  if (linked) {
    store->Free = record + size;
    store->LastRecordSize = static_cast<UINT16>(size);
    TallyAfter(tally, store, instance.Base, record);
    return EFI_SUCCESS;
  }
  TallyLost(store);
  RecoverFailedWrite(store, opened ? record + size : record, size,
                     signedRecord ? latest : instance.Base);
  return EFI_DEVICE_ERROR;
}

void RecoverFailedWrite(VariableStore *store, UINT8 *stop, UINT64 size, UINT8 *chainStart) {
  UINT8 *start = store->Free;
  if (stop == start) {
    return; // nothing was written
  }
  UINT8 *areaEnd = store->Begin + store->Length;
  if (areaEnd - start < static_cast<std::ptrdiff_t>(NVAR_OFFSET_SIZE + 2) ||
      RecordSize(start) != size) {
    // The header is not complete: move Free past every byte that was programmed.
    for (UINT8 *p = start; p < stop && p < areaEnd; ++p) {
      if (*p != 0xFF) {
        store->Free = p;
        store->LastRecordSize = static_cast<UINT16>(size);
        return;
      }
    }
    return;
  }
  if (RecordSignature(start) != NVAR_SIGNATURE) {
    // Complete but unsigned: a hole that walks step over by its size.
    store->Free = start + size;
    store->LastRecordSize = 0;
    return;
  }
  // Signed: the record counts as written when the chain reaches it.
  store->Free = start + size;
  const UINT8 *latest = LatestInstance(chainStart, *store);
  if (latest == start) {
    store->LastRecordSize = 0;
    return;
  }
  store->Free = start;
  store->LastRecordSize = static_cast<UINT16>(size);
}

bool KeepsStoredStamp(const UINT8 *latest, UINT32 attributes, const AuthInfo *auth) {
  return (attributes & VARIABLE_AUTH_BITS) == 0 ||
         (auth != nullptr ? auth->AuthStamp : 0) == (latest != nullptr ? StoredStamp(latest) : 0);
}

void GatherAuthInfo(const UINT8 *baseRecord, const VariableStore *store, AuthInfo *info) {
  if (store == nullptr || info == nullptr || baseRecord == nullptr) {
    return;
  }
  if (store->StoreFlags & STORE_NV) {
    info->AuthFlags |= AUTH_INFO_NV;
  }
  const UINT8 flags = RecordFlags(baseRecord);
  if ((flags & (NVAR_EXT_HEADER | NVAR_AUTH_WRITE)) == 0 || (flags & NVAR_EXT_HEADER) == 0) {
    return; // without an ExtHeader there is nothing to read
  }
  const UINT8 *baseExt = RecordExtHeader(baseRecord);
  info->AuthFlags |= baseExt[0] & NVAR_EXT_AUTH_MASK;
  // Each field is read only when the ExtHeader that should hold it is large enough.
  const UINT8 *latest = LatestInstance(const_cast<UINT8 *>(baseRecord), *store);
  if (latest != nullptr) {
    info->AuthStamp = StoredStamp(latest);
  }
  if (RecordExtSize(baseRecord) >= NVAR_AUTH_EXT_SIZE) {
    std::memcpy(info->KeyDigest, baseExt + 9, sizeof info->KeyDigest);
  }
}

EFI_STATUS CopyRecord(UINT8 *first, UINT64 nameSize, const VariableStore &source,
                      const CHAR16 *name, const EFI_GUID *guid, VariableStore *destination) {
  if (first == nullptr || !IsWellFormed(first, source)) {
    return EFI_NOT_FOUND;
  }
  UINT32 attributes = 0;
  const EFI_STATUS status = RecordAttributes(first, &source, &attributes);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT8 *data = nullptr;
  UINT64 size = 0;
  if (!VariableData(first, nameSize, source, &data, &size)) {
    return EFI_ABORTED;
  }
  AuthInfo info;
  GatherAuthInfo(first, &source, &info);
  const bool authenticated = (RecordFlags(first) & NVAR_AUTH_WRITE) != 0;
  // The data is written straight from the source image: a copy always goes into another
  // store's bytes, and a failed write re-reads only the destination. A copy is not filed in
  // the name index: a copy into a StoreSet store is a rebuild, which rebuilds the index.
  UINT8 *written = nullptr;
  return WriteFullRecord(destination,
                         {.Name = name,
                          .Guid = guid,
                          .Attributes = attributes,
                          .DataSize = size,
                          .Data = data,
                          .Template = first,
                          .Auth = authenticated ? &info : nullptr},
                         &written);
}

EFI_STATUS CopyVariable(const CHAR16 *name, const EFI_GUID *guid, const VariableStore &source,
                        VariableStore *destination) {
  if (name == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (FindInStore(name, guid, *destination) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  UINT64 nameSize = 0;
  UINT8 *first = FindInStore(name, guid, source, &nameSize);
  return CopyRecord(first, nameSize, source, name, guid, destination);
}

EFI_STATUS InvalidateRecord(UINT8 *record, VariableStore *store) {
  if (store == nullptr || store->Ops == nullptr) {
    return EFI_UNSUPPORTED;
  }
  StoreOps *ops = store->Ops;
  UINT8 *flags = record + NVAR_OFFSET_FLAGS;
  // Only ever clears the bit: a record that is already invalid stays so.
  const UINT8 cleared = static_cast<UINT8>(*flags & ~NVAR_VALID);
  const TallyNote tally = TallyBefore(store, record);
  if (!ops->BeginUpdate(ops, flags, 1)) {
    return EFI_DEVICE_ERROR;
  }
  const BOOLEAN written = ops->WriteRange(ops, flags, 1, &cleared);
  ops->EndUpdate(ops, flags, 1);
  if (!written) {
    TallyLost(store);
    return EFI_DEVICE_ERROR;
  }
  TallyAfter(tally, store, nullptr);
  return EFI_SUCCESS;
}
