// Test-side cryptography over OpenSSL 3: keys, X.509 certificates and detached PKCS #7
// SignedData made while the tests run, so that no key, certificate or signature is copied
// from elsewhere.
//
//   using namespace testkit::crypto;
//   Key rootKey = CachedKey(KeyType::Rsa2048, 0);
//   Certificate root = SelfSigned(rootKey, {.Subject = {{"CN", "Root"}}, .Basic = CaBasic()});
//   Key signerKey = CachedKey(KeyType::Rsa2048, 1);
//   Certificate signer = Issued(signerKey, {.Subject = {{"CN", "Signer"}}}, root, rootKey);
//   Bytes der = MakeSignedData(content, {.Signers = {{signer, signerKey}}, .Extra = {root}});
//
// Keys and certificates are handles that share the OpenSSL object they hold: copies are
// cheap and see the same object. Every failure of OpenSSL, and every request the kit cannot
// make (extensions on a version 1 certificate, an RSA accessor on an EC key), throws
// std::runtime_error with OpenSSL's error text where it has one.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace testkit::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- Digests ------------------------------------------------------------------------------

enum class Digest { Sha1, Sha256, Sha384, Sha512 };

Bytes Hash(Digest digest, ByteView message);
std::array<std::uint8_t, 32> Sha256(ByteView message);

// ---- Keys ---------------------------------------------------------------------------------

enum class KeyType { Rsa2048, Rsa3072, Rsa4096, EcP256 };

class Key {
public:
  // A new key pair (RSA keys with public exponent 65537).
  static Key Generate(KeyType type);

  KeyType Type() const { return type_; }
  bool IsRsa() const { return type_ != KeyType::EcP256; }
  EVP_PKEY *Native() const { return key_.get(); }

  // The RSA modulus and public exponent, big-endian without leading zero bytes (the modulus of
  // an RSA-2048 key is 256 bytes).
  Bytes RsaModulus() const;
  Bytes RsaExponent() const;
  // The EC public point as SubjectPublicKeyInfo carries it (uncompressed: 04 || X || Y).
  Bytes EcPoint() const;
  // The DER SubjectPublicKeyInfo.
  Bytes PublicKeyInfoDer() const;

  // Takes a key pair of the given type.
  Key(KeyType type, std::shared_ptr<EVP_PKEY> key) : type_(type), key_(std::move(key)) {}

private:
  KeyType type_;
  std::shared_ptr<EVP_PKEY> key_;
};

// The index-th key of the type for this process: generated on first use, then the same key
// every time (RSA key generation is slow). Different indexes give different keys.
Key CachedKey(KeyType type, unsigned index = 0);

// PKCS #1 v1.5 (RSA) or ECDSA (DER signature value) signature over an already computed
// digest made with `digest`.
Bytes SignDigest(const Key &key, Digest digest, ByteView digestBytes);

// ---- Names --------------------------------------------------------------------------------

// How a name value is encoded. Default lets OpenSSL choose per attribute (PrintableString for
// C, IA5String for DC and emailAddress, UTF8String otherwise); the others force the type. A
// Bmp value is given in UTF-8 and stored as UCS-2 big-endian (characters below U+10000 only).
enum class StringType { Default, Utf8, Printable, Ia5, Teletex, Bmp };

struct NameEntry {
  std::string Attribute; // a short name (CN, C, ST, L, O, OU, DC, emailAddress) or an OID
  std::string Value;
  StringType Type = StringType::Default;
  bool JoinPrevious = false; // in the same RDN as the entry before (a multi-valued RDN)
};
// A distinguished name: its entries in encoding order.
using Name = std::vector<NameEntry>;

// ---- Certificates -------------------------------------------------------------------------

struct BasicConstraints {
  bool Ca = true;
  std::optional<long> PathLength = std::nullopt;
  bool Critical = true;
};
inline BasicConstraints CaBasic(std::optional<long> pathLength = std::nullopt) {
  return {true, pathLength, true};
}

struct CertificateOptions {
  Name Subject = {{"CN", "Test certificate"}};
  // None: the issuer's subject (the subject itself when self-signed).
  std::optional<Name> Issuer = std::nullopt;
  Bytes Serial = {0x01};                                // big-endian magnitude
  int Version = 3;                                      // 1, 2 or 3
  std::int64_t NotBefore = 1577836800;                  // 2020-01-01 00:00:00 (UTCTime)
  std::int64_t NotAfter = 4102444800;                   // 2100-01-01 00:00:00 (GeneralizedTime)
  std::optional<BasicConstraints> Basic = std::nullopt; // version 3 only
  // keyUsage in OpenSSL's configuration form, e.g. "critical,digitalSignature,keyCertSign".
  std::optional<std::string> KeyUsage = std::nullopt; // version 3 only
  // subjectKeyIdentifier, and authorityKeyIdentifier when the issuer has one (version 3).
  bool KeyIdentifiers = false;
  Digest SignatureDigest = Digest::Sha256;
};

class Certificate {
public:
  // Parses a DER certificate (throws when it is not one, or has bytes after it).
  static Certificate FromDer(ByteView der);

  X509 *Native() const { return cert_.get(); }
  Bytes Der() const;
  // The tbsCertificate element of Der(), as encoded there.
  Bytes TbsDer() const;
  // The DER of the subject and issuer names.
  Bytes SubjectDer() const;
  Bytes IssuerDer() const;

  explicit Certificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}

private:
  std::shared_ptr<X509> cert_;
};

Certificate SelfSigned(const Key &key, const CertificateOptions &options = {});
// A certificate of subjectKey's public key signed by issuerKey, the key of `issuer`.
Certificate Issued(const Key &subjectKey, const CertificateOptions &options,
                   const Certificate &issuer, const Key &issuerKey);

// ---- PKCS #7 SignedData -------------------------------------------------------------------

struct Signer {
  Certificate Cert;
  Key PrivateKey;
  Digest DigestAlgorithm = Digest::Sha256;
};

// The cached RSA-2048 key `keyIndex` and a self-signed certificate of it whose subject is
// CN=commonName: a key holder the Secure Boot tests and benchmarks enrol and sign with.
Signer SelfSignedSigner(unsigned keyIndex, const std::string &commonName);

struct SignedDataOptions {
  std::vector<Signer> Signers; // one SignerInfo each (in the DER order of the SET)
  // Embedded after the signers' own certificates (the rest of a chain, or unrelated ones).
  std::vector<Certificate> Extra = {};
  bool EmbedSignerCertificates = true;
  // Signed attributes (contentType, signingTime, messageDigest) in each SignerInfo; without
  // them the signature is over the DigestInfo of the content's digest.
  bool SignedAttributes = true;
  bool Detached = true;     // false: the content is carried inside
  bool ContentInfo = false; // false: the bare SignedData; true: wrapped in a ContentInfo
};

// The DER PKCS #7 SignedData over `content` (content type id-data).
Bytes MakeSignedData(ByteView content, const SignedDataOptions &options);

} // namespace testkit::crypto
