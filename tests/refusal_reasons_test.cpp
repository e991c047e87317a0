// The reasons of refused writes, on a booted image session: each request goes through the
// driver's SMI handler, its status is the driver's, and the reason must name the rule that
// gave it. Keys, certificates and descriptors are made with the crypto kit.
#include "reasons/write_reason.h"

#include <gtest/gtest.h>

#include <cstring>

#include "efi/guids.h"
#include "efi/signature_guids.h"
#include "host/text.h"
#include "reasons/guid_choice.h"
#include "tests/auth_descriptor.h"
#include "tests/crypto_kit.h"
#include "tests/signature_list_builder.h"

namespace {

using testkit::Bytes;
using testkit::TimeStamp;
using namespace testkit::crypto;

// NV is 0x01, BS 0x02, RT 0x04 and AT 0x20. An append ORs in AP, 0x40, which makes the 0x67 that
// the append cases expect to read in the reason.
constexpr UINT32 kKey = 0x27; // NV,BS,RT,AT
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
const EFI_GUID &kGlobal = EFI_GLOBAL_VARIABLE;
const EFI_GUID &kDatabase = EFI_IMAGE_SECURITY_DATABASE_GUID;
// The reason for deleting the absent Bar must print this GUID as
// 1234ABCD-1111-4222-8333-010203040506, so a change here has to be made in that text as well.
constexpr EFI_GUID kOwn = {0x1234ABCD, 0x1111, 0x4222, {0x83, 0x33, 1, 2, 3, 4, 5, 6}};
// DeploymentModeNv is written under this GUID before the keys are enrolled, and GuidForName must
// return the same one for that name.
constexpr EFI_GUID kDeploymentMode = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};

// The payload form of a key variable: one signature list of the X.509 type whose single entry is
// the DER encoding of the certificate.
Bytes X509List(const Certificate &cert) {
  return testkit::SignatureList({.type = EFI_CERT_X509_GUID, .entries = {cert.Der()}});
}

// One request and what must come of it. The cases are brace-initialised by position, so a
// reordered or inserted field shifts the meaning of each table below.
struct Case {
  const char *label;
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  Bytes data;
  EFI_STATUS status;
  std::vector<std::string> says; // every piece must be in the reason
};

// GoogleTest builds a new fixture for each TEST_F, so variables and keys stored by one test are
// not there in the next.
class WriteReasons : public ::testing::Test {
protected:
  void SetUp() override {
    session_ = ImageSession::Fresh(0x20000, false);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs on a session
    // that did not boot.
    ASSERT_EQ(session_->Boot({0, true}), EFI_SUCCESS);
  }

  EFI_STATUS Set(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                 const Bytes &data) {
    // data() of an empty vector may be null. A delete passes size 0 with the address of this byte
    // instead, so the request does not also carry a null pointer.
    static const UINT8 none = 0;
    return session_->SetVariable(name.c_str(), &guid, attributes, data.size(),
                                 data.empty() ? &none : data.data());
  }
  std::string Reason(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                     const Bytes &data, EFI_STATUS status) {
    // The explanation is asked for after the write, so it works on the session as the write left
    // it and on the status the caller hands over; it does not send the request again.
    return ExplainWrite(*session_, {name, guid, attributes, data}, status);
  }

  // Each case is sent, must get its status, and its reason must say every piece.
  void Check(const std::vector<Case> &cases) {
    // The cases share one session and run in table order, so a case that is accepted would change
    // what the later ones meet.
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      const EFI_STATUS status = Set(c.name, c.guid, c.attributes, c.data);
      // A wrong status ends Check at once, since a reason for another status says nothing about
      // this rule. It returns from Check only: the calling test goes on after it.
      ASSERT_EQ(status, c.status) << "the driver's answer";
      const std::string reason = Reason(c.name, c.guid, c.attributes, c.data, status);
      for (const std::string &piece : c.says) {
        // Pieces are matched as substrings, so the wording around them may change freely. Each
        // missing piece is reported along with the full reason.
        EXPECT_NE(reason.find(piece), std::string::npos) << piece << "\nnot in: " << reason;
      }
    }
  }

  // Setup Mode, PK (self-signed) and KEK enrolled: User Mode.
  void EnrolPkAndKek() {
    // Stored first, with a second boot after it, so that start-up finds the variable present
    // before any key is written.
    ASSERT_EQ(Set(u"DeploymentModeNv", kDeploymentMode, 0x07, {1}), EFI_SUCCESS);
    ASSERT_EQ(session_->Boot({0, true}), EFI_SUCCESS);
    // PK comes before KEK because the KEK write is signed with PK's key and is judged against the
    // PK already stored. Both carry stamp_, so a later write to either needs a newer time to get
    // past the stamp check.
    ASSERT_EQ(
        Set(u"PK", kGlobal, kKey, Signed(u"PK", kGlobal, kKey, stamp_, X509List(pk_.Cert), pk_)),
        EFI_SUCCESS);
    ASSERT_EQ(
        Set(u"KEK", kGlobal, kKey, Signed(u"KEK", kGlobal, kKey, stamp_, X509List(kek_.Cert), pk_)),
        EFI_SUCCESS);
  }
  static Bytes Signed(const char16_t *name, const EFI_GUID &guid, UINT32 attributes,
                      const EFI_TIME &stamp, const Bytes &payload, const Signer &signer) {
    // The signature covers the name, GUID, attributes and time stamp as well as the payload. A
    // case that signs for one set of attributes and sends another therefore breaks the signature,
    // although the payload is untouched.
    return testkit::SignedTimeBasedData(name, guid, attributes, stamp, payload, signer);
  }

  std::unique_ptr<ImageSession> session_;
  // The stamp stored with PK and KEK. Cases meant to fail for another reason use July 2025 or
  // later, so that an old stamp is not what refuses them.
  EFI_TIME stamp_ = TimeStamp(2025, 6, 1, 10, 0, 0);
  Signer pk_ = SelfSignedSigner(0, "Test PK");
  Signer kek_ = SelfSignedSigner(1, "Test KEK");
  // Its certificate is only ever a payload for db and is not enrolled in PK or KEK, so a db write
  // signed with it must be refused.
  Signer db_ = SelfSignedSigner(2, "Test db");
  // Has the subject name of pk_ but another key and certificate. Names alone cannot tell the two
  // apart, so the case that uses it expects both SHA-256 fingerprints in the reason.
  Signer other_ = SelfSignedSigner(3, "Test PK");
};

// The attribute policy: each refusal names the table entry or the bit rule it broke.
TEST_F(WriteReasons, TheAttributePolicySaysWhichRuleTheWriteBroke) {
  // No keys are enrolled here and the data is a byte or two with no descriptor, so the attributes,
  // name and GUID have to decide. For example 0x83 is NV and BS plus 0x80, the bit above AP
  // (0x40), and the reason must single out 0x80.
  Check({
      {"BootOrder without RT",
       u"BootOrder",
       kGlobal,
       0x03,
       {1, 0},
       EFI_INVALID_PARAMETER,
       {"BootOrder under EFI_GLOBAL_VARIABLE must carry exactly 0x07 (NV,BS,RT)",
        "carries 0x03 (NV,BS)"}},
      {"a boot option without NV",
       u"Boot0001",
       kGlobal,
       0x06,
       {1},
       EFI_INVALID_PARAMETER,
       {"Boot0001 falls under Boot####", "0x07 (NV,BS,RT)", "0x06 (BS,RT)"}},
      {"a bit above AP", u"Foo", kOwn, 0x83, {1}, EFI_INVALID_PARAMETER, {"0x80 have no meaning"}},
      {"RT alone", u"Foo", kOwn, 0x04, {1}, EFI_INVALID_PARAMETER, {"RT without BS"}},
      {"db under the global GUID",
       u"db",
       kGlobal,
       kKey,
       {1},
       EFI_INVALID_PARAMETER,
       {"image security database", "EFI_IMAGE_SECURITY_DATABASE_GUID D719B2CB"}},
      {"a name the global GUID does not take",
       u"Setup",
       kGlobal,
       0x07,
       {1},
       EFI_INVALID_PARAMETER,
       {"Setup is not a UEFI global variable"}},
      {"a default under the database GUID",
       u"dbDefault",
       kDatabase,
       0x06,
       {1},
       EFI_INVALID_PARAMETER,
       {"only db, dbx, dbt and dbr", "kept under EFI_GLOBAL_VARIABLE"}},
      {"db without AT",
       u"db",
       kDatabase,
       0x07,
       {1},
       EFI_INVALID_PARAMETER,
       {"must carry exactly 0x27 (NV,BS,RT,AT)"}},
      {"a hardware error record under another GUID",
       u"HwErrRec0001",
       kOwn,
       0x0F,
       {1},
       EFI_INVALID_PARAMETER,
       {"HwErrRec#### under EFI_HARDWARE_ERROR_VARIABLE"}},
  });
}

// What the stores hold: a variable that would change stores, a delete of nothing, a
// read-only variable of the driver's.
TEST_F(WriteReasons, TheStoresStateSaysWhyAWriteCannotBeMade) {
  // Foo is stored with NV and BS, so the first case, which sends 0x02, differs from it by the NV
  // bit alone. The accepted write at the end of the test repeats 0x03 and relies on Foo still
  // being there with those attributes.
  ASSERT_EQ(Set(u"Foo", kOwn, 0x03, {1}), EFI_SUCCESS);
  // Attributes 0 with no data is the form of a delete, as in the Bar case.
  Check({
      {"a non-volatile variable written without NV",
       u"Foo",
       kOwn,
       0x02,
       {2},
       EFI_INVALID_PARAMETER,
       {"Foo is a non-volatile variable", "never does"}},
      {"a delete of nothing",
       u"Bar",
       kOwn,
       0,
       {},
       EFI_NOT_FOUND,
       {"there is no Bar under 1234ABCD-1111-4222-8333-010203040506"}},
      {"SetupMode, which start-up wrote",
       u"SetupMode",
       kGlobal,
       0x06,
       {0},
       EFI_WRITE_PROTECTED,
       {"SetupMode is read-only", "exists already"}},
  });
  // A write the driver takes has nothing to explain.
  EXPECT_EQ(Reason(u"Foo", kOwn, 0x03, {3}, Set(u"Foo", kOwn, 0x03, {3})), "");
}

// Authenticated writes: the descriptor's shape, its time stamp, the attributes it was signed
// for, the signer against PK and KEK, the payload's lists.
TEST_F(WriteReasons, AnAuthenticatedWriteSaysWhatIsWrongWithItsDescriptor) {
  EnrolPkAndKek();
  // The same request that enrolled PK, signature included. Its stamp equals the stored one, and
  // equal is not newer, so only the replay rule stands against it.
  const Bytes pkWrite = Signed(u"PK", kGlobal, kKey, stamp_, X509List(pk_.Cert), pk_);
  Bytes wrongType = Signed(u"KEK", kGlobal, kKey, TimeStamp(2025, 7, 1), X509List(kek_.Cert), pk_);
  // The descriptor opens with a 16-byte EFI_TIME, then dwLength at 16 (4 bytes), wRevision at 20
  // (2 bytes) and wCertificateType at 22. Fields are little-endian, so 02 00 reads as 0x0002.
  wrongType[22] = 0x02;
  wrongType[23] = 0x00;
  Bytes tooLong = Signed(u"KEK", kGlobal, kKey, TimeStamp(2025, 7, 1), X509List(kek_.Cert), pk_);
  // Sets the low half of dwLength to 0xFFFF, which makes the length at least 65535 and so more
  // than the request carries.
  tooLong[16] = 0xFF;
  tooLong[17] = 0xFF;
  EFI_TIME january = TimeStamp(2026, 1, 15, 9, 30, 0);
  // Changed before signing, so the signature covers the zero month and the date itself is what has
  // to be refused.
  january.Month = 0; // as sbvarsign writes January
  // A certificate PK issued, offered in PK's place.
  const Key childKey = CachedKey(KeyType::Rsa2048, 4);
  // Signed with PK's private key, so it chains to PK without being the certificate PK holds. The
  // signer below pairs it with its own key, and the KEK write it signs must still be refused.
  const Certificate child =
      Issued(childKey, {.Subject = {{"CN", "Child of PK"}}}, pk_.Cert, pk_.PrivateKey);
  const Signer childSigner{child, childKey};
  // One entry of 20 bytes, the size of a SHA-1 digest. The list is later signed properly by KEK,
  // so the refusal comes from the payload: EFI_INVALID_PARAMETER, not EFI_SECURITY_VIOLATION.
  const Bytes sha1List =
      testkit::SignatureList({.type = EFI_CERT_SHA1_GUID, .entries = {testkit::Filled(20, 0x11)}});
  const std::string pkFingerprint = HexString(Sha256(pk_.Cert.Der()).data(), 32);
  // Each case must be refused, which keeps the enrolled PK and KEK in place for the next. The 40
  // bytes in the first case are the 16 of EFI_TIME plus 24 of certificate header: 8 common bytes
  // and a 16-byte type GUID.
  Check({
      {"garbage",
       u"KEK",
       kGlobal,
       kKey,
       {1, 2, 3, 4, 5},
       EFI_SECURITY_VIOLATION,
       {"the data is 5 bytes, shorter than the 40 bytes"}},
      {"a wrong certificate type",
       u"KEK",
       kGlobal,
       kKey,
       wrongType,
       EFI_SECURITY_VIOLATION,
       {"wCertificateType at byte 22 is 0x0002"}},
      {"a dwLength past the data",
       u"KEK",
       kGlobal,
       kKey,
       tooLong,
       EFI_SECURITY_VIOLATION,
       {"dwLength at byte 16 is", "more than the"}},
      {"PK replayed",
       u"PK",
       kGlobal,
       kKey,
       pkWrite,
       EFI_SECURITY_VIOLATION,
       {"2025-06-01 10:00:00 UTC is not newer than the stored one, 2025-06-01 10:00:00 UTC"}},
      {"Month 0",
       u"KEK",
       kGlobal,
       kKey,
       Signed(u"KEK", kGlobal, kKey, january, X509List(kek_.Cert), pk_),
       EFI_SECURITY_VIOLATION,
       {"2026-00-15 09:30:00 is no valid date: Month 0", "sbvarsign"}},
      {"KEK signed by another key of PK's name",
       u"KEK",
       kGlobal,
       kKey,
       Signed(u"KEK", kGlobal, kKey, TimeStamp(2025, 7, 1), X509List(kek_.Cert), other_),
       EFI_SECURITY_VIOLATION,
       {"signed by CN=Test PK (sha256 " + HexString(Sha256(other_.Cert.Der()).data(), 32),
        "PK holds CN=Test PK (sha256 " + pkFingerprint}},
      {"a certificate PK issued, offered as PK",
       u"KEK",
       kGlobal,
       kKey,
       Signed(u"KEK", kGlobal, kKey, TimeStamp(2025, 7, 1), X509List(kek_.Cert), childSigner),
       EFI_SECURITY_VIOLATION,
       {"CN=Child of PK", "a certificate PK (CN=Test PK) issued"}},
      {"an append signed for a replacement",
       u"db",
       kDatabase,
       kKey | kAppend,
       Signed(u"db", kDatabase, kKey, TimeStamp(2025, 7, 1), X509List(db_.Cert), kek_),
       EFI_SECURITY_VIOLATION,
       {"signed for attributes 0x27 (NV,BS,RT,AT), the write carries 0x67 (NV,BS,RT,AT,AP)"}},
      {"a replacement signed for an append",
       u"db",
       kDatabase,
       kKey,
       Signed(u"db", kDatabase, kKey | kAppend, TimeStamp(2025, 7, 1), X509List(db_.Cert), kek_),
       EFI_SECURITY_VIOLATION,
       {"signed for attributes 0x67", "so write it with AP"}},
      {"db signed by neither KEK nor PK",
       u"db",
       kDatabase,
       kKey,
       Signed(u"db", kDatabase, kKey, TimeStamp(2025, 7, 1), X509List(db_.Cert), db_),
       EFI_SECURITY_VIOLATION,
       {"signed by CN=Test db", "KEK (CN=Test KEK)", "PK holds CN=Test PK"}},
      {"db holding a SHA-1 list",
       u"db",
       kDatabase,
       kKey,
       Signed(u"db", kDatabase, kKey, TimeStamp(2025, 7, 1), sha1List, kek_),
       EFI_INVALID_PARAMETER,
       {"signature list 1", "is not a type a key variable holds"}},
      {"PK deleted without a descriptor",
       u"PK",
       kGlobal,
       0,
       {},
       EFI_SECURITY_VIOLATION,
       {"needs an EFI_VARIABLE_AUTHENTICATION_2 descriptor", "carries no data"}},
      {"counter-based", u"Foo", kOwn, 0x13, {1}, EFI_UNSUPPORTED, {"AW (counter-based"}},
  });
  // A write signed as it should be is taken, with no reason.
  const Bytes good =
      Signed(u"db", kDatabase, kKey, TimeStamp(2025, 7, 2), X509List(db_.Cert), kek_);
  // The inner Set is an argument, so the write is done before the reason is asked for, and its
  // status is the one explained.
  EXPECT_EQ(Reason(u"db", kDatabase, kKey, good, Set(u"db", kDatabase, kKey, good)), "");
}

// A name the driver's tables know chooses its GUID; any other has none.
TEST(GuidChoice, WellKnownNamesChooseTheGuidTheDriverTakesThemUnder) {
  const struct {
    std::u16string name;
    // No value means that the name must not choose a GUID. Boot00G1 is such a name because G is no
    // hexadecimal digit, and pk because case counts.
    std::optional<EFI_GUID> guid;
  } cases[] = {
      {u"db", kDatabase},
      {u"dbx", kDatabase},
      {u"dbr", kDatabase},
      {u"PK", kGlobal},
      {u"KEK", kGlobal},
      {u"BootOrder", kGlobal},
      {u"Boot00A1", kGlobal},
      {u"dbDefault", kGlobal},
      {u"PKDefault", kGlobal},
      {u"HwErrRec0002", EFI_HARDWARE_ERROR_VARIABLE},
      {u"DeploymentModeNv", kDeploymentMode},
      {u"Boot00G1", std::nullopt},
      {u"Setup", std::nullopt},
      {u"pk", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(Ucs2ToUtf8(c.name));
    const std::optional<GuidChoice> choice = GuidForName(c.name);
    // Also guards the dereference of c.guid below: once both sides agree, a choice implies an
    // expected GUID. The GUIDs are compared as text so that a mismatch prints readably.
    ASSERT_EQ(choice.has_value(), c.guid.has_value());
    if (choice) {
      EXPECT_EQ(GuidToString(choice->guid), GuidToString(*c.guid));
    }
  }
}

} // namespace
