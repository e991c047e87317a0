// The lock list (layout in lock_list.h).
#include "services/lock_list.h"

#include "efi/le.h"
#include "services/service_state.h"

namespace {

// Entry fields.
constexpr UINT64 kEntrySizeOffset = 0;
constexpr UINT64 kEntryGuidOffset = 8;
// The name follows the 8-byte size and the 16-byte GUID.
constexpr UINT64 kEntryNameOffset = 24;
// Header fields.
constexpr UINT64 kNextFreeOffset = 0;
// Holds a byte offset from the start of the block, while the next-free field holds an absolute
// address.
constexpr UINT64 kLimitOffset = 8;
constexpr UINT64 kCountOffset = 16;

UINT8 *LockListAddress(UINT64 value) {
  return reinterpret_cast<UINT8 *>(static_cast<std::uintptr_t>(value));
}

UINT64 AddressOf(const void *pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

} // namespace

// Sets up an empty list and publishes it last, once the header is complete. The next-free field is
// an address inside the block, so the block must stay where it is.
void LockListInit(UINT8 *block) {
  WriteU64(block + kNextFreeOffset, AddressOf(block + LOCK_LIST_HEADER_SIZE));
  WriteU64(block + kLimitOffset, LOCK_LIST_LIMIT);
  WriteU64(block + kCountOffset, 0);
  Services().LockList = block;
}

bool LocksInForce() {
  const ServiceState &services = Services();
  return services.ReadyToLock != 0 && services.ApplyLocks != 0;
}

EFI_STATUS CheckVariableLock(const CHAR16 *variableName, const EFI_GUID *vendorGuid) {
  UINT8 *list = Services().LockList;
  if (list == nullptr || !LocksInForce()) {
    return EFI_SUCCESS;
  }
  const UINT64 count = ReadU64(list + kCountOffset);
  const UINT8 *end = list + LOCK_LIST_LIMIT;
  UINT8 *entry = list + LOCK_LIST_HEADER_SIZE;
  for (UINT64 i = 0; i < count && entry + kEntryNameOffset <= end; ++i) {
    const UINT64 entrySize = ReadU64(entry + kEntrySizeOffset);
    if (entrySize < kEntryNameOffset + 2 || entrySize > static_cast<UINT64>(end - entry)) {
      break; // a damaged list ends the walk
    }
    if (GuidEqual(entry + kEntryGuidOffset, vendorGuid)) {
      const UINT8 *name = entry + kEntryNameOffset;
      const UINT64 characters = (entrySize - kEntryNameOffset) / 2;
      for (UINT64 c = 0; c < characters; ++c) {
        const CHAR16 stored = static_cast<CHAR16>(ReadU16(name + 2 * c));
        if (stored != variableName[c]) {
          break;
        }
        if (stored == 0) {
          return EFI_WRITE_PROTECTED;
        }
      }
    }
    entry += entrySize;
  }
  return EFI_SUCCESS;
}

// Appends without searching for an equal entry, so a repeated name takes up room again. Each
// refusal leaves the list unchanged.
EFI_STATUS AddLockEntry(const CHAR16 *variableName, const EFI_GUID *vendorGuid) {
  if (vendorGuid == nullptr || variableName == nullptr || variableName[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  ServiceState &services = Services();
  if (services.ReadyToLock != 0) {
    return EFI_ACCESS_DENIED;
  }
  UINT8 *list = services.LockList;
  if (list == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The room left between the next-free position and the list's limit. A next-free position
  // outside the entry area (a damaged header) leaves no room.
  UINT8 *entry = LockListAddress(ReadU64(list + kNextFreeOffset));
  const UINT64 limit = ReadU64(list + kLimitOffset);
  // The header's limit can shrink the usable area but not extend it past LOCK_LIST_LIMIT.
  UINT8 *end = list + (limit < LOCK_LIST_LIMIT ? limit : LOCK_LIST_LIMIT);
  if (entry < list + LOCK_LIST_HEADER_SIZE || entry >= end ||
      static_cast<UINT64>(end - entry) <= kEntryNameOffset) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The name, terminator included, must fit in the room after the entry's fixed part; it is
  // measured no further than that.
  const UINT64 nameRoom = static_cast<UINT64>(end - entry) - kEntryNameOffset;
  UINT64 nameBytes = 0;
  for (UINT64 c = 0; 2 * c + 2 <= nameRoom; ++c) {
    if (variableName[c] == 0) {
      nameBytes = 2 * c + 2;
      break;
    }
  }
  // Zero means no terminator was found within the room; a name that fits takes at least 4 bytes.
  if (nameBytes == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Rounds up to 8 bytes: "Boot" needs 10 bytes with its terminator, 24 + 10 = 34, so the entry
  // takes 40.
  const UINT64 entrySize = (kEntryNameOffset + nameBytes + 7) & ~UINT64{7};
  if (entrySize > static_cast<UINT64>(end - entry)) {
    return EFI_OUT_OF_RESOURCES; // only a next-free position off the 8-byte grid gets here
  }
  std::memset(entry, 0, entrySize);
  WriteU64(entry + kEntrySizeOffset, entrySize);
  std::memcpy(entry + kEntryGuidOffset, vendorGuid, sizeof(EFI_GUID));
  for (UINT64 c = 0; c < nameBytes / 2; ++c) {
    WriteU16(entry + kEntryNameOffset + 2 * c, static_cast<UINT16>(variableName[c]));
  }
  // The header is updated after the entry is filled, so the count does not cover a partly written
  // entry.
  WriteU64(list + kNextFreeOffset, AddressOf(entry + entrySize));
  WriteU64(list + kCountOffset, ReadU64(list + kCountOffset) + 1);
  return EFI_SUCCESS;
}
