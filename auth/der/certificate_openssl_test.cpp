// The certificate reader against OpenSSL over certificates made while the test runs: RSA and
// EC keys, versions 1 to 3, with and without extensions, names of many shapes and times on
// both sides of the 32-bit range. Every field the reader keeps is compared with what OpenSSL
// reads from the same bytes.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/der/certificate.h"
#include "auth/der/certificate_reader_fixture.h"
#include "tests/crypto_kit.h"

namespace {

using namespace testkit::crypto;

using Entries = std::vector<std::pair<UINT32, std::string>>;

// Gives the reader's OID the same shape as the overload for OpenSSL objects, so the two can be
// compared as vectors.
std::vector<UINT32> Components(const OidValue &oid) {
  return {oid.Components, oid.Components + oid.Count};
}

// OpenSSL's dotted form of an OBJECT IDENTIFIER, as numbers.
std::vector<UINT32> Components(const ASN1_OBJECT *object) {
  char text[256];
  // The last argument of 1 asks for the numeric form even when OpenSSL knows a name for the
  // object; a name would break the digit arithmetic below.
  const int length = OBJ_obj2txt(text, sizeof text, object, 1);
  EXPECT_GT(length, 0);
  std::vector<UINT32> out;
  UINT32 value = 0;
  for (const char *c = text;; ++c) {
    if (*c == '.' || *c == '\0') {
      out.push_back(value);
      value = 0;
      if (*c == '\0') {
        break;
      }
    } else {
      value = value * 10 + static_cast<UINT32>(*c - '0');
    }
  }
  return out;
}

std::vector<UINT32> AlgorithmComponents(const X509_ALGOR *algorithm) {
  const ASN1_OBJECT *object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  return Components(object);
}

std::string Bytes(const ASN1_STRING *s) {
  // Built from pointer and length because the value may contain zero bytes, as BMPString text and
  // signatures do.
  return {reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
          static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// Turns a BMPString value into the text expected of the record: the letter B is stored as 00 42
// and becomes 42. Values without zero bytes pass through unchanged.
std::string WithoutZeros(std::string text) {
  std::erase(text, '\0');
  return text;
}

// What the reader should keep of a name, from OpenSSL's entries: the first attribute of each
// RDN when its type is one the record keeps, and the last emailAddress.
struct ExpectedName {
  Entries Kept;
  std::optional<std::string> Email;
};

ExpectedName Expected(const X509_NAME *name) {
  ExpectedName out;
  // OpenSSL numbers the RDNs from 0, so -1 matches none and the first entry is always looked at.
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (set == lastSet) {
      continue;
    }
    lastSet = set;
    const std::string value = Bytes(X509_NAME_ENTRY_get_data(entry));
    // Stays 0 for a type that is not kept. Such an entry still uses up its RDN, since lastSet has
    // already moved on.
    UINT32 type = 0;
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) {
    case NID_domainComponent:
      type = NAME_TYPE_DOMAIN_COMPONENT;
      break;
    case NID_commonName:
      type = NAME_TYPE_COMMON_NAME;
      break;
    case NID_countryName:
      type = NAME_TYPE_COUNTRY;
      break;
    case NID_localityName:
      type = NAME_TYPE_LOCALITY;
      break;
    case NID_stateOrProvinceName:
      type = NAME_TYPE_STATE_OR_PROVINCE;
      break;
    case NID_organizationName:
      type = NAME_TYPE_ORGANIZATION;
      break;
    case NID_organizationalUnitName:
      type = NAME_TYPE_ORGANIZATIONAL_UNIT;
      break;
    case NID_pkcs9_emailAddress:
      // Overwrites an earlier address, so the last one wins, and leaves type at 0, so an address
      // never lands among the kept entries. Its bytes are not stripped of zeros.
      out.Email = value;
      break;
    default:
      break;
    }
    if (type != 0) {
      out.Kept.emplace_back(type, WithoutZeros(value));
    }
  }
  return out;
}

void ExpectName(const NameRecord &record, const X509_NAME *name) {
  const ExpectedName expected = Expected(name);
  Entries kept;
  for (UINT64 i = 0; i < record.Count; ++i) {
    kept.emplace_back(record.Entries[i].Type, record.Entries[i].Text);
  }
  // Compares types, texts, count and order at once.
  EXPECT_EQ(kept, expected.Kept);
  if (expected.Email) {
    // Has to stop this function on null, because the next lines read through the pointer. The
    // address is compared over its expected length, then its terminator is checked, so a longer
    // text fails as well.
    ASSERT_NE(record.Email, nullptr);
    EXPECT_EQ(std::string(record.Email, expected.Email->size()), *expected.Email);
    EXPECT_EQ(record.Email[expected.Email->size()], '\0');
  } else {
    EXPECT_EQ(record.Email, nullptr);
  }
}

// OpenSSL's reading of a validity time as the record keeps it: seconds since 1970 in 32
// bits, 0 before 1970.
UINT32 Seconds(const ASN1_TIME *time) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
  const std::int64_t seconds = timegm(&tm);
  // The cast keeps the low 32 bits: 7258118400, in the year 2200, becomes 2963151104. Negative
  // values are caught first, as they would otherwise wrap to late dates.
  return seconds < 0 ? 0 : static_cast<UINT32>(seconds);
}

// A BIGNUM has no leading zeros, which matches how the reader keeps a serial: content 00 80 gives
// the single byte 80, and zero gives an empty vector, equal to SerialLength 0.
std::vector<std::uint8_t> Magnitude(const ASN1_INTEGER *integer) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(integer, nullptr), BN_free);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// Every field of the record against OpenSSL's reading of the same certificate.
void ExpectSameAsOpenSsl(const ParsedCertificate &c, const Certificate &certificate,
                         const std::vector<std::uint8_t> &held) {
  X509 *x = certificate.Native();
  // X509_get_version also counts from 0, so version 3 is 2 on both sides.
  EXPECT_EQ(c.Version, static_cast<UINT32>(X509_get_version(x)));
  EXPECT_EQ(std::vector<std::uint8_t>(c.Serial, c.Serial + c.SerialLength),
            Magnitude(X509_get0_serialNumber(x)));
  EXPECT_EQ(Components(c.TbsSignatureAlgorithm), AlgorithmComponents(X509_get0_tbs_sigalg(x)));
  {
    // Each name has its own block so that the label ends with it and a failure is reported under
    // the right name.
    SCOPED_TRACE("issuer");
    ExpectName(c.Issuer, X509_get_issuer_name(x));
  }
  {
    SCOPED_TRACE("subject");
    ExpectName(c.Subject, X509_get_subject_name(x));
  }
  EXPECT_EQ(c.NotBefore, Seconds(X509_get0_notBefore(x)));
  EXPECT_EQ(c.NotAfter, Seconds(X509_get0_notAfter(x)));

  ASN1_OBJECT *keyAlgorithm = nullptr;
  const unsigned char *key = nullptr;
  int keyLength = 0;
  ASSERT_EQ(
      X509_PUBKEY_get0_param(&keyAlgorithm, &key, &keyLength, nullptr, X509_get_X509_PUBKEY(x)), 1);
  EXPECT_EQ(Components(c.KeyAlgorithm), Components(keyAlgorithm));
  // OpenSSL's key bytes start after the unused-bits byte, as PublicKey does.
  EXPECT_EQ(std::vector<std::uint8_t>(c.PublicKey, c.PublicKey + c.PublicKeyLength),
            std::vector<std::uint8_t>(key, key + keyLength));

  const ASN1_BIT_STRING *signature = nullptr;
  const X509_ALGOR *signatureAlgorithm = nullptr;
  X509_get0_signature(&signature, &signatureAlgorithm, x);
  EXPECT_EQ(Components(c.SignatureAlgorithm), AlgorithmComponents(signatureAlgorithm));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.Signature), c.SignatureLength),
            Bytes(signature));

  // Collects what OpenSSL finds and is compared at the end, so an extension or path length seen by
  // one side alone fails even though its value is never compared.
  UINT32 flags = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> basic(
      static_cast<BASIC_CONSTRAINTS *>(
          X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr)),
      BASIC_CONSTRAINTS_free);
  if (basic) {
    flags |= EXTENSION_BASIC_CONSTRAINTS;
    EXPECT_EQ(c.CA, basic->ca ? 0xFFu : 0u);
    // A path length of 0 is still present, so the pointer is tested and not the number.
    if (basic->pathlen != nullptr) {
      flags |= EXTENSION_PATH_LENGTH;
      EXPECT_EQ(c.PathLength, static_cast<UINT32>(ASN1_INTEGER_get(basic->pathlen)));
    }
  }
  std::unique_ptr<ASN1_BIT_STRING, decltype(&ASN1_BIT_STRING_free)> usage(
      static_cast<ASN1_BIT_STRING *>(X509_get_ext_d2i(x, NID_key_usage, nullptr, nullptr)),
      ASN1_BIT_STRING_free);
  if (usage) {
    flags |= EXTENSION_KEY_USAGE;
    UINT32 expected = 0;
    for (int bit = 0; bit < 32; ++bit) {
      // OpenSSL returns 0 for bits past the end of the string, so asking for 32 is fine for a
      // short one. digitalSignature, keyEncipherment and decipherOnly are bits 0, 2 and 8 and give
      // 0x105; the last lies in the second byte.
      expected |= static_cast<UINT32>(ASN1_BIT_STRING_get_bit(usage.get(), bit)) << bit;
    }
    EXPECT_EQ(c.KeyUsage, expected);
  }
  EXPECT_EQ(c.ExtensionFlags, flags);

  EXPECT_EQ(c.CertificateStart, held.data());
  // Holds because the buffer contains one certificate and nothing after it.
  EXPECT_EQ(c.CertificateLength, held.size());
  const auto tbs = certificate.TbsDer();
  EXPECT_EQ(std::vector<std::uint8_t>(c.TbsStart, c.TbsStart + c.TbsLength), tbs);
  // The tbsCertificate starts right after the outer header. A length byte below 0x80 makes that
  // header 2 bytes; 0x82 announces two more length bytes and makes it 4.
  EXPECT_EQ(c.TbsStart, held.data() + (held[1] & 0x80 ? 2 + (held[1] & 0x7F) : 2));
}

// ---- The certificates -----------------------------------------------------------------

const Name ALL_TYPES = {{"C", "GB"},  {"ST", "Kent"}, {"L", "Deal"},
                        {"O", "Org"}, {"OU", "Unit"}, {"CN", "All types"}};
const Name DOMAIN_USER = {
    {"DC", "com"}, {"DC", "example"}, {"CN", "Domain user"}, {"emailAddress", "user@example.com"}};
const Name MULTI_VALUED = {{"CN", "first of its RDN"},
                           {"O", "second of its RDN", StringType::Default, true},
                           {"OU", "unit"},
                           {"emailAddress", "m@example.com", StringType::Default, true},
                           {"emailAddress", "alone@example.com"},
                           {"L", "after"}};
// One name through five string encodings, since the record keeps plain text whichever was used.
// The Bmp and Utf8 values hold characters outside ASCII.
const Name STRING_TYPES = {{"CN", "Bmp \xc3\x9cnicode", StringType::Bmp},
                           {"O", "Teletex", StringType::Teletex},
                           {"OU", "Printable", StringType::Printable},
                           {"L", "ia5", StringType::Ia5},
                           {"ST", "utf8 \xe2\x9c\x93", StringType::Utf8}};
const Name SKIPPED_TYPES = {{"serialNumber", "1234"},
                            {"title", "Boss"},
                            {"2.5.4.3.1", "not a commonName"},
                            {"CN", "kept"},
                            {"street", "High Street"}};
// The CN between the addresses shows that the later one replaces the earlier even when they are
// not adjacent.
const Name TWO_EMAILS = {
    {"emailAddress", "first@example.com"}, {"CN", "c"}, {"emailAddress", "second@example.com"}};

// Numbers the values so that a lost or reordered entry shows up in the comparison.
Name Many(const char *attribute, int count) {
  Name name;
  for (int i = 0; i < count; ++i) {
    name.push_back({attribute, "entry " + std::to_string(i)});
  }
  return name;
}

struct DifferentialCase {
  const char *name;
  KeyType key;
  CertificateOptions options;
  bool issued; // by an RSA-2048 CA, otherwise self-signed
};

// The values sit on edges. 2524607999 is the last second of 2049, the end of UTCTime's range, and
// 2524608000 the first that needs GeneralizedTime. Serial 80 is encoded as 00 80 to stay positive;
// nineteen FF bytes likewise become twenty, just inside the reader's limit, while twenty 7F bytes
// need no extra zero. Path length 0 must differ from none, and 1000 takes two bytes.
std::vector<DifferentialCase> Cases() {
  constexpr std::int64_t DAY = 86400;
  std::vector<DifferentialCase> cases = {
      {"RSA-2048 version 3 CA with every extension",
       KeyType::Rsa2048,
       {.Subject = ALL_TYPES,
        .Serial = {0x01, 0x02, 0x03},
        .Basic = CaBasic(0),
        .KeyUsage = "critical,keyCertSign,cRLSign",
        .KeyIdentifiers = true},
       false},
      {"RSA-3072 version 3 without extensions", KeyType::Rsa3072, {.Subject = DOMAIN_USER}, true},
      {"RSA-4096 version 3 leaf",
       KeyType::Rsa4096,
       {.Subject = MULTI_VALUED,
        .Basic = BasicConstraints{false, std::nullopt, false},
        .KeyUsage = "digitalSignature,keyEncipherment,decipherOnly",
        .KeyIdentifiers = true},
       true},
      {"EC P-256 version 3 CA with a long path",
       KeyType::EcP256,
       {.Subject = STRING_TYPES, .Basic = CaBasic(1000), .KeyUsage = "digitalSignature"},
       true},
      {"EC P-256 self-signed",
       KeyType::EcP256,
       {.Subject = {{"CN", "EC root"}}, .Basic = CaBasic()},
       false},
      {"RSA-2048 version 1 with skipped name types",
       KeyType::Rsa2048,
       {.Subject = SKIPPED_TYPES, .Issuer = TWO_EMAILS, .Version = 1},
       false},
      {"EC P-256 version 1 with twenty name entries",
       KeyType::EcP256,
       {.Subject = Many("CN", 20), .Version = 1},
       true},
      {"RSA-3072 version 2", KeyType::Rsa3072, {.Subject = Many("OU", 3), .Version = 2}, true},
      {"an empty subject", KeyType::Rsa2048, {.Subject = {}, .KeyUsage = "nonRepudiation"}, true},
      {"times before 1970 and at the end of 2049",
       KeyType::Rsa2048,
       {.NotBefore = -400 * DAY, .NotAfter = 2524607999},
       false},
      {"1950 as UTCTime and 9999",
       KeyType::Rsa2048,
       {.NotBefore = -631152000, .NotAfter = 253402300799},
       true},
      {"GeneralizedTime from 2050, past 32 bits in 2200",
       KeyType::Rsa2048,
       {.NotBefore = 2524608000, .NotAfter = 7258118400},
       true},
      {"serial with its high bit set", KeyType::Rsa2048, {.Serial = {0x80}}, true},
      {"serial zero", KeyType::Rsa2048, {.Serial = {0x00}}, true},
      {"twenty-byte serial",
       KeyType::Rsa2048,
       {.Serial = std::vector<std::uint8_t>(20, 0x7F)},
       true},
      {"nineteen-byte serial encoded in twenty",
       KeyType::EcP256,
       {.Serial = std::vector<std::uint8_t>(19, 0xFF)},
       true},
      {"SHA-384 signature",
       KeyType::Rsa2048,
       {.KeyUsage = "digitalSignature", .SignatureDigest = Digest::Sha384},
       true},
  };
  return cases;
}

TEST_F(CertificateReaderTest, AgreesWithOpenSsl) {
  // Made once, outside the loop, and used to sign each case marked as issued.
  const Key caKey = CachedKey(KeyType::Rsa2048, 1);
  const Certificate ca =
      SelfSigned(caKey, {.Subject = {{"DC", "org"}, {"O", "Test CA"}, {"CN", "Issuing CA"}},
                         .Basic = CaBasic(),
                         .KeyIdentifiers = true});
  for (const DifferentialCase &test : Cases()) {
    SCOPED_TRACE(test.name);
    const Key key = CachedKey(test.key, 0);
    const Certificate made =
        test.issued ? Issued(key, test.options, ca, caKey) : SelfSigned(key, test.options);
    // OpenSSL's own reading of the encoded bytes, not the object it built them from.
    const Certificate parsed = Certificate::FromDer(made.Der());
    // The record points into held, so each comparison is finished before the next Read.
    const ParsedCertificate *c = Read(parsed.Der());
    // A refused certificate ends the whole test here, with the trace naming the case; a mismatch
    // in a compared field is recorded and the loop goes on.
    ASSERT_NE(c, nullptr);
    ExpectSameAsOpenSsl(*c, parsed, held);
  }
  // The issuing CA itself.
  const Certificate parsed = Certificate::FromDer(ca.Der());
  // Adds a self-signed certificate whose issuer and subject both have a repeated-RDN structure of
  // three different types.
  const ParsedCertificate *c = Read(parsed.Der());
  ASSERT_NE(c, nullptr);
  ExpectSameAsOpenSsl(*c, parsed, held);
}

} // namespace
