// The signature service over OpenSSL 3 (see openssl_signature_service.h). Every size is
// checked before it reaches an OpenSSL decoder, every decoder must consume exactly the bytes
// it is given, and every OpenSSL object is owned by a unique_ptr, so that malformed input
// ends in a failure status with nothing left allocated. OpenSSL's error queue is emptied when
// each call returns.
#include "host/openssl_signature_service.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "efi/signature_guids.h"
#include "host/owned.h"

namespace {

using host::Owned;

void FreeEncoding(unsigned char *bytes) {
  OPENSSL_free(bytes);
}
using Encoding = Owned<unsigned char, FreeEncoding>;

constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kRsa2048Size = 256;
constexpr unsigned long kRsaExponent = 65537;

// Empties OpenSSL's error queue of this thread when a call returns: the service's failures
// are its statuses, and the queue must not grow from call to call.
struct ErrorQueueReset {
  ErrorQueueReset() = default;
  ErrorQueueReset(const ErrorQueueReset &) = delete;
  ErrorQueueReset &operator=(const ErrorQueueReset &) = delete;
  ~ErrorQueueReset() { ERR_clear_error(); }
};

// OpenSSL's decoders take a long length.
bool DecodableSize(UINTN size) {
  return size > 0 && size <= static_cast<UINTN>(LONG_MAX);
}

// ---- Parsing -----------------------------------------------------------------------------

} // namespace

// CertData parsed: the SignedData, owned through the ContentInfo around it or on its own.
struct ParsedSignedData {
  Owned<PKCS7, PKCS7_free> ContentInfo;
  Owned<PKCS7_SIGNED, PKCS7_SIGNED_free> Bare;
  PKCS7_SIGNED *Signed = nullptr;
};

namespace {

// True when bytes[0, size) is exactly one DER SignedData, bare or in a ContentInfo.
bool ParseSignedData(const UINT8 *bytes, UINTN size, ParsedSignedData &parsed) {
  if (bytes == nullptr || !DecodableSize(size)) {
    return false;
  }
  const long length = static_cast<long>(size);
  const unsigned char *cursor = bytes;
  parsed.ContentInfo.reset(d2i_PKCS7(nullptr, &cursor, length));
  if (parsed.ContentInfo) {
    if (cursor != bytes + size || !PKCS7_type_is_signed(parsed.ContentInfo.get()) ||
        parsed.ContentInfo->d.sign == nullptr) {
      return false;
    }
    parsed.Signed = parsed.ContentInfo->d.sign;
    return true;
  }
  cursor = bytes;
  parsed.Bare.reset(d2i_PKCS7_SIGNED(nullptr, &cursor, length));
  if (!parsed.Bare || cursor != bytes + size) {
    return false;
  }
  parsed.Signed = parsed.Bare.get();
  return true;
}

// Exactly one DER certificate in bytes[0, size), or null.
Owned<X509, X509_free> ParseCertificate(const UINT8 *bytes, UINTN size) {
  if (bytes == nullptr || !DecodableSize(size)) {
    return nullptr;
  }
  const unsigned char *cursor = bytes;
  Owned<X509, X509_free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(size)));
  if (cert && cursor != bytes + size) {
    cert.reset();
  }
  return cert;
}

int SignerCount(const PKCS7_SIGNED *sd) {
  const int count = sk_PKCS7_SIGNER_INFO_num(sd->signer_info);
  return count < 0 ? 0 : count;
}

// ---- Signature of the one signer ---------------------------------------------------------

// True when `signature` verifies over the SHA-256 `digest` with `key`: PKCS #1 v1.5 over its
// DigestInfo for RSA, ECDSA over the digest for EC.
bool VerifiesOverDigest(EVP_PKEY *key, const UINT8 *digest, const UINT8 *signature,
                        std::size_t signatureSize) {
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) <= 0) {
    return false;
  }
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
    return false;
  }
  if (EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) <= 0) {
    return false;
  }
  return EVP_PKEY_verify(context.get(), signature, signatureSize, digest, kDigestSize) == 1;
}

// The one value of an attribute, or null when it has none or several.
const ASN1_TYPE *SingleValue(X509_ATTRIBUTE *attribute) {
  return X509_ATTRIBUTE_count(attribute) == 1 ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
}

// Signed attributes: exactly one contentType, id-data, and exactly one messageDigest, the
// 32-byte `digest`.
bool AttributesMatch(const STACK_OF(X509_ATTRIBUTE) * attributes, const UINT8 *digest) {
  int contentTypes = 0;
  int messageDigests = 0;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE *attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    const int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute));
    if (nid == NID_pkcs9_contentType) {
      ++contentTypes;
      const ASN1_TYPE *value = SingleValue(attribute);
      if (value == nullptr || value->type != V_ASN1_OBJECT ||
          OBJ_obj2nid(value->value.object) != NID_pkcs7_data) {
        return false;
      }
    } else if (nid == NID_pkcs9_messageDigest) {
      ++messageDigests;
      const ASN1_TYPE *value = SingleValue(attribute);
      if (value == nullptr || value->type != V_ASN1_OCTET_STRING ||
          ASN1_STRING_length(value->value.octet_string) != static_cast<int>(kDigestSize) ||
          std::memcmp(ASN1_STRING_get0_data(value->value.octet_string), digest, kDigestSize) != 0) {
        return false;
      }
    }
  }
  return contentTypes == 1 && messageDigests == 1;
}

// The digest algorithm of the SignerInfo is SHA-256 (parameters absent or NULL).
bool DigestIsSha256(const X509_ALGOR *algorithm) {
  if (algorithm == nullptr || OBJ_obj2nid(algorithm->algorithm) != NID_sha256) {
    return false;
  }
  return algorithm->parameter == nullptr || algorithm->parameter->type == V_ASN1_NULL;
}

// The signature algorithm of the SignerInfo fits the signer's key type and, when it names a
// digest (sha256WithRSAEncryption, ecdsa-with-SHA256), names SHA-256.
bool SignatureAlgorithmFits(const X509_ALGOR *algorithm, int keyType) {
  if (algorithm == nullptr) {
    return false;
  }
  const int nid = OBJ_obj2nid(algorithm->algorithm);
  int digestNid = NID_undef;
  int keyNid = NID_undef;
  if (OBJ_find_sigid_algs(nid, &digestNid, &keyNid) == 1) {
    return digestNid == NID_sha256 && keyNid == keyType;
  }
  return nid == keyType;
}

// An EC key whose curve OpenSSL names (a named group, not bare curve parameters).
bool OnNamedCurve(EVP_PKEY *key) {
  char group[80];
  std::size_t length = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         length > 0;
}

// Verifies the one SignerInfo of `sd` over `digest` (see the header for the rules); its
// certificate among the embedded ones on success, null otherwise.
X509 *VerifyOneSigner(PKCS7_SIGNED *sd, const UINT8 *digest) {
  if (sd->contents == nullptr || OBJ_obj2nid(sd->contents->type) != NID_pkcs7_data ||
      sd->contents->d.ptr != nullptr || SignerCount(sd) != 1 || sd->cert == nullptr) {
    return nullptr;
  }
  PKCS7_SIGNER_INFO *info = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
  if (info == nullptr || info->issuer_and_serial == nullptr || info->enc_digest == nullptr ||
      !DigestIsSha256(info->digest_alg)) {
    return nullptr;
  }
  X509 *signer = X509_find_by_issuer_and_serial(sd->cert, info->issuer_and_serial->issuer,
                                                info->issuer_and_serial->serial);
  if (signer == nullptr) {
    return nullptr;
  }
  EVP_PKEY *key = X509_get0_pubkey(signer);
  if (key == nullptr) {
    return nullptr;
  }
  const int keyType = EVP_PKEY_get_base_id(key);
  if ((keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC) ||
      (keyType == EVP_PKEY_EC && !OnNamedCurve(key)) ||
      !SignatureAlgorithmFits(info->digest_enc_alg, keyType)) {
    return nullptr;
  }

  // What the signature covers: the digest itself, or the SHA-256 of the DER SET OF the
  // signed attributes, which carry the digest.
  UINT8 signedDigest[kDigestSize];
  if (sk_X509_ATTRIBUTE_num(info->auth_attr) > 0) {
    if (!AttributesMatch(info->auth_attr, digest)) {
      return nullptr;
    }
    unsigned char *encoded = nullptr;
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(info->auth_attr), &encoded,
                                     ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    Encoding owned(encoded);
    unsigned int digestLength = 0;
    if (length <= 0 || encoded == nullptr ||
        EVP_Digest(encoded, static_cast<std::size_t>(length), signedDigest, &digestLength,
                   EVP_sha256(), nullptr) != 1 ||
        digestLength != kDigestSize) {
      return nullptr;
    }
  } else {
    std::memcpy(signedDigest, digest, kDigestSize);
  }
  const int signatureLength = ASN1_STRING_length(info->enc_digest);
  if (signatureLength <= 0 ||
      !VerifiesOverDigest(key, signedDigest, ASN1_STRING_get0_data(info->enc_digest),
                          static_cast<std::size_t>(signatureLength))) {
    return nullptr;
  }
  return signer;
}

// ---- Certificates ------------------------------------------------------------------------

// True when `signer` is `trusted` or chains to it through `embedded`: no validity-period and
// no purpose check, the trusted certificate accepted anywhere in the chain.
bool ChainsTo(X509 *signer, STACK_OF(X509) * embedded, X509 *trusted) {
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_add_cert(store.get(), trusted) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), signer, embedded) != 1) {
    return false;
  }
  X509_VERIFY_PARAM *parameters = X509_STORE_CTX_get0_param(context.get());
  if (X509_VERIFY_PARAM_set_flags(parameters,
                                  X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME) != 1 ||
      X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY) != 1) {
    return false;
  }
  return X509_verify_cert(context.get()) == 1;
}

// True when `issuer` issued `subject`: its subject is the subject's issuer name and its key
// verifies the subject's signature.
bool Issued(X509 *issuer, X509 *subject) {
  EVP_PKEY *key = X509_get0_pubkey(issuer);
  return key != nullptr &&
         X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_issuer_name(subject)) == 0 &&
         X509_verify(subject, key) == 1;
}

// The top-level certificate of the embedded chain above `signer`.
X509 *TopOfChain(X509 *signer, STACK_OF(X509) * embedded) {
  X509 *current = signer;
  const int count = sk_X509_num(embedded);
  // Each step climbs to another embedded certificate: at most `count` steps, also when
  // crafted certificates issue each other in a loop.
  for (int step = 0; step < count; ++step) {
    if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(current)) == 0) {
      break; // self-issued: the top
    }
    X509 *next = nullptr;
    for (int i = 0; i < count && next == nullptr; ++i) {
      X509 *candidate = sk_X509_value(embedded, i);
      if (candidate != current && Issued(candidate, current)) {
        next = candidate;
      }
    }
    if (next == nullptr) {
      break;
    }
    current = next;
  }
  return current;
}

// The tbsCertificate of `cert` as it was encoded (OpenSSL keeps the received encoding).
bool TbsCertificate(X509 *cert, Encoding &der, const UINT8 *&tbs, std::size_t &tbsSize) {
  unsigned char *encoded = nullptr;
  const int length = i2d_X509(cert, &encoded);
  der.reset(encoded);
  if (length <= 0 || encoded == nullptr) {
    return false;
  }
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE, ... }: the first element inside.
  const unsigned char *cursor = encoded;
  long contentLength = 0;
  int tag = 0;
  int objectClass = 0;
  if ((ASN1_get_object(&cursor, &contentLength, &tag, &objectClass, length) & 0x80) != 0) {
    return false;
  }
  const unsigned char *inner = cursor;
  const long remaining = length - static_cast<long>(inner - encoded);
  if ((ASN1_get_object(&cursor, &contentLength, &tag, &objectClass, remaining) & 0x80) != 0 ||
      tag != V_ASN1_SEQUENCE) {
    return false;
  }
  tbs = inner;
  tbsSize = static_cast<std::size_t>(cursor - inner) + static_cast<std::size_t>(contentLength);
  return tbsSize <= static_cast<std::size_t>(remaining);
}

// SHA-256 of the value bytes of the signer subject's first CommonName followed by the
// tbsCertificate of the top of the embedded chain.
bool SignerIdentity(X509 *signer, STACK_OF(X509) * embedded, UINT8 *out) {
  const X509_NAME *subject = X509_get_subject_name(signer);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) {
    return false;
  }
  const ASN1_STRING *commonName = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  Encoding der;
  const UINT8 *tbs = nullptr;
  std::size_t tbsSize = 0;
  if (commonName == nullptr || !TbsCertificate(TopOfChain(signer, embedded), der, tbs, tbsSize)) {
    return false;
  }
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  unsigned int length = 0;
  return context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(context.get(), ASN1_STRING_get0_data(commonName),
                          static_cast<std::size_t>(ASN1_STRING_length(commonName))) == 1 &&
         EVP_DigestUpdate(context.get(), tbs, tbsSize) == 1 &&
         EVP_DigestFinal_ex(context.get(), out, &length) == 1 && length == kDigestSize;
}

// The DER of `signer` as the SignedData embeds it (a certificate decoded and not changed is
// encoded again byte for byte).
bool SignerCertificate(X509 *signer, std::vector<UINT8> &out) {
  const int size = i2d_X509(signer, nullptr);
  if (size <= 0) {
    return false;
  }
  out.resize(static_cast<std::size_t>(size));
  UINT8 *p = out.data();
  return i2d_X509(signer, &p) == size;
}

// The 256-byte modulus of an RSA-2048 key with exponent 65537.
bool Rsa2048Modulus(EVP_PKEY *key, UINT8 *out) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return false;
  }
  BIGNUM *modulus = nullptr;
  BIGNUM *exponent = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) == 1;
  Owned<BIGNUM, BN_free> ownedModulus(modulus);
  Owned<BIGNUM, BN_free> ownedExponent(exponent);
  return got && BN_num_bits(modulus) == 2048 && BN_is_word(exponent, kRsaExponent) &&
         BN_bn2binpad(modulus, out, kRsa2048Size) == static_cast<int>(kRsa2048Size);
}

// The RSA public key of a 256-byte big-endian modulus and exponent 65537.
Owned<EVP_PKEY, EVP_PKEY_free> Rsa2048Key(const UINT8 *modulusBytes) {
  Owned<BIGNUM, BN_free> modulus(BN_bin2bn(modulusBytes, kRsa2048Size, nullptr));
  Owned<BIGNUM, BN_free> exponent(BN_new());
  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> builder(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !builder || BN_set_word(exponent.get(), kRsaExponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    return nullptr;
  }
  Owned<OSSL_PARAM, OSSL_PARAM_free> parameters(OSSL_PARAM_BLD_to_param(builder.get()));
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *key = nullptr;
  if (!parameters || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, parameters.get()) != 1) {
    return nullptr;
  }
  return Owned<EVP_PKEY, EVP_PKEY_free>(key);
}

} // namespace

// The calls of one authenticated write hand the service the same CertData several times
// (the signer count, then one verification per candidate certificate) and the same trusted
// certificates write after write. Decoding is what costs (OpenSSL 3 decodes a certificate in
// about a hundred microseconds, more than a signature check), so the last SignedData, the
// signer it was last verified for, and recently used trusted certificates are kept, each
// matched by its exact bytes: an answer never depends on what is kept.
struct SignatureServiceCache {
  static constexpr std::size_t kTrustedKept = 64;

  std::vector<UINT8> SignedBytes;
  ParsedSignedData Parsed;
  bool ParsedOk = false;
  // The signer that verified over VerifiedDigest, within Parsed.
  X509 *VerifiedSigner = nullptr;
  std::array<UINT8, kDigestSize> VerifiedDigest{};
  std::vector<std::pair<std::vector<UINT8>, Owned<X509, X509_free>>> Trusted;

  // The SignedData of bytes[0, size), decoded once for a run of calls with the same bytes.
  const ParsedSignedData *SignedData(const UINT8 *bytes, UINTN size) {
    if (!(bytes != nullptr && size == SignedBytes.size() && size > 0 &&
          std::memcmp(bytes, SignedBytes.data(), size) == 0)) {
      Parsed = ParsedSignedData{};
      VerifiedSigner = nullptr;
      ParsedOk = ParseSignedData(bytes, size, Parsed);
      // Only bytes that decoded are kept (the size of others may be anything).
      if (ParsedOk) {
        SignedBytes.assign(bytes, bytes + size);
      } else {
        SignedBytes.clear();
      }
    }
    return ParsedOk ? &Parsed : nullptr;
  }
  // The one signer of `parsed`, verified over `digest`.
  X509 *Signer(const UINT8 *digest) {
    if (VerifiedSigner == nullptr || std::memcmp(VerifiedDigest.data(), digest, kDigestSize) != 0) {
      VerifiedSigner = VerifyOneSigner(Parsed.Signed, digest);
      std::memcpy(VerifiedDigest.data(), digest, kDigestSize);
    }
    return VerifiedSigner;
  }
  // The certificate of bytes[0, size), decoded once; null when it is not one certificate.
  X509 *TrustedCertificate(const UINT8 *bytes, UINTN size) {
    for (const auto &[der, cert] : Trusted) {
      if (der.size() == size && std::memcmp(der.data(), bytes, size) == 0) {
        return cert.get();
      }
    }
    auto cert = ParseCertificate(bytes, size);
    if (!cert) {
      return nullptr;
    }
    if (Trusted.size() == kTrustedKept) {
      Trusted.erase(Trusted.begin());
    }
    Trusted.emplace_back(std::vector<UINT8>(bytes, bytes + size), std::move(cert));
    return Trusted.back().second.get();
  }
};

bool ReadSignedDataSigners(const UINT8 *certData, UINTN certDataSize, SignedDataSigners *out) {
  ParsedSignedData parsed;
  const bool read = ParseSignedData(certData, certDataSize, parsed);
  ERR_clear_error();
  if (!read) {
    return false;
  }
  PKCS7_SIGNED *sd = parsed.Signed;
  *out = {};
  out->signerInfos = SignerCount(sd);
  for (int i = 0; i < sk_X509_num(sd->cert); ++i) {
    std::vector<UINT8> der;
    if (SignerCertificate(sk_X509_value(sd->cert, i), der)) {
      out->embedded.push_back(std::move(der));
    }
  }
  PKCS7_SIGNER_INFO *info = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
  if (info != nullptr && info->issuer_and_serial != nullptr && sd->cert != nullptr) {
    X509 *signer = X509_find_by_issuer_and_serial(sd->cert, info->issuer_and_serial->issuer,
                                                  info->issuer_and_serial->serial);
    if (signer != nullptr) {
      SignerCertificate(signer, out->signer);
    }
  }
  ERR_clear_error();
  return true;
}

OpenSslSignatureService::OpenSslSignatureService()
    : protocol_{&OpenSslSignatureService::CheckRsaSignature, &OpenSslSignatureService::CheckPkcs7,
                &OpenSslSignatureService::HashBuffers},
      cache_(new SignatureServiceCache) {
  // Room for a modulus, a digest or a typical signer certificate, so that answers keep their
  // place from one call to the next.
  answer_.reserve(4096);
}

OpenSslSignatureService::~OpenSslSignatureService() {
  delete cache_;
}

bool OpenSslSignatureService::HoldsAnswer(const UINT8 *address, UINTN size) const {
  const auto begin = reinterpret_cast<std::uintptr_t>(answer_.data());
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return at >= begin && at - begin <= answer_.size() && size <= answer_.size() - (at - begin);
}

template <typename Fill>
bool OpenSslSignatureService::Answer(UINT8 **data, UINTN *dataSize, Fill fill) {
  // A failed call leaves the earlier answer and the caller's pointers as they were.
  std::vector<UINT8> answer;
  if (!fill(answer)) {
    return false;
  }
  // Assigned, not moved: the answer memory stays where it was while it is large enough.
  answer_.assign(answer.begin(), answer.end());
  *data = answer_.data();
  *dataSize = answer_.size();
  return true;
}

EFI_STATUS OpenSslSignatureService::CheckRsaSignature(SIGNATURE_SERVICE_PROTOCOL *This,
                                                      const SIGNATURE_SERVICE_BLOB *Key,
                                                      const SIGNATURE_SERVICE_BLOB *Hash,
                                                      const UINT8 *Signature, UINTN SignatureSize,
                                                      UINT32 Mode) {
  const ErrorQueueReset reset;
  if (This == nullptr || Key == nullptr || Hash == nullptr || Signature == nullptr ||
      Key->Bytes == nullptr || Hash->Bytes == nullptr || Mode != SIGNATURE_MODE_CHECK) {
    return EFI_INVALID_PARAMETER;
  }
  if (Key->Algorithm != EFI_CERT_RSA2048_GUID ||
      Hash->Algorithm != EFI_HASH_ALGORITHM_SHA256_GUID) {
    return EFI_UNSUPPORTED;
  }
  if (Key->Size != kRsa2048Size || Hash->Size != kDigestSize || SignatureSize != kRsa2048Size) {
    return EFI_INVALID_PARAMETER;
  }
  // A 256-byte modulus whose top bit is clear is not an RSA-2048 key.
  if ((Key->Bytes[0] & 0x80) == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  const auto key = Rsa2048Key(Key->Bytes);
  if (!key || !VerifiesOverDigest(key.get(), Hash->Bytes, Signature, SignatureSize)) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

EFI_STATUS OpenSslSignatureService::CheckPkcs7(SIGNATURE_SERVICE_PROTOCOL *This, const UINT8 *Pkcs7,
                                               UINTN Pkcs7Size, const UINT8 *TrustedCert,
                                               UINTN TrustedCertSize, UINT8 **Data, UINTN *DataSize,
                                               UINT8 Operation, UINT32 Mode) {
  const ErrorQueueReset reset;
  if (This == nullptr || Pkcs7 == nullptr || Data == nullptr || *Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto &service = *reinterpret_cast<OpenSslSignatureService *>(This);

  if (Operation == PKCS7_OP_SINGLE_SIGNER) {
    if (Mode != SIGNATURE_MODE_CHECK) {
      return EFI_INVALID_PARAMETER;
    }
    const ParsedSignedData *parsed = service.cache_->SignedData(Pkcs7, Pkcs7Size);
    if (parsed == nullptr) {
      return EFI_SECURITY_VIOLATION;
    }
    **Data = SignerCount(parsed->Signed) == 1 ? 1 : 0;
    return EFI_SUCCESS;
  }

  const bool trusted =
      Operation == PKCS7_OP_VERIFY_TRUSTED || Operation == PKCS7_OP_VERIFY_ANSWER_TRUSTED;
  if (!trusted && Operation != PKCS7_OP_SIGNER_DIGEST && Operation != PKCS7_OP_SIGNER_RSA_KEY) {
    return EFI_UNSUPPORTED;
  }
  if (Mode != SIGNATURE_MODE_VERIFY || DataSize == nullptr || *DataSize != kDigestSize ||
      (trusted && (TrustedCert == nullptr || TrustedCertSize == 0))) {
    return EFI_INVALID_PARAMETER;
  }
  // The digest is copied first: it may lie in the answer memory of an earlier call.
  UINT8 digest[kDigestSize];
  std::memcpy(digest, *Data, kDigestSize);
  const ParsedSignedData *parsed = service.cache_->SignedData(Pkcs7, Pkcs7Size);
  if (parsed == nullptr) {
    return EFI_SECURITY_VIOLATION;
  }
  X509 *signer = service.cache_->Signer(digest);
  if (signer == nullptr) {
    return EFI_SECURITY_VIOLATION;
  }

  switch (Operation) {
  case PKCS7_OP_VERIFY_TRUSTED:
  case PKCS7_OP_VERIFY_ANSWER_TRUSTED: {
    X509 *trustedCert = service.cache_->TrustedCertificate(TrustedCert, TrustedCertSize);
    if (trustedCert == nullptr || !ChainsTo(signer, parsed->Signed->cert, trustedCert)) {
      return EFI_SECURITY_VIOLATION;
    }
    // The answer is the certificate whose key made the signature, not the one it chains to:
    // the caller compares it with the platform key, which only the key itself may match.
    if (Operation == PKCS7_OP_VERIFY_ANSWER_TRUSTED &&
        !service.Answer(Data, DataSize, [&](std::vector<UINT8> &answer) {
          return SignerCertificate(signer, answer);
        })) {
      return EFI_SECURITY_VIOLATION;
    }
    return EFI_SUCCESS;
  }
  case PKCS7_OP_SIGNER_RSA_KEY:
    return service.Answer(Data, DataSize,
                          [&](std::vector<UINT8> &answer) {
                            answer.resize(kRsa2048Size);
                            return Rsa2048Modulus(X509_get0_pubkey(signer), answer.data());
                          })
               ? EFI_SUCCESS
               : EFI_SECURITY_VIOLATION;
  default: // PKCS7_OP_SIGNER_DIGEST
    return service.Answer(Data, DataSize,
                          [&](std::vector<UINT8> &answer) {
                            answer.resize(kDigestSize);
                            return SignerIdentity(signer, parsed->Signed->cert, answer.data());
                          })
               ? EFI_SUCCESS
               : EFI_SECURITY_VIOLATION;
  }
}

EFI_STATUS OpenSslSignatureService::HashBuffers(SIGNATURE_SERVICE_PROTOCOL *This,
                                                const EFI_GUID *Algorithm, UINTN Count,
                                                const UINT8 *const *Addresses, const UINTN *Lengths,
                                                UINT8 *Digest) {
  const ErrorQueueReset reset;
  if (This == nullptr || Algorithm == nullptr || Digest == nullptr ||
      (Count > 0 && (Addresses == nullptr || Lengths == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Algorithm != EFI_HASH_ALGORITHM_SHA256_GUID) {
    return EFI_UNSUPPORTED;
  }
  for (UINTN i = 0; i < Count; ++i) {
    if (Addresses[i] == nullptr && Lengths[i] != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN i = 0; i < Count; ++i) {
    if (Lengths[i] != 0 && EVP_DigestUpdate(context.get(), Addresses[i], Lengths[i]) != 1) {
      return EFI_DEVICE_ERROR;
    }
  }
  UINT8 out[kDigestSize];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), out, &length) != 1 || length != kDigestSize) {
    return EFI_DEVICE_ERROR;
  }
  std::memcpy(Digest, out, kDigestSize);
  return EFI_SUCCESS;
}
