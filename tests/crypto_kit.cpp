// Test-side cryptography over OpenSSL 3 (see crypto_kit.h).
#include "tests/crypto_kit.h"
#include "host/owned.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace testkit::crypto {
namespace {

// Turns key, certificate and signing requests into OpenSSL objects and DER bytes for tests.
// OpenSSL results pass through NotNull, Succeeds or an explicit check, and failures end in Fail,
// which throws. SelfSigned and Issued both go through MakeCertificate, and MakeSignedData then
// signs with the certificate and key pairs held in Signer. Keys and certificates are shared
// pointers to OpenSSL objects, while short-lived objects sit in Owned so that a throw still frees
// them. CachedKey's map, guarded by a mutex, is the state that lasts between calls.
[[noreturn]] void Fail(const std::string &what) {
  std::string text = "crypto kit: " + what;
  // ERR_get_error removes the oldest entry as it returns it, so the loop ends at 0 with this
  // thread's queue empty and a later failure does not report these errors again.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += "; ";
    text += buffer;
  }
  throw std::runtime_error(text);
}

using host::Owned;

// Hands the pointer back unchanged so that a creating call can be wrapped in place, before an
// Owned or shared_ptr takes it. Ownership stays with the caller.
template <class T>
T *NotNull(T *object, const char *what) {
  if (object == nullptr) {
    Fail(what);
  }
  return object;
}

// Tests for a positive result rather than for 1, because some OpenSSL calls return a size on
// success (X509_sign gives the signature length) and some report failure with a negative number.
void Succeeds(int result, const char *what) {
  if (result <= 0) {
    Fail(what);
  }
}

// Many OpenSSL functions take an int length, and several read a negative one as "measure the
// string yourself". Checking before the cast keeps a large size from turning into such a value.
int ShortLength(std::size_t length, const char *what) {
  if (length > static_cast<std::size_t>(INT_MAX)) {
    Fail(std::string(what) + ": too long");
  }
  return static_cast<int>(length);
}

// The DER bytes an i2d function writes for `object`.
template <class T, class Encoder>
Bytes Encode(T *object, Encoder encoder, const char *what) {
  // A null output pointer makes the i2d function allocate the buffer itself. It has to be released
  // with OPENSSL_free once copied.
  unsigned char *out = nullptr;
  const int length = encoder(object, &out);
  if (length <= 0 || out == nullptr) {
    Fail(what);
  }
  Bytes bytes(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

const EVP_MD *MessageDigest(Digest digest) {
  switch (digest) {
  case Digest::Sha1:
    return EVP_sha1();
  case Digest::Sha256:
    return EVP_sha256();
  case Digest::Sha384:
    return EVP_sha384();
  case Digest::Sha512:
    return EVP_sha512();
  }
  // Reached for a value outside the enumeration. Fail does not return, so no result is needed
  // after it.
  Fail("unknown digest");
}

// The header length and content length of the DER element at `at`.
struct Element {
  std::size_t Header;
  std::size_t Length;
};
// Reads a one-byte tag followed by a short or long length. For 30 82 01 0A the length byte 82
// announces two more bytes, so Length is 0x010A = 266 and Header is 2 + 2 = 4.
Element ReadElement(ByteView bytes, std::size_t at) {
  if (at + 2 > bytes.size()) {
    Fail("DER element runs past the end");
  }
  std::size_t header = 2;
  std::size_t length = bytes[at + 1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    // A count of 0 is the indefinite form, which DER forbids. A count above the size of size_t
    // would shift the leading bytes out of the result.
    if (count == 0 || count > sizeof(std::size_t) || at + 2 + count > bytes.size()) {
      Fail("DER length is malformed");
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | bytes[at + 2 + i];
    }
    header += count;
  }
  // The checks above guarantee that at + header is within the view, so the subtraction cannot
  // wrap, whereas adding a huge length to the position could.
  if (length > bytes.size() - at - header) {
    Fail("DER element runs past the end");
  }
  return {header, length};
}

// UTF-8 to UCS-2 big-endian (characters below U+10000).
std::string Ucs2BigEndian(const std::string &utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    unsigned code = 0;
    std::size_t extra = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      extra = 2;
    } else {
      // Four-byte sequences land here because their characters do not fit in one 16-bit unit, and
      // so does a continuation byte found where a character should start.
      Fail("BMP name value: character outside U+0000..U+FFFF or bad UTF-8");
    }
    // i + extra is the index of the character's last byte, so it must lie inside the string before
    // the loop below reads it.
    if (i + extra >= utf8.size() && extra != 0) {
      Fail("BMP name value: truncated UTF-8");
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives
      // 0xE9, which is written as 00 E9.
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    i += 1 + extra;
  }
  return out;
}

// Adds the entries in the order given. OpenSSL copies the attribute and the value into the name,
// so both temporaries may go at the end of each pass.
Owned<X509_NAME, X509_NAME_free> BuildName(const Name &name) {
  Owned<X509_NAME, X509_NAME_free> built(NotNull(X509_NAME_new(), "X509_NAME_new"));
  for (const NameEntry &entry : name) {
    // The 0 lets the text be a registered name as well as a dotted OID.
    Owned<ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_txt2obj(entry.Attribute.c_str(), 0));
    if (!object) {
      Fail("unknown name attribute " + entry.Attribute);
    }
    std::string value = entry.Value;
    // MBSTRING_UTF8 asks OpenSSL to convert the text and pick a string type for the attribute. The
    // V_ASN1 types below store the bytes as given, which is why a Bmp value has to be converted
    // first.
    int type = MBSTRING_UTF8;
    switch (entry.Type) {
    case StringType::Default:
      break;
    case StringType::Utf8:
      type = V_ASN1_UTF8STRING;
      break;
    case StringType::Printable:
      type = V_ASN1_PRINTABLESTRING;
      break;
    case StringType::Ia5:
      type = V_ASN1_IA5STRING;
      break;
    case StringType::Teletex:
      type = V_ASN1_T61STRING;
      break;
    case StringType::Bmp:
      type = V_ASN1_BMPSTRING;
      value = Ucs2BigEndian(entry.Value);
      break;
    }
    // Position -1 appends. The last argument decides the grouping: 0 starts a new RDN and -1 puts
    // the entry in the RDN of the one before it.
    Succeeds(X509_NAME_add_entry_by_OBJ(built.get(), object.get(), type,
                                        reinterpret_cast<const unsigned char *>(value.data()),
                                        ShortLength(value.size(), "name value"), -1,
                                        entry.JoinPrevious ? -1 : 0),
             ("name entry " + entry.Attribute).c_str());
  }
  return built;
}

// A null issuer means self-signed: the certificate then stands in as its own issuer for the name
// and for the extensions. The signature comes last because it covers the fields set before it.
Certificate MakeCertificate(const Key &subjectKey, const CertificateOptions &options, X509 *issuer,
                            const Key &issuerKey) {
  if (options.Version < 1 || options.Version > 3) {
    Fail("certificate version must be 1, 2 or 3");
  }
  if (options.Version != 3 && (options.Basic || options.KeyUsage || options.KeyIdentifiers)) {
    Fail("extensions need a version 3 certificate");
  }
  std::shared_ptr<X509> cert(NotNull(X509_new(), "X509_new"), X509_free);
  X509 *x = cert.get();
  // The encoded version counts from zero, so version 3 is stored as 2.
  Succeeds(X509_set_version(x, options.Version - 1), "X509_set_version");

  // The bytes are read as an unsigned number, so a serial of 80 01 becomes 32769 and not a
  // negative value.
  Owned<BIGNUM, BN_free> serial(NotNull(
      BN_bin2bn(options.Serial.data(), ShortLength(options.Serial.size(), "serial"), nullptr),
      "BN_bin2bn"));
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> serialInteger(
      NotNull(BN_to_ASN1_INTEGER(serial.get(), nullptr), "BN_to_ASN1_INTEGER"));
  Succeeds(X509_set_serialNumber(x, serialInteger.get()), "X509_set_serialNumber");

  // ASN1_TIME_set chooses the encoding from the year: UTCTime for 1950 to 2049, GeneralizedTime
  // outside that range.
  Owned<ASN1_TIME, ASN1_TIME_free> notBefore(
      NotNull(ASN1_TIME_set(nullptr, static_cast<time_t>(options.NotBefore)), "notBefore"));
  Owned<ASN1_TIME, ASN1_TIME_free> notAfter(
      NotNull(ASN1_TIME_set(nullptr, static_cast<time_t>(options.NotAfter)), "notAfter"));
  Succeeds(X509_set1_notBefore(x, notBefore.get()), "X509_set1_notBefore");
  Succeeds(X509_set1_notAfter(x, notAfter.get()), "X509_set1_notAfter");

  auto subject = BuildName(options.Subject);
  Succeeds(X509_set_subject_name(x, subject.get()), "X509_set_subject_name");
  // An explicit issuer name wins over the real issuer's subject, so a certificate can name one
  // issuer and be signed by the key of another.
  if (options.Issuer) {
    Succeeds(X509_set_issuer_name(x, BuildName(*options.Issuer).get()), "X509_set_issuer_name");
  } else {
    Succeeds(
        X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject.get()),
        "X509_set_issuer_name");
  }
  Succeeds(X509_set_pubkey(x, subjectKey.Native()), "X509_set_pubkey");

  X509V3_CTX context;
  // The context tells the extension code where to find the keys. The subject key identifier is
  // hashed from the public key in x, so the key must be set before the extensions are built.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  auto addExtension = [&](int nid, const std::string &value) {
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension) {
      Fail("extension " + value);
    }
    // X509_add_ext stores a copy, so the Owned extension still frees its own object.
    Succeeds(X509_add_ext(x, extension.get(), -1), "X509_add_ext");
  };
  if (options.Basic) {
    // Builds OpenSSL's configuration text. CaBasic(2) gives "critical,CA:TRUE,pathlen:2".
    std::string value = options.Basic->Critical ? "critical," : "";
    value += options.Basic->Ca ? "CA:TRUE" : "CA:FALSE";
    if (options.Basic->PathLength) {
      value += ",pathlen:" + std::to_string(*options.Basic->PathLength);
    }
    addExtension(NID_basic_constraints, value);
  }
  if (options.KeyUsage) {
    addExtension(NID_key_usage, *options.KeyUsage);
  }
  if (options.KeyIdentifiers) {
    // The subject identifier goes first because a self-signed certificate is its own issuer, and
    // the authority identifier below is then copied from it.
    addExtension(NID_subject_key_identifier, "hash");
    // "keyid:always" is an error when the issuer has no subject key identifier, so the extension
    // is left out for such an issuer.
    if (issuer == nullptr || X509_get_ext_by_NID(issuer, NID_subject_key_identifier, -1) >= 0) {
      addExtension(NID_authority_key_identifier, "keyid:always");
    }
  }
  Succeeds(X509_sign(x, issuerKey.Native(), MessageDigest(options.SignatureDigest)), "X509_sign");
  return Certificate(std::move(cert));
}

} // namespace

// ---- Digests ----------------------------------------------------------------------------

Bytes Hash(Digest digest, ByteView message) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // An empty view may hold a null pointer. This byte gives OpenSSL a valid address to go with the
  // zero length.
  static const unsigned char kEmpty = 0;
  Succeeds(EVP_Digest(message.empty() ? &kEmpty : message.data(), message.size(), out.data(),
                      &length, MessageDigest(digest), nullptr),
           "EVP_Digest");
  out.resize(length);
  return out;
}

std::array<std::uint8_t, 32> Sha256(ByteView message) {
  const Bytes digest = Hash(Digest::Sha256, message);
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// ---- Keys -------------------------------------------------------------------------------

Key Key::Generate(KeyType type) {
  EVP_PKEY *key = nullptr;
  switch (type) {
  case KeyType::Rsa2048:
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the cast is needed: a
    // plain int would be passed with the wrong width.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
    break;
  case KeyType::Rsa3072:
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(3072));
    break;
  case KeyType::Rsa4096:
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(4096));
    break;
  case KeyType::EcP256:
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    break;
  }
  return Key(type, std::shared_ptr<EVP_PKEY>(NotNull(key, "key generation"), EVP_PKEY_free));
}

// The lock is held while a key is generated, so two threads asking for the same index cannot make
// two different keys; the second waits and finds the first one's. The returned copy shares the
// cached EVP_PKEY. When generation throws, nothing is stored and the next call tries again.
Key CachedKey(KeyType type, unsigned index) {
  static std::mutex mutex;
  static std::map<std::pair<KeyType, unsigned>, Key> keys;
  const std::lock_guard lock(mutex);
  auto found = keys.find({type, index});
  if (found == keys.end()) {
    found = keys.emplace(std::pair{type, index}, Key::Generate(type)).first;
  }
  return found->second;
}

namespace {

Bytes BigNumberParameter(const Key &key, const char *name) {
  if (!key.IsRsa()) {
    Fail("not an RSA key");
  }
  // Starting from null makes OpenSSL allocate the number, which Owned then frees.
  BIGNUM *raw = nullptr;
  Succeeds(EVP_PKEY_get_bn_param(key.Native(), name, &raw), name);
  Owned<BIGNUM, BN_free> number(raw);
  // BN_num_bytes counts the significant bytes, so the result has no leading zeros.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(number.get())));
  BN_bn2bin(number.get(), out.data());
  return out;
}

} // namespace

Bytes Key::RsaModulus() const {
  return BigNumberParameter(*this, OSSL_PKEY_PARAM_RSA_N);
}

Bytes Key::RsaExponent() const {
  return BigNumberParameter(*this, OSSL_PKEY_PARAM_RSA_E);
}

Bytes Key::EcPoint() const {
  if (IsRsa()) {
    Fail("not an EC key");
  }
  // The first call has no buffer and just reports the size; the second fills a buffer of that
  // size.
  std::size_t length = 0;
  Succeeds(EVP_PKEY_get_octet_string_param(Native(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                           &length),
           "EC point size");
  Bytes point(length);
  Succeeds(EVP_PKEY_get_octet_string_param(Native(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                           point.data(), point.size(), &length),
           "EC point");
  point.resize(length);
  return point;
}

Bytes Key::PublicKeyInfoDer() const {
  return Encode(Native(), i2d_PUBKEY, "i2d_PUBKEY");
}

// Signs the digest bytes as they are, without hashing them again. `digest` must name the algorithm
// that made them, since an RSA signature also encodes that algorithm's identifier.
Bytes SignDigest(const Key &key, Digest digest, ByteView digestBytes) {
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(
      NotNull(EVP_PKEY_CTX_new(key.Native(), nullptr), "EVP_PKEY_CTX_new"));
  Succeeds(EVP_PKEY_sign_init(context.get()), "EVP_PKEY_sign_init");
  // Padding is an RSA setting; asking for it on an EC key would fail and throw.
  if (key.IsRsa()) {
    Succeeds(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), "RSA padding");
  }
  Succeeds(EVP_PKEY_CTX_set_signature_md(context.get(), MessageDigest(digest)), "signature md");
  std::size_t length = 0;
  Succeeds(EVP_PKEY_sign(context.get(), nullptr, &length, digestBytes.data(), digestBytes.size()),
           "EVP_PKEY_sign");
  Bytes signature(length);
  Succeeds(EVP_PKEY_sign(context.get(), signature.data(), &length, digestBytes.data(),
                         digestBytes.size()),
           "EVP_PKEY_sign");
  // The size query reports an upper bound. An ECDSA signature is a DER value whose length varies,
  // so the unused tail is cut off.
  signature.resize(length);
  return signature;
}

// ---- Certificates -----------------------------------------------------------------------

Certificate Certificate::FromDer(ByteView der) {
  const unsigned char *cursor = der.data();
  std::shared_ptr<X509> cert(
      d2i_X509(nullptr, &cursor, static_cast<long>(ShortLength(der.size(), "certificate"))),
      X509_free);
  // d2i_X509 moves the cursor past what it parsed, so a cursor short of the end means extra bytes
  // after the certificate.
  if (!cert || cursor != der.data() + der.size()) {
    Fail("not one DER certificate");
  }
  return Certificate(std::move(cert));
}

Bytes Certificate::Der() const {
  return Encode(Native(), i2d_X509, "i2d_X509");
}

// Steps over the outer SEQUENCE header and cuts out the first element together with its own
// header. With an outer header of 4 bytes the copy starts at offset 4. These are the bytes the
// certificate's signature covers.
Bytes Certificate::TbsDer() const {
  const Bytes der = Der();
  const Element outer = ReadElement(der, 0);
  const Element tbs = ReadElement(der, outer.Header);
  const auto begin = der.begin() + static_cast<std::ptrdiff_t>(outer.Header);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(tbs.Header + tbs.Length));
}

Bytes Certificate::SubjectDer() const {
  return Encode(X509_get_subject_name(Native()), i2d_X509_NAME, "i2d_X509_NAME");
}

Bytes Certificate::IssuerDer() const {
  return Encode(X509_get_issuer_name(Native()), i2d_X509_NAME, "i2d_X509_NAME");
}

Certificate SelfSigned(const Key &key, const CertificateOptions &options) {
  return MakeCertificate(key, options, nullptr, key);
}

Certificate Issued(const Key &subjectKey, const CertificateOptions &options,
                   const Certificate &issuer, const Key &issuerKey) {
  return MakeCertificate(subjectKey, options, issuer.Native(), issuerKey);
}

// ---- PKCS #7 SignedData -----------------------------------------------------------------

Signer SelfSignedSigner(unsigned keyIndex, const std::string &commonName) {
  // The key is the one other callers get from CachedKey for this index, so signers made with the
  // same index share a key pair.
  const Key key = CachedKey(KeyType::Rsa2048, keyIndex);
  return {SelfSigned(key, {.Subject = {{"CN", commonName}}}), key};
}

// Works in a fixed order: an open structure, then the signers, then the extra certificates, then
// PKCS7_final, which digests the content and signs.
Bytes MakeSignedData(ByteView content, const SignedDataOptions &options) {
  // PKCS7_PARTIAL keeps the structure open for more signers, and PKCS7_BINARY stops OpenSSL from
  // rewriting line endings in the content before it is digested.
  const int flags =
      PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP | (options.Detached ? PKCS7_DETACHED : 0);
  Owned<PKCS7, PKCS7_free> p7(
      NotNull(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags), "PKCS7_sign"));
  for (const Signer &signer : options.Signers) {
    const int signerFlags = flags | (options.SignedAttributes ? 0 : PKCS7_NOATTR) |
                            (options.EmbedSignerCertificates ? 0 : PKCS7_NOCERTS);
    // The returned signer info belongs to p7, so it is checked but not freed here.
    NotNull(PKCS7_sign_add_signer(p7.get(), signer.Cert.Native(), signer.PrivateKey.Native(),
                                  MessageDigest(signer.DigestAlgorithm), signerFlags),
            "PKCS7_sign_add_signer");
  }
  for (const Certificate &cert : options.Extra) {
    Succeeds(PKCS7_add_certificate(p7.get(), cert.Native()), "PKCS7_add_certificate");
  }
  static const unsigned char kEmpty = 0;
  Owned<BIO, BIO_free> data(NotNull(BIO_new_mem_buf(content.empty() ? &kEmpty : content.data(),
                                                    ShortLength(content.size(), "content")),
                                    "BIO_new_mem_buf"));
  Succeeds(PKCS7_final(p7.get(), data.get(), flags), "PKCS7_final");
  if (options.ContentInfo) {
    return Encode(p7.get(), i2d_PKCS7, "i2d_PKCS7");
  }
  // d.sign is the SignedData inside the ContentInfo and stays owned by p7. Encoding it directly
  // leaves out the outer wrapper and its content type.
  return Encode(p7->d.sign, i2d_PKCS7_SIGNED, "i2d_PKCS7_SIGNED");
}

} // namespace testkit::crypto
