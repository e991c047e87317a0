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

std::string JsonName(const NameText &name) {
  const std::optional<std::u16string> wide = Utf8ToUcs2(name.rfc2253);
  return wide ? JsonString(*wide) : JsonString(name.rfc2253Ascii);
}

std::string JsonHex(const std::vector<UINT8> &bytes) {
  return JsonString(HexString(bytes.data(), bytes.size()));
}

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
  } else if (type != nullptr && type->kind == EntryKind::Hash) {
    out += ", \"hash\": " + JsonHex(entry.data);
  } else {
    out += ", \"data\": " + JsonHex(entry.data);
  }
  return out + "}";
}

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
    }
    out << "]}";
  }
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
}
