// Tests of the certificate reader over certificates put together with a small DER builder:
// the element level, every field of a full certificate, and one table of the forms the
// reader accepts, refuses or reads in its own way.
#include "auth/der/certificate.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "auth/der/certificate_reader_fixture.h"
#include "auth/der/der_reader.h"
#include "auth/der/time_reader.h"
#include "driver/driver_state.h"
#include "smm/memory.h"

namespace {

// ---- DER builder --------------------------------------------------------------------------

using Bytes = std::vector<UINT8>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The shortest DER length for n.
Bytes Length(std::size_t n) {
  if (n < 0x80) {
    return {static_cast<UINT8>(n)};
  }
  Bytes digits;
  for (std::size_t v = n; v != 0; v >>= 8) {
    digits.insert(digits.begin(), static_cast<UINT8>(v));
  }
  digits.insert(digits.begin(), static_cast<UINT8>(0x80 | digits.size()));
  return digits;
}

Bytes Tlv(UINT8 identifier, const Bytes &content) {
  return Cat({{identifier}, Length(content.size()), content});
}
Bytes Text(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

Bytes Seq(std::initializer_list<Bytes> items) {
  return Tlv(0x30, Cat(items));
}
Bytes Set(std::initializer_list<Bytes> items) {
  return Tlv(0x31, Cat(items));
}
Bytes Int(const Bytes &value) {
  return Tlv(0x02, value);
}
Bytes Bool(UINT8 value) {
  return Tlv(0x01, {value});
}
Bytes Null() {
  return {0x05, 0x00};
}
Bytes Bits(UINT8 unused, const Bytes &value) {
  return Tlv(0x03, Cat({{unused}, value}));
}
Bytes Octets(const Bytes &value) {
  return Tlv(0x04, value);
}
Bytes Utf8(const std::string &s) {
  return Tlv(0x0C, Text(s));
}
Bytes Utc(const std::string &s) {
  return Tlv(0x17, Text(s));
}
Bytes Generalized(const std::string &s) {
  return Tlv(0x18, Text(s));
}
// A constructed context-specific element [n].
Bytes Ctx(UINT8 n, const Bytes &content) {
  return Tlv(static_cast<UINT8>(0xA0 | n), content);
}

Bytes Base128(UINT32 v) {
  Bytes out{static_cast<UINT8>(v & 0x7F)};
  for (v >>= 7; v != 0; v >>= 7) {
    out.insert(out.begin(), static_cast<UINT8>(0x80 | (v & 0x7F)));
  }
  return out;
}
Bytes Oid(const std::vector<UINT32> &arcs) {
  Bytes content = Base128(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) {
    const Bytes sub = Base128(arcs[i]);
    content.insert(content.end(), sub.begin(), sub.end());
  }
  return Tlv(0x06, content);
}

const std::vector<UINT32> SHA256_RSA = {1, 2, 840, 113549, 1, 1, 11};
const std::vector<UINT32> RSA_KEY = {1, 2, 840, 113549, 1, 1, 1};
const std::vector<UINT32> ECDSA_SHA256 = {1, 2, 840, 10045, 4, 3, 2};
const std::vector<UINT32> CN = {2, 5, 4, 3};
const std::vector<UINT32> COUNTRY = {2, 5, 4, 6};
const std::vector<UINT32> LOCALITY = {2, 5, 4, 7};
const std::vector<UINT32> STATE = {2, 5, 4, 8};
const std::vector<UINT32> ORG = {2, 5, 4, 10};
const std::vector<UINT32> ORG_UNIT = {2, 5, 4, 11};
const std::vector<UINT32> SERIAL_NUMBER_ATTR = {2, 5, 4, 5};
const std::vector<UINT32> DC = {0, 9, 2342, 19200300, 100, 1, 25};
const std::vector<UINT32> EMAIL = {1, 2, 840, 113549, 1, 9, 1};
const std::vector<UINT32> KEY_USAGE = {2, 5, 29, 15};
const std::vector<UINT32> BASIC_CONSTRAINTS = {2, 5, 29, 19};
const std::vector<UINT32> SUBJECT_KEY_ID = {2, 5, 29, 14};

Bytes Algorithm(const std::vector<UINT32> &oid) {
  return Seq({Oid(oid), Null()});
}
// One RelativeDistinguishedName holding one attribute.
Bytes Rdn(const std::vector<UINT32> &type, const Bytes &value) {
  return Set({Seq({Oid(type), value})});
}
Bytes Extension(const std::vector<UINT32> &id, const Bytes &value) {
  return Seq({Oid(id), Octets(value)});
}
Bytes CriticalExtension(const std::vector<UINT32> &id, UINT8 critical, const Bytes &value) {
  return Seq({Oid(id), Bool(critical), Octets(value)});
}

// The parts of a certificate; the defaults make a well-formed version 3 certificate with
// basicConstraints and keyUsage. A test changes the parts it is about.
struct CertificateParts {
  Bytes Version = Ctx(0, Int({2}));
  Bytes Serial = Int({0x00, 0x9A, 0x01});
  Bytes TbsAlgorithm = Algorithm(SHA256_RSA);
  Bytes Issuer = Seq({Rdn(COUNTRY, Tlv(0x13, Text("GB"))), Rdn(ORG, Utf8("Issuer Org")),
                      Rdn(CN, Utf8("Issuer CA"))});
  Bytes Validity = Seq({Utc("200101000000Z"), Utc("300101000000Z")});
  Bytes Subject = Seq({Rdn(CN, Utf8("Subject"))});
  Bytes KeyBits = {0x30, 0x03, 0x02, 0x01, 0x07};
  Bytes PublicKeyInfo = Seq({Algorithm(RSA_KEY), Bits(0, KeyBits)});
  Bytes Tail = Ctx(3, Seq({CriticalExtension(BASIC_CONSTRAINTS, 0xFF, Seq({Bool(0xFF), Int({3})})),
                           Extension(KEY_USAGE, Bits(1, {0x86}))}));
  Bytes SignatureAlgorithm = Algorithm(SHA256_RSA);
  Bytes Signature = Bits(0, {0xAA, 0xBB, 0xCC});
  Bytes After; // bytes after the certificate
};

Bytes Tbs(const CertificateParts &c) {
  return Seq({c.Version, c.Serial, c.TbsAlgorithm, c.Issuer, c.Validity, c.Subject, c.PublicKeyInfo,
              c.Tail});
}
Bytes Build(const CertificateParts &c) {
  return Cat({Seq({Tbs(c), c.SignatureAlgorithm, c.Signature}), c.After});
}

std::vector<UINT32> Components(const OidValue &oid) {
  return {oid.Components, oid.Components + oid.Count};
}
std::vector<std::pair<UINT32, std::string>> Entries(const NameRecord &name) {
  std::vector<std::pair<UINT32, std::string>> out;
  for (UINT64 i = 0; i < name.Count; ++i) {
    out.emplace_back(name.Entries[i].Type, name.Entries[i].Text);
  }
  return out;
}

// ---- Element level ------------------------------------------------------------------------

TEST_F(CertificateReaderTest, ElementHeaders) {
  struct Case {
    const char *name;
    Bytes bytes;
    bool ok;
    UINT8 cls = 0, constructed = 0;
    UINT32 tag = 0, length = 0, headerSize = 0;
  };
  const Case cases[] = {
      {"short form", {0x02, 0x01, 0x05}, true, 0, 0, 2, 1, 2},
      {"constructed context [3]", {0xA3, 0x00}, true, 2, 1, 3, 0, 2},
      {"high tag number in two bytes", {0x9F, 0x81, 0x00, 0x00}, true, 2, 0, 128, 0, 4},
      {"high tag number cut short", {0x1F, 0x81}, false},
      {"0x80 is length 0", {0x30, 0x80}, true, 0, 1, 16, 0, 2},
      {"four length bytes", {0x04, 0x84, 0, 0, 0, 1, 0xEE}, true, 0, 0, 4, 1, 6},
      {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 0xEE}, false},
      {"length byte 0xFF", {0x04, 0xFF}, false},
      {"length bytes cut short", {0x04, 0x82, 0x01}, false},
      {"content longer than the bytes left", {0x04, 0x81, 0x80, 0x00}, false},
      {"no length byte", {0x30}, false},
      {"nothing", {}, false},
      {"BOOLEAN TRUE", {0x01, 0x01, 0xFF}, true, 0, 0, 1, 1, 2},
      {"BOOLEAN FALSE", {0x01, 0x01, 0x00}, true, 0, 0, 1, 1, 2},
      {"BOOLEAN 0x01", {0x01, 0x01, 0x01}, false},
      {"BOOLEAN of two bytes", {0x01, 0x02, 0xFF, 0xFF}, false},
      {"empty BOOLEAN", {0x01, 0x00}, false},
      {"context [1] is no BOOLEAN", {0x81, 0x01, 0x01}, true, 2, 0, 1, 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.bytes;
    DerElement element{};
    ASSERT_EQ(ReadDerHeader(bytes.data(), bytes.size(), &element), c.ok);
    if (c.ok) {
      EXPECT_EQ(element.Identifier, bytes[0]);
      EXPECT_EQ(element.Class, c.cls);
      EXPECT_EQ(element.Constructed, c.constructed);
      EXPECT_EQ(element.Tag, c.tag);
      EXPECT_EQ(element.Length, c.length);
      EXPECT_EQ(element.Content, bytes.data() + c.headerSize);
    }
  }
  // The bound is the count given, not the buffer: an element that fits the buffer but not
  // the count fails.
  const Bytes inner = {0x04, 0x02, 0xAA, 0xBB};
  DerElement element{};
  EXPECT_FALSE(ReadDerHeader(inner.data(), 3, &element));
}

TEST_F(CertificateReaderTest, ObjectIdentifiers) {
  std::vector<UINT32> twenty = {1, 2};
  while (twenty.size() < 20) {
    twenty.push_back(static_cast<UINT32>(twenty.size() * 1000));
  }
  std::vector<UINT32> twentyOne = twenty;
  twentyOne.push_back(5);
  struct Case {
    const char *name;
    Bytes bytes;
    bool ok;
    std::vector<UINT32> components;
  };
  const Case cases[] = {
      {"rsaEncryption", Oid(RSA_KEY), true, RSA_KEY},
      {"first arc 2 takes the rest of X", {0x06, 0x02, 0x88, 0x37}, true, {2, 999}},
      {"X below 40", {0x06, 0x01, 0x27}, true, {0, 39}},
      {"twenty components", Oid(twenty), true, twenty},
      {"twenty-one components", Oid(twentyOne), false, {}},
      {"sub-identifier running past the content", {0x06, 0x02, 0x2A, 0x86}, false, {}},
      {"empty", {0x06, 0x00}, false, {}},
      {"not universal tag 6", {0x86, 0x01, 0x2A}, false, {}},
      // Accumulated in 32 bits: 2^32 + 5 reads as 5.
      {"sub-identifier beyond 32 bits",
       {0x06, 0x06, 0x2A, 0x90, 0x80, 0x80, 0x80, 0x05},
       true,
       {1, 2, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DerElement element{};
    ASSERT_TRUE(ReadDerHeader(c.bytes.data(), c.bytes.size(), &element));
    OidValue oid{};
    const UINT8 *next = nullptr;
    ASSERT_EQ(ReadOid(element, &oid, &next), c.ok);
    if (c.ok) {
      EXPECT_EQ(Components(oid), c.components);
      EXPECT_EQ(next, c.bytes.data() + c.bytes.size());
    }
  }
}

TEST_F(CertificateReaderTest, TimeValues) {
  struct Case {
    const char *text;
    UINT32 tag;
    bool ok;
    UINT32 seconds;
  };
  const Case cases[] = {
      {"491231235959Z", 23, true, 2524607999}, // YY 49 is 2049
      {"500101000000Z", 23, true, 0},          // YY 50 is 1950: before 1970
      {"700101000000Z", 23, true, 0},
      {"20500101000000Z", 24, true, 2524608000},
      {"21060207062816Z", 24, true, 0}, // 2^32 seconds wraps to 0
      {"4912312359Z", 23, false, 0},    // no seconds
      {"4912312359590", 23, false, 0},  // no Z
      {"491231235959", 23, false, 0},
      {"20201231235959.5Z", 24, false, 0}, // fractional seconds
      {"201231235959Z", 24, false, 0},     // UTCTime form under the GeneralizedTime tag
      {"491231235959Z", 4, false, 0},      // not a time tag
      {"4912312359590Z", 23, false, 0},
      {"491A01000000Z", 23, true, 2493072000},  // month "1A" reads as 1
      {"200100000000Z", 23, false, 0},          // day 00
      {"600100000000Z", 23, true, 0},           // day 00 in 1960
      {"20 1 1 1 1 1Z", 23, true, 1577840461},  // fields may start with a blank
      {"20\t1 1 1 1 1Z", 23, true, 1577840461}, // or a tab
      {"2001010000\t0Z", 23, true, 1577836800},
      {"201301000000Z", 23, false, 0},         // month 13
      {"200101240000Z", 23, false, 0},         // hour 24
      {"200101000060Z", 23, true, 1577836860}, // second 60
      {"00000101000000Z", 24, true, 0},        // year 0
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    UINT32 seconds = 0x12345678;
    ASSERT_EQ(ReadTime(reinterpret_cast<const UINT8 *>(text.data()), text.size(), c.tag, &seconds),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

// ---- A full certificate -------------------------------------------------------------------

TEST_F(CertificateReaderTest, ReadsEveryFieldOfAVersion3Certificate) {
  CertificateParts parts;
  parts.Subject =
      Seq({Rdn(DC, Tlv(0x16, Text("example"))), Rdn(DC, Tlv(0x16, Text("com"))),
           Rdn(STATE, Utf8("Kent")), Rdn(LOCALITY, Utf8("Deal")), Rdn(ORG_UNIT, Utf8("Firmware")),
           Rdn(CN, Utf8("Leaf")), Rdn(EMAIL, Tlv(0x16, Text("leaf@example.com")))});
  parts.After = {0xDE, 0xAD}; // not part of the certificate
  const Bytes der = Build(parts);
  const ParsedCertificate *c = Read(der);
  ASSERT_NE(c, nullptr);
  const UINT8 *base = held.data();

  EXPECT_EQ(c->Version, 2u);
  EXPECT_EQ(Bytes(c->Serial, c->Serial + c->SerialLength), (Bytes{0x9A, 0x01}));
  EXPECT_EQ(Components(c->TbsSignatureAlgorithm), SHA256_RSA);
  using E = std::vector<std::pair<UINT32, std::string>>;
  EXPECT_EQ(Entries(c->Issuer), (E{{NAME_TYPE_COUNTRY, "GB"},
                                   {NAME_TYPE_ORGANIZATION, "Issuer Org"},
                                   {NAME_TYPE_COMMON_NAME, "Issuer CA"}}));
  EXPECT_EQ(c->Issuer.Email, nullptr);
  EXPECT_EQ(Entries(c->Subject), (E{{NAME_TYPE_DOMAIN_COMPONENT, "example"},
                                    {NAME_TYPE_DOMAIN_COMPONENT, "com"},
                                    {NAME_TYPE_STATE_OR_PROVINCE, "Kent"},
                                    {NAME_TYPE_LOCALITY, "Deal"},
                                    {NAME_TYPE_ORGANIZATIONAL_UNIT, "Firmware"},
                                    {NAME_TYPE_COMMON_NAME, "Leaf"}}));
  ASSERT_NE(c->Subject.Email, nullptr);
  EXPECT_STREQ(c->Subject.Email, "leaf@example.com");
  EXPECT_EQ(c->NotBefore, 1577836800u);
  EXPECT_EQ(c->NotAfter, 1893456000u);
  EXPECT_EQ(Components(c->KeyAlgorithm), RSA_KEY);
  EXPECT_EQ(Bytes(c->PublicKey, c->PublicKey + c->PublicKeyLength), parts.KeyBits);
  EXPECT_EQ(Components(c->SignatureAlgorithm), SHA256_RSA);
  EXPECT_EQ(Bytes(c->Signature, c->Signature + c->SignatureLength), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(c->ExtensionFlags,
            EXTENSION_BASIC_CONSTRAINTS | EXTENSION_PATH_LENGTH | EXTENSION_KEY_USAGE);
  EXPECT_EQ(c->CA, 0xFFu);
  EXPECT_EQ(c->PathLength, 3u);
  // 0x86 with one unused bit: digitalSignature (0), keyCertSign (5), cRLSign (6).
  EXPECT_EQ(c->KeyUsage, 0x61u);

  // The spans and the key and signature point into the caller's buffer.
  const Bytes tbs = Tbs(parts);
  EXPECT_EQ(c->CertificateStart, base);
  EXPECT_EQ(c->CertificateLength, der.size() - 2);
  EXPECT_EQ(Bytes(c->TbsStart, c->TbsStart + c->TbsLength), tbs);
  EXPECT_GT(c->TbsStart, base);
  EXPECT_GE(c->PublicKey, c->TbsStart);
  EXPECT_LT(c->PublicKey, c->TbsStart + c->TbsLength);
  EXPECT_GE(c->Signature, c->TbsStart + c->TbsLength);
  EXPECT_LE(c->Signature + c->SignatureLength, base + c->CertificateLength);

  // The record and the texts live in the block pool until PoolReset.
  EXPECT_GT(PoolBytesInUse(), sizeof(ParsedCertificate));
  PoolReset();
  EXPECT_EQ(PoolBytesInUse(), 0u);
}

// ---- The table ----------------------------------------------------------------------------

struct Case {
  const char *name;
  std::function<void(CertificateParts &)> change;
  bool accepted;
  std::function<void(const ParsedCertificate &)> check = nullptr;
  std::function<void(Bytes &)> patch = nullptr; // applied to the built bytes
};

std::vector<Bytes> ManyRdns(const std::vector<UINT32> &type, int count) {
  std::vector<Bytes> rdns;
  for (int i = 0; i < count; ++i) {
    rdns.push_back(Rdn(type, Utf8("n" + std::to_string(i))));
  }
  return rdns;
}

Bytes SeqOf(const std::vector<Bytes> &items) {
  Bytes content;
  for (const Bytes &item : items) {
    content.insert(content.end(), item.begin(), item.end());
  }
  return Tlv(0x30, content);
}

Bytes Extensions(std::initializer_list<Bytes> items) {
  return Ctx(3, Seq(items));
}

std::vector<UINT32> LongOid(std::size_t count) {
  std::vector<UINT32> arcs = {1, 3};
  while (arcs.size() < count) {
    arcs.push_back(static_cast<UINT32>(arcs.size()));
  }
  return arcs;
}

const Case CASES[] = {
    // Times.
    {"UTCTime 491231235959Z is the last second of 2049",
     [](CertificateParts &c) {
       c.Validity = Seq({Utc("200101000000Z"), Utc("491231235959Z")});
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.NotAfter, 2524607999u); }},
    {"UTCTime 500101000000Z is before 1970 and reads as 0",
     [](CertificateParts &c) {
       c.Validity = Seq({Utc("500101000000Z"), Utc("491231235959Z")});
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.NotBefore, 0u); }},
    {"GeneralizedTime",
     [](CertificateParts &c) {
       c.Validity = Seq({Generalized("19991231235959Z"), Generalized("20500101000000Z")});
     },
     true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(c.NotBefore, 946684799u);
       EXPECT_EQ(c.NotAfter, 2524608000u);
     }},
    {"UTCTime without seconds",
     [](CertificateParts &c) {
       c.Validity = Seq({Utc("2001010000Z"), Utc("300101000000Z")});
     },
     false},
    {"UTCTime without the trailing Z",
     [](CertificateParts &c) {
       c.Validity = Seq({Utc("200101000000Z"), Utc("3001010000000")});
     },
     false},
    {"GeneralizedTime with fractional seconds",
     [](CertificateParts &c) {
       c.Validity = Seq({Utc("200101000000Z"), Generalized("20300101000000.5Z")});
     },
     false},
    {"a month field of 1A reads as January",
     [](CertificateParts &c) {
       c.Validity = Seq({Utc("201A01000000Z"), Utc("300101000000Z")});
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.NotBefore, 1577836800u); }},
    {"day 00 after 1970 fails",
     [](CertificateParts &c) {
       c.Validity = Seq({Utc("200100000000Z"), Utc("300101000000Z")});
     },
     false},
    {"day 00 before 1970 reads as 0",
     [](CertificateParts &c) {
       c.Validity = Seq({Utc("600100000000Z"), Utc("300101000000Z")});
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.NotBefore, 0u); }},
    {"a validity time that is not a time",
     [](CertificateParts &c) {
       c.Validity = Seq({Utf8("200101000000Z"), Utc("300101000000Z")});
     },
     false},
    {"a validity with one time",
     [](CertificateParts &c) { c.Validity = Seq({Utc("200101000000Z")}); }, false},
    {"a context-specific validity time",
     [](CertificateParts &c) {
       c.Validity = Seq({Tlv(0x97, Text("200101000000Z")), Utc("300101000000Z")});
     },
     false},

    // Lengths.
    {"a length byte 0x80 reads as length 0 (an empty issuer Name)",
     [](CertificateParts &c) {
       c.Issuer = {0x30, 0x80};
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.Issuer.Count, 0u); }},
    {"five length bytes fail",
     [](CertificateParts &c) { c.Serial = {0x02, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01}; },
     false},
    {"a length in four bytes",
     [](CertificateParts &c) { c.Serial = {0x02, 0x84, 0x00, 0x00, 0x00, 0x01, 0x07}; }, true,
     [](const ParsedCertificate &c) { EXPECT_EQ(c.Serial[0], 0x07); }},
    {"a length byte 0xFF",
     [](CertificateParts &c) {
       c.Serial = {0x02, 0xFF, 0x01};
     },
     false},
    {"the certificate SEQUENCE is longer than the buffer", nullptr, false, nullptr,
     [](Bytes &der) { der.pop_back(); }},
    {"an inner element runs past its SEQUENCE",
     [](CertificateParts &c) {
       c.Subject = {0x30, 0x05, 0x31, 0x09};
     },
     false},
    {"the certificate is not a SEQUENCE", nullptr, false, nullptr,
     [](Bytes &der) { der[0] = 0x31; }},
    {"bytes after the signature inside the certificate are not read",
     [](CertificateParts &c) {
       c.Signature = Cat({Bits(0, {0x01}), {0xFF, 0xFF}});
     },
     true},

    // OBJECT IDENTIFIERs.
    {"an OBJECT IDENTIFIER with 21 components fails",
     [](CertificateParts &c) { c.SignatureAlgorithm = Algorithm(LongOid(21)); }, false},
    {"an OBJECT IDENTIFIER with 20 components",
     [](CertificateParts &c) { c.SignatureAlgorithm = Algorithm(LongOid(20)); }, true,
     [](const ParsedCertificate &c) { EXPECT_EQ(c.SignatureAlgorithm.Count, 20u); }},
    {"2.5.4.3.1 in a Name is skipped, not read as commonName",
     [](CertificateParts &c) {
       c.Subject = Seq({Rdn({2, 5, 4, 3, 1}, Utf8("not a CN")), Rdn(CN, Utf8("CN"))});
     },
     true,
     [](const ParsedCertificate &c) {
       ASSERT_EQ(c.Subject.Count, 1u);
       EXPECT_STREQ(c.Subject.Entries[0].Text, "CN");
     }},
    {"an algorithm without an OBJECT IDENTIFIER",
     [](CertificateParts &c) { c.TbsAlgorithm = Seq({Null()}); }, false},
    {"an algorithm that is not a SEQUENCE",
     [](CertificateParts &c) { c.TbsAlgorithm = Set({Oid(SHA256_RSA)}); }, false},

    // Names.
    {"a Name with 21 commonName attributes fails",
     [](CertificateParts &c) { c.Subject = SeqOf(ManyRdns(CN, 21)); }, false},
    {"a Name with 20 commonName attributes",
     [](CertificateParts &c) { c.Subject = SeqOf(ManyRdns(CN, 20)); }, true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(c.Subject.Count, 20u);
       EXPECT_STREQ(c.Subject.Entries[19].Text, "n19");
     }},
    {"skipped attributes do not count toward the 20 entries",
     [](CertificateParts &c) {
       std::vector<Bytes> rdns = ManyRdns(CN, 20);
       rdns.insert(rdns.begin() + 5, 5, Rdn(SERIAL_NUMBER_ATTR, Utf8("s")));
       c.Subject = SeqOf(rdns);
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.Subject.Count, 20u); }},
    {"a Name with several emailAddress attributes keeps the last",
     [](CertificateParts &c) {
       c.Subject = Seq({Rdn(EMAIL, Tlv(0x16, Text("first@example.com"))), Rdn(CN, Utf8("x")),
                        Rdn(EMAIL, Tlv(0x16, Text("second@example.com"))),
                        Rdn(EMAIL, Tlv(0x16, Text("last@example.com")))});
     },
     true,
     [](const ParsedCertificate &c) {
       ASSERT_NE(c.Subject.Email, nullptr);
       EXPECT_STREQ(c.Subject.Email, "last@example.com");
       EXPECT_EQ(c.Subject.Count, 1u);
     }},
    {"name texts lose their zero bytes; the emailAddress keeps them",
     [](CertificateParts &c) {
       c.Subject = Seq(
           {Rdn(CN, Tlv(0x1E, {0x00, 'A', 0x00, 'B'})), Rdn(EMAIL, Tlv(0x16, {'a', 0x00, 'b'}))});
     },
     true,
     [](const ParsedCertificate &c) {
       ASSERT_EQ(c.Subject.Count, 1u);
       EXPECT_EQ(std::string(c.Subject.Entries[0].Text), "AB");
       ASSERT_NE(c.Subject.Email, nullptr);
       EXPECT_EQ(std::string(c.Subject.Email, 4), std::string("a\0b\0", 4));
     }},
    {"only the first attribute of a multi-valued RDN is read",
     [](CertificateParts &c) {
       c.Subject = Seq({Set({Seq({Oid(CN), Utf8("first")}), Seq({Oid(ORG), Utf8("second")})})});
     },
     true,
     [](const ParsedCertificate &c) {
       ASSERT_EQ(c.Subject.Count, 1u);
       EXPECT_EQ(c.Subject.Entries[0].Type, NAME_TYPE_COMMON_NAME);
       EXPECT_STREQ(c.Subject.Entries[0].Text, "first");
     }},
    {"an RDN that is not a SET",
     [](CertificateParts &c) {
       c.Subject = Seq({Seq({Seq({Oid(CN), Utf8("x")})})});
     },
     false},
    {"an empty RDN SET", [](CertificateParts &c) { c.Subject = Seq({Set({})}); }, false},
    {"an attribute without a value",
     [](CertificateParts &c) { c.Subject = Seq({Set({Seq({Oid(CN)})})}); }, false},
    {"an attribute value of context-specific class",
     [](CertificateParts &c) {
       c.Subject = Seq({Set({Seq({Oid(CN), Tlv(0x80, Text("x"))})})});
     },
     false},
    {"an attribute value too large for a pool block",
     [](CertificateParts &c) { c.Subject = Seq({Rdn(CN, Utf8(std::string(32640, 'x')))}); }, false},
    {"an attribute value of 32639 bytes fits one pool block",
     [](CertificateParts &c) { c.Subject = Seq({Rdn(CN, Utf8(std::string(32639, 'x')))}); }, true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(std::string(c.Subject.Entries[0].Text).size(), 32639u);
     }},

    // serialNumber.
    {"serialNumber 00 01 is stored as 01",
     [](CertificateParts &c) {
       c.Serial = Int({0x00, 0x01});
     },
     true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(c.SerialLength, 1u);
       EXPECT_EQ(c.Serial[0], 0x01);
     }},
    {"serialNumber 00 is stored as nothing", [](CertificateParts &c) { c.Serial = Int({0x00}); },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.SerialLength, 0u); }},
    {"a 20-byte serialNumber", [](CertificateParts &c) { c.Serial = Int(Bytes(20, 0x7F)); }, true,
     [](const ParsedCertificate &c) { EXPECT_EQ(c.SerialLength, 20u); }},
    {"a 21-byte serialNumber fails",
     [](CertificateParts &c) {
       c.Serial = Int(Cat({{0x00}, Bytes(20, 0x80)}));
     },
     false},
    {"an empty serialNumber", [](CertificateParts &c) { c.Serial = Int({}); }, false},
    {"a serialNumber that is not an INTEGER",
     [](CertificateParts &c) { c.Serial = Octets({0x01}); }, false},

    // Versions and what follows the key.
    {"a version 1 certificate with anything after subjectPublicKeyInfo",
     [](CertificateParts &c) {
       c.Version = {};
       c.Tail = Cat({{0x01, 0x01, 0x01}, {0x04, 0x7F}});
     },
     true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(c.Version, 0u);
       EXPECT_EQ(c.ExtensionFlags, 0u);
     }},
    {"a version 1 certificate's [3] extensions are not read",
     [](CertificateParts &c) { c.Version = {}; }, true,
     [](const ParsedCertificate &c) { EXPECT_EQ(c.ExtensionFlags, 0u); }},
    {"an explicit version 0", [](CertificateParts &c) { c.Version = Ctx(0, Int({0})); }, true,
     [](const ParsedCertificate &c) { EXPECT_EQ(c.Version, 0u); }},
    {"a version 2 certificate carrying [3] extensions fails",
     [](CertificateParts &c) { c.Version = Ctx(0, Int({1})); }, false},
    {"a version 2 certificate with unique IDs",
     [](CertificateParts &c) {
       c.Version = Ctx(0, Int({1}));
       c.Tail = Cat({Tlv(0x81, {0x00, 0x01}), Tlv(0x82, {0x00, 0x02})});
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.Version, 1u); }},
    {"version 3 extensions after both unique IDs are read",
     [](CertificateParts &c) {
       c.Tail = Cat({Tlv(0x81, {0x00}), Tlv(0x82, {0x00}),
                     Extensions({Extension(BASIC_CONSTRAINTS, Seq({}))})});
     },
     true,
     [](const ParsedCertificate &c) { EXPECT_EQ(c.ExtensionFlags, EXTENSION_BASIC_CONSTRAINTS); }},
    {"a unique ID followed by a universal element",
     [](CertificateParts &c) {
       c.Tail = Cat({Tlv(0x81, {0x00}), Int({1})});
     },
     false},
    {"a universal element after the key of a version 3 certificate",
     [](CertificateParts &c) { c.Tail = Int({1}); }, false},
    {"another context-specific element after the key ends the reading",
     [](CertificateParts &c) {
       c.Tail = Cat({Ctx(4, {0xFF}), {0x01, 0x01, 0x01}});
     },
     true},
    {"a high tag number after the key ends the reading",
     [](CertificateParts &c) {
       c.Tail = {0xBF, 0x81, 0x00, 0x00};
     },
     true},
    {"a version 3 certificate without extensions", [](CertificateParts &c) { c.Tail = {}; }, true,
     [](const ParsedCertificate &c) { EXPECT_EQ(c.ExtensionFlags, 0u); }},
    {"version 3 is the highest", [](CertificateParts &c) { c.Version = Ctx(0, Int({3})); }, false},
    {"a version INTEGER of two bytes",
     [](CertificateParts &c) {
       c.Version = Ctx(0, Int({0x00, 0x02}));
     },
     false},
    {"a [0] without an INTEGER", [](CertificateParts &c) { c.Version = Ctx(0, Octets({2})); },
     false},

    // Extensions.
    {"an explicit critical FALSE fails",
     [](CertificateParts &c) {
       c.Tail = Extensions({CriticalExtension(SUBJECT_KEY_ID, 0x00, Octets({1}))});
     },
     false},
    {"a critical TRUE on an extension the reader skips",
     [](CertificateParts &c) {
       c.Tail = Extensions({CriticalExtension(SUBJECT_KEY_ID, 0xFF, Octets({1}))});
     },
     true},
    {"a critical BOOLEAN followed by a constructed OCTET STRING",
     [](CertificateParts &c) {
       c.Tail = Extensions({Seq({Oid(SUBJECT_KEY_ID), Bool(0xFF), Tlv(0x24, Octets({1}))})});
     },
     false},
    {"a constructed OCTET STRING without a critical flag",
     [](CertificateParts &c) {
       c.Tail = Extensions({Seq({Oid(SUBJECT_KEY_ID), Tlv(0x24, Octets({1}))})});
     },
     true},
    {"an extension value that is not an OCTET STRING",
     [](CertificateParts &c) {
       c.Tail = Extensions({Seq({Oid(SUBJECT_KEY_ID), Tlv(0x03, {0x00})})});
     },
     false},
    {"a critical BOOLEAN ending the extension",
     [](CertificateParts &c) {
       c.Tail = Extensions({Seq({Oid(SUBJECT_KEY_ID), Bool(0xFF)})});
     },
     false},
    {"an extension that is not a SEQUENCE",
     [](CertificateParts &c) {
       c.Tail = Extensions({Set({Oid(SUBJECT_KEY_ID), Octets({})})});
     },
     false},
    {"an extension list that is not a SEQUENCE",
     [](CertificateParts &c) { c.Tail = Ctx(3, Set({Extension(SUBJECT_KEY_ID, {})})); }, false},
    {"an empty extension list", [](CertificateParts &c) { c.Tail = Ctx(3, Seq({})); }, true},
    {"basicConstraints with cA and no pathLenConstraint",
     [](CertificateParts &c) {
       c.Tail = Extensions({Extension(BASIC_CONSTRAINTS, Seq({Bool(0xFF)}))});
     },
     true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(c.ExtensionFlags, EXTENSION_BASIC_CONSTRAINTS);
       EXPECT_EQ(c.CA, 0xFFu);
     }},
    {"basicConstraints with a pathLenConstraint only",
     [](CertificateParts &c) {
       c.Tail = Extensions({Extension(BASIC_CONSTRAINTS, Seq({Int({0x01, 0x00})}))});
     },
     true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(c.ExtensionFlags, EXTENSION_BASIC_CONSTRAINTS | EXTENSION_PATH_LENGTH);
       EXPECT_EQ(c.CA, 0u);
       EXPECT_EQ(c.PathLength, 256u);
     }},
    {"basicConstraints pathLenConstraint is accumulated in 32 bits",
     [](CertificateParts &c) {
       c.Tail = Extensions(
           {Extension(BASIC_CONSTRAINTS, Seq({Bool(0x00), Int({0x01, 0x02, 0x03, 0x04, 0x05})}))});
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.PathLength, 0x02030405u); }},
    {"basicConstraints with something other than BOOLEAN or INTEGER",
     [](CertificateParts &c) {
       c.Tail = Extensions({Extension(BASIC_CONSTRAINTS, Seq({Octets({1})}))});
     },
     false},
    {"basicConstraints with cA followed by something other than an INTEGER",
     [](CertificateParts &c) {
       c.Tail = Extensions({Extension(BASIC_CONSTRAINTS, Seq({Bool(0xFF), Bool(0xFF)}))});
     },
     false},
    {"basicConstraints that is not a SEQUENCE",
     [](CertificateParts &c) { c.Tail = Extensions({Extension(BASIC_CONSTRAINTS, Int({1}))}); },
     false},
    {"keyUsage with nine named bits",
     [](CertificateParts &c) {
       c.Tail = Extensions({Extension(KEY_USAGE, Bits(7, {0x80, 0x80}))});
     },
     true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(c.ExtensionFlags, EXTENSION_KEY_USAGE);
       EXPECT_EQ(c.KeyUsage, 0x101u); // digitalSignature and decipherOnly
     }},
    {"keyUsage keeps the first four bytes",
     [](CertificateParts &c) {
       c.Tail = Extensions({Extension(KEY_USAGE, Bits(0, {0x01, 0x02, 0x04, 0x08, 0xFF}))});
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.KeyUsage, 0x10204080u); }},
    {"keyUsage without bits",
     [](CertificateParts &c) { c.Tail = Extensions({Extension(KEY_USAGE, Bits(0, {}))}); }, true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(c.ExtensionFlags, EXTENSION_KEY_USAGE);
       EXPECT_EQ(c.KeyUsage, 0u);
     }},
    {"keyUsage that is not a BIT STRING",
     [](CertificateParts &c) { c.Tail = Extensions({Extension(KEY_USAGE, Octets({0x80}))}); },
     false},
    {"an extension id below 2.5.29 with four components is skipped",
     [](CertificateParts &c) {
       c.Tail = Extensions({Extension({2, 5, 28, 15}, Int({1}))});
     },
     true, [](const ParsedCertificate &c) { EXPECT_EQ(c.ExtensionFlags, 0u); }},

    // BOOLEANs.
    {"a BOOLEAN 0x01 as cA fails",
     [](CertificateParts
            &c) { c.Tail = Extensions({Extension(BASIC_CONSTRAINTS, Seq({Tlv(0x01, {0x01})}))}); },
     false},
    {"a BOOLEAN 0x01 as critical flag fails",
     [](CertificateParts &
            c) { c.Tail = Extensions({Seq({Oid(SUBJECT_KEY_ID), Tlv(0x01, {0x01}), Octets({})})}); },
     false},
    {"a BOOLEAN 0x01 as a Name value fails",
     [](CertificateParts &c) { c.Subject = Seq({Rdn(CN, Tlv(0x01, {0x01}))}); }, false},
    {"a BOOLEAN 0x01 in a skipped extension's value is not stepped on",
     [](CertificateParts
            &c) { c.Tail = Extensions({Extension(SUBJECT_KEY_ID, Tlv(0x01, {0x01}))}); },
     true},

    // Key and signature.
    {"an EC key",
     [](CertificateParts &c) {
       c.PublicKeyInfo =
           Seq({Seq({Oid({1, 2, 840, 10045, 2, 1}), Oid({1, 2, 840, 10045, 3, 1, 7})}),
                Bits(0, {0x04, 0x01, 0x02})});
       c.SignatureAlgorithm = Seq({Oid(ECDSA_SHA256)});
     },
     true,
     [](const ParsedCertificate &c) {
       EXPECT_EQ(Components(c.KeyAlgorithm), (std::vector<UINT32>{1, 2, 840, 10045, 2, 1}));
       EXPECT_EQ(c.PublicKeyLength, 3u);
       EXPECT_EQ(Components(c.SignatureAlgorithm), ECDSA_SHA256);
     }},
    {"an empty key BIT STRING",
     [](CertificateParts &c) { c.PublicKeyInfo = Seq({Algorithm(RSA_KEY), Tlv(0x03, {})}); },
     false},
    {"a key that is not a BIT STRING",
     [](CertificateParts &c) { c.PublicKeyInfo = Seq({Algorithm(RSA_KEY), Octets({0x00})}); },
     false},
    {"the signature BIT STRING must declare 0 unused bits",
     [](CertificateParts &c) { c.Signature = Bits(1, {0xAA}); }, false},
    {"an empty signature BIT STRING", [](CertificateParts &c) { c.Signature = Tlv(0x03, {}); },
     false},
    {"a signature of only the unused-bits byte",
     [](CertificateParts &c) { c.Signature = Bits(0, {}); }, true,
     [](const ParsedCertificate &c) { EXPECT_EQ(c.SignatureLength, 0u); }},
    {"no signature", [](CertificateParts &c) { c.Signature = {}; }, false},
};

TEST_F(CertificateReaderTest, Table) {
  for (const Case &c : CASES) {
    SCOPED_TRACE(c.name);
    CertificateParts parts;
    if (c.change) {
      c.change(parts);
    }
    Bytes der = Build(parts);
    if (c.patch) {
      c.patch(der);
    }
    const ParsedCertificate *certificate = Read(der);
    EXPECT_EQ(certificate != nullptr, c.accepted);
    if (certificate != nullptr && c.check) {
      c.check(*certificate);
    }
  }
}

// ---- The pool -----------------------------------------------------------------------------

TEST_F(CertificateReaderTest, NoPoolMemoryGivesNull) {
  const Bytes der = Build(CertificateParts{});
  ASSERT_NE(Read(der), nullptr);
  // Without the pool nothing can be read.
  UINT8 *pool = MemoryState().BlockPool;
  MemoryState().BlockPool = nullptr;
  EXPECT_EQ(ReadCertificate(held.data(), held.size()), nullptr);
  MemoryState().BlockPool = pool;

  // With room for the record and nothing more, a Name with texts fails; the same
  // certificate with empty Names is read.
  for (const bool emptyNames : {false, true}) {
    SCOPED_TRACE(emptyNames ? "empty Names" : "Names with texts");
    CertificateParts parts;
    if (emptyNames) {
      parts.Issuer = Seq({});
      parts.Subject = Seq({});
    }
    held = Build(parts);
    PoolReset();
    void *record = PoolAllocate(sizeof(ParsedCertificate));
    ASSERT_NE(record, nullptr);
    while (PoolAllocate(BLOCK_UNIT_SIZE) != nullptr) {
    }
    PoolFree(record);
    const ParsedCertificate *certificate = ReadCertificate(held.data(), held.size());
    EXPECT_EQ(certificate != nullptr, emptyNames);
    EXPECT_EQ(static_cast<const void *>(certificate), emptyNames ? record : nullptr);
  }
}

} // namespace
