// What a person asks of an X.509 certificate in a key variable, read with OpenSSL: its names,
// its validity, its key, its signature algorithm, whether it is a CA, and its fingerprint.
// These are shown and checked for people only; whether the driver trusts a certificate is the
// driver's own reader's and the signature service's decision, never these facts'.
//
// Also the dates these facts are written in, and the certificate and key files a person
// brings (PEM or DER).
//
// Stateless: every function may be called from any thread.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/types.h"

// A name in the one-line form `openssl x509 -subject` prints (for people), in RFC 2253 form
// (for scripts), both UTF-8, and the RFC 2253 form with every byte beyond ASCII escaped as
// \XX (for JSON when the UTF-8 text holds a character beyond 16 bits).
struct NameText {
  std::string display;
  std::string rfc2253;
  std::string rfc2253Ascii;
};

struct CertificateFacts {
  NameText subject;
  NameText issuer;
  std::optional<std::int64_t> notBefore; // seconds since 1970 (UTC)
  std::optional<std::int64_t> notAfter;
  std::string keyType; // "RSA", "EC", "Ed25519", ... as OpenSSL names the type
  int keyBits = 0;
  std::string signatureAlgorithm; // "sha256WithRSAEncryption", ...
  bool isCa = false;              // basicConstraints cA
  std::array<UINT8, 32> sha256{}; // of the DER
};

// Null when OpenSSL does not read `der` as a certificate.
std::optional<CertificateFacts> ReadCertificateFacts(std::span<const UINT8> der);

enum class Validity { Valid, NotYetValid, Expired };
Validity ValidityAt(const CertificateFacts &facts, std::int64_t at);
// "valid", "not yet valid", "expired".
const char *ValidityName(Validity validity);

// "2026-06-27 21:32:45 UTC".
std::string DateText(std::int64_t seconds);
// "2026-06-27T21:32:45Z", for JSON.
std::string DateIso(std::int64_t seconds);
// A date as a person writes it: "2026-06-27", "2026-06-27T21:32:45Z", "2026-06-27 21:32:45"
// (always UTC). Null for anything else or a date that does not exist.
std::optional<std::int64_t> ParseDate(const std::string &text);
// The seconds since 1970 of an EFI_TIME's date and time fields; null for no valid date.
std::optional<std::int64_t> EfiTimeSeconds(UINT16 year, UINT8 month, UINT8 day, UINT8 hour,
                                           UINT8 minute, UINT8 second);

// The SHA-256 of some bytes (a certificate's fingerprint).
std::array<UINT8, 32> Sha256Of(std::span<const UINT8> data);

// The lower-case hex of a fingerprint, no separators.
std::string FingerprintHex(std::span<const UINT8> digest);

// The bytes of a file; null, with the reason in *error, when it cannot be read.
std::optional<std::vector<UINT8>> ReadFileBytes(const std::string &path, std::string *error);

// A certificate or key file of PEM or DER. Null, with the reason in *error, when the file
// cannot be read or holds neither.
using X509Ptr = std::unique_ptr<X509, void (*)(X509 *)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)>;
std::optional<std::vector<UINT8>> LoadCertificateDer(const std::string &path, std::string *error);
KeyPtr LoadPrivateKey(const std::string &path, std::string *error);
X509Ptr ParseCertificate(std::span<const UINT8> der);
// True when the certificate `der` carries the public half of `key`.
bool CertificateMatchesKey(std::span<const UINT8> der, EVP_PKEY *key);
