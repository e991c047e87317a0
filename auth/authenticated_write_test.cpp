// The authenticated-write check through SetVariableCore on a flash-backed store, with a model
// signature service (auth/fake_signature_service_fixture.h): the dispatch, the descriptor
// and time-stamp rules, which key signs which class, custom mode, the append filter, and the
// counter-based deletion path.
#include "auth/authenticated_write.h"

#include <gtest/gtest.h>

#include <cstring>

#include "auth/auth_state.h"
#include "auth/auth_variable_class.h"
#include "auth/custom_mode.h"
#include "auth/fake_signature_service_fixture.h"
#include "auth/secure_boot_variables.h"
#include "efi/guids.h"
#include "efi/signature_guids.h"
#include "services/service_state.h"
#include "services/set_variable.h"
#include "store/lookup.h"
#include "store/record_writer.h"
#include "tests/auth_descriptor.h"
#include "tests/crypto_kit.h"
#include "tests/flash_store_fixture.h"
#include "tests/signature_list_builder.h"
#include "tests/status_check.h"
#include "tests/store_checks.h"
#include "tests/variable_io.h"

using testkit::Bytes;
using testkit::FakeSignatureService;
using testkit::Filled;
using testkit::kTestVendor;
using testkit::SignatureList;
using testkit::TimeBasedData;
using testkit::TimeStamp;

namespace {

constexpr UINT32 kTimeAuth = 0x27; // NV, BS, RT, time-based authenticated
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;

// In the model service a signature is the bytes of its signer: private variables are signed
// by any bytes, key variables by certificates (their lists must hold readable ones).
const Bytes kSignerA = Filled(48, 0xA5);
// Differs from kSignerA within the first 32 bytes, which the model service reports as a signer's
// identity.
const Bytes kSignerB = Filled(48, 0xB6);

// The DER bytes serve twice: as the entry of a stored list and, in the model, as the signature
// made with that key. Tests keep the result in a variable so that both uses match.
Bytes Certificate(unsigned index) {
  return testkit::crypto::SelfSignedSigner(index, "Key " + std::to_string(index)).Cert.Der();
}

Bytes HashList(std::initializer_list<Bytes> entries) {
  return SignatureList({.type = EFI_CERT_SHA256_GUID, .entries = entries});
}
Bytes X509List(const Bytes &cert) {
  return SignatureList({.type = EFI_CERT_X509_GUID, .entries = {cert}});
}

// Each test starts with a freshly booted store and a located model service. Requests go through
// SetVariableCore, so a status here is what a caller of the whole write path sees, and the results
// are read back from the store.
class AuthenticatedWriteTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_STATUS(store_.Boot(), EFI_SUCCESS);
    service_.Locate();
  }

  EFI_STATUS Write(const char16_t *name, const EFI_GUID &guid, UINT32 attributes,
                   const Bytes &data) {
    // Empty data is sent as a null pointer with size 0, which is the request without a descriptor
    // that the check must refuse for authenticated variables.
    return SetVariableCore(name, &guid, attributes, data.size(),
                           data.empty() ? nullptr : data.data());
  }
  // A time-based write of `payload` signed (in the model) by `signer`.
  EFI_STATUS Signed(const char16_t *name, const EFI_GUID &guid, UINT32 attributes,
                    const EFI_TIME &stamp, const Bytes &signer, const Bytes &payload) {
    return Write(name, guid, attributes, TimeBasedData(stamp, signer, payload));
  }
  // The variable's stored authenticated-write information; false when it does not exist.
  bool Stored(const char16_t *name, const EFI_GUID &guid, AuthInfo *info) {
    VariableMatch match;
    // A match without a live record also counts as missing, so a deleted variable reads as absent.
    if (!FindVariable(name, &guid, &match, LookupDepth::WithLive) || match.LiveRecord == nullptr) {
      return false;
    }
    GatherAuthInfo(match.LiveRecord, match.LiveStore, info);
    return true;
  }
  UINT64 StampOf(const char16_t *name, const EFI_GUID &guid = kTestVendor) {
    AuthInfo info;
    // Only an expectation, so a missing variable marks the test as failed but still returns the
    // stamp of an unfilled AuthInfo.
    EXPECT_TRUE(Stored(name, guid, &info)) << "variable missing";
    return info.AuthStamp;
  }
  // PK enrolled: a record with the time-based attribute holding an X.509 list of `cert`.
  void EnrolPk(const Bytes &cert) {
    ASSERT_STATUS(
        Signed(u"PK", EFI_GLOBAL_VARIABLE, kTimeAuth, TimeStamp(2020, 1, 1), cert, X509List(cert)),
        EFI_SUCCESS);
    // Guards the tests that follow: without an enrolled key their writes would succeed unsigned
    // and prove nothing.
    ASSERT_TRUE(PkEnrolled());
  }
  // An authorised user at the console, and the setup page's custom-mode byte.
  void UserPresent(bool present, UINT8 customByte = 1) {
    // The stored byte is inverted: 0 means the user is present.
    const UINT8 access = present ? 0 : 1;
    // Removes a record that may hold other attributes, such as the 0x06 one a test below writes,
    // so that the write with 0x02 starts afresh.
    SetVariableCore(SYSTEM_ACCESS_NAME, &SYSTEM_ACCESS_GUID, 0, 0, nullptr); // may not exist
    ASSERT_STATUS(SetVariableCore(SYSTEM_ACCESS_NAME, &SYSTEM_ACCESS_GUID, 0x02, 1, &access),
                  EFI_SUCCESS);
    // Byte 1 is the one that selects custom key management; the tests vary no other byte here.
    const UINT8 page[7] = {0, customByte, 1, 0, 4, 4, 4};
    ASSERT_STATUS(SetVariableCore(SECURE_BOOT_SETUP_NAME, &SECURE_BOOT_SETUP_GUID, 0x07, 7, page),
                  EFI_SUCCESS);
  }
  // The order of operations shows which keys were tried and where the check stopped, which a
  // status alone cannot tell.
  std::vector<UINT8> PkcsOperations() const {
    std::vector<UINT8> ops;
    for (const auto &call : service_.calls) {
      ops.push_back(call.operation);
    }
    return ops;
  }

  // Declared before the service, so it is destroyed after it.
  testkit::FlashStore store_;
  FakeSignatureService service_;
};

// ---- dispatch ------------------------------------------------------------------------------

TEST_F(AuthenticatedWriteTest, DispatchRefusesWhatNoPathCanTake) {
  const Bytes good = TimeBasedData(TimeStamp(2021, 5, 1), kSignerA, Filled(4, 1));
  // Counter-based writes are never accepted, whatever is stored.
  EXPECT_STATUS(Write(u"Counter", kTestVendor, 0x17, good), EFI_UNSUPPORTED);
  // A request without data or without a buffer.
  EXPECT_STATUS(Write(u"Private", kTestVendor, kTimeAuth, {}), EFI_SECURITY_VIOLATION);
  // A stored time-based variable written without its authenticated-write bit.
  ASSERT_STATUS(Write(u"Private", kTestVendor, kTimeAuth, good), EFI_SUCCESS);
  // The requested 0x07 has no bit in common with the stored 0x20, so the write fails although its
  // data is never looked at as a descriptor.
  EXPECT_STATUS(Write(u"Private", kTestVendor, 0x07, Filled(4, 2)), EFI_SECURITY_VIOLATION);
  // No signature service: nothing can be verified.
  AuthVariables().SignatureService = nullptr;
  // The same data was accepted for another name above, so the lost service is the only reason for
  // the refusal.
  EXPECT_STATUS(Write(u"Other", kTestVendor, kTimeAuth, good), EFI_UNSUPPORTED);
  // A plain write to a plain variable never reaches the service.
  EXPECT_STATUS(Write(u"Plain", kTestVendor, 0x07, Filled(3, 7)), EFI_SUCCESS);
}

TEST_F(AuthenticatedWriteTest, MalformedDescriptorsAreRefusedAndLeaveTheStoreUnchanged) {
  const EFI_TIME stamp = TimeStamp(2021, 5, 1);
  Bytes shortData = TimeBasedData(stamp, {}, {});
  // One byte less than the 40 that the stamp and the certificate header take.
  shortData.resize(39);
  // Each entry breaks one rule. With 48 bytes of CertData the right dwLength is 72, and 73 runs
  // one byte past the data. Without CertData it is 24, and 23 is too small even though 8 payload
  // bytes follow.
  const struct {
    const char *what;
    Bytes data;
  } cases[] = {
      {"shorter than the descriptor header", shortData},
      {"dwLength past the data", TimeBasedData(stamp, kSignerA, {}, {.lengthAdjust = 1})},
      {"dwLength below the certificate header",
       TimeBasedData(stamp, {}, Filled(8, 0), {.lengthAdjust = -1})},
      {"another certificate type", TimeBasedData(stamp, kSignerA, {}, {.certificateType = 0x0002})},
      {"another CertType", TimeBasedData(stamp, kSignerA, {}, {.certType = &EFI_CERT_SHA256_GUID})},
  };
  // The whole flash image is compared, so even a half-written record would show.
  const Bytes before = Bytes(store_.Image().begin(), store_.Image().end());
  for (const auto &c : cases) {
    EXPECT_STATUS(Write(u"Private", kTestVendor, kTimeAuth, c.data), EFI_SECURITY_VIOLATION)
        << c.what;
  }
  EXPECT_EQ(Bytes(store_.Image().begin(), store_.Image().end()), before);
}

// ---- time stamps ---------------------------------------------------------------------------

TEST_F(AuthenticatedWriteTest, TimeStampsMustGrowExceptOnAppend) {
  // All zero: accepted with stamp 0; a second zero stamp is not newer.
  ASSERT_STATUS(Signed(u"Zero", kTestVendor, kTimeAuth, EFI_TIME{}, kSignerA, Filled(1, 1)),
                EFI_SUCCESS);
  // The stamp 0 is really stored, which is why the second zero stamp, being equal, fails next.
  EXPECT_EQ(StampOf(u"Zero"), 0u);
  EXPECT_STATUS(Signed(u"Zero", kTestVendor, kTimeAuth, EFI_TIME{}, kSignerA, Filled(1, 2)),
                EFI_SECURITY_VIOLATION);

  const EFI_TIME may = TimeStamp(2021, 5, 1, 12, 0, 0);
  ASSERT_STATUS(Signed(u"Var", kTestVendor, kTimeAuth, may, kSignerA, Filled(1, 1)), EFI_SUCCESS);
  const UINT64 mayStamp = StampOf(u"Var");
  // Seconds since 1970 for 2021-05-01 12:00: midnight is 1619827200, and 12 hours add 43200.
  EXPECT_EQ(mayStamp, 1619870400u);
  EXPECT_STATUS(Signed(u"Var", kTestVendor, kTimeAuth, may, kSignerA, Filled(1, 2)),
                EFI_SECURITY_VIOLATION)
      << "the same stamp";
  EXPECT_STATUS(
      Signed(u"Var", kTestVendor, kTimeAuth, TimeStamp(2021, 4, 30), kSignerA, Filled(1, 2)),
      EFI_SECURITY_VIOLATION)
      << "an older stamp";
  // An append with an older stamp is accepted and keeps the stored stamp.
  ASSERT_STATUS(Signed(u"Var", kTestVendor, kTimeAuth | kAppend, TimeStamp(2020, 1, 1), kSignerA,
                       Filled(1, 3)),
                EFI_SUCCESS);
  // The request's 2020 stamp loses to the stored one, yet its byte 3 is added after the first byte
  // 1.
  EXPECT_EQ(StampOf(u"Var"), mayStamp);
  EXPECT_EQ(testkit::ReadVariable(u"Var"), std::string("\x01\x03"));

  // The fields after the second must be zero outside an append.
  EFI_TIME extra = TimeStamp(2022, 1, 1);
  // The date is newer than the stored one, so only the non-zero field after the second can cause
  // the refusal.
  extra.TimeZone = 60;
  EXPECT_STATUS(Signed(u"Var", kTestVendor, kTimeAuth, extra, kSignerA, Filled(1, 4)),
                EFI_SECURITY_VIOLATION);
  extra = TimeStamp(2022, 1, 1);
  extra.Nanosecond = 1;
  EXPECT_STATUS(Signed(u"Var", kTestVendor, kTimeAuth, extra, kSignerA, Filled(1, 4)),
                EFI_SECURITY_VIOLATION);
  // The request just refused as a plain write passes as an append, where the bytes after the
  // second are not examined.
  EXPECT_STATUS(Signed(u"Var", kTestVendor, kTimeAuth | kAppend, extra, kSignerA, Filled(1, 4)),
                EFI_SUCCESS);
  // A date that cannot be converted is refused unless it is all zero.
  EXPECT_STATUS(
      Signed(u"Var", kTestVendor, kTimeAuth, TimeStamp(2023, 13, 1), kSignerA, Filled(1, 5)),
      EFI_SECURITY_VIOLATION);
}

// The day is carried over rather than refused. February 2021 has 28 days, so day 31 lies 3 days
// past its end; in 2024 it has 29, so it lies 2 days past.
TEST_F(AuthenticatedWriteTest, FebruaryThirtyFirstCountsAsADayInMarch) {
  ASSERT_STATUS(
      Signed(u"Common", kTestVendor, kTimeAuth, TimeStamp(2021, 2, 31), kSignerA, Filled(1, 1)),
      EFI_SUCCESS);
  EXPECT_EQ(StampOf(u"Common"), 1614729600u) << "2021-03-03";
  ASSERT_STATUS(
      Signed(u"Leap", kTestVendor, kTimeAuth, TimeStamp(2024, 2, 31), kSignerA, Filled(1, 1)),
      EFI_SUCCESS);
  EXPECT_EQ(StampOf(u"Leap"), 1709337600u) << "2024-03-02";
}

// ---- private variables and the signed digest -----------------------------------------------

TEST_F(AuthenticatedWriteTest, PrivateVariablesKeepTheirSigner) {
  // Later stamps in this test grow day by day, so that each refusal comes from the signer and not
  // from the time.
  const EFI_TIME first = TimeStamp(2021, 5, 1);
  const Bytes payload = Filled(5, 0x11);
  ASSERT_STATUS(Signed(u"Private", kTestVendor, kTimeAuth, first, kSignerA, payload), EFI_SUCCESS);
  AuthInfo info;
  ASSERT_TRUE(Stored(u"Private", kTestVendor, &info));
  // The model's identity for a signer is its first 32 bytes, and that is what the record must keep
  // as the creator.
  EXPECT_EQ(Bytes(info.KeyDigest, info.KeyDigest + 32),
            Bytes(kSignerA.begin(), kSignerA.begin() + 32));
  // The digest covered name, GUID, attributes, stamp and payload, and code 9 was given it.
  ASSERT_EQ(service_.hashed.size(), 1u);
  EXPECT_EQ(service_.hashed[0],
            testkit::SignedMessage(u"Private", kTestVendor, kTimeAuth, first, payload));
  // The single-signer question comes first. No key database is searched, since a private variable
  // answers only to its own signer.
  EXPECT_EQ(PkcsOperations(), (std::vector<UINT8>{PKCS7_OP_SINGLE_SIGNER, PKCS7_OP_SIGNER_DIGEST}));
  // Shows that the digest computed for the request reached the second operation through the answer
  // buffer.
  EXPECT_EQ(service_.calls[1].digest, FakeSignatureService::DigestOf(service_.hashed[0]));

  EXPECT_STATUS(
      Signed(u"Private", kTestVendor, kTimeAuth, TimeStamp(2021, 5, 2), kSignerB, Filled(1, 2)),
      EFI_SECURITY_VIOLATION)
      << "another signer";
  // The same stamp that was just refused with the other signer is accepted, so the refused request
  // had not moved the stored stamp.
  EXPECT_STATUS(
      Signed(u"Private", kTestVendor, kTimeAuth, TimeStamp(2021, 5, 2), kSignerA, Filled(1, 2)),
      EFI_SUCCESS);
  // More than one signer: refused before anything is verified.
  service_.singleSigner = 0;
  EXPECT_STATUS(
      Signed(u"Private", kTestVendor, kTimeAuth, TimeStamp(2021, 5, 3), kSignerA, Filled(1, 3)),
      EFI_SECURITY_VIOLATION);
  // The value of the last accepted write; the refused byte 3 is not there.
  EXPECT_EQ(testkit::ReadVariable(u"Private"), std::string("\x02"));
}

// ---- key variables -------------------------------------------------------------------------

TEST_F(AuthenticatedWriteTest, BeforePkIsEnrolledKeysNeedAWellFormedDescriptorButNoSignature) {
  const Bytes kek = X509List(Certificate(1));
  EXPECT_STATUS(
      Signed(u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth, TimeStamp(2021, 1, 1), Bytes{1}, kek),
      EFI_SUCCESS);
  // The single byte used as CertData is no signature, and the write passes because the service is
  // never asked.
  EXPECT_TRUE(service_.calls.empty()) << "no signature was checked";
  EXPECT_STATUS(
      Signed(u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth, TimeStamp(2020, 1, 1), Bytes{1}, kek),
      EFI_SECURITY_VIOLATION)
      << "the stamp still has to grow";
  // 20 bytes cannot hold even the 28-byte header of a signature list.
  EXPECT_STATUS(Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, TimeStamp(2021, 1, 1),
                       Bytes{1}, Filled(20, 0)),
                EFI_SECURITY_VIOLATION)
      << "a payload that holds no whole list";
  // The list is well formed, but its SHA-1 type is not accepted. That gives a different status
  // from the broken payload above, and the check passes both on unchanged.
  EXPECT_STATUS(Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, TimeStamp(2021, 1, 1),
                       Bytes{1},
                       SignatureList({.type = EFI_CERT_SHA1_GUID, .entries = {Filled(20, 1)}})),
                EFI_INVALID_PARAMETER);
  // 0x26 is 0x27 without the non-volatile bit. The payload is a good list, so the attributes alone
  // decide.
  EXPECT_STATUS(Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x26, TimeStamp(2021, 1, 1),
                       Bytes{1}, HashList({Filled(32, 1)})),
                EFI_INVALID_PARAMETER)
      << "a key variable must be non-volatile";
}

TEST_F(AuthenticatedWriteTest, EachKeyClassIsSignedByItsOwnKeys) {
  // Three separate keys, so that each accepted write shows which list its signer was found in.
  const Bytes pk = Certificate(0), kek = Certificate(1), dbr = Certificate(2);
  EnrolPk(pk);
  const EFI_TIME t = TimeStamp(2021, 1, 1);
  ASSERT_STATUS(Signed(u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth, t, pk, X509List(kek)), EFI_SUCCESS);
  // The stamp is newer and the list is valid, which leaves the signer as the only cause: a KEK
  // entry cannot replace KEK itself.
  EXPECT_STATUS(
      Signed(u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth, TimeStamp(2021, 1, 2), kek, X509List(kek)),
      EFI_SECURITY_VIOLATION)
      << "KEK is signed by PK only";
  // dbr lives under the database GUID, so it follows the database rule and a KEK entry may sign
  // it.
  ASSERT_STATUS(Signed(u"dbr", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, t, kek, X509List(dbr)),
                EFI_SUCCESS);
  // A database: KEK first, then PK.
  service_.calls.clear();
  ASSERT_STATUS(
      Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, t, pk, HashList({Filled(32, 9)})),
      EFI_SUCCESS);
  // After the single-signer question, the KEK lookup fails to find the PK certificate, and only
  // then is the platform key tried.
  EXPECT_EQ(PkcsOperations(), (std::vector<UINT8>{PKCS7_OP_SINGLE_SIGNER, PKCS7_OP_VERIFY_TRUSTED,
                                                  PKCS7_OP_VERIFY_ANSWER_TRUSTED}));
  EXPECT_STATUS(Signed(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, t, dbr,
                       HashList({Filled(32, 9)})),
                EFI_SECURITY_VIOLATION)
      << "dbr signs no database";
  // An OS recovery variable: dbr, then KEK, then PK.
  const Bytes *signers[] = {&dbr, &kek, &pk};
  // The day doubles as the index of the signer and as a growing stamp, so each write replaces the
  // one before. The payload is no signature list, which this class allows.
  for (UINT8 day = 1; day <= 3; ++day) {
    EXPECT_STATUS(Signed(u"OsRecovery0A1F", kTestVendor, kTimeAuth, TimeStamp(2022, 1, day),
                         *signers[day - 1], Filled(6, 1)),
                  EFI_SUCCESS);
  }
  // Its stamp is newer than all the others, but the signer is in none of the three places
  // searched.
  EXPECT_STATUS(Signed(u"OsRecovery0A1F", kTestVendor, kTimeAuth, TimeStamp(2023, 1, 1), kSignerA,
                       Filled(6, 1)),
                EFI_SECURITY_VIOLATION);
}

TEST_F(AuthenticatedWriteTest, KeyVariablesAreDeletedOnlyWithTheirAttributesAndASignature) {
  const Bytes pk = Certificate(0);
  EnrolPk(pk);
  ASSERT_STATUS(Signed(u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth, TimeStamp(2021, 1, 1), pk,
                       X509List(Certificate(1))),
                EFI_SUCCESS);
  // Stops at the empty-data test: deleting an authenticated variable still takes a descriptor.
  EXPECT_STATUS(Write(u"KEK", EFI_GLOBAL_VARIABLE, 0, {}), EFI_SECURITY_VIOLATION);
  // Attributes 0 leave only the stored 0x20 as effective, without the non-volatile bit a key
  // variable must have, so even the right signer does not help.
  EXPECT_STATUS(Write(u"KEK", EFI_GLOBAL_VARIABLE, 0, TimeBasedData(TimeStamp(2021, 2, 1), pk, {})),
                EFI_INVALID_PARAMETER);
  EXPECT_STATUS(Signed(u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth, TimeStamp(2021, 2, 1), kSignerB, {}),
                EFI_SECURITY_VIOLATION);
  // Succeeds with the stamp the wrong signer used just above, so that refusal left the record as
  // it was.
  EXPECT_STATUS(Signed(u"KEK", EFI_GLOBAL_VARIABLE, kTimeAuth, TimeStamp(2021, 2, 1), pk, {}),
                EFI_SUCCESS);
  AuthInfo info;
  EXPECT_FALSE(Stored(u"KEK", EFI_GLOBAL_VARIABLE, &info));
}

// ---- custom mode ---------------------------------------------------------------------------

TEST_F(AuthenticatedWriteTest, CustomModeLetsAnAuthorisedUserChangeKeysUnsigned) {
  EnrolPk(Certificate(0));
  // SecureBootSetup absent: the presence check alone decides (the initial copy selects custom).
  EXPECT_FALSE(CustomModeActive());
  const UINT8 present = 0;
  // 0x02 is boot-service access only, the attributes this variable needs in order to count.
  ASSERT_STATUS(SetVariableCore(SYSTEM_ACCESS_NAME, &SYSTEM_ACCESS_GUID, 0x02, 1, &present),
                EFI_SUCCESS);
  EXPECT_TRUE(CustomModeActive());
  service_.calls.clear();
  // A platform key is enrolled and kSignerB is unknown to it, so outside custom mode this write
  // would be refused.
  ASSERT_STATUS(Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, TimeStamp(2021, 6, 1),
                       kSignerB, HashList({Filled(32, 4)})),
                EFI_SUCCESS);
  EXPECT_TRUE(service_.calls.empty()) << "no signature was checked";
  // Deleting an existing variable: the stamp is not examined either.
  EXPECT_STATUS(
      Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, EFI_TIME{}, kSignerB, {}),
      EFI_SUCCESS);

  // The page says standard mode, or the user is not authorised (the wrong attributes), or the
  // system is at runtime: signatures again.
  UserPresent(true, 0);
  // The user is still present here, so it is the page's byte 1 = 0 that turns custom mode off.
  EXPECT_FALSE(CustomModeActive());
  UserPresent(true, 1);
  EXPECT_TRUE(CustomModeActive());
  const UINT8 zero = 0;
  // Runtime access: not the console user's variable.
  ASSERT_STATUS(SetVariableCore(SYSTEM_ACCESS_NAME, &SYSTEM_ACCESS_GUID, 0, 0, nullptr),
                EFI_SUCCESS);
  // The value 0 still says present, and the page still says custom. Only the added runtime bit,
  // 0x06 against 0x02, makes the record not count.
  ASSERT_STATUS(SetVariableCore(SYSTEM_ACCESS_NAME, &SYSTEM_ACCESS_GUID, 0x06, 1, &zero),
                EFI_SUCCESS);
  EXPECT_FALSE(CustomModeActive());
  UserPresent(true, 1);
  // Set last, with user and page both in order again, so that runtime alone explains the result.
  Services().RuntimeMode = 1;
  EXPECT_FALSE(CustomModeActive());
}

TEST_F(AuthenticatedWriteTest, ALongerSetupPageIsReadByItsFirstBytes) {
  UserPresent(true, 1);
  Bytes page(12, 0);
  // The page is 12 bytes and the state's copy 7, so the read has to cope with a value that does
  // not fit.
  page[1] = 0; // standard mode, in a page longer than the copy
  ASSERT_STATUS(SetVariableCore(SECURE_BOOT_SETUP_NAME, &SECURE_BOOT_SETUP_GUID, 0x07, page.size(),
                                page.data()),
                EFI_SUCCESS);
  EXPECT_FALSE(CustomModeActive());
  // The copy starts with 1 in this byte, so a 0 shows that the longer page was really read and not
  // passed over.
  EXPECT_EQ(AuthVariables().SecureBootSetupCopy[1], 0);
}

// ---- appends to key variables --------------------------------------------------------------

TEST_F(AuthenticatedWriteTest, AnAppendStoresOnlyNewEntries) {
  const Bytes pk = Certificate(0);
  EnrolPk(pk);
  const Bytes a = Filled(32, 0xA1), b = Filled(32, 0xB2);
  ASSERT_STATUS(Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth, TimeStamp(2021, 1, 1),
                       pk, HashList({a})),
                EFI_SUCCESS);
  const UINT64 firstStamp = StampOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  // Every entry is there and the stamp is the same: nothing is written at all.
  const Bytes before = Bytes(store_.Image().begin(), store_.Image().end());
  // Same stamp and same entry as the stored value, so neither the data nor the stamp would change.
  const Bytes again = TimeBasedData(TimeStamp(2021, 1, 1), pk, HashList({a}));
  const Bytes request = again;
  // The check's own answer for this case is EFI_ALREADY_STARTED; the caller sees success, with no
  // write behind it.
  EXPECT_STATUS(Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth | kAppend, request),
                EFI_SUCCESS);
  EXPECT_EQ(Bytes(store_.Image().begin(), store_.Image().end()), before);
  // The filter works in its own copy, so the entry it removed must still be in the request.
  EXPECT_EQ(request, again) << "the caller's buffer is not edited";
  // A newer stamp: no new entry, but the stamp advances.
  ASSERT_STATUS(Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth | kAppend,
                       TimeStamp(2021, 2, 1), pk, HashList({a})),
                EFI_SUCCESS);
  // An append that filters down to nothing still has to record its newer stamp, or an older
  // request could later count as new.
  EXPECT_GT(StampOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), firstStamp);
  const Bytes onlyA = HashList({a});
  EXPECT_EQ(testkit::ReadVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID),
            std::string(onlyA.begin(), onlyA.end()));
  // A mixed append adds only the new entry.
  ASSERT_STATUS(Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeAuth | kAppend,
                       TimeStamp(2021, 3, 1), pk, HashList({a, b})),
                EFI_SUCCESS);
  // The request held a and b in one list. What is added is a list of its own with only b, so two
  // lists of one entry each are stored, not one list of two.
  const Bytes expected = testkit::Concat({HashList({a}), HashList({b})});
  EXPECT_EQ(testkit::ReadVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID),
            std::string(expected.begin(), expected.end()));
}

// ---- counter-based variables ---------------------------------------------------------------

class CounterBasedDeletionTest : public AuthenticatedWriteTest {
protected:
  // SetVariableCore refuses every counter-based write, so the records are put into the store
  // directly.
  void SetUp() override {
    AuthenticatedWriteTest::SetUp();
    // A counter-based variable from an earlier firmware: count 5, created by modulus_.
    AuthInfo auth;
    auth.AuthFlags = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
    auth.AuthStamp = 5;
    // The same digest the check computes over the request's public key, which makes modulus_ the
    // creating key.
    const Bytes digest = FakeSignatureService::DigestOf(modulus_);
    std::memcpy(auth.KeyDigest, digest.data(), 32);
    // Counter is an ordinary private variable that may be deleted. KEK has the same count and key
    // but a key-class name, so that its refusal can only come from the class.
    for (const auto &[name, guid] :
         {std::pair{u"Counter", &kTestVendor}, std::pair{u"KEK", &EFI_GLOBAL_VARIABLE}}) {
      const Bytes data = Filled(4, 1);
      ASSERT_STATUS(AppendRecord(StoreEngine().MainStore, {.Name = name,
                                                           .Guid = guid,
                                                           .Attributes = 0x17,
                                                           .DataSize = data.size(),
                                                           .Data = data.data(),
                                                           .Auth = &auth}),
                    EFI_SUCCESS);
    }
  }
  // Attributes 0 make it a deletion, so the stored bit has to pick the counter path. The signature
  // bytes are arbitrary, since the model's rsaAccepts decides whether they verify.
  EFI_STATUS Delete(const char16_t *name, const EFI_GUID &guid, UINT64 count, const Bytes &key,
                    const EFI_GUID *certType = nullptr) {
    return Write(name, guid, 0,
                 testkit::CounterBasedData(count, key, Filled(256, 0x5A), {}, certType));
  }
  Bytes modulus_ = Filled(256, 0xC7);
};

TEST_F(CounterBasedDeletionTest, NeedsANewerCountAndTheCreatingKey) {
  EXPECT_STATUS(Write(u"Counter", kTestVendor, 0x17, Filled(4, 2)), EFI_UNSUPPORTED)
      << "no counter-based update";
  EXPECT_STATUS(Delete(u"Counter", kTestVendor, 6, modulus_, &EFI_CERT_TYPE_PKCS7_GUID),
                EFI_SECURITY_VIOLATION);
  // The stored count is 5, and an equal one is not newer.
  EXPECT_STATUS(Delete(u"Counter", kTestVendor, 5, modulus_), EFI_SECURITY_VIOLATION)
      << "same count";
  // The model accepts this key's signature, so it is the comparison with the stored key digest
  // that refuses it.
  EXPECT_STATUS(Delete(u"Counter", kTestVendor, 6, Filled(256, 0xC8)), EFI_SECURITY_VIOLATION)
      << "another key";
  // The reverse case: the creating key and a newer count, but a signature that does not verify.
  service_.rsaAccepts = false;
  EXPECT_STATUS(Delete(u"Counter", kTestVendor, 6, modulus_), EFI_SECURITY_VIOLATION);
  service_.rsaAccepts = true;
  EXPECT_STATUS(Delete(u"KEK", EFI_GLOBAL_VARIABLE, 6, modulus_), EFI_INVALID_PARAMETER);
  Bytes truncated = testkit::CounterBasedData(6, modulus_, Filled(256, 0x5A), {});
  // One byte less than the 560-byte descriptor. The header is intact, so only the full-size test
  // can catch it.
  truncated.resize(559);
  EXPECT_STATUS(Write(u"Counter", kTestVendor, 0, truncated), EFI_SECURITY_VIOLATION);

  // The refused attempts above also used count 6, and it still passes: a refused request must not
  // store its count.
  EXPECT_STATUS(Delete(u"Counter", kTestVendor, 6, modulus_), EFI_SUCCESS);
  EXPECT_EQ(testkit::ReadVariable(u"Counter"), testkit::Missing());
}

// ---- classes -------------------------------------------------------------------------------

TEST(AuthVariableClass, NameAndGuidDecide) {
  const EFI_GUID &global = EFI_GLOBAL_VARIABLE;
  const EFI_GUID &db = EFI_IMAGE_SECURITY_DATABASE_GUID;
  // Neighbouring rows mostly change one thing: the GUID, the letter case or the number of digits.
  // PK under the database GUID shows that the GUID wins over the name, and OsRecoveryOrder, unlike
  // the numbered names, needs the global GUID.
  const struct {
    const char16_t *name;
    const EFI_GUID *guid;
    AuthClass expected;
  } cases[] = {
      {u"db", &db, AuthClass::SignatureDatabase},
      {u"PK", &db, AuthClass::SignatureDatabase},
      {u"anything", &db, AuthClass::SignatureDatabase},
      {u"PK", &global, AuthClass::PlatformKey},
      {u"PK", &kTestVendor, AuthClass::PrivateVariable},
      {u"pk", &global, AuthClass::PrivateVariable},
      {u"KEK", &global, AuthClass::KeyExchangeKey},
      {u"OsRecoveryOrder", &global, AuthClass::OsRecoveryVariable},
      {u"OsRecoveryOrder", &kTestVendor, AuthClass::PrivateVariable},
      {u"OsRecovery0A1F", &kTestVendor, AuthClass::OsRecoveryVariable},
      {u"OsRecovery0a1f", &kTestVendor, AuthClass::PrivateVariable},
      {u"OsRecovery", &global, AuthClass::PrivateVariable},
      {u"OsRecovery0A1", &global, AuthClass::PrivateVariable},
      {u"OsRecovery0A1F0", &global, AuthClass::PrivateVariable},
  };
  for (const auto &c : cases) {
    // The names are narrowed to char for the failure message, which loses nothing because they are
    // all ASCII.
    EXPECT_EQ(AuthVariableClass(c.name, c.guid), c.expected)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
}

} // namespace
