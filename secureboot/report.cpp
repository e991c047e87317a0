// Reading the Secure Boot report of a booted image.
#include "secureboot/report.h"

#include <cstring>

#include "auth/auth_state.h"
#include "auth/custom_mode.h"
#include "auth/secure_boot.h"
#include "auth/secure_boot_variables.h"
#include "auth/signature_lists.h"
#include "efi/guids.h"
#include "efi/signature_guids.h"
#include "format/status_text.h"
#include "host/text.h"
#include "osview/os_view.h"
#include "store/lookup.h"
#include "store/record_writer.h"

namespace {

const SecureBootVariableId kStateVariables[] = {
    {DEPLOYMENT_MODE_NV_NAME, &DEPLOYMENT_MODE_NV_GUID},
    {VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID},
    {u"SetupMode", &EFI_GLOBAL_VARIABLE},
    {u"SecureBoot", &EFI_GLOBAL_VARIABLE},
    {u"VendorKeys", &EFI_GLOBAL_VARIABLE},
};

const SecureBootVariableId kKeyVariables[] = {
    {u"PK", &EFI_GLOBAL_VARIABLE},
    {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID},
};

const SignatureTypeInfo kSignatureTypes[] = {
    {&EFI_CERT_X509_GUID, "EFI_CERT_X509_GUID", EntryKind::Certificate},
    {&EFI_CERT_SHA256_GUID, "EFI_CERT_SHA256_GUID", EntryKind::Hash},
    {&EFI_CERT_SHA1_GUID, "EFI_CERT_SHA1_GUID", EntryKind::Hash},
    {&EFI_CERT_X509_SHA256_GUID, "EFI_CERT_X509_SHA256_GUID", EntryKind::Data},
    {&EFI_CERT_X509_SHA384_GUID, "EFI_CERT_X509_SHA384_GUID", EntryKind::Data},
    {&EFI_CERT_X509_SHA512_GUID, "EFI_CERT_X509_SHA512_GUID", EntryKind::Data},
    {&EFI_CERT_RSA2048_GUID, "EFI_CERT_RSA2048_GUID", EntryKind::Data},
    {&EFI_CERT_RSA2048_SHA256_GUID, "EFI_CERT_RSA2048_SHA256_GUID", EntryKind::Data},
    {&EFI_CERT_RSA2048_SHA1_GUID, "EFI_CERT_RSA2048_SHA1_GUID", EntryKind::Data},
    {&EFI_CERT_EXTERNAL_MANAGEMENT_GUID, "EFI_CERT_EXTERNAL_MANAGEMENT_GUID", EntryKind::Data},
};

// The time stamp the driver keeps for a variable: its latest instance's.
UINT64 StoredStampOf(const SecureBootVariableId &id) {
  VariableMatch match;
  if (!FindVariable(id.name, id.guid, &match) || match.Record == nullptr) {
    return 0;
  }
  AuthInfo info;
  GatherAuthInfo(match.Record, match.Store, &info);
  return info.AuthStamp;
}

} // namespace

std::span<const SecureBootVariableId> SecureBootStateVariables() {
  return kStateVariables;
}

std::span<const SecureBootVariableId> SecureBootKeyVariables() {
  return kKeyVariables;
}

const SecureBootVariableId *FindKeyVariable(std::u16string_view name) {
  for (const SecureBootVariableId &id : kKeyVariables) {
    if (name == id.name) {
      return &id;
    }
  }
  return nullptr;
}

const SignatureTypeInfo *FindSignatureType(const EFI_GUID &guid) {
  for (const SignatureTypeInfo &type : kSignatureTypes) {
    if (*type.guid == guid) {
      return &type;
    }
  }
  return nullptr;
}

const char *SecureBootModeName(INT32 mode) {
  switch (mode) {
  case SECURE_BOOT_USER_MODE:
    return "User";
  case SECURE_BOOT_SETUP_MODE:
    return "Setup";
  case SECURE_BOOT_AUDIT_MODE:
    return "Audit";
  case SECURE_BOOT_DEPLOYED_MODE:
    return "Deployed";
  default:
    return "Unknown";
  }
}

std::vector<SignatureListInfo> ReadSignatureLists(std::span<const UINT8> data,
                                                  UINT64 *unreadBytes) {
  std::vector<SignatureListInfo> lists;
  const UINT8 *p = data.data();
  UINT64 remaining = data.size();
  SignatureListView view;
  while (ReadSignatureList(p, remaining, &view)) {
    SignatureListInfo list;
    list.type = view.Type;
    list.listSize = view.ListSize;
    list.headerSize = view.HeaderSize;
    list.signatureSize = view.SignatureSize;
    const SignatureTypeInfo *type = FindSignatureType(view.Type);
    for (UINT64 i = 0; i < view.EntryCount; ++i) {
      SignatureEntry entry;
      std::memcpy(&entry.owner, view.Entries + i * view.SignatureSize, sizeof entry.owner);
      entry.data.assign(view.EntryData(i), view.EntryData(i) + view.EntryDataSize());
      if (type != nullptr && type->kind == EntryKind::Certificate) {
        entry.certificate = ReadCertificateFacts(entry.data);
      }
      list.entries.push_back(std::move(entry));
    }
    lists.push_back(std::move(list));
    p += view.ListSize;
    remaining -= view.ListSize;
  }
  *unreadBytes = remaining;
  return lists;
}

size_t KeyVariableReport::EntryCount() const {
  size_t count = 0;
  for (const SignatureListInfo &list : lists) {
    count += list.entries.size();
  }
  return count;
}

const KeyVariableReport &SecureBootReport::Key(std::u16string_view name) const {
  for (const KeyVariableReport &key : keys) {
    if (name == key.id->name) {
      return key;
    }
  }
  return keys.front(); // every key variable is read; a name outside the table means PK
}

EFI_STATUS ReadSecureBootReport(ImageSession &session, SecureBootReport *report,
                                std::string *error) {
  // The driver's own state, read through its layers: its machine is bound while they are read
  // (the SMIs below bind it again for their own calls, and put this binding back).
  const DriverMachine::CallScope bound(&session.Machine());
  const AuthState &auth = AuthVariables();
  report->mode = auth.SecureBootMode;
  report->vendorKeysState = auth.VendorKeysState;
  report->pkEnrolled = PkEnrolled();
  OsView view(session);
  const auto unreadable = [&](const SecureBootVariableId &id, EFI_STATUS status) {
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) {
      return false;
    }
    const char *text = EfiStatusText(status);
    *error = Ucs2ToUtf8(id.name) + " " + GuidToString(*id.guid) + ": " +
             (text != nullptr ? std::string(text) : "status " + std::to_string(status));
    return true;
  };
  for (const SecureBootVariableId &id : kStateVariables) {
    UINT32 attributes = 0;
    std::vector<UINT8> data;
    const EFI_STATUS status = view.Read({id.name, *id.guid}, &attributes, &data);
    if (unreadable(id, status)) {
      return status;
    }
    report->state.push_back(status == EFI_SUCCESS && !data.empty() ? std::optional<UINT8>(data[0])
                                                                   : std::nullopt);
  }
  if (report->state[kSecureBoot]) {
    report->secureBootSeen = *report->state[kSecureBoot];
  } else {
    report->secureBootSeen = OsView::SecureBootToPublish(session);
    report->secureBootPublished = true;
  }
  for (const SecureBootVariableId &id : kKeyVariables) {
    KeyVariableReport key;
    key.id = &id;
    key.status = view.Read({id.name, *id.guid}, &key.attributes, &key.data);
    if (unreadable(id, key.status)) {
      return key.status;
    }
    if (key.Stored()) {
      key.lists = ReadSignatureLists(key.data, &key.unreadBytes);
      key.stamp = StoredStampOf(id);
    }
    report->keys.push_back(std::move(key));
  }
  return EFI_SUCCESS;
}
