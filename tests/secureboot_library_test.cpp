// The Secure Boot library on its own: the facts of certificates made here, the dates a person
// writes, the readiness findings over reports built case by case, the plan of an enrolment
// (order, stamps, signers, refusals) and the order of update files.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "auth/secure_boot.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "efi/signature_guids.h"
#include "secureboot/certificate.h"
#include "secureboot/key_writes.h"
#include "secureboot/readiness.h"
#include "secureboot/report.h"
#include "secureboot/signed_update.h"
#include "tests/crypto_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace testkit::crypto;

// Both constants count seconds since 1970 in UTC. The tests pass k2030 as the present moment and
// derive other dates from it, so an expected result does not move with the clock of the machine
// that runs them.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t k2030 = 1893456000; // 2030-01-01 00:00:00

// Each case signs a certificate with known options and reads its DER back. The key types differ in
// family, size and digest, so a reader that confuses the key's algorithm with the signature's
// fails at least one row.
TEST(CertificateFactsTest, ReadsValidityKeyAlgorithmAndCa) {
  struct Case {
    const char *what;
    KeyType key;
    bool ca;
    Digest digest;
    const char *keyType;
    int bits;
    const char *algorithm;
  };
  const Case cases[] = {
      {"RSA-2048 CA", KeyType::Rsa2048, true, Digest::Sha256, "RSA", 2048,
       "sha256WithRSAEncryption"},
      {"RSA-3072 leaf", KeyType::Rsa3072, false, Digest::Sha384, "RSA", 3072,
       "sha384WithRSAEncryption"},
      {"EC P-256 leaf", KeyType::EcP256, false, Digest::Sha256, "EC", 256, "ecdsa-with-SHA256"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Key key = CachedKey(c.key, 0);
    CertificateOptions options;
    // The comma inside the O value is deliberate. RFC 2253 text lists the name parts in reverse
    // order and escapes commas, so CN then O must come back as O=Example\, Inc. followed by CN.
    options.Subject = {{"CN", c.what}, {"O", "Example, Inc."}};
    options.NotBefore = k2030 - 10 * kDay;
    options.NotAfter = k2030 + 10 * kDay;
    options.SignatureDigest = c.digest;
    if (c.ca) {
      options.Basic = CaBasic();
    }
    const Bytes der = SelfSigned(key, options).Der();
    const auto facts = ReadCertificateFacts(der);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->keyType, c.keyType);
    EXPECT_EQ(facts->keyBits, c.bits);
    EXPECT_EQ(facts->signatureAlgorithm, c.algorithm);
    EXPECT_EQ(facts->isCa, c.ca);
    EXPECT_EQ(facts->notBefore, k2030 - 10 * kDay);
    EXPECT_EQ(facts->notAfter, k2030 + 10 * kDay);
    // The fingerprint covers the whole DER encoding. The required-certificate check in the
    // readiness tests identifies certificates by this same digest.
    EXPECT_EQ(facts->sha256, Sha256(der));
    EXPECT_EQ(facts->subject.rfc2253, std::string("O=Example\\, Inc.,CN=") + c.what);
    // Validity includes both the start and the end day. With a window of ten days either side of
    // k2030, eleven days before is too early, the exact notAfter second still counts as valid, and
    // one second more is expired.
    EXPECT_EQ(ValidityAt(*facts, k2030 - 11 * kDay), Validity::NotYetValid);
    EXPECT_EQ(ValidityAt(*facts, k2030), Validity::Valid);
    EXPECT_EQ(ValidityAt(*facts, k2030 + 10 * kDay), Validity::Valid); // the last second
    EXPECT_EQ(ValidityAt(*facts, k2030 + 10 * kDay + 1), Validity::Expired);
  }
  // Input that is not a certificate must give an empty result, which is what callers test for
  // before they read any field.
  EXPECT_FALSE(ReadCertificateFacts(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
}

TEST(CertificateFactsTest, DatesAreReadAsWrittenAndImpossibleOnesRefused) {
  struct Case {
    const char *text;
    // Empty when the text must be refused. Otherwise it is the exact UTC second, so a bare date
    // means its midnight.
    std::optional<std::int64_t> seconds;
  };
  // The rows hold the calendar rules as well as the format: 2024 is a leap year, so February 29
  // gives 1709164800, while the same day in 2023 is refused rather than rolled over to March 1. An
  // hour of 24 and unpadded fields are refused too.
  const Case cases[] = {
      {"2030-01-01", k2030},
      {"2030-01-01T00:00:01Z", k2030 + 1},
      {"2030-01-01 00:00:01", k2030 + 1},
      {"2024-02-29", 1709164800},
      {"2023-02-29", std::nullopt},
      {"2030-13-01", std::nullopt},
      {"2030-00-10", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00", std::nullopt}, // T without Z
      {"2030-1-1", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ParseDate(c.text), c.seconds) << c.text;
  }
  // 61 seconds past midnight is 00:01:01, which shows that minutes and seconds are each carried
  // and padded. The two functions differ only in layout, not in the moment they name.
  EXPECT_EQ(DateText(k2030 + 61), "2030-01-01 00:01:01 UTC");
  EXPECT_EQ(DateIso(k2030 + 61), "2030-01-01T00:01:01Z");
  // sbvarsign's month 0 is no date.
  EXPECT_FALSE(EfiTimeSeconds(2025, 0, 10, 0, 0, 0));
}

// ---- Readiness ----------------------------------------------------------------------------

struct Cert {
  std::string commonName;
  // The default is 2100-01-01 00:00:00 UTC, far enough from k2030 that a certificate left at it
  // raises no expiry finding.
  std::int64_t notAfter = 4102444800;
  // Index of the cached RSA-2048 key that signs the certificate. Certificates built here and files
  // written by Holder share a key when their indexes agree, and the rotation case depends on that.
  unsigned keyIndex = 0;
};

// The same Cert must give the same bytes each time. The required-certificate case builds the db
// certificate a second time and expects its SHA-256 to match the one in the report, so a random
// serial number or a start date taken from the clock would break it.
Bytes MakeCertificate(const Cert &cert) {
  CertificateOptions options;
  options.Subject = {{"CN", cert.commonName}};
  options.NotAfter = cert.notAfter;
  return SelfSigned(CachedKey(KeyType::Rsa2048, cert.keyIndex), options).Der();
}

// A report of the mode and the certificates of each key variable (dbx: that many hashes).
SecureBootReport MakeReport(INT32 mode, std::map<std::u16string, std::vector<Cert>> certs,
                            size_t dbxHashes) {
  SecureBootReport report;
  report.mode = mode;
  report.state.assign(5, std::nullopt);
  for (const SecureBootVariableId &id : SecureBootKeyVariables()) {
    KeyVariableReport key;
    // The report keeps this pointer, which is why the loop binds id by reference. With a copy as
    // loop variable, the pointer would dangle after each turn.
    key.id = &id;
    SignatureListInfo list;
    if (id.name == std::u16string(u"dbx")) {
      list.type = EFI_CERT_SHA256_GUID;
      for (size_t i = 0; i < dbxHashes; ++i) {
        // Each hash is its index repeated over 32 bytes, so up to 256 entries are distinct. The
        // certificate facts stay empty because a hash entry has none.
        list.entries.push_back({EFI_GLOBAL_VARIABLE, Bytes(32, static_cast<UINT8>(i)), {}});
      }
    } else {
      list.type = EFI_CERT_X509_GUID;
      // The map is taken by value because operator[] inserts an empty vector for a variable the
      // case leaves out. Such a variable ends up with no entries, and the report treats it as
      // absent.
      for (const Cert &cert : certs[id.name]) {
        const Bytes der = MakeCertificate(cert);
        list.entries.push_back({EFI_GLOBAL_VARIABLE, der, ReadCertificateFacts(der)});
      }
    }
    // A variable without entries gets no list at all, rather than an empty one, and keeps its
    // default status. The enrolment test below relies on the same distinction.
    if (!list.entries.empty()) {
      key.status = EFI_SUCCESS;
      key.lists.push_back(list);
    }
    report.keys.push_back(key);
  }
  // Enrolment follows PK's lists and not the mode, so a case can pair an enrolled PK with Audit
  // Mode. It is worked out after the loop because Key looks among the entries added there.
  report.pkEnrolled = !report.Key(u"PK").lists.empty();
  return report;
}

// Renders findings as code:variable, or the bare code when no variable is named, as with
// setup-mode. A multiset ignores the order of findings but still shows a finding reported twice.
std::multiset<std::string> Codes(const std::vector<Finding> &findings) {
  std::multiset<std::string> out;
  for (const Finding &f : findings) {
    out.insert(f.code + (f.variable.empty() ? "" : ":" + f.variable));
  }
  return out;
}

TEST(ReadinessTest, EachFaultOfAnImageIsFoundAndAReadyImageHasNone) {
  const Cert pk{"Platform Key"};
  const Cert kek{"Key Exchange Key", 4102444800, 1};
  const Cert db{"Signing CA", 4102444800, 2};
  const std::map<std::u16string, std::vector<Cert>> ready = {
      {u"PK", {pk}}, {u"KEK", {kek}}, {u"db", {db}}};
  struct Case {
    const char *what;
    SecureBootReport report;
    ReadinessOptions options;
    std::multiset<std::string> codes;
  };
  ReadinessOptions now;
  now.at = k2030;
  ReadinessOptions wide = now;
  // Narrows the warning window so that one certificate, ending in 60 days, is reported by the
  // default of 90 and passed over at 40.
  wide.warnDays = 40;
  // Applies one change to a copy of the ready set, so each case differs from a ready image only in
  // what its lambda touches.
  const auto with = [&](std::function<void(std::map<std::u16string, std::vector<Cert>> &)> f) {
    auto certs = ready;
    f(certs);
    return certs;
  };
  ReadinessOptions requireKnown = now;
  requireKnown.required.push_back({"db.crt", Sha256(MakeCertificate(db))});
  ReadinessOptions requireOther = now;
  requireOther.required.push_back({"other", Sha256(MakeCertificate({"Other CA", 4102444800, 3}))});
  // Each case lists its complete set of codes, so an extra finding fails just as a missing one
  // does. With nothing enrolled, Setup Mode is not reported beside no-pk, while an enrolled PK in
  // Audit Mode gives setup-mode alone.
  const Case cases[] = {
      {"ready", MakeReport(SECURE_BOOT_USER_MODE, ready, 1), now, {}},
      {"a required certificate that db holds",
       MakeReport(SECURE_BOOT_USER_MODE, ready, 1),
       requireKnown,
       {}},
      {"a required certificate that neither holds",
       MakeReport(SECURE_BOOT_USER_MODE, ready, 1),
       requireOther,
       {"required-missing"}},
      {"nothing enrolled",
       MakeReport(SECURE_BOOT_SETUP_MODE, {}, 0),
       now,
       {"no-pk:PK", "empty-kek:KEK", "empty-db:db", "empty-dbx:dbx"}},
      {"PK enrolled in Audit Mode",
       MakeReport(SECURE_BOOT_AUDIT_MODE, ready, 1),
       now,
       {"setup-mode"}},
      {"a PK marked as a test key",
       MakeReport(SECURE_BOOT_USER_MODE,
                  with([](auto &c) { c[u"PK"] = {{"DO NOT TRUST - AMI Test PK"}}; }), 1),
       now,
       {"test-key:PK"}},
      {"a db entry marked so is no platform key",
       MakeReport(SECURE_BOOT_USER_MODE, with([](auto &c) {
                    // Added beside the good db certificate. The name carries a test marking, but
                    // only PK is judged for that, so no finding is expected.
                    c[u"db"].push_back({"Do Not Ship test", 4102444800, 3});
                  }),
                  1),
       now,
       {}},
      {"an expired KEK",
       MakeReport(SECURE_BOOT_USER_MODE, with([&](auto &c) {
                    // Ends one day before the checked moment, so it must be reported as expired
                    // and not also as expiring.
                    c[u"KEK"] = {{"Old KEK", k2030 - kDay, 1}};
                  }),
                  1),
       now,
       {"expired:KEK"}},
      {"a db certificate expiring in 60 days, at the default 90",
       MakeReport(SECURE_BOOT_USER_MODE, with([&](auto &c) {
                    c[u"db"] = {{"Soon", k2030 + 60 * kDay, 2}};
                  }),
                  1),
       now,
       {"expiring:db"}},
      {"the same with --warn-days 40",
       MakeReport(SECURE_BOOT_USER_MODE, with([&](auto &c) {
                    c[u"db"] = {{"Soon", k2030 + 60 * kDay, 2}};
                  }),
                  1),
       wide,
       {}},
      {"a db certificate expiring in 100 days",
       MakeReport(SECURE_BOOT_USER_MODE, with([&](auto &c) {
                    c[u"db"] = {{"Later", k2030 + 100 * kDay, 2}};
                  }),
                  1),
       now,
       {}},
      {"an empty dbx", MakeReport(SECURE_BOOT_USER_MODE, ready, 0), now, {"empty-dbx:dbx"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Finding> findings = CheckReadiness(c.report, c.options);
    EXPECT_EQ(Codes(findings), c.codes);
    for (const Finding &f : findings) {
      EXPECT_FALSE(f.message.empty());
    }
  }
}

// ---- Enrolment plan and update files ------------------------------------------------------

class KeyWritesTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("smmvars-keywrites-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The directory name can repeat between runs, so files left by a run that ended before
    // TearDown are cleared first. The test's name in the path keeps the tests of this fixture
    // apart.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // NAME.crt (PEM) and NAME.key of cached key `index` with subject CN=NAME.
  Bytes Holder(const std::string &name, unsigned index) const {
    const Key key = CachedKey(KeyType::Rsa2048, index);
    CertificateOptions options;
    options.Subject = {{"CN", name}};
    options.Basic = CaBasic();
    const Certificate cert = SelfSigned(key, options);
    FILE *crt = std::fopen((dir_ / (name + ".crt")).c_str(), "w");
    PEM_write_X509(crt, cert.Native());
    std::fclose(crt);
    FILE *pem = std::fopen((dir_ / (name + ".key")).c_str(), "w");
    // No cipher and no passphrase are given, so the key is written unencrypted and can be read
    // back without a prompt. Closing each file flushes it before the code under test opens it by
    // path.
    PEM_write_PrivateKey(pem, key.Native(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(pem);
    return cert.Der();
  }
  std::string P(const std::string &name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// PK goes last because enrolling it takes the platform out of Setup Mode, after which key writes
// must be signed by a key already enrolled.
TEST_F(KeyWritesTest, AnEnrolmentGoesDbFirstAndPkLastWithRisingStampsAndTheRightSigners) {
  Holder("PK", 0);
  Holder("KEK", 1);
  const Bytes db = Holder("DB", 2);
  EnrollRequest request;
  request.pk = P("PK.crt");
  request.pkKey = P("PK.key");
  request.kek = {P("KEK.crt")};
  request.kekKey = P("KEK.key");
  request.db = {P("DB.crt")};
  request.dbx = {std::string(64, 'a')};
  request.owner = EFI_GLOBAL_VARIABLE;
  // The image has db stamped later than now: every new stamp must pass it.
  SecureBootReport current = MakeReport(SECURE_BOOT_SETUP_MODE, {}, 0);
  // Key hands back a read-only reference, but current itself is not const, so changing the stamp
  // through the cast is well defined.
  const_cast<KeyVariableReport &>(current.Key(u"db")).stamp = k2030 + 100;
  std::vector<KeyWrite> writes;
  std::string error;
  ASSERT_TRUE(PlanEnrollment(request, current, k2030, &writes, &error)) << error;
  std::vector<std::u16string> order;
  for (const KeyWrite &w : writes) {
    order.push_back(w.name);
  }
  EXPECT_EQ(order, (std::vector<std::u16string>{u"db", u"dbx", u"KEK", u"PK"}));
  for (size_t i = 0; i < writes.size(); ++i) {
    // The stamps rise across the whole plan, not per variable. The latest stamp in the image is
    // k2030 + 100, so db gets + 101, dbx + 102, KEK + 103 and PK + 104, although now is only
    // k2030.
    EXPECT_EQ(writes[i].stamp, k2030 + 101 + static_cast<std::int64_t>(i));
    EXPECT_EQ(writes[i].attributes, 0x27u);
    // The descriptor carries the stamp, then the payload follows it.
    const auto shape = ReadDescriptorShape(writes[i].data);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->seconds, writes[i].stamp);
    EXPECT_EQ(writes[i].data.size(), shape->descriptorSize + writes[i].payload.size());
  }
  // The KEK key signs the databases, and the platform key signs KEK and PK itself. These
  // certificates are in the same request, since the image has none yet.
  EXPECT_EQ(writes[0].signer, "CN = KEK");
  EXPECT_EQ(writes[2].signer, "CN = PK");
  EXPECT_EQ(writes[3].signer, "CN = PK");
  EXPECT_EQ(writes[0].payload, X509SignatureList(db, EFI_GLOBAL_VARIABLE));
  // The dbx argument was 64 letters a, read as hexadecimal: 32 bytes of 0xAA. A dbx argument may
  // therefore be a hash as well as the path of a file.
  std::array<UINT8, 32> hash;
  hash.fill(0xAA);
  EXPECT_EQ(writes[1].payload, Sha256SignatureList({&hash, 1}, EFI_GLOBAL_VARIABLE));

  // --append adds to KEK, db and dbx; PK is always replaced.
  request.append = true;
  // Emptied so that the indexes below can only refer to the second plan.
  writes.clear();
  ASSERT_TRUE(PlanEnrollment(request, current, k2030, &writes, &error)) << error;
  // 0x67 is 0x27 with 0x40 added, the UEFI append-write attribute.
  EXPECT_EQ(writes[0].attributes, 0x67u);
  EXPECT_EQ(writes[2].attributes, 0x67u);
  EXPECT_EQ(writes[3].attributes, 0x27u);
}

TEST_F(KeyWritesTest, AnEnrolmentThatCannotBeSignedIsRefusedBeforeAnyWrite) {
  Holder("PK", 0);
  Holder("KEK", 1);
  Holder("Other", 3);
  const SecureBootReport empty = MakeReport(SECURE_BOOT_SETUP_MODE, {}, 0);
  // An image whose PK is key 0: a rotation signs with it.
  const SecureBootReport enrolled =
      MakeReport(SECURE_BOOT_USER_MODE, {{u"PK", {{"Enrolled PK", 4102444800, 0}}}}, 0);
  struct Case {
    const char *what;
    std::function<void(EnrollRequest &)> request;
    const SecureBootReport *current;
    // A fragment that the error text must contain, so the wording around it may change freely.
    const char *reason; // empty: planned
  };
  const Case cases[] = {
      {"nothing asked", [](EnrollRequest &) {}, &empty, "nothing to enrol"},
      {"a PK without a key", [&](EnrollRequest &r) { r.pk = P("PK.crt"); }, &empty, "--pk-key"},
      {"a KEK without the platform key", [&](EnrollRequest &r) { r.kek = {P("KEK.crt")}; }, &empty,
       "--pk-key"},
      {"a platform key that is neither PK",
       [&](EnrollRequest &r) {
         r.pk = P("PK.crt");
         r.pkKey = P("Other.key");
       },
       &empty, "matches no certificate"},
      {"a rotation signed by the enrolled PK's key",
       [&](EnrollRequest &r) {
         // The new PK is signed by the key of the old one. The enrolled certificate has another
         // subject than PK.crt but the same key 0, so the match must be made on the public key and
         // not on the certificate's bytes.
         r.pk = P("Other.crt");
         r.pkKey = P("PK.key");
       },
       &enrolled, ""},
      {"a db signed by a KEK key that no KEK carries",
       [&](EnrollRequest &r) {
         // The key does match the certificate being added to db, but that does not make it a
         // signer: no KEK in the request or the image carries it.
         r.db = {P("Other.crt")};
         r.kekKey = P("Other.key");
       },
       &enrolled, "matches no certificate"},
      {"a certificate file that is none",
       [&](EnrollRequest &r) {
         r.db = {P("PK.key")};
         r.kekKey = P("KEK.key");
       },
       &empty, "holds no X.509 certificate"},
      {"a dbx file that holds no lists",
       [&](EnrollRequest &r) {
         r.dbx = {P("PK.crt")};
         r.pkKey = P("PK.key");
       },
       &empty, "no whole signature lists"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EnrollRequest request;
    c.request(request);
    std::vector<KeyWrite> writes;
    std::string error;
    const bool planned = PlanEnrollment(request, *c.current, k2030, &writes, &error);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(planned) << error;
      continue;
    }
    EXPECT_FALSE(planned);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST_F(KeyWritesTest, UpdateFilesAreOrderedByTheVariableTheirNamesGive) {
  for (const char *name :
       {"db.auth", "dbx.auth", "KEK-2023.auth", "pk.auth", "db2.auth", "dbt.auth", "notes.txt"}) {
    // Each file's content is its own name, which lets the check below prove that a write carries
    // the bytes of its own source. The temporary stream closes at the end of the statement, so the
    // file is complete before it is read.
    std::ofstream(dir_ / name) << name;
  }
  // A directory argument stands for the update files inside it, and the readme must be passed over
  // silently. A file named directly, such as notes.txt, is refused instead.
  fs::create_directories(dir_ / "set");
  for (const char *name : {"db.auth", "PK.auth", "KEK.auth", "readme"}) {
    std::ofstream(dir_ / "set" / name) << name;
  }
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> order; // "NAME<-file"; empty: refused
    const char *reason;
  };
  // The result runs PK, KEK, db, dbx, dbt whatever the argument order, while files for the same
  // variable keep the order given, so db2 stays ahead of db. A name such as db2 fits no variable
  // until db= says which one is meant, and letter case does not matter, as pk.auth shows.
  const Case cases[] = {
      {{P("dbx.auth"), P("db.auth"), P("KEK-2023.auth"), P("pk.auth")},
       {"PK<-pk.auth", "KEK<-KEK-2023.auth", "db<-db.auth", "dbx<-dbx.auth"},
       ""},
      {{P("dbt.auth"), "db=" + P("db2.auth"), P("db.auth")},
       {"db<-db2.auth", "db<-db.auth", "dbt<-dbt.auth"},
       ""},
      {{P("set")}, {"PK<-PK.auth", "KEK<-KEK.auth", "db<-db.auth"}, ""},
      {{P("db2.auth")}, {}, "does not say which variable"},
      {{P("notes.txt")}, {}, "does not say which variable"},
      {{"Boot0001=" + P("db.auth")}, {}, "is not a key variable"},
      {{P("db-missing.auth")}, {}, "cannot read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<KeyWrite> writes;
    std::string error;
    const bool planned = PlanUpdateFiles(c.arguments, false, &writes, &error);
    if (c.order.empty()) {
      EXPECT_FALSE(planned);
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(planned) << error;
    std::vector<std::string> order;
    for (const KeyWrite &w : writes) {
      std::string name;
      for (char16_t ch : w.name) {
        // Narrowing each character loses nothing here, since the expected variable names are plain
        // ASCII.
        name += static_cast<char>(ch);
      }
      order.push_back(name + "<-" + fs::path(w.source).filename().string());
      EXPECT_EQ(std::string(w.data.begin(), w.data.end()), fs::path(w.source).filename().string());
      // PK and KEK live under the global variable GUID and the signature databases under their
      // own. A write with the right name but the wrong GUID would address a different variable.
      EXPECT_EQ(w.guid, name == "PK" || name == "KEK" ? EFI_GLOBAL_VARIABLE
                                                      : EFI_IMAGE_SECURITY_DATABASE_GUID);
    }
    EXPECT_EQ(order, c.order);
  }
}

} // namespace
