// Building signature lists and signed descriptors over OpenSSL.
#include "secureboot/signed_update.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "efi/le.h"
#include "efi/signature_guids.h"

namespace {

constexpr UINT32 kListHeaderSize = 28;
constexpr UINT16 kWinCertRevision = 0x0200;
constexpr UINT16 kWinCertTypeEfiGuid = 0x0EF1;
constexpr UINT64 kTimeSize = 16;
constexpr UINT64 kWinCertHeaderSize = 24; // dwLength, wRevision, wCertificateType, CertType

// By resize and copy: g++ 12 at -O3 sees a false overflow in a range insert into an empty
// vector.
void Append(std::vector<UINT8> &out, const void *data, size_t size) {
  if (size == 0) {
    return;
  }
  const size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at, data, size);
}

void AppendU32(std::vector<UINT8> &out, UINT32 value) {
  UINT8 bytes[4];
  WriteU32(bytes, value);
  Append(out, bytes, 4);
}

std::vector<UINT8> List(const EFI_GUID &type, UINT32 signatureSize,
                        const std::vector<std::vector<UINT8>> &entries, const EFI_GUID &owner) {
  std::vector<UINT8> out;
  Append(out, &type, sizeof type);
  AppendU32(out, static_cast<UINT32>(kListHeaderSize + signatureSize * entries.size()));
  AppendU32(out, 0);
  AppendU32(out, signatureSize);
  for (const std::vector<UINT8> &entry : entries) {
    Append(out, &owner, sizeof owner);
    Append(out, entry.data(), entry.size());
  }
  return out;
}

std::string OpenSslError(const char *what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + (text[0] != 0 ? std::string(": ") + text : std::string());
}

} // namespace

std::vector<UINT8> X509SignatureList(std::span<const UINT8> der, const EFI_GUID &owner) {
  return List(EFI_CERT_X509_GUID, static_cast<UINT32>(sizeof(EFI_GUID) + der.size()),
              {std::vector<UINT8>(der.begin(), der.end())}, owner);
}

std::vector<UINT8> Sha256SignatureList(std::span<const std::array<UINT8, 32>> hashes,
                                       const EFI_GUID &owner) {
  std::vector<std::vector<UINT8>> entries;
  for (const auto &hash : hashes) {
    entries.emplace_back(hash.begin(), hash.end());
  }
  return List(EFI_CERT_SHA256_GUID, sizeof(EFI_GUID) + 32, entries, owner);
}

EFI_TIME EfiTimeOf(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  EFI_TIME time{};
  time.Year = static_cast<UINT16>(tm.tm_year + 1900);
  time.Month = static_cast<UINT8>(tm.tm_mon + 1);
  time.Day = static_cast<UINT8>(tm.tm_mday);
  time.Hour = static_cast<UINT8>(tm.tm_hour);
  time.Minute = static_cast<UINT8>(tm.tm_min);
  time.Second = static_cast<UINT8>(tm.tm_sec);
  return time;
}

std::optional<std::vector<UINT8>> SignedVariableData(std::u16string_view name, const EFI_GUID &guid,
                                                     UINT32 attributes, std::int64_t seconds,
                                                     std::span<const UINT8> payload,
                                                     const Signer &signer, std::string *error) {
  UINT8 time[kTimeSize];
  WriteEfiTime(time, EfiTimeOf(seconds));
  // What the signature covers.
  std::vector<UINT8> message;
  for (char16_t c : name) {
    const UINT8 bytes[2] = {static_cast<UINT8>(c), static_cast<UINT8>(c >> 8)};
    Append(message, bytes, 2);
  }
  Append(message, &guid, sizeof guid);
  AppendU32(message, attributes);
  Append(message, time, sizeof time);
  Append(message, payload.data(), payload.size());

  X509Ptr certificate = ParseCertificate(signer.certificate);
  if (certificate == nullptr || signer.key == nullptr) {
    *error = "the signer has no certificate or no key";
    return std::nullopt;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> content(
      BIO_new_mem_buf(message.data(), static_cast<int>(message.size())), BIO_free);
  constexpr int kFlags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR;
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> pkcs7(
      PKCS7_sign(nullptr, nullptr, nullptr, nullptr, kFlags | PKCS7_PARTIAL), PKCS7_free);
  if (pkcs7 == nullptr || content == nullptr ||
      PKCS7_sign_add_signer(pkcs7.get(), certificate.get(), signer.key, EVP_sha256(), kFlags) ==
          nullptr ||
      PKCS7_final(pkcs7.get(), content.get(), kFlags) != 1) {
    *error = OpenSslError("signing failed");
    return std::nullopt;
  }
  // CertData is the SignedData itself, without the ContentInfo around it.
  unsigned char *der = nullptr;
  const int length = i2d_PKCS7_SIGNED(pkcs7->d.sign, &der);
  if (length <= 0) {
    *error = OpenSslError("the signature cannot be encoded");
    return std::nullopt;
  }
  std::vector<UINT8> out(time, time + kTimeSize);
  AppendU32(out, static_cast<UINT32>(kWinCertHeaderSize + length));
  const UINT8 header[4] = {
      static_cast<UINT8>(kWinCertRevision), static_cast<UINT8>(kWinCertRevision >> 8),
      static_cast<UINT8>(kWinCertTypeEfiGuid), static_cast<UINT8>(kWinCertTypeEfiGuid >> 8)};
  Append(out, header, sizeof header);
  Append(out, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID));
  Append(out, der, static_cast<size_t>(length));
  OPENSSL_free(der);
  Append(out, payload.data(), payload.size());
  return out;
}

std::optional<DescriptorShape> ReadDescriptorShape(std::span<const UINT8> data) {
  if (data.size() < kTimeSize + kWinCertHeaderSize) {
    return std::nullopt;
  }
  const UINT32 length = ReadU32(data.data() + kTimeSize);
  EFI_GUID certType;
  std::memcpy(&certType, data.data() + kTimeSize + 8, sizeof certType);
  if (length < kWinCertHeaderSize || length > data.size() - kTimeSize ||
      ReadU16(data.data() + kTimeSize + 6) != kWinCertTypeEfiGuid ||
      !(certType == EFI_CERT_TYPE_PKCS7_GUID)) {
    return std::nullopt;
  }
  DescriptorShape shape;
  const UINT8 *t = data.data();
  shape.time.Year = ReadU16(t);
  shape.time.Month = t[2];
  shape.time.Day = t[3];
  shape.time.Hour = t[4];
  shape.time.Minute = t[5];
  shape.time.Second = t[6];
  shape.seconds = EfiTimeSeconds(shape.time.Year, shape.time.Month, shape.time.Day, shape.time.Hour,
                                 shape.time.Minute, shape.time.Second);
  shape.descriptorSize = kTimeSize + length;
  return shape;
}

EFI_GUID RandomGuid() {
  EFI_GUID guid{};
  RAND_bytes(reinterpret_cast<unsigned char *>(&guid), sizeof guid);
  guid.Data3 = static_cast<UINT16>((guid.Data3 & 0x0FFF) | 0x4000);
  guid.Data4[0] = static_cast<UINT8>((guid.Data4[0] & 0x3F) | 0x80);
  return guid;
}
