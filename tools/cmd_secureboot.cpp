// smmvars secureboot: the Secure Boot state of an image as the booted driver holds it after
// start-up, and what the key variables hold, list by list and entry by entry.
//
// The mode, the vendor-keys flag and whether PK is enrolled are the driver's own state and
// answer after its start-up; every variable is read through its SMI GetVariable. The lists
// are walked with the driver's own list reader, so a list shows here exactly when the driver
// would use it. Certificate names come from OpenSSL: they are only shown, never decided on,
// and OpenSSL prints every attribute of a name in the forms its own commands print, while the
// driver's certificate reader keeps a fixed subset of attribute types for its own checks.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "auth/auth_state.h"
#include "auth/custom_mode.h"
#include "auth/secure_boot.h"
#include "auth/secure_boot_variables.h"
#include "auth/signature_lists.h"
#include "efi/guids.h"
#include "efi/signature_guids.h"
#include "host/text.h"
#include "tools/cli.h"

namespace {

struct NamedVariable {
  const CHAR16 *name;
  const EFI_GUID *guid;
};

// The one-byte state variables, in the order they are shown; StateIndex names their places.
enum StateIndex : size_t { kDeploymentModeNv, kVendorKeysNv, kSetupMode, kSecureBoot, kVendorKeys };
const NamedVariable kStateVariables[] = {
    {DEPLOYMENT_MODE_NV_NAME, &DEPLOYMENT_MODE_NV_GUID},
    {VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID},
    {u"SetupMode", &EFI_GLOBAL_VARIABLE},
    {u"SecureBoot", &EFI_GLOBAL_VARIABLE},
    {u"VendorKeys", &EFI_GLOBAL_VARIABLE},
};

// The key variables, in the order they are shown.
const NamedVariable kKeyVariables[] = {
    {u"PK", &EFI_GLOBAL_VARIABLE},
    {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID},
};

// How the entries of a list are shown.
enum class EntryKind { Certificate, Hash, Data };

struct SignatureType {
  const EFI_GUID *guid;
  const char *name;
  EntryKind kind;
};

const SignatureType kSignatureTypes[] = {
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

const SignatureType *FindType(const EFI_GUID &guid) {
  for (const SignatureType &type : kSignatureTypes) {
    if (*type.guid == guid) {
      return &type;
    }
  }
  return nullptr;
}

const char *ModeName(INT32 mode) {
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

// ---- What is read -------------------------------------------------------------------------

// A certificate's name: for people in the one-line form `openssl x509 -subject` prints
// (in order, values with special characters quoted), and for scripts in RFC 2253 form (the
// most specific attribute first, special characters escaped), both in UTF-8; and that form
// again with every byte beyond ASCII escaped as \XX, for JSON when the UTF-8 text holds a
// character beyond 16 bits.
struct NameText {
  std::string display;
  std::string rfc2253;
  std::string rfc2253Ascii;
};

struct Entry {
  EFI_GUID owner{};
  std::vector<UINT8> data;
  // For an X.509 entry that OpenSSL reads.
  std::optional<NameText> subject;
  std::optional<NameText> issuer;
};

struct List {
  EFI_GUID type{};
  UINT32 listSize = 0;
  UINT32 headerSize = 0;
  UINT32 signatureSize = 0;
  std::vector<Entry> entries;
};

struct KeyVariable {
  const NamedVariable *id;
  VariableValue value; // EFI_NOT_FOUND when the variable is not stored
  std::vector<List> lists;
  UINT64 unreadBytes = 0; // after the last whole list
};

struct Report {
  INT32 mode = 0;
  UINT8 vendorKeysState = 0;
  bool pkEnrolled = false;
  std::vector<std::optional<UINT8>> state; // the first byte of each state variable
  std::vector<KeyVariable> keys;
};

std::string NameOf(const X509_NAME *name, unsigned long flags) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (bio == nullptr || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) {
    return "";
  }
  char *text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

NameText NameTexts(const X509_NAME *name) {
  return {NameOf(name, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB),
          NameOf(name, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB), NameOf(name, XN_FLAG_RFC2253)};
}

void ReadNames(Entry *entry) {
  const unsigned char *p = entry->data.data();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &p, static_cast<long>(entry->data.size())), X509_free);
  if (certificate != nullptr) {
    entry->subject = NameTexts(X509_get_subject_name(certificate.get()));
    entry->issuer = NameTexts(X509_get_issuer_name(certificate.get()));
  }
}

std::vector<UINT8> Sha256(const std::vector<UINT8> &data) {
  std::vector<UINT8> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  digest.resize(length);
  return digest;
}

// The lists of a key variable's data, as the driver's reader walks them.
void ReadLists(KeyVariable *key) {
  const std::vector<UINT8> &data = key->value.data;
  const UINT8 *p = data.data();
  UINT64 remaining = data.size();
  SignatureListView view;
  while (ReadSignatureList(p, remaining, &view)) {
    List list;
    list.type = view.Type;
    list.listSize = view.ListSize;
    list.headerSize = view.HeaderSize;
    list.signatureSize = view.SignatureSize;
    const SignatureType *type = FindType(view.Type);
    for (UINT64 i = 0; i < view.EntryCount; ++i) {
      Entry entry;
      std::memcpy(&entry.owner, view.Entries + i * view.SignatureSize, sizeof entry.owner);
      entry.data.assign(view.EntryData(i), view.EntryData(i) + view.EntryDataSize());
      if (type != nullptr && type->kind == EntryKind::Certificate) {
        ReadNames(&entry);
      }
      list.entries.push_back(std::move(entry));
    }
    key->lists.push_back(std::move(list));
    p += view.ListSize;
    remaining -= view.ListSize;
  }
  key->unreadBytes = remaining;
}

// Reads everything the report shows. False, after the message, when a variable cannot be
// read for another reason than its absence.
bool ReadReport(ImageSession &session, Report *report) {
  // The driver's own state, read through its layers: its machine is bound while they are read.
  const DriverMachine::CallScope bound(&session.Machine());
  const AuthState &auth = AuthVariables();
  report->mode = auth.SecureBootMode;
  report->vendorKeysState = auth.VendorKeysState;
  report->pkEnrolled = PkEnrolled();
  const auto readable = [](const NamedVariable &variable, const VariableValue &value) {
    if (value.status == EFI_SUCCESS || value.status == EFI_NOT_FOUND) {
      return true;
    }
    Fail("secureboot: " + DisplayText(std::u16string(variable.name)) + " " +
         GuidToString(*variable.guid) + ": " + StatusText(value.status));
    return false;
  };
  for (const NamedVariable &variable : kStateVariables) {
    const VariableValue value = ReadVariable(session, variable.name, *variable.guid);
    if (!readable(variable, value)) {
      return false;
    }
    report->state.push_back(value.status == EFI_SUCCESS && !value.data.empty()
                                ? std::optional<UINT8>(value.data[0])
                                : std::nullopt);
  }
  for (const NamedVariable &variable : kKeyVariables) {
    KeyVariable key{&variable, ReadVariable(session, variable.name, *variable.guid), {}, 0};
    if (!readable(variable, key.value)) {
      return false;
    }
    if (key.value.status == EFI_SUCCESS) {
      ReadLists(&key);
    }
    report->keys.push_back(std::move(key));
  }
  return true;
}

// ---- Text ---------------------------------------------------------------------------------

std::string Count(size_t count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string StateText(const std::optional<UINT8> &value) {
  return value ? std::to_string(*value) : "not set";
}

std::string Text(const Report &report) {
  std::ostringstream out;
  const std::optional<UINT8> &deployment = report.state[kDeploymentModeNv];
  out << "Mode          " << ModeName(report.mode) << " Mode";
  if (report.mode != SECURE_BOOT_USER_MODE && report.mode != SECURE_BOOT_SETUP_MODE &&
      report.mode != SECURE_BOOT_AUDIT_MODE && report.mode != SECURE_BOOT_DEPLOYED_MODE) {
    out << " " << report.mode;
  }
  out << (deployment ? " (DeploymentModeNv " + std::to_string(*deployment) + ")"
                     : " (DeploymentModeNv not set: a store without it starts in Setup Mode)")
      << "\nPK            " << (report.pkEnrolled ? "enrolled" : "not enrolled")
      << "\nSetupMode     " << StateText(report.state[kSetupMode]) << "\nSecureBoot    "
      << StateText(report.state[kSecureBoot]) << "\nVendorKeys    "
      << StateText(report.state[kVendorKeys]) << " (VendorKeysNv "
      << StateText(report.state[kVendorKeysNv]) << ", the driver's flag "
      << static_cast<unsigned>(report.vendorKeysState) << ")\n\n";
  for (const KeyVariable &key : report.keys) {
    std::string name = Ucs2ToUtf8(key.id->name);
    out << name << std::string(5 - name.size(), ' ') << GuidToString(*key.id->guid);
    if (key.value.status != EFI_SUCCESS) {
      out << "  not set\n";
      continue;
    }
    out << "  " << AttributeNames(key.value.attributes) << ", " << key.value.data.size()
        << " bytes, " << Count(key.lists.size(), "list", "lists") << "\n";
    for (size_t l = 0; l < key.lists.size(); ++l) {
      const List &list = key.lists[l];
      const SignatureType *type = FindType(list.type);
      out << "  list " << l + 1 << ": " << (type ? type->name : GuidToString(list.type)) << ", "
          << Count(list.entries.size(), "entry", "entries") << " (SignatureSize "
          << list.signatureSize << ")\n";
      for (size_t e = 0; e < list.entries.size(); ++e) {
        const Entry &entry = list.entries[e];
        const std::string number = "    [" + std::to_string(e + 1) + "] ";
        const std::string indent(number.size(), ' ');
        out << number << "owner    " << GuidToString(entry.owner) << "\n";
        if (type != nullptr && type->kind == EntryKind::Certificate) {
          if (entry.subject) {
            out << indent << "subject  " << DisplayText(entry.subject->display) << "\n"
                << indent << "issuer   " << DisplayText(entry.issuer->display) << "\n";
          } else {
            out << indent << "(not a certificate OpenSSL reads)\n";
          }
          const std::vector<UINT8> digest = Sha256(entry.data);
          out << indent << "sha256   " << HexString(digest.data(), digest.size()) << "\n";
        } else {
          out << indent
              << (type != nullptr && type->kind == EntryKind::Hash ? "hash     " : "data     ")
              << HexString(entry.data.data(), entry.data.size()) << "\n";
        }
      }
    }
    if (key.unreadBytes != 0) {
      out << "  " << key.unreadBytes << " bytes after the last whole list\n";
    }
  }
  return out.str();
}

// ---- JSON ---------------------------------------------------------------------------------

Json NameJson(const std::optional<NameText> &name) {
  if (!name) {
    return nullptr;
  }
  // The RFC 2253 text when it is UTF-8 of the 16-bit range, else its ASCII form.
  return Utf8ToUcs2(name->rfc2253) ? name->rfc2253 : name->rfc2253Ascii;
}

Json HexBytesJson(const std::vector<UINT8> &bytes) {
  return HexJson(bytes.data(), bytes.size());
}

Json EntryJson(const Entry &entry, const SignatureType *type) {
  Json object;
  object["owner"] = GuidJson(entry.owner);
  if (type != nullptr && type->kind == EntryKind::Certificate) {
    object["subject"] = NameJson(entry.subject);
    object["issuer"] = NameJson(entry.issuer);
    object["sha256"] = HexBytesJson(Sha256(entry.data));
  } else if (type != nullptr && type->kind == EntryKind::Hash) {
    object["hash"] = HexBytesJson(entry.data);
  } else {
    object["data"] = HexBytesJson(entry.data);
  }
  return object;
}

Json KeyJson(const KeyVariable &key) {
  if (key.value.status != EFI_SUCCESS) {
    return nullptr;
  }
  Json object;
  object["guid"] = GuidJson(*key.id->guid);
  object["attributes"] = key.value.attributes;
  object["size"] = key.value.data.size();
  Json &lists = object["lists"] = Json::array();
  for (const List &list : key.lists) {
    const SignatureType *type = FindType(list.type);
    Json &listJson = lists.emplace_back();
    listJson["type"] = type ? Json(type->name) : Json();
    listJson["type_guid"] = GuidJson(list.type);
    listJson["list_size"] = list.listSize;
    listJson["header_size"] = list.headerSize;
    listJson["signature_size"] = list.signatureSize;
    Json &entries = listJson["entries"] = Json::array();
    for (const Entry &entry : list.entries) {
      entries.push_back(EntryJson(entry, type));
    }
  }
  object["unread_bytes"] = key.unreadBytes;
  return object;
}

Json ReportJson(const Report &report) {
  Json object;
  object["mode"] = ModeName(report.mode);
  object["mode_value"] = report.mode;
  object["pk_enrolled"] = report.pkEnrolled;
  object["vendor_keys_state"] = static_cast<unsigned>(report.vendorKeysState);
  Json &state = object["state"] = Json::object();
  for (size_t i = 0; i < report.state.size(); ++i) {
    const std::string name = Ucs2ToUtf8(kStateVariables[i].name);
    state[name] = report.state[i] ? Json(*report.state[i]) : Json();
  }
  Json &keys = object["keys"] = Json::object();
  for (const KeyVariable &key : report.keys) {
    keys[Ucs2ToUtf8(key.id->name)] = KeyJson(key);
  }
  return object;
}

// The report's members each on a line of their own, and each key variable's.
constexpr JsonBreak kReportLines[] = {{"", 2, true}, {"keys", 4, true}};

} // namespace

int RunSecureBoot(const Request &request) {
  OpenImage image;
  int exitCode = kExitFailed;
  if (!OpenForReading(request, false, &image, &exitCode)) {
    return exitCode;
  }
  Report report;
  if (!ReadReport(*image.session, &report)) {
    return kExitFailed;
  }
  std::cout << (request.json ? JsonText(ReportJson(report), kReportLines) + "\n" : Text(report));
  return kExitOk;
}
