// smmvars secureboot: the Secure Boot state of an image as the booted driver holds it after
// start-up, what the key variables hold, list by list and entry by entry with the facts of
// each certificate; with --check, the readiness findings instead. The report is read by the
// Secure Boot library (secureboot/report.h); this file shows it.
#include <ctime>
#include <iostream>
#include <sstream>

#include "auth/secure_boot.h"
#include "host/text.h"
#include "secureboot/known_certificates.h"
#include "secureboot/readiness.h"
#include "secureboot/report.h"
#include "tools/cli.h"
#include "tools/secureboot_text.h"

namespace {

<<<<<<< HEAD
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
    Note("secureboot: " + DisplayText(std::u16string(variable.name)) + " " +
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

=======
>>>>>>> h-sb28
// ---- Text ---------------------------------------------------------------------------------

std::string Count(size_t count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string StateText(const std::optional<UINT8> &value) {
  return value ? std::to_string(*value) : "not set";
}

void CertificateText(std::ostringstream &out, const SignatureEntry &entry,
                     const std::string &indent, std::int64_t at) {
  if (!entry.certificate) {
    out << indent << "(not a certificate OpenSSL reads)\n"
        << indent << "sha256   " << FingerprintHex(Sha256Of(entry.data)) << "\n";
    return;
  }
  const CertificateFacts &facts = *entry.certificate;
  out << indent << "subject  " << DisplayText(facts.subject.display) << "\n"
      << indent << "issuer   " << DisplayText(facts.issuer.display) << "\n"
      << indent << "sha256   " << FingerprintHex(facts.sha256) << "\n";
  if (const KnownCertificate *known = FindKnownCertificate(facts.sha256)) {
    out << indent << "known    " << known->label << "\n";
  }
  out << indent << "valid    "
      << (facts.notBefore ? DateText(*facts.notBefore) : std::string("(unreadable)")) << " to "
      << (facts.notAfter ? DateText(*facts.notAfter) : std::string("(unreadable)")) << ": "
      << ValidityName(ValidityAt(facts, at)) << " at " << DateText(at) << "\n"
      << indent << "key      " << facts.keyType << " " << facts.keyBits << " bits, signed "
      << facts.signatureAlgorithm << (facts.isCa ? ", a CA" : ", not a CA") << "\n";
}

} // namespace

std::string SignatureListsText(const std::vector<SignatureListInfo> &lists, UINT64 unreadBytes,
                               std::int64_t at) {
  std::ostringstream out;
  for (size_t l = 0; l < lists.size(); ++l) {
    const SignatureListInfo &list = lists[l];
    const SignatureTypeInfo *type = FindSignatureType(list.type);
    out << "  list " << l + 1 << ": " << (type ? type->name : GuidToString(list.type)) << ", "
        << Count(list.entries.size(), "entry", "entries") << " (SignatureSize "
        << list.signatureSize << ")\n";
    for (size_t e = 0; e < list.entries.size(); ++e) {
      const SignatureEntry &entry = list.entries[e];
      const std::string number = "    [" + std::to_string(e + 1) + "] ";
      const std::string indent(number.size(), ' ');
      out << number << "owner    " << GuidToString(entry.owner) << "\n";
      if (type != nullptr && type->kind == EntryKind::Certificate) {
        CertificateText(out, entry, indent, at);
      } else {
        out << indent
            << (type != nullptr && type->kind == EntryKind::Hash ? "hash     " : "data     ")
            << HexString(entry.data.data(), entry.data.size()) << "\n";
      }
    }
  }
  if (unreadBytes != 0) {
    out << "  " << unreadBytes << " bytes after the last whole list\n";
  }
  return out.str();
}

namespace {

std::string Text(const SecureBootReport &report, std::int64_t at) {
  std::ostringstream out;
  const std::optional<UINT8> &deployment = report.state[kDeploymentModeNv];
  out << "Mode          " << SecureBootModeName(report.mode) << " Mode";
  if (report.mode != SECURE_BOOT_USER_MODE && report.mode != SECURE_BOOT_SETUP_MODE &&
      report.mode != SECURE_BOOT_AUDIT_MODE && report.mode != SECURE_BOOT_DEPLOYED_MODE) {
    out << " " << report.mode;
  }
  out << (deployment ? " (DeploymentModeNv " + std::to_string(*deployment) + ")"
                     : " (DeploymentModeNv not set: a store without it starts in Setup Mode)")
      << "\nPK            " << (report.pkEnrolled ? "enrolled" : "not enrolled")
      << "\nSetupMode     " << StateText(report.state[kSetupMode]) << "\nSecureBoot    "
      << static_cast<unsigned>(report.secureBootSeen)
      << (report.secureBootPublished ? " (published by the platform at boot: 1 in User or "
                                       "Deployed Mode with PK enrolled)"
                                     : "")
      << "\nVendorKeys    " << StateText(report.state[kVendorKeys]) << " (VendorKeysNv "
      << StateText(report.state[kVendorKeysNv]) << ", the driver's flag "
      << static_cast<unsigned>(report.vendorKeysState) << ")\n\n";
  for (const KeyVariableReport &key : report.keys) {
    std::string name = Ucs2ToUtf8(key.id->name);
    out << name << std::string(5 - name.size(), ' ') << GuidToString(*key.id->guid);
    if (!key.Stored()) {
      out << "  not set\n";
      continue;
    }
    out << "  " << AttributeNames(key.attributes) << ", " << key.data.size() << " bytes, "
        << Count(key.lists.size(), "list", "lists");
    if (key.stamp != 0) {
      out << ", stamped " << DateText(static_cast<std::int64_t>(key.stamp));
    }
    out << "\n";
    out << SignatureListsText(key.lists, key.unreadBytes, at);
  }
  return out.str();
}

// ---- JSON ---------------------------------------------------------------------------------

<<<<<<< HEAD
Json NameJson(const std::optional<NameText> &name) {
  if (!name) {
    return nullptr;
  }
  // The RFC 2253 text when it is UTF-8 of the 16-bit range, else its ASCII form.
  return Utf8ToUcs2(name->rfc2253) ? name->rfc2253 : name->rfc2253Ascii;
=======
std::string JsonName(const NameText &name) {
  const std::optional<std::u16string> wide = Utf8ToUcs2(name.rfc2253);
  return wide ? JsonString(*wide) : JsonString(name.rfc2253Ascii);
>>>>>>> h-sb28
}

Json HexBytesJson(const std::vector<UINT8> &bytes) {
  return HexJson(bytes.data(), bytes.size());
}

<<<<<<< HEAD
Json EntryJson(const Entry &entry, const SignatureType *type) {
  Json object;
  object["owner"] = GuidJson(entry.owner);
  if (type != nullptr && type->kind == EntryKind::Certificate) {
    object["subject"] = NameJson(entry.subject);
    object["issuer"] = NameJson(entry.issuer);
    object["sha256"] = HexBytesJson(Sha256(entry.data));
=======
std::string JsonGuid(const EFI_GUID &guid) {
  // Built by appending: g++ 12 at -O3 sees a false overlap in `"\"" + std::string`.
  std::string out = "\"";
  out += GuidToString(guid);
  out += '"';
  return out;
}

std::string JsonDate(const std::optional<std::int64_t> &seconds) {
  return seconds ? JsonString(DateIso(*seconds)) : "null";
}

std::string EntryJson(const SignatureEntry &entry, const SignatureTypeInfo *type, std::int64_t at) {
  std::string out = "{\"owner\": " + JsonGuid(entry.owner);
  if (type != nullptr && type->kind == EntryKind::Certificate) {
    if (!entry.certificate) {
      return out + ", \"subject\": null, \"issuer\": null, \"sha256\": " +
             JsonString(FingerprintHex(Sha256Of(entry.data))) + "}";
    }
    const CertificateFacts &facts = *entry.certificate;
    const KnownCertificate *known = FindKnownCertificate(facts.sha256);
    out += ", \"subject\": " + JsonName(facts.subject) + ", \"issuer\": " + JsonName(facts.issuer) +
           ", \"sha256\": " + JsonString(FingerprintHex(facts.sha256)) +
           ", \"known\": " + (known ? JsonString(std::string_view(known->label)) : "null") +
           ", \"not_before\": " + JsonDate(facts.notBefore) +
           ", \"not_after\": " + JsonDate(facts.notAfter) +
           ", \"validity\": " + JsonString(std::string_view(ValidityName(ValidityAt(facts, at)))) +
           ", \"key_type\": " + JsonString(facts.keyType) +
           ", \"key_bits\": " + std::to_string(facts.keyBits) +
           ", \"signature_algorithm\": " + JsonString(facts.signatureAlgorithm) +
           ", \"ca\": " + (facts.isCa ? "true" : "false");
>>>>>>> h-sb28
  } else if (type != nullptr && type->kind == EntryKind::Hash) {
    object["hash"] = HexBytesJson(entry.data);
  } else {
    object["data"] = HexBytesJson(entry.data);
  }
  return object;
}

<<<<<<< HEAD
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
=======
} // namespace

std::string SignatureListsJson(const std::vector<SignatureListInfo> &lists, std::int64_t at) {
  std::ostringstream out;
  out << "[";
  for (size_t l = 0; l < lists.size(); ++l) {
    const SignatureListInfo &list = lists[l];
    const SignatureTypeInfo *type = FindSignatureType(list.type);
    out << (l == 0 ? "" : ", ")
        << "{\"type\": " << (type ? JsonString(std::string_view(type->name)) : "null")
        << ", \"type_guid\": " << JsonGuid(list.type) << ", \"list_size\": " << list.listSize
        << ", \"header_size\": " << list.headerSize
        << ", \"signature_size\": " << list.signatureSize << ", \"entries\": [";
    for (size_t e = 0; e < list.entries.size(); ++e) {
      out << (e == 0 ? "" : ", ") << EntryJson(list.entries[e], type, at);
>>>>>>> h-sb28
    }
  }
<<<<<<< HEAD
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

Status RunSecureBoot(const Request &request) {
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Read, &image); !opened.ok()) {
    return opened;
  }
  Report report;
  if (!ReadReport(*image.session, &report)) {
    return AlreadyReported();
  }
  std::cout << (request.json ? JsonText(ReportJson(report), kReportLines) + "\n" : Text(report));
  return Status::Ok();
=======
  out << "]";
  return out.str();
}

namespace {

std::string KeyJson(const KeyVariableReport &key, std::int64_t at) {
  if (!key.Stored()) {
    return "null";
  }
  std::ostringstream out;
  out << "{\"guid\": " << JsonGuid(*key.id->guid) << ", \"attributes\": " << key.attributes
      << ", \"size\": " << key.data.size() << ", \"lists\": " << SignatureListsJson(key.lists, at)
      << ", \"unread_bytes\": " << key.unreadBytes << ", \"stamp\": "
      << (key.stamp != 0 ? JsonDate(static_cast<std::int64_t>(key.stamp)) : "null") << "}";
  return out.str();
}

std::string Json(const SecureBootReport &report, std::int64_t at) {
  std::ostringstream out;
  out << "{\n  \"mode\": \"" << SecureBootModeName(report.mode)
      << "\",\n  \"mode_value\": " << report.mode
      << ",\n  \"pk_enrolled\": " << (report.pkEnrolled ? "true" : "false")
      << ",\n  \"vendor_keys_state\": " << static_cast<unsigned>(report.vendorKeysState)
      << ",\n  \"state\": {";
  const auto names = SecureBootStateVariables();
  for (size_t i = 0; i < report.state.size(); ++i) {
    const std::optional<UINT8> value =
        i == kSecureBoot ? std::optional<UINT8>(report.secureBootSeen) : report.state[i];
    out << (i == 0 ? "" : ", ") << JsonString(std::u16string(names[i].name)) << ": "
        << (value ? std::to_string(*value) : "null");
  }
  out << "},\n  \"keys\": {\n";
  for (size_t i = 0; i < report.keys.size(); ++i) {
    out << "    " << JsonString(std::u16string(report.keys[i].id->name)) << ": "
        << KeyJson(report.keys[i], at) << (i + 1 == report.keys.size() ? "\n" : ",\n");
  }
  out << "  },\n  \"secure_boot_published\": " << (report.secureBootPublished ? "true" : "false")
      << ",\n  \"at\": " << JsonDate(at) << "\n}\n";
  return out.str();
}

// ---- The readiness check ------------------------------------------------------------------

std::string CheckText(const std::vector<Finding> &findings) {
  if (findings.empty()) {
    return "ready: no findings\n";
  }
  std::ostringstream out;
  for (const Finding &finding : findings) {
    std::string severity = SeverityName(finding.severity);
    severity.resize(8, ' ');
    out << severity << DisplayText(finding.message) << " [" << finding.code << "]\n";
  }
  out << Count(findings.size(), "finding", "findings") << "\n";
  return out.str();
}

std::string CheckJson(const std::vector<Finding> &findings, std::int64_t at) {
  std::ostringstream out;
  out << "{\"at\": " << JsonDate(at) << ", \"findings\": [";
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding &f = findings[i];
    out << (i == 0 ? "" : ", ") << "{\"severity\": \"" << SeverityName(f.severity)
        << "\", \"code\": " << JsonString(f.code)
        << ", \"variable\": " << (f.variable.empty() ? "null" : JsonString(f.variable))
        << ", \"message\": " << JsonString(f.message)
        << ", \"sha256\": " << (f.sha256 ? JsonString(FingerprintHex(*f.sha256)) : "null") << "}";
  }
  out << "]}\n";
  return out.str();
}

// --require's values: a SHA-256 in hex, or a certificate file.
bool RequiredCertificates(const Request &request, std::vector<RequiredCertificate> *out) {
  for (const std::string &given : request.require) {
    RequiredCertificate required;
    required.given = given;
    const auto hex = given.size() == 64 ? ParseHex(given) : std::nullopt;
    if (hex) {
      std::copy(hex->begin(), hex->end(), required.sha256.begin());
    } else {
      std::string error;
      const auto der = LoadCertificateDer(given, &error);
      if (!der) {
        Fail("--require: " + error + " (give a certificate file or a SHA-256 in hex)");
        return false;
      }
      const auto facts = ReadCertificateFacts(*der);
      required.sha256 = facts->sha256;
    }
    out->push_back(required);
  }
  return true;
}

} // namespace

int RunSecureBoot(const Request &request) {
  // --check answers 1 for findings, so its trouble is 2, as diff(1) does.
  const int trouble = request.check ? kExitUsage : kExitFailed;
  ReadinessOptions options;
  options.at = request.at ? *request.at : static_cast<std::int64_t>(std::time(nullptr));
  options.warnDays = request.warnDays;
  if (request.check && !RequiredCertificates(request, &options.required)) {
    return trouble;
  }
  OpenImage image;
  int exitCode = kExitFailed;
  if (!OpenForReading(request, false, &image, &exitCode)) {
    return request.check ? trouble : exitCode;
  }
  SecureBootReport report;
  std::string error;
  if (EFI_ERROR(ReadSecureBootReport(*image.session, &report, &error))) {
    Fail("secureboot: " + error);
    return trouble;
  }
  if (!request.check) {
    std::cout << (request.json ? Json(report, options.at) : Text(report, options.at));
    return kExitOk;
  }
  const std::vector<Finding> findings = CheckReadiness(report, options);
  std::cout << (request.json ? CheckJson(findings, options.at) : CheckText(findings));
  return findings.empty() ? kExitOk : kExitFailed;
>>>>>>> h-sb28
}
