// Certificate facts over OpenSSL, and the dates and files they are written in.
#include "secureboot/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "host/text.h"

namespace {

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

std::optional<std::int64_t> Seconds(const ASN1_TIME *time) {
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(timegm(&tm));
}

} // namespace

std::optional<std::vector<UINT8>> ReadFileBytes(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  return std::vector<UINT8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

X509Ptr ParseCertificate(std::span<const UINT8> der) {
  const unsigned char *p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

std::optional<CertificateFacts> ReadCertificateFacts(std::span<const UINT8> der) {
  X509Ptr certificate = ParseCertificate(der);
  if (certificate == nullptr) {
    return std::nullopt;
  }
  CertificateFacts facts;
  facts.subject = NameTexts(X509_get_subject_name(certificate.get()));
  facts.issuer = NameTexts(X509_get_issuer_name(certificate.get()));
  facts.notBefore = Seconds(X509_get0_notBefore(certificate.get()));
  facts.notAfter = Seconds(X509_get0_notAfter(certificate.get()));
  if (const EVP_PKEY *key = X509_get0_pubkey(certificate.get())) {
    const int id = EVP_PKEY_get_base_id(key);
    facts.keyType = id == EVP_PKEY_RSA  ? "RSA"
                    : id == EVP_PKEY_EC ? "EC"
                                        : (OBJ_nid2sn(id) != nullptr ? OBJ_nid2sn(id) : "unknown");
    facts.keyBits = EVP_PKEY_get_bits(key);
  }
  const int signatureNid = X509_get_signature_nid(certificate.get());
  facts.signatureAlgorithm =
      OBJ_nid2ln(signatureNid) != nullptr ? OBJ_nid2ln(signatureNid) : "unknown";
  facts.isCa = (X509_get_extension_flags(certificate.get()) & EXFLAG_CA) != 0;
  facts.sha256 = Sha256Of(der);
  return facts;
}

Validity ValidityAt(const CertificateFacts &facts, std::int64_t at) {
  if (facts.notBefore && at < *facts.notBefore) {
    return Validity::NotYetValid;
  }
  if (facts.notAfter && at > *facts.notAfter) {
    return Validity::Expired;
  }
  return Validity::Valid;
}

const char *ValidityName(Validity validity) {
  switch (validity) {
  case Validity::Valid:
    return "valid";
  case Validity::NotYetValid:
    return "not yet valid";
  case Validity::Expired:
    return "expired";
  }
  return "unknown";
}

namespace {

std::string Format(std::int64_t seconds, const char *format) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) {
    return std::to_string(seconds);
  }
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

} // namespace

std::string DateText(std::int64_t seconds) {
  return Format(seconds, "%Y-%m-%d %H:%M:%S UTC");
}

std::string DateIso(std::int64_t seconds) {
  return Format(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

std::optional<std::int64_t> EfiTimeSeconds(UINT16 year, UINT8 month, UINT8 day, UINT8 hour,
                                           UINT8 minute, UINT8 second) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::optional<std::int64_t> ParseDate(const std::string &text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  int used = 0;
  if (text.size() == 10 &&
      std::sscanf(text.c_str(), "%4u-%2u-%2u%n", &year, &month, &day, &used) == 3 && used == 10) {
    return EfiTimeSeconds(static_cast<UINT16>(year), static_cast<UINT8>(month),
                          static_cast<UINT8>(day), 0, 0, 0);
  }
  // 'T' with a closing Z, or a space without one.
  const bool iso = text.size() == 20 && text.back() == 'Z';
  if ((iso || text.size() == 19) &&
      std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%n", &year, &month, &day, &separator,
                  &hour, &minute, &second, &used) == 7 &&
      used == 19 && (iso ? separator == 'T' : separator == ' ') && month <= 12 && day <= 31 &&
      hour <= 23 && minute <= 59 && second <= 59) {
    return EfiTimeSeconds(static_cast<UINT16>(year), static_cast<UINT8>(month),
                          static_cast<UINT8>(day), static_cast<UINT8>(hour),
                          static_cast<UINT8>(minute), static_cast<UINT8>(second));
  }
  return std::nullopt;
}

std::array<UINT8, 32> Sha256Of(std::span<const UINT8> data) {
  std::array<UINT8, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string FingerprintHex(std::span<const UINT8> digest) {
  return HexString(digest.data(), digest.size());
}

std::optional<std::vector<UINT8>> LoadCertificateDer(const std::string &path, std::string *error) {
  const auto read = ReadFileBytes(path, error);
  if (!read) {
    return std::nullopt;
  }
  const std::vector<UINT8> &bytes = *read;
  if (ParseCertificate(bytes) != nullptr) {
    return bytes;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (certificate == nullptr) {
    *error = path + " holds no X.509 certificate (PEM or DER)";
    return std::nullopt;
  }
  unsigned char *der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) {
    *error = path + ": the certificate cannot be encoded";
    return std::nullopt;
  }
  std::vector<UINT8> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

KeyPtr LoadPrivateKey(const std::string &path, std::string *error) {
  const auto read = ReadFileBytes(path, error);
  if (!read) {
    return KeyPtr(nullptr, EVP_PKEY_free);
  }
  const std::vector<UINT8> &bytes = *read;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    const unsigned char *p = bytes.data();
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
  }
  if (key == nullptr) {
    *error = path + " holds no private key (PEM or DER, not encrypted)";
  }
  return KeyPtr(key, EVP_PKEY_free);
}

bool CertificateMatchesKey(std::span<const UINT8> der, EVP_PKEY *key) {
  X509Ptr certificate = ParseCertificate(der);
  const EVP_PKEY *pub = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
  return pub != nullptr && EVP_PKEY_eq(pub, key) == 1;
}
