// The record writer.
#include "store/record_writer.h"

#include <initializer_list>

#include "efi/le.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/scratch_pool.h"
#include "store/store_ops.h"

namespace {

// The time stamp an instance's ExtHeader holds (a first record's and a data-only record's
// both start with ExtFlags and the stamp), 0 when it has none.
UINT64 StoredStamp(const UINT8 *instance) {
  return (RecordFlags(instance) & NVAR_EXT_HEADER) != 0 &&
                 RecordExtSize(instance) >= NVAR_AUTH_UPDATE_EXT_SIZE
             ? ReadU64(RecordExtHeader(instance) + 1)
             : 0;
}

// The buffer a record's name is encoded in before it is written.
constexpr UINT64 kNameChunkSize = 64;

// Writes a record's pieces in order at the write position, stopping at the first failure.
// A piece counts as passed whether or not its write succeeded.
class PieceWriter {
public:
  PieceWriter(StoreOps *ops, UINT8 *start) : ops_(ops), pos_(start) {}

  bool Put(const void *source, UINT64 length) {
    if (!ok_) {
      return false;
    }
    UINT8 *at = pos_;
    pos_ += length;
    ok_ = ops_->WriteRange(ops_, at, length, source) != 0;
    return ok_;
  }
  // Writes a piece somewhere already passed (the signature, written last at offset 0).
  bool PutAt(UINT8 *at, const void *source, UINT64 length) {
    if (!ok_) {
      return false;
    }
    ok_ = ops_->WriteRange(ops_, at, length, source) != 0;
    return ok_;
  }
  bool PutByte(UINT8 value) { return Put(&value, 1); }
  bool PutU16(UINT16 value) {
    UINT8 bytes[2];
    WriteU16(bytes, value);
    return Put(bytes, 2);
  }
  bool PutU64(UINT64 value) {
    UINT8 bytes[8];
    WriteU64(bytes, value);
    return Put(bytes, 8);
  }

  bool ok() const { return ok_; }
  UINT8 *position() const { return pos_; }

private:
  StoreOps *ops_;
  UINT8 *pos_;
  bool ok_ = true;
};

// The 10-byte header of a record under construction: Signature FF FF FF FF.
void UnsignedHeader(UINT8 header[NVAR_HEADER_SIZE], UINT64 size, UINT8 flags) {
  WriteU32(header, 0xFFFFFFFF);
  WriteU16(header + NVAR_OFFSET_SIZE, static_cast<UINT16>(size));
  WriteU24(header + NVAR_OFFSET_NEXT, NVAR_NEXT_NONE);
  header[NVAR_OFFSET_FLAGS] = flags;
}

bool PutSignature(PieceWriter &writer, UINT8 *record) {
  UINT8 signature[4];
  WriteU32(signature, NVAR_SIGNATURE);
  return writer.PutAt(record, signature, 4);
}

// The free-space rule: the record (and a new GuidTable entry) must end at least 10 bytes
// below the next free GuidTable slot. Computed in offsets, so no pointer leaves the area.
bool Fits(const VariableStore &store, UINT64 size, bool newGuid) {
  const UINT64 reserved = 16ULL * (static_cast<UINT64>(store.GuidCount) + 1) + 10;
  if (reserved > store.Length) {
    return false;
  }
  const UINT64 used = static_cast<UINT64>(store.Free - store.Begin);
  const UINT64 limit = store.Length - reserved;
  const UINT64 need = size + (newGuid ? 16 : 0);
  if (used > limit || need > limit - used) {
    return false;
  }
  // Programming only clears bits: a record written over bytes that are not erased would
  // hold other bytes in flash than in memory. Such damage (free space that is not free) is
  // no room; the reclaim that follows writes a freshly formatted store.
  if (!ReadsErased(store.Free, size)) {
    return false;
  }
  const UINT8 *slot =
      newGuid ? GuidTableEntry(store, static_cast<UINT32>(store.GuidCount)) : nullptr;
  return slot == nullptr || ReadsErased(slot, sizeof(EFI_GUID));
}

UINT64 NameLength(const CHAR16 *name) {
  UINT64 n = 0;
  while (name[n] != 0) {
    ++n;
  }
  return n;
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

UINT8 *MutableGuidSlot(VariableStore &store, UINT32 index) {
  return const_cast<UINT8 *>(GuidTableEntry(store, index));
}

} // namespace

namespace {

// The full-record write behind AppendRecord and CopyRecord; `*appended` is the new record.
EFI_STATUS WriteFullRecord(VariableStore *store, const NewRecord &in, UINT8 **appended) {
  if (store == nullptr || store->Ops == nullptr) {
    return EFI_UNSUPPORTED;
  }
  const CHAR16 *name = in.Name;
  const EFI_GUID *guid = in.Guid;
  const UINT32 attributes = in.Attributes;
  const UINT64 dataSize = in.DataSize;
  const void *data = in.Data;
  const UINT8 *templateRecord = in.Template;
  const AuthInfo *authInfo = in.Auth;
  const void *prefix = in.Prefix;
  const UINT64 prefixSize = in.PrefixSize;
  const bool authenticated = (attributes & VARIABLE_AUTH_BITS) != 0;
  UINT8 flags = NVAR_VALID;
  if (attributes & EFI_VARIABLE_RUNTIME_ACCESS) {
    flags |= NVAR_RUNTIME;
  }
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    flags |= NVAR_HW_ERROR;
  }
  if (authenticated) {
    flags |= NVAR_EXT_HEADER | NVAR_AUTH_WRITE;
  }

  const UINT32 guidCount = store->GuidCount > 0 ? static_cast<UINT32>(store->GuidCount) : 0;
  const UINT32 guidIndex = FindGuid(*store, guid);
  const bool newGuid = guidIndex == guidCount;
  const bool fullGuid = (templateRecord != nullptr && (RecordFlags(templateRecord) & NVAR_GUID)) ||
                        (guidCount > 255 && newGuid);
  if (fullGuid) {
    flags |= NVAR_GUID;
  }

  const UINT64 characters = NameLength(name);
  bool eightBit = true;
  for (UINT64 i = 0; i < characters; ++i) {
    eightBit = eightBit && name[i] < 0x100;
  }
  if (eightBit) {
    flags |= NVAR_ASCII_NAME;
  }
  const UINT64 nameBytes = eightBit ? characters + 1 : 2 * (characters + 1);
  const bool appending = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const UINT64 prefixBytes = appending ? prefixSize : 0;

  // Size, refusing any sum that overflows or that a 16-bit Size cannot hold.
  UINT64 size = NVAR_HEADER_SIZE + (fullGuid ? 16 : 1);
  for (const UINT64 part :
       {nameBytes, prefixBytes, dataSize, UINT64{authenticated ? NVAR_AUTH_EXT_SIZE : 0}}) {
    if (part > NVAR_MAX_SIZE || size + part > NVAR_MAX_SIZE) {
      return EFI_OUT_OF_RESOURCES;
    }
    size += part;
  }
  if (!Fits(*store, size, newGuid)) {
    return EFI_OUT_OF_RESOURCES;
  }

  StoreOps *ops = store->Ops;
  UINT8 *record = store->Free;
  PieceWriter writer(ops, record);
  const bool opened = ops->BeginUpdate(ops, store->Begin, store->Length) != 0;
  bool guidFailed = false;
  if (opened) {
    UINT8 header[NVAR_HEADER_SIZE];
    UnsignedHeader(header, size, flags);
    writer.Put(header, sizeof header);
    if (fullGuid) {
      writer.Put(guid, sizeof(EFI_GUID));
    } else {
      if (newGuid && writer.ok()) {
        UINT8 *slot = MutableGuidSlot(*store, guidIndex);
        store->GuidCount = static_cast<INT16>(guidCount + 1); // counted even if the write fails
        guidFailed = slot == nullptr || !ops->WriteRange(ops, slot, sizeof(EFI_GUID), guid);
      }
      if (!guidFailed) {
        writer.PutByte(static_cast<UINT8>(guidIndex));
      }
    }
    // The name and its terminator, encoded into a small buffer and written a buffer at a
    // time: one write per character would cost a device call each.
    UINT8 chunk[kNameChunkSize];
    UINT64 used = 0;
    for (UINT64 i = 0; !guidFailed && i <= characters; ++i) {
      if (eightBit) {
        chunk[used++] = static_cast<UINT8>(name[i]);
      } else {
        WriteU16(chunk + used, static_cast<UINT16>(name[i]));
        used += 2;
      }
      if (used + 2 > sizeof chunk || i == characters) {
        writer.Put(chunk, used);
        used = 0;
      }
    }
    if (!guidFailed) {
      writer.Put(prefix, prefixBytes);
      writer.Put(data, dataSize);
      if (authenticated) {
        static const UINT8 kNoDigest[32] = {};
        writer.PutByte(static_cast<UINT8>(attributes & VARIABLE_AUTH_BITS));
        writer.PutU64(authInfo != nullptr ? authInfo->AuthStamp : 0);
        writer.Put(authInfo != nullptr ? authInfo->KeyDigest : kNoDigest, 32);
        writer.PutU16(NVAR_AUTH_EXT_SIZE);
      }
      PutSignature(writer, record);
    }
  }
  ops->EndUpdate(ops, store->Begin, store->Length);
  if (opened && !guidFailed && writer.ok()) {
    store->Free = record + size;
    store->LastRecordSize = static_cast<UINT16>(size);
    *appended = record;
    return EFI_SUCCESS;
  }
  RecoverFailedWrite(store, writer.position(), size, record);
  return EFI_DEVICE_ERROR;
}

} // namespace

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

EFI_STATUS AppendUpdateRecord(VariableStore *store, const NewInstance &instance) {
  if (instance.Base == nullptr || store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (store->Ops == nullptr) {
    return EFI_UNSUPPORTED;
  }
  StoreOps *ops = store->Ops;
  UINT8 *baseRecord = instance.Base;
  const UINT64 nameSize = instance.NameSize;
  const UINT32 attributes = instance.Attributes;
  const UINT64 dataSize = instance.DataSize;
  const void *data = instance.Data;
  UINT8 *latest = instance.Latest;
  const AuthInfo *authInfo = instance.Auth;
  const UINT8 baseFlags = RecordFlags(baseRecord);
  const bool authenticated = (attributes & VARIABLE_AUTH_BITS) != 0;
  if (((baseFlags & NVAR_RUNTIME) != 0) != ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) ||
      ((store->StoreFlags & STORE_NV) != 0) != ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) ||
      ((baseFlags & NVAR_HW_ERROR) != 0) !=
          ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) ||
      ((baseFlags & NVAR_AUTH_WRITE) != 0) != authenticated) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *current = nullptr;
  UINT64 currentSize = 0;
  if (latest == nullptr || !IsWellFormed(latest, *store) ||
      !InstanceData(latest, nameSize, &current, &currentSize)) {
    return EFI_ABORTED;
  }
  const bool appending = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!appending && KeepsStoredStamp(latest, attributes, authInfo) && dataSize == currentSize &&
      (dataSize == 0 || std::memcmp(current, data, dataSize) == 0)) {
    return EFI_SUCCESS;
  }
  // Appending nothing changes nothing. (Written, it would repeat the current data, or for
  // an empty variable be a bare header, shorter than any well-formed record.)
  if (appending && dataSize == 0 && !authenticated) {
    return EFI_SUCCESS;
  }

  UINT8 flags = NVAR_VALID | NVAR_DATA_ONLY;
  if (authenticated) {
    flags |= NVAR_EXT_HEADER | NVAR_AUTH_WRITE;
  }
  UINT64 size = NVAR_HEADER_SIZE;
  for (const UINT64 part : {dataSize, appending ? currentSize : UINT64{0},
                            UINT64{authenticated ? NVAR_AUTH_UPDATE_EXT_SIZE : 0}}) {
    if (part > NVAR_MAX_SIZE || size + part > NVAR_MAX_SIZE) {
      return EFI_OUT_OF_RESOURCES;
    }
    size += part;
  }
  // No room in place: the record does not fit, the link would be too long, or the latest
  // instance's Next is no longer erased (a link torn by a power cut), so that no link can be
  // programmed over it (programming only clears bits). Only a reclaim gives the variable a
  // new instance then.
  UINT8 *record = store->Free;
  if (!Fits(*store, size, false) || record <= latest ||
      static_cast<UINT64>(record - latest) > NVAR_MAX_LINK ||
      RecordNext(latest) != NVAR_NEXT_NONE) {
    return EFI_OUT_OF_RESOURCES;
  }

  PieceWriter writer(ops, record);
  const bool opened = ops->BeginUpdate(ops, store->Begin, store->Length) != 0;
  bool linkFailed = false;
  if (opened) {
    UINT8 header[NVAR_HEADER_SIZE];
    UnsignedHeader(header, size, flags);
    writer.Put(header, sizeof header);
    if (appending) {
      writer.Put(current, currentSize);
    }
    writer.Put(data, dataSize);
    if (authenticated) {
      writer.PutByte(0);
      writer.PutU64(authInfo != nullptr ? authInfo->AuthStamp : 0);
      writer.PutU16(NVAR_AUTH_UPDATE_EXT_SIZE);
    }
    if (PutSignature(writer, record)) {
      UINT8 link[3];
      WriteU24(link, static_cast<UINT32>(record - latest));
      linkFailed = !ops->WriteRange(ops, latest + NVAR_OFFSET_NEXT, sizeof link, link);
    }
  }
  ops->EndUpdate(ops, store->Begin, store->Length);
  if (opened && writer.ok() && !linkFailed) {
    store->Free = record + size;
    store->LastRecordSize = static_cast<UINT16>(size);
    return EFI_SUCCESS;
  }
  RecoverFailedWrite(store, opened ? writer.position() : record, size,
                     linkFailed ? latest : baseRecord);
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
  if (!ops->BeginUpdate(ops, flags, 1)) {
    return EFI_DEVICE_ERROR;
  }
  const BOOLEAN written = ops->WriteRange(ops, flags, 1, &cleared);
  ops->EndUpdate(ops, flags, 1);
  return written ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
