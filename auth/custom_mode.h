// Custom key management: while an authorised user is at the console and the setup screen
// selects custom mode, the key variables may be changed without signatures. Also whether a
// platform key is enrolled, which decides whether key writes need signatures at all.
#pragma once

#include "efi/types.h"

// True when PK exists under EFI_GLOBAL_VARIABLE with an authenticated-write attribute.
bool PkEnrolled();

// Re-reads "SecureBootSetup" into the 7-byte copy (nothing once RuntimeMode is set; a missing
// variable leaves the copy as it is, a larger one gives its first 7 bytes).
void RefreshSecureBootSetupCopy();

// True when "SystemAccess" reads as 0 with attributes exactly EFI_VARIABLE_BOOTSERVICE_ACCESS.
bool SystemAccessCheck();

// The presence checks, in order, null-terminated: one passing means an authorised user.
using PresenceCheck = bool (*)();
extern const PresenceCheck PresenceChecks[];
// True when a presence check passes, in table order.
bool AuthorisedUserPresent();

// False once RuntimeMode is set; otherwise refreshes the copy and is true when a presence
// check passes and byte 1 of the copy is 1.
bool CustomModeActive();
