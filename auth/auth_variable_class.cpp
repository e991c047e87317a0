/*
 * Sorts a variable into the class that decides its signing rules. The image security database GUID
 * is tested first and settles the class whatever the name, the names reserved to the global GUID
 * come next, and the numbered recovery names match under every other GUID. What is left is
 * private.
 */
#include "auth/auth_variable_class.h"

#include "efi/guids.h"
#include "efi/ucs2_name.h"

namespace {

bool IsUpperHexDigit(CHAR16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

// "OsRecovery" followed by exactly four digits 0-9 / A-F, as "%s%04X" writes them.
bool IsOsRecoveryNumbered(const CHAR16 *name) {
  constexpr CHAR16 kPrefix[] = u"OsRecovery";
  constexpr UINT64 kPrefixLength = sizeof(kPrefix) / sizeof(CHAR16) - 1;
  for (UINT64 i = 0; i < kPrefixLength; ++i) {
    if (name[i] != kPrefix[i]) {
      return false;
    }
  }
  for (UINT64 i = kPrefixLength; i < kPrefixLength + 4; ++i) {
    if (!IsUpperHexDigit(name[i])) {
      return false;
    }
  }
  // A shorter name has already failed, since its terminator matches neither a prefix letter nor a
  // digit, so nothing past it is read.
  return name[kPrefixLength + 4] == 0;
}

} // namespace

AuthClass AuthVariableClass(const CHAR16 *variableName, const EFI_GUID *vendorGuid) {
  if (*vendorGuid == EFI_IMAGE_SECURITY_DATABASE_GUID) {
    return AuthClass::SignatureDatabase;
  }
  const bool global = *vendorGuid == EFI_GLOBAL_VARIABLE;
  if (global && NameEqual(variableName, u"PK")) {
    return AuthClass::PlatformKey;
  }
  if (global && NameEqual(variableName, u"KEK")) {
    return AuthClass::KeyExchangeKey;
  }
  if ((global && NameEqual(variableName, u"OsRecoveryOrder")) ||
      IsOsRecoveryNumbered(variableName)) {
    return AuthClass::OsRecoveryVariable;
  }
  return AuthClass::PrivateVariable;
}
