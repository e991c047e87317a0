/*
 * Decides from stored variables whether a platform key is enrolled and whether keys may be changed
 * unsigned. CustomModeActive drives most of it: it refreshes the shared SecureBootSetupCopy in
 * AuthVariables, runs the PresenceChecks table, then tests byte 1 of the copy. The refresh has to
 * come first, or the test would judge an earlier read.
 */
#include "auth/custom_mode.h"

#include <cstring>

#include "auth/auth_state.h"
#include "auth/secure_boot_variables.h"
#include "auth/stored_variable.h"
#include "efi/guids.h"
#include "services/get_variable.h"
#include "services/service_state.h"
#include "store/lookup.h"

// The closing nullptr is what stops the loop in AuthorisedUserPresent, so a new check goes before
// it.
constinit const PresenceCheck PresenceChecks[] = {SystemAccessCheck, nullptr};

bool PkEnrolled() {
  UINT32 attributes = 0;
  UINT8 *data = nullptr;
  UINT64 size = 0;
  // One bit of the mask is enough.
  return !EFI_ERROR(PeekVariable(u"PK", &EFI_GLOBAL_VARIABLE, &attributes, &data, &size)) &&
         (attributes & VARIABLE_AUTH_BITS) != 0;
}

void RefreshSecureBootSetupCopy() {
  if (Services().RuntimeMode != 0) {
    return;
  }
  UINT8 *copy = AuthVariables().SecureBootSetupCopy;
  UINT64 size = sizeof(AuthState::SecureBootSetupCopy);
  const EFI_STATUS status =
      StoreGetVariable(SECURE_BOOT_SETUP_NAME, &SECURE_BOOT_SETUP_GUID, nullptr, &size, copy);
  if (status == EFI_BUFFER_TOO_SMALL) {
    // A longer page keeps the same layout at its start: its first bytes decide, rather than
    // a copy that no longer says what is stored.
    const UINT8 *data = nullptr;
    UINT64 length = 0;
    if (StoredData(SECURE_BOOT_SETUP_NAME, &SECURE_BOOT_SETUP_GUID, &data, &length) &&
        length >= sizeof(AuthState::SecureBootSetupCopy)) {
      std::memcpy(copy, data, sizeof(AuthState::SecureBootSetupCopy));
    }
  }
}

bool SystemAccessCheck() {
  // Starts at 1, the refusing value, so a read that wrote nothing could not pass for presence.
  UINT8 value = 1;
  UINT64 size = 1;
  UINT32 attributes = 0;
  return !EFI_ERROR(StoreGetVariable(SYSTEM_ACCESS_NAME, &SYSTEM_ACCESS_GUID, &attributes, &size,
                                     &value)) &&
         attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && value == 0;
}

bool AuthorisedUserPresent() {
  for (const PresenceCheck *check = PresenceChecks; *check != nullptr; ++check) {
    if ((*check)()) {
      return true;
    }
  }
  return false;
}

bool CustomModeActive() {
  if (Services().RuntimeMode != 0) {
    return false;
  }
  RefreshSecureBootSetupCopy();
  return AuthorisedUserPresent() && AuthVariables().SecureBootSetupCopy[1] == 1;
}
