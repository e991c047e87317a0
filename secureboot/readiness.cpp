// The readiness check over a Secure Boot report.
#include "secureboot/readiness.h"

#include <algorithm>
#include <cstring>

#include "auth/secure_boot.h"
#include "host/text.h"
#include "secureboot/known_certificates.h"

namespace {

// Judges a finished Secure Boot report and returns a flat list of findings. CheckReadiness looks
// first at the platform key and mode, then at the certificates in PK, KEK and db through
// CheckCertificates, then for variables without entries, and last for the certificates the caller
// requires. Findings keep that order and are not sorted by severity. Dates are measured against
// options.at instead of the clock, so a report can be judged for any chosen moment.
constexpr std::int64_t kDay = 24 * 60 * 60;

std::string NameOf(const KeyVariableReport &key) {
  return Ucs2ToUtf8(key.id->name);
}

// Searches the RFC 2253 text, where the common name is written as CN= without spaces, so it is
// found wherever it stands in the subject. Entries without certificate facts cannot match.
bool HoldsSubject(const KeyVariableReport &key, const char *commonName) {
  for (const SignatureListInfo &list : key.lists) {
    for (const SignatureEntry &entry : list.entries) {
      if (entry.certificate && entry.certificate->subject.rfc2253.find(
                                   std::string("CN=") + commonName) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

bool HoldsFingerprint(const KeyVariableReport &key, const std::array<UINT8, 32> &sha256) {
  for (const SignatureListInfo &list : key.lists) {
    for (const SignatureEntry &entry : list.entries) {
      if (entry.certificate && entry.certificate->sha256 == sha256) {
        return true;
      }
    }
  }
  return false;
}

// Checks one variable's certificates and appends to *findings. A single certificate can yield
// several findings, for instance a test key that has also expired.
void CheckCertificates(const KeyVariableReport &key, const ReadinessOptions &options,
                       std::vector<Finding> *findings) {
  const std::string name = NameOf(key);
  const bool keyOfThePlatform = name == "PK" || name == "KEK";
  for (const SignatureListInfo &list : key.lists) {
    for (const SignatureEntry &entry : list.entries) {
      if (!entry.certificate) {
        continue;
      }
      const CertificateFacts &facts = *entry.certificate;
      const KnownCertificate *known = FindKnownCertificate(facts.sha256);
      const std::string label = CertificateLabel(entry);
      // Either sign is enough: a listed fingerprint marked as a test key, or a marker in the
      // subject, which also catches certificates not in the list. db certificates skip this check
      // and get only the date and successor checks.
      if (keyOfThePlatform &&
          ((known != nullptr && known->testKey) || SubjectMarksTestKey(facts.subject.display))) {
        findings->push_back({Severity::Error, "test-key", name,
                             name + " holds a publicly known test key: " + label +
                                 "; anyone can sign what this platform trusts",
                             facts.sha256});
      }
      const Validity validity = ValidityAt(facts, options.at);
      // Counted in seconds: with warnDays = 30 the limit is 30 * 86400 = 2592000, so a certificate
      // ending 2000000 seconds after options.at is expiring. One that has expired already is
      // excluded here, so it gets one date finding, not two.
      const bool expiring = validity == Validity::Valid && facts.notAfter &&
                            *facts.notAfter - options.at <= options.warnDays * kDay;
      if (validity == Validity::Expired) {
        // Reading notAfter here, and notBefore in the next branch, relies on ValidityAt giving
        // these answers only when the date in question is present.
        findings->push_back({Severity::Warning, "expired", name,
                             name + ": " + label + " expired on " + DateText(*facts.notAfter),
                             facts.sha256});
      } else if (validity == Validity::NotYetValid) {
        findings->push_back(
            {Severity::Warning, "not-yet-valid", name,
             name + ": " + label + " is valid only from " + DateText(*facts.notBefore),
             facts.sha256});
      } else if (expiring) {
        findings->push_back({Severity::Note, "expiring", name,
                             name + ": " + label + " expires on " + DateText(*facts.notAfter) +
                                 ", within " + std::to_string(options.warnDays) + " days",
                             facts.sha256});
      }
      // A missing successor matters only once the old certificate is running out. It is looked for
      // in the same variable, so a successor held in db does not satisfy KEK.
      if (known != nullptr && known->successor != nullptr &&
          (validity == Validity::Expired || expiring) && !HoldsSubject(key, known->successor)) {
        findings->push_back(
            {Severity::Warning, "successor-missing", name,
             name + " holds " + known->label + " but not its successor, " + known->successor,
             facts.sha256});
      }
    }
  }
}

} // namespace

const char *SeverityName(Severity severity) {
  switch (severity) {
  case Severity::Error:
    return "error";
  case Severity::Warning:
    return "warning";
  case Severity::Note:
    return "note";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new severity is left out of the switch.
  return "unknown";
}

// Prefers the label of a recognised fingerprint over the certificate's own subject. The first text
// assumes an X.509 entry, so a caller should not pass a hash entry.
std::string CertificateLabel(const SignatureEntry &entry) {
  if (!entry.certificate) {
    return "an X.509 entry OpenSSL does not read";
  }
  if (const KnownCertificate *known = FindKnownCertificate(entry.certificate->sha256)) {
    return known->label;
  }
  return entry.certificate->subject.display;
}

std::vector<Finding> CheckReadiness(const SecureBootReport &report,
                                    const ReadinessOptions &options) {
  std::vector<Finding> findings;
  // Only one of these two findings is given: without a PK, Setup Mode follows, and a second
  // finding would repeat it.
  if (!report.pkEnrolled) {
    findings.push_back({Severity::Error, "no-pk", "PK",
                        "no PK is enrolled: the platform is in Setup Mode and anyone may enrol "
                        "keys",
                        std::nullopt});
  } else if (report.mode != SECURE_BOOT_USER_MODE && report.mode != SECURE_BOOT_DEPLOYED_MODE) {
    findings.push_back({Severity::Error, "setup-mode", "",
                        std::string("the platform is in ") + SecureBootModeName(report.mode) +
                            " Mode: images are not checked",
                        std::nullopt});
  }
  for (const KeyVariableReport &key : report.keys) {
    const std::string name = NameOf(key);
    // dbx, dbt and dbr are left out, so the age of a certificate listed there raises nothing.
    if (name == "PK" || name == "KEK" || name == "db") {
      CheckCertificates(key, options, &findings);
    }
  }
  // PK is absent because the first check already covers a missing one.
  const struct {
    const char16_t *name;
    Severity severity;
    const char *consequence;
  } kMustHold[] = {
      {u"KEK", Severity::Error, "db and dbx cannot be updated by anyone but the PK's owner"},
      {u"db", Severity::Error, "no image is allowed to boot"},
      {u"dbx", Severity::Warning, "no revoked image or certificate is refused"},
  };
  for (const auto &rule : kMustHold) {
    const KeyVariableReport &key = report.Key(rule.name);
    if (key.EntryCount() == 0) {
      const std::string name = Ucs2ToUtf8(rule.name);
      // Only KEK needs lowering for the finding's id: it becomes "empty-kek", while "empty-db" and
      // "empty-dbx" use the name as it is. The text tells a stored variable without entries from
      // one that is not set.
      findings.push_back(
          {rule.severity, "empty-" + std::string(name == "KEK" ? "kek" : name), name,
           name + (key.Stored() ? " holds no entry" : " is not set") + ": " + rule.consequence,
           std::nullopt});
    }
  }
  for (const RequiredCertificate &required : options.required) {
    // Presence in either variable is enough. The match is by fingerprint, so a reissued
    // certificate with the same subject does not count.
    if (!HoldsFingerprint(report.Key(u"KEK"), required.sha256) &&
        !HoldsFingerprint(report.Key(u"db"), required.sha256)) {
      findings.push_back({Severity::Error, "required-missing", "",
                          "the required certificate " + required.given + " (sha256 " +
                              HexString(required.sha256.data(), required.sha256.size()) +
                              ") is in neither KEK nor db",
                          required.sha256});
    }
  }
  return findings;
}
