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

Json NameJson(const NameText &name) {
  // The RFC 2253 text when it is UTF-8 of the 16-bit range, else its ASCII form.
  return Utf8ToUcs2(name.rfc2253) ? name.rfc2253 : name.rfc2253Ascii;
}

Json HexBytesJson(std::span<const UINT8> bytes) {
  return HexJson(bytes.data(), bytes.size());
}

Json DateJson(const std::optional<std::int64_t> &seconds) {
  return seconds ? Json(DateIso(*seconds)) : Json();
}

Json EntryJson(const SignatureEntry &entry, const SignatureTypeInfo *type, std::int64_t at) {
  Json object;
  object["owner"] = GuidJson(entry.owner);
  if (type != nullptr && type->kind == EntryKind::Certificate) {
    if (!entry.certificate) {
      object["subject"] = nullptr;
      object["issuer"] = nullptr;
      object["sha256"] = FingerprintHex(Sha256Of(entry.data));
      return object;
    }
    const CertificateFacts &facts = *entry.certificate;
    const KnownCertificate *known = FindKnownCertificate(facts.sha256);
    object["subject"] = NameJson(facts.subject);
    object["issuer"] = NameJson(facts.issuer);
    object["sha256"] = FingerprintHex(facts.sha256);
    object["known"] = known ? Json(known->label) : Json();
    object["not_before"] = DateJson(facts.notBefore);
    object["not_after"] = DateJson(facts.notAfter);
    object["validity"] = ValidityName(ValidityAt(facts, at));
    object["key_type"] = facts.keyType;
    object["key_bits"] = facts.keyBits;
    object["signature_algorithm"] = facts.signatureAlgorithm;
    object["ca"] = facts.isCa;
  } else if (type != nullptr && type->kind == EntryKind::Hash) {
    object["hash"] = HexBytesJson(entry.data);
  } else {
    object["data"] = HexBytesJson(entry.data);
  }
  return object;
}

} // namespace

Json SignatureListsJson(const std::vector<SignatureListInfo> &lists, std::int64_t at) {
  Json array = Json::array();
  for (const SignatureListInfo &list : lists) {
    const SignatureTypeInfo *type = FindSignatureType(list.type);
    Json &object = array.emplace_back();
    object["type"] = type ? Json(type->name) : Json();
    object["type_guid"] = GuidJson(list.type);
    object["list_size"] = list.listSize;
    object["header_size"] = list.headerSize;
    object["signature_size"] = list.signatureSize;
    Json &entries = object["entries"] = Json::array();
    for (const SignatureEntry &entry : list.entries) {
      entries.push_back(EntryJson(entry, type, at));
    }
  }
  return array;
}

namespace {

Json KeyJson(const KeyVariableReport &key, std::int64_t at) {
  if (!key.Stored()) {
    return nullptr;
  }
  Json object;
  object["guid"] = GuidJson(*key.id->guid);
  object["attributes"] = key.attributes;
  object["size"] = key.data.size();
  object["lists"] = SignatureListsJson(key.lists, at);
  object["unread_bytes"] = key.unreadBytes;
  object["stamp"] = key.stamp != 0 ? DateJson(static_cast<std::int64_t>(key.stamp)) : Json();
  return object;
}

Json ReportJson(const SecureBootReport &report, std::int64_t at) {
  Json object;
  object["mode"] = SecureBootModeName(report.mode);
  object["mode_value"] = report.mode;
  object["pk_enrolled"] = report.pkEnrolled;
  object["vendor_keys_state"] = static_cast<unsigned>(report.vendorKeysState);
  Json &state = object["state"] = Json::object();
  const auto names = SecureBootStateVariables();
  for (size_t i = 0; i < report.state.size(); ++i) {
    // SecureBoot as the operating system reads it, published by the platform when not stored.
    const std::optional<UINT8> value =
        i == kSecureBoot ? std::optional<UINT8>(report.secureBootSeen) : report.state[i];
    state[Ucs2ToUtf8(names[i].name)] = value ? Json(*value) : Json();
  }
  Json &keys = object["keys"] = Json::object();
  for (const KeyVariableReport &key : report.keys) {
    keys[Ucs2ToUtf8(key.id->name)] = KeyJson(key, at);
  }
  object["secure_boot_published"] = report.secureBootPublished;
  object["at"] = DateJson(at);
  return object;
}

// The report's members each on a line of their own, and each key variable's.
constexpr JsonBreak kReportLines[] = {{"", 2, true}, {"keys", 4, true}};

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

Json CheckJson(const std::vector<Finding> &findings, std::int64_t at) {
  Json object;
  object["at"] = DateJson(at);
  Json &list = object["findings"] = Json::array();
  for (const Finding &f : findings) {
    Json &finding = list.emplace_back();
    finding["severity"] = SeverityName(f.severity);
    finding["code"] = f.code;
    finding["variable"] = f.variable.empty() ? Json() : Json(f.variable);
    finding["message"] = f.message;
    finding["sha256"] = f.sha256 ? Json(FingerprintHex(*f.sha256)) : Json();
  }
  return object;
}

// --require's values: a SHA-256 in hex, or a certificate file.
Status RequiredCertificates(const SecureBootOptions &request,
                            std::vector<RequiredCertificate> *out) {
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
        return Fail("--require: " + error + " (give a certificate file or a SHA-256 in hex)");
      }
      const auto facts = ReadCertificateFacts(*der);
      required.sha256 = facts->sha256;
    }
    out->push_back(required);
  }
  return Status::Ok();
}

} // namespace

Status RunSecureBoot(const SecureBootOptions &request) {
  // --check answers 1 for findings, so its trouble is 2, as diff(1) does: a status that did
  // not succeed keeps its message and becomes a refusal's.
  const auto trouble = [&](const Status &status) {
    return request.check && !status.ok() ? Status::Refused(status.message()) : status;
  };
  ReadinessOptions options;
  options.at = request.at ? *request.at : static_cast<std::int64_t>(std::time(nullptr));
  options.warnDays = request.warnDays;
  if (request.check) {
    if (Status required = RequiredCertificates(request, &options.required); !required.ok()) {
      return trouble(required);
    }
  }
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Read, &image); !opened.ok()) {
    return trouble(opened);
  }
  SecureBootReport report;
  std::string error;
  if (EFI_ERROR(ReadSecureBootReport(*image.session, &report, &error))) {
    return trouble(Fail("secureboot: " + error));
  }
  if (!request.check) {
    std::cout << (request.json ? JsonText(ReportJson(report, options.at), kReportLines) + "\n"
                               : Text(report, options.at));
    return Status::Ok();
  }
  const std::vector<Finding> findings = CheckReadiness(report, options);
  std::cout << (request.json ? JsonText(CheckJson(findings, options.at)) + "\n"
                             : CheckText(findings));
  return findings.empty() ? Status::Ok() : AlreadyReported();
}
