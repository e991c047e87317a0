// Which rules an authenticated write follows, decided from the variable's name and GUID.
#pragma once

#include "efi/types.h"

enum class AuthClass {
  SignatureDatabase,  // any name under EFI_IMAGE_SECURITY_DATABASE_GUID (db, dbx, dbt, dbr, ...)
  PlatformKey,        // "PK" under EFI_GLOBAL_VARIABLE
  KeyExchangeKey,     // "KEK" under EFI_GLOBAL_VARIABLE
  OsRecoveryVariable, // "OsRecoveryOrder" (global) or "OsRecovery" + 4 upper-case hex digits
  PrivateVariable,    // every other variable
};

// The first rule that matches, in the order of the enumeration.
AuthClass AuthVariableClass(const CHAR16 *variableName, const EFI_GUID *vendorGuid);

// PK, KEK, the databases and the OS recovery variables: their payloads are signature lists
// or their signers come from the key hierarchy.
inline bool IsKeyClass(AuthClass c) {
  return c != AuthClass::PrivateVariable;
}
