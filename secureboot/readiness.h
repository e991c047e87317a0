// Whether an image is ready for Secure Boot, as a list of findings with a severity: the mode,
// test keys, certificates expired or about to expire (the 2011 Microsoft CAs and their 2023
// successors named), empty key variables, and certificates a person requires. The check reads
// a report (secureboot/report.h) and decides nothing for the driver.
//
// Stateless: may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "secureboot/report.h"

enum class Severity { Error, Warning, Note };
// "error", "warning", "note".
const char *SeverityName(Severity severity);

struct Finding {
  Severity severity = Severity::Note;
  std::string code;     // "setup-mode", "no-pk", "test-key", "expired", ... (stable, for scripts)
  std::string variable; // the key variable it concerns, or empty
  std::string message;  // for people
  std::optional<std::array<UINT8, 32>> sha256; // the certificate it concerns
};

// A certificate that must be in KEK or db: given as a file or as a SHA-256 fingerprint.
struct RequiredCertificate {
  std::string given; // as the person wrote it
  std::array<UINT8, 32> sha256{};
};

struct ReadinessOptions {
  std::int64_t at = 0; // the moment validity is judged at (seconds since 1970)
  int warnDays = 90;   // a certificate that expires within this many days is noted
  std::vector<RequiredCertificate> required;
};

std::vector<Finding> CheckReadiness(const SecureBootReport &report,
                                    const ReadinessOptions &options);

// How a certificate entry is named for people: the project's label for a known fingerprint,
// else its subject (or "an X.509 entry OpenSSL does not read").
std::string CertificateLabel(const SignatureEntry &entry);
