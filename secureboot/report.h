// The Secure Boot state of an image as the booted driver holds it after start-up, and what
// the key variables hold, list by list and entry by entry, with the facts of each X.509
// entry. The report is read once and then shown, checked or compared; reading it prints
// nothing.
//
// The mode, the vendor-keys flag, whether PK is enrolled and each key variable's stored time
// stamp are the driver's own state, read through its layers after its start-up; every
// variable is read through GetVariable. The lists are walked with the driver's own list
// reader, so a list shows here exactly when the driver would use it.
//
// Not thread-safe: reading makes the session's machine the current one (the driver's state
// is global), as every use of a session does.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/types.h"
#include "machine/image_store.h"
#include "secureboot/certificate.h"

struct SecureBootVariableId {
  const CHAR16 *name;
  const EFI_GUID *guid;
};

// The one-byte state variables, in the order they are shown; StateIndex names their places.
enum StateIndex : size_t { kDeploymentModeNv, kVendorKeysNv, kSetupMode, kSecureBoot, kVendorKeys };
std::span<const SecureBootVariableId> SecureBootStateVariables();
// PK, KEK, db, dbx, dbt, dbr, in the order they are shown.
std::span<const SecureBootVariableId> SecureBootKeyVariables();
// The key variable of a name ("PK", "db", ...), or null.
const SecureBootVariableId *FindKeyVariable(std::u16string_view name);

// How the entries of a list are shown.
enum class EntryKind { Certificate, Hash, Data };
struct SignatureTypeInfo {
  const EFI_GUID *guid;
  const char *name;
  EntryKind kind;
};
// The type of a list, or null for a GUID the tool does not know.
const SignatureTypeInfo *FindSignatureType(const EFI_GUID &guid);
// "User", "Setup", "Audit", "Deployed", "Unknown".
const char *SecureBootModeName(INT32 mode);

struct SignatureEntry {
  EFI_GUID owner{};
  std::vector<UINT8> data;
  std::optional<CertificateFacts> certificate; // an X.509 entry that OpenSSL reads
};

struct SignatureListInfo {
  EFI_GUID type{};
  UINT32 listSize = 0;
  UINT32 headerSize = 0;
  UINT32 signatureSize = 0;
  std::vector<SignatureEntry> entries;
};

// The lists of a signature-list buffer, as the driver's reader walks them; *unreadBytes: what
// follows the last whole list.
std::vector<SignatureListInfo> ReadSignatureLists(std::span<const UINT8> data, UINT64 *unreadBytes);

struct KeyVariableReport {
  const SecureBootVariableId *id = nullptr;
  EFI_STATUS status = EFI_NOT_FOUND; // EFI_NOT_FOUND when the variable is not stored
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  std::vector<SignatureListInfo> lists;
  UINT64 unreadBytes = 0;
  UINT64 stamp = 0; // the time stamp the driver keeps for it, seconds since 1970; 0: none

  bool Stored() const { return status == EFI_SUCCESS; }
  size_t EntryCount() const;
};

struct SecureBootReport {
  INT32 mode = 0;
  UINT8 vendorKeysState = 0;
  bool pkEnrolled = false;
  std::vector<std::optional<UINT8>> state; // the first byte of each state variable
  // SecureBoot as the operating system reads it: the stored byte, or when none is stored
  // (the platform publishes it during the boot), the value the platform publishes.
  UINT8 secureBootSeen = 0;
  bool secureBootPublished = false; // secureBootSeen is the value published at boot
  std::vector<KeyVariableReport> keys;

  const KeyVariableReport &Key(std::u16string_view name) const;
};

// Reads everything the report shows. An error, with the variable and the status in *error,
// when a variable cannot be read for another reason than its absence.
EFI_STATUS ReadSecureBootReport(ImageSession &session, SecureBootReport *report,
                                std::string *error);
