// MorFilter, the start-up step that clears the key, and the ready-to-lock notification.
#include "services/mor_filter.h"

#include "efi/guids.h"
#include "efi/secret.h"
#include "efi/ucs2_name.h"
#include "services/get_variable.h"
#include "services/service_state.h"
#include "services/set_variable.h"

namespace {

constexpr UINT8 kNoKey[MOR_KEY_SIZE] = {};

// The control byte may carry bit 0x01 (clear memory) and bit 0x10 (with it) only.
constexpr UINT8 MOR_CONTROL_RESERVED_BITS = 0xEE;
constexpr UINT8 MOR_CONTROL_WITHOUT_CLEAR = 0x10; // bit 0x10 without the request itself

bool Names(const CHAR16 *name, const EFI_GUID *guid, const CHAR16 *wanted,
           const EFI_GUID &wantedGuid) {
  return name != nullptr && guid != nullptr && *guid == wantedGuid && NameEqual(name, wanted);
}

// Writes one byte of the lock variable, under the caller's name and GUID, through the
// pipeline (which does not run MorFilter again).
EFI_STATUS WriteLockByte(const CHAR16 *name, const EFI_GUID *guid, UINT8 value) {
  return SetVariablePipeline(name, guid, MOR_ATTRIBUTES, 1, &value);
}

// A write of the lock variable while the lock is in force: only the key it was set with
// opens it, and any attempt with 8 bytes uses the key up.
EFI_STATUS UnlockAttempt(const CHAR16 *name, const EFI_GUID *guid, UINT64 dataSize,
                         const UINT8 *data) {
  ServiceState &s = Services();
  if (dataSize != MOR_KEY_SIZE || SecretEqual(s.MorKey, kNoKey, MOR_KEY_SIZE)) {
    return EFI_ACCESS_DENIED; // a lock without key, or a wiped key, holds until the next boot
  }
  const bool match = SecretEqual(s.MorKey, data, MOR_KEY_SIZE);
  WipeSecret(s.MorKey, MOR_KEY_SIZE);
  if (!match) {
    return EFI_ACCESS_DENIED;
  }
  s.MorLocked = 0;
  return WriteLockByte(name, guid, MOR_UNLOCKED);
}

// A write of the lock variable while it is open.
EFI_STATUS LockRequest(const CHAR16 *name, const EFI_GUID *guid, UINT64 dataSize,
                       const UINT8 *data) {
  ServiceState &s = Services();
  if (dataSize == MOR_KEY_SIZE) {
    s.MorLocked = 1;
    for (UINT64 i = 0; i < MOR_KEY_SIZE; ++i) {
      s.MorKey[i] = data[i];
    }
    return WriteLockByte(name, guid, MOR_LOCKED_WITH_KEY);
  }
  if (data[0] == MOR_UNLOCKED) {
    return EFI_UNSUPPORTED; // stored by the pipeline
  }
  if (data[0] == MOR_LOCKED) {
    s.MorLocked = 1;
    return EFI_UNSUPPORTED; // stored by the pipeline
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FilterLock(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINT64 dataSize,
                      const UINT8 *data) {
  if (dataSize != 0 && data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (attributes == 0 || dataSize == 0 || data == nullptr) {
    return EFI_WRITE_PROTECTED; // the lock variable cannot be deleted
  }
  if (attributes != MOR_ATTRIBUTES || (dataSize != 1 && dataSize != MOR_KEY_SIZE)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Services().MorLocked == 1) {
    return UnlockAttempt(name, guid, dataSize, data);
  }
  return LockRequest(name, guid, dataSize, data);
}

EFI_STATUS FilterControl(UINT32 attributes, UINT64 dataSize, const UINT8 *data) {
  if (attributes != MOR_ATTRIBUTES || dataSize != 1) {
    return EFI_INVALID_PARAMETER; // a deletion included
  }
  if (data != nullptr &&
      ((data[0] & MOR_CONTROL_RESERVED_BITS) != 0 || data[0] == MOR_CONTROL_WITHOUT_CLEAR)) {
    return EFI_INVALID_PARAMETER;
  }
  return Services().MorLocked == 1 ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

} // namespace

EFI_STATUS MorFilter(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                     UINT64 dataSize, const void *data) {
  if (Services().MorActive == 0) {
    return EFI_UNSUPPORTED;
  }
  const auto *bytes = static_cast<const UINT8 *>(data);
  if (Names(variableName, vendorGuid, MOR_LOCK_NAME, MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID)) {
    return FilterLock(variableName, vendorGuid, attributes, dataSize, bytes);
  }
  if (Names(variableName, vendorGuid, MOR_CONTROL_NAME, MEMORY_ONLY_RESET_CONTROL_GUID)) {
    return FilterControl(attributes, dataSize, bytes);
  }
  return EFI_UNSUPPORTED;
}

void MorClearKey() {
  WipeSecret(Services().MorKey, MOR_KEY_SIZE);
}

EFI_STATUS MorReadyToLock(const EFI_GUID *, void *, EFI_HANDLE) {
  ServiceState &s = Services();
  s.ReadyToLock = 1;
  if (s.MorActive == 1) {
    return EFI_SUCCESS;
  }
  const UINT8 unlocked = MOR_UNLOCKED;
  SetVariablePipeline(MOR_LOCK_NAME, &MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID, MOR_ATTRIBUTES, 1,
                      &unlocked);
  UINT64 size = 0;
  if (GetVariable(MOR_CONTROL_NAME, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, nullptr) ==
      EFI_NOT_FOUND) {
    const UINT8 noRequest = 0x00;
    SetVariablePipeline(MOR_CONTROL_NAME, &MEMORY_ONLY_RESET_CONTROL_GUID, MOR_ATTRIBUTES, 1,
                        &noRequest);
  }
  s.MorActive = 1;
  return EFI_SUCCESS;
}
