// Reading the variable store of a firmware volume of NV data: every field is read through the
// little-endian helpers within bounds checked first, so no malformed size can reach past the
// bytes given.
#include "host/edk2_varstore.h"

#include <cstring>

#include "efi/le.h"
#include "host/text.h"

namespace {

// Offsets of the firmware-volume header's fields.
constexpr size_t kFvFileSystemGuid = 16;
constexpr size_t kFvLength = 32;
constexpr size_t kFvSignature = 40;
constexpr size_t kFvAttributes = 44;
constexpr size_t kFvHeaderLength = 48;
constexpr size_t kFvRevision = 55;
constexpr size_t kFvBlockMap = 56;
// Offsets of the variable-store header's fields.
constexpr size_t kStoreSize = 16;
constexpr size_t kStoreFormat = 20;
constexpr size_t kStoreState = 21;
// Offsets of a variable header's fields, authenticated and plain.
constexpr size_t kVarState = 2;
constexpr size_t kVarAttributes = 4;
constexpr size_t kAuthMonotonicCount = 8;
constexpr size_t kAuthTimeStamp = 16;
constexpr size_t kAuthPubKeyIndex = 32;
constexpr size_t kAuthNameSize = 36;
constexpr size_t kAuthDataSize = 40;
constexpr size_t kAuthGuid = 44;
constexpr size_t kPlainNameSize = 8;
constexpr size_t kPlainDataSize = 12;
constexpr size_t kPlainGuid = 16;

constexpr UINT64 Align4(UINT64 value) {
  return (value + 3) & ~UINT64{3};
}

std::string Hex(UINT64 value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + out;
}

EFI_GUID GuidAt(const UINT8 *p) {
  EFI_GUID guid;
  std::memcpy(&guid, p, sizeof guid);
  return guid;
}

bool Fail(std::string *error, const std::string &message) {
  *error = message;
  return false;
}

bool ReadVolume(std::span<const UINT8> bytes, Edk2VarStore *store, std::string *error) {
  if (bytes.size() < EDK2_FV_HEADER_MIN) {
    return Fail(error, "the file holds " + std::to_string(bytes.size()) +
                           " bytes, fewer than a firmware-volume header");
  }
  const UINT8 *p = bytes.data();
  if (ReadU32(p + kFvSignature) != EDK2_FV_SIGNATURE) {
    return Fail(error, "no firmware-volume signature \"_FVH\" at offset 0x28");
  }
  if (!(GuidAt(p + kFvFileSystemGuid) == EDK2_NV_DATA_FV_GUID)) {
    return Fail(error, "the firmware volume's file system is " +
                           GuidToString(GuidAt(p + kFvFileSystemGuid)) + ", not that of NV data (" +
                           GuidToString(EDK2_NV_DATA_FV_GUID) + ")");
  }
  store->fvLength = ReadU64(p + kFvLength);
  store->fvHeaderLength = ReadU16(p + kFvHeaderLength);
  store->fvAttributes = ReadU32(p + kFvAttributes);
  store->fvRevision = p[kFvRevision];
  if (store->fvLength > bytes.size()) {
    return Fail(error, "the firmware volume's length " + Hex(store->fvLength) +
                           " runs past the end of the file (" + Hex(bytes.size()) + " bytes)");
  }
  if (store->fvHeaderLength < EDK2_FV_HEADER_MIN || store->fvHeaderLength % 2 != 0 ||
      store->fvHeaderLength + EDK2_STORE_HEADER_SIZE > store->fvLength) {
    return Fail(error, "the firmware-volume header length " + Hex(store->fvHeaderLength) +
                           " at offset 0x30 does not fit the volume");
  }
  UINT16 sum = 0;
  for (size_t i = 0; i < store->fvHeaderLength; i += 2) {
    sum = static_cast<UINT16>(sum + ReadU16(p + i));
  }
  if (sum != 0) {
    return Fail(error,
                "the firmware-volume header's checksum does not add up (sum " + Hex(sum) + ")");
  }
  // The block map: pairs of count and length up to a pair of zeros, inside the header.
  UINT64 covered = 0;
  for (size_t at = kFvBlockMap;; at += 8) {
    if (at + 8 > store->fvHeaderLength) {
      return Fail(error, "the firmware volume's block map has no terminating entry");
    }
    const Edk2VarStore::Block block{ReadU32(p + at), ReadU32(p + at + 4)};
    if (block.count == 0 && block.length == 0) {
      break;
    }
    if (block.count == 0 || block.length == 0) {
      return Fail(error, "a block-map entry at offset " + Hex(at) + " has a zero count or length");
    }
    covered += UINT64{block.count} * block.length;
    store->blockMap.push_back(block);
  }
  if (covered != store->fvLength) {
    return Fail(error, "the block map covers " + Hex(covered) + " bytes, the volume " +
                           Hex(store->fvLength));
  }
  return true;
}

bool ReadStoreHeader(std::span<const UINT8> bytes, Edk2VarStore *store, std::string *error) {
  store->storeOffset = store->fvHeaderLength;
  const UINT8 *p = bytes.data() + store->storeOffset;
  const EFI_GUID signature = GuidAt(p);
  if (signature == EDK2_AUTH_VARIABLE_STORE_GUID) {
    store->authenticated = true;
  } else if (!(signature == EDK2_VARIABLE_STORE_GUID)) {
    return Fail(error, "no variable-store signature at offset " + Hex(store->storeOffset) +
                           " (found " + GuidToString(signature) + ")");
  }
  store->storeSize = ReadU32(p + kStoreSize);
  store->format = p[kStoreFormat];
  store->state = p[kStoreState];
  if (store->storeSize < EDK2_STORE_HEADER_SIZE ||
      store->storeOffset + store->storeSize > store->fvLength) {
    return Fail(error, "the variable store's size " + Hex(store->storeSize) + " at offset " +
                           Hex(store->storeOffset + kStoreSize) + " does not fit the volume");
  }
  if (store->format != EDK2_STORE_FORMATTED) {
    return Fail(error,
                "the variable store is not formatted (format byte " + Hex(store->format) + ")");
  }
  return true;
}

bool ReadRecords(std::span<const UINT8> bytes, Edk2VarStore *store, std::string *error) {
  const UINT64 headerSize =
      store->authenticated ? EDK2_AUTH_VARIABLE_HEADER_SIZE : EDK2_VARIABLE_HEADER_SIZE;
  const UINT64 end = store->storeOffset + store->storeSize;
  UINT64 at = Align4(store->storeOffset + EDK2_STORE_HEADER_SIZE);
  for (;;) {
    if (at + 2 > end || ReadU16(bytes.data() + at) == 0xFFFF) {
      break; // the unwritten rest of the store
    }
    const UINT8 *p = bytes.data() + at;
    if (ReadU16(p) != EDK2_VARIABLE_START_ID) {
      return Fail(error,
                  "no variable header at offset " + Hex(at) + " (start " + Hex(ReadU16(p)) + ")");
    }
    if (at + headerSize > end) {
      return Fail(error, "the variable header at offset " + Hex(at) + " runs past the store");
    }
    Edk2Variable record;
    record.offset = at;
    record.state = p[kVarState];
    record.attributes = ReadU32(p + kVarAttributes);
    UINT32 nameSize = 0;
    UINT32 dataSize = 0;
    if (store->authenticated) {
      record.monotonicCount = ReadU64(p + kAuthMonotonicCount);
      record.timeStamp = ReadEfiTime(p + kAuthTimeStamp);
      record.pubKeyIndex = ReadU32(p + kAuthPubKeyIndex);
      nameSize = ReadU32(p + kAuthNameSize);
      dataSize = ReadU32(p + kAuthDataSize);
      record.guid = GuidAt(p + kAuthGuid);
    } else {
      nameSize = ReadU32(p + kPlainNameSize);
      dataSize = ReadU32(p + kPlainDataSize);
      record.guid = GuidAt(p + kPlainGuid);
    }
    const UINT64 nameAt = at + headerSize;
    const UINT64 dataAt = nameAt + nameSize; // the data follows the name at once
    if (nameSize < 2 || nameSize % 2 != 0 || dataAt > end || dataSize > end - dataAt) {
      return Fail(error, "the variable at offset " + Hex(at) + " gives a name of " +
                             std::to_string(nameSize) + " and data of " + std::to_string(dataSize) +
                             " bytes, which do not fit the store");
    }
    const UINT8 *name = bytes.data() + nameAt;
    if (ReadU16(name + nameSize - 2) != 0) {
      return Fail(error,
                  "the name of the variable at offset " + Hex(at) + " has no terminating NUL");
    }
    for (UINT32 i = 0; i + 2 < nameSize; i += 2) {
      const char16_t c = ReadU16(name + i);
      if (c == 0) {
        return Fail(error, "the name of the variable at offset " + Hex(at) +
                               " holds a NUL before its end");
      }
      record.name.push_back(c);
    }
    record.data.assign(bytes.data() + dataAt, bytes.data() + dataAt + dataSize);
    store->records.push_back(std::move(record));
    at = Align4(dataAt + dataSize);
  }
  store->freeOffset = at;
  return true;
}

} // namespace

std::vector<const Edk2Variable *> Edk2VarStore::Variables() const {
  std::vector<const Edk2Variable *> out;
  for (const Edk2Variable &record : records) {
    if (!record.Live()) {
      continue;
    }
    // A record marked for deletion gives way to an ADDED record of the same variable: that is
    // its replacement, whose write completed.
    if (record.state != EDK2_VAR_ADDED) {
      bool replaced = false;
      for (const Edk2Variable &other : records) {
        replaced = replaced || (&other != &record && other.state == EDK2_VAR_ADDED &&
                                other.name == record.name && other.guid == record.guid);
      }
      if (replaced) {
        continue;
      }
    }
    out.push_back(&record);
  }
  return out;
}

const Edk2Variable *Edk2VarStore::Find(std::u16string_view name, const EFI_GUID &guid) const {
  for (const Edk2Variable *variable : Variables()) {
    if (variable->name == name && variable->guid == guid) {
      return variable;
    }
  }
  return nullptr;
}

std::optional<Edk2VarStore> ReadEdk2VarStore(std::span<const UINT8> bytes, std::string *error) {
  Edk2VarStore store;
  if (!ReadVolume(bytes, &store, error) || !ReadStoreHeader(bytes, &store, error) ||
      !ReadRecords(bytes, &store, error)) {
    return std::nullopt;
  }
  return store;
}

// ---- Writing --------------------------------------------------------------------------------

namespace {

// The firmware's event log and working block are one block each; the spare area is as large
// as the region before it, those two blocks included.
constexpr UINT64 kEventLogSize = EDK2_BLOCK_SIZE;
constexpr UINT64 kWorkingBlockSize = EDK2_BLOCK_SIZE;
constexpr UINT64 kWorkingHeaderSize = 32;
// The signature of a fault-tolerant-write working block.
constexpr EFI_GUID kWorkingBlockSignature = {
    0x9E58292B, 0x7C68, 0x497D, {0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95}};
constexpr UINT32 kFvAttributesNvData = 0x0004FEFF;
constexpr UINT8 kFvRevision2 = 2;

// CRC-32 (the reflected 0xEDB88320 polynomial), as the working block's header carries it.
UINT32 Crc32(const UINT8 *bytes, size_t size) {
  UINT32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

void PutGuid(UINT8 *p, const EFI_GUID &guid) {
  std::memcpy(p, &guid, sizeof guid);
}

void PutVolumeHeader(UINT8 *p, const Edk2Layout &layout) {
  PutGuid(p + kFvFileSystemGuid, EDK2_NV_DATA_FV_GUID);
  WriteU64(p + kFvLength, layout.fileSize);
  WriteU32(p + kFvSignature, EDK2_FV_SIGNATURE);
  WriteU32(p + kFvAttributes, kFvAttributesNvData);
  WriteU16(p + kFvHeaderLength, static_cast<UINT16>(EDK2_FV_HEADER_LENGTH));
  p[kFvRevision] = kFvRevision2;
  WriteU32(p + kFvBlockMap, static_cast<UINT32>(layout.fileSize / EDK2_BLOCK_SIZE));
  WriteU32(p + kFvBlockMap + 4, static_cast<UINT32>(EDK2_BLOCK_SIZE));
  WriteU64(p + kFvBlockMap + 8, 0); // the block map's terminating entry
  // The checksum field (offset 50) makes the header's 16-bit words add up to zero.
  UINT16 sum = 0;
  for (size_t i = 0; i < EDK2_FV_HEADER_LENGTH; i += 2) {
    sum = static_cast<UINT16>(sum + ReadU16(p + i));
  }
  WriteU16(p + 50, static_cast<UINT16>(0x10000 - sum));
}

// The working block's header as the firmware writes a fresh one: its CRC taken while the
// header's state byte and CRC field are erased, then the state byte's valid bit cleared.
void PutWorkingBlockHeader(UINT8 *p) {
  PutGuid(p, kWorkingBlockSignature);
  WriteU64(p + 24, kWorkingBlockSize - kWorkingHeaderSize);
  WriteU32(p + 16, Crc32(p, kWorkingHeaderSize));
  p[20] = 0xFE;
}

} // namespace

UINT64 Edk2Layout::StoreSize() const {
  return storeRegion - EDK2_FV_HEADER_LENGTH;
}

std::optional<Edk2Layout> Edk2LayoutFor(UINT64 fileSize, std::string *error) {
  const UINT64 fixed = kEventLogSize + kWorkingBlockSize;
  // fileSize = 2 * (storeRegion + fixed): the region, log and working block, and a spare area
  // as large as they are together.
  if (fileSize % (2 * EDK2_BLOCK_SIZE) != 0 || fileSize / 2 < fixed + EDK2_BLOCK_SIZE ||
      fileSize / EDK2_BLOCK_SIZE > 0xFFFFFFFFu) {
    *error = "a file of NV data of " + std::to_string(fileSize) +
             " bytes cannot be divided as the firmware divides one (an even number of 4 KiB "
             "blocks, at least 6; the firmware's 4 MiB build takes 540672, its 2 MiB build "
             "131072)";
    return std::nullopt;
  }
  Edk2Layout layout;
  layout.fileSize = fileSize;
  layout.storeRegion = fileSize / 2 - fixed;
  layout.workingBlock = layout.storeRegion + kEventLogSize;
  return layout;
}

UINT64 Edk2VariableFootprint(const Edk2Variable &variable) {
  return Align4(EDK2_AUTH_VARIABLE_HEADER_SIZE + 2 * (variable.name.size() + 1) +
                variable.data.size());
}

std::optional<std::vector<UINT8>> WriteEdk2VarStore(std::span<const Edk2Variable> variables,
                                                    UINT64 fileSize, std::string *error) {
  const std::optional<Edk2Layout> layout = Edk2LayoutFor(fileSize, error);
  if (!layout) {
    return std::nullopt;
  }
  UINT64 needed = Align4(EDK2_FV_HEADER_LENGTH + EDK2_STORE_HEADER_SIZE);
  for (const Edk2Variable &variable : variables) {
    needed += Edk2VariableFootprint(variable);
  }
  if (needed > layout->storeRegion) {
    *error = "the variables take " + std::to_string(needed) + " bytes, and a file of " +
             std::to_string(fileSize) + " bytes holds a store of " +
             std::to_string(layout->storeRegion) + " (give a larger --size)";
    return std::nullopt;
  }
  std::vector<UINT8> out(fileSize, 0xFF);
  UINT8 *p = out.data();
  std::memset(p, 0, EDK2_FV_HEADER_LENGTH);
  PutVolumeHeader(p, *layout);
  UINT8 *store = p + EDK2_FV_HEADER_LENGTH;
  std::memset(store, 0, EDK2_STORE_HEADER_SIZE);
  PutGuid(store, EDK2_AUTH_VARIABLE_STORE_GUID);
  WriteU32(store + kStoreSize, static_cast<UINT32>(layout->StoreSize()));
  store[kStoreFormat] = EDK2_STORE_FORMATTED;
  store[kStoreState] = EDK2_STORE_HEALTHY;
  UINT64 at = Align4(EDK2_FV_HEADER_LENGTH + EDK2_STORE_HEADER_SIZE);
  for (const Edk2Variable &variable : variables) {
    UINT8 *h = p + at;
    const UINT32 nameSize = static_cast<UINT32>(2 * (variable.name.size() + 1));
    WriteU16(h, EDK2_VARIABLE_START_ID);
    h[kVarState] = EDK2_VAR_ADDED;
    h[kVarState + 1] = 0;
    WriteU32(h + kVarAttributes, variable.attributes);
    WriteU64(h + kAuthMonotonicCount, variable.monotonicCount);
    WriteEfiTime(h + kAuthTimeStamp, variable.timeStamp);
    WriteU32(h + kAuthPubKeyIndex, variable.pubKeyIndex);
    WriteU32(h + kAuthNameSize, nameSize);
    WriteU32(h + kAuthDataSize, static_cast<UINT32>(variable.data.size()));
    PutGuid(h + kAuthGuid, variable.guid);
    UINT8 *name = h + EDK2_AUTH_VARIABLE_HEADER_SIZE;
    for (size_t i = 0; i < variable.name.size(); ++i) {
      WriteU16(name + 2 * i, variable.name[i]);
    }
    WriteU16(name + 2 * variable.name.size(), 0);
    if (!variable.data.empty()) {
      std::memcpy(name + nameSize, variable.data.data(), variable.data.size());
    }
    at += Edk2VariableFootprint(variable);
  }
  PutWorkingBlockHeader(p + layout->workingBlock);
  return out;
}
