// Signature lists: which payloads a key variable accepts, what an append keeps, and how a
// signature is checked against PK and against the X.509 entries of KEK or a database, with a
// model signature service that records what it is asked.
#include "auth/signature_lists.h"

#include <gtest/gtest.h>

#include "auth/fake_signature_service_fixture.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "efi/signature_guids.h"
#include "store/lookup.h"
#include "store/record_writer.h"
#include "store/variable_store.h"
#include "tests/flash_store_fixture.h"
#include "tests/signature_list_builder.h"
#include "tests/status_check.h"

using testkit::Bytes;
using testkit::Concat;
using testkit::Filled;
using testkit::SignatureList;

namespace {

// Cuts bytes off the end but leaves the header fields as they were, so a cut list claims more than
// the buffer holds: 124 bytes less 1 still carry a SignatureListSize of 124. drop must not exceed
// the size, because the unsigned subtraction would wrap and ask for a huge resize.
Bytes Truncated(Bytes bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

// Puts the entries into one list under one owner. A list has a single SignatureSize, so the
// entries of one call must be equally long.
Bytes Sha256List(std::initializer_list<Bytes> entries, EFI_GUID owner = testkit::kOwnerA) {
  return SignatureList({.type = EFI_CERT_SHA256_GUID, .entries = entries, .owner = owner});
}

// ---- ValidateSignatureLists ---------------------------------------------------------------

struct ValidateCase {
  // Streamed into the failure message, because the cases share one EXPECT and its source position
  // does not tell them apart.
  const char *what;
  Bytes payload;
  EFI_STATUS expected;
};

TEST(ValidateSignatureLists, AcceptsWellFormedListsAndRefusesMalformedOnes) {
  const Bytes twoHashes = Sha256List({Filled(32, 1), Filled(32, 2)});
  // 28 header bytes plus two entries of 16 + 32 bytes. The truncated cases below rely on this
  // layout.
  ASSERT_EQ(twoHashes.size(), 124u);
  // Position decides what a list that does not fit means. Cut to 123 bytes and placed first, it
  // leaves nothing accepted and the payload is refused; after a whole list the same 123 bytes are
  // a tail that is not examined. A list that is present but malformed is refused even after a good
  // one. In the size cases, 44 bytes is a header and an owner GUID with no data, 15 is too small
  // for the owner GUID, and 47 leaves one byte over from the 48 that follow the header.
  const ValidateCase cases[] = {
      {"two SHA-256 entries", twoHashes, EFI_SUCCESS},
      {"a list of every accepted non-X.509 type",
       Concat(
           {SignatureList({.type = EFI_CERT_X509_SHA256_GUID, .entries = {Filled(48, 1)}}),
            SignatureList({.type = EFI_CERT_X509_SHA384_GUID, .entries = {Filled(64, 1)}}),
            SignatureList({.type = EFI_CERT_X509_SHA512_GUID, .entries = {Filled(80, 1)}}),
            SignatureList({.type = EFI_CERT_RSA2048_GUID, .entries = {Filled(256, 1)}}),
            SignatureList({.type = EFI_CERT_RSA2048_SHA256_GUID, .entries = {Filled(32, 1)}}),
            SignatureList({.type = EFI_CERT_RSA2048_SHA1_GUID, .entries = {Filled(20, 1)}}),
            SignatureList({.type = EFI_CERT_EXTERNAL_MANAGEMENT_GUID, .entries = {Filled(1, 0)}})}),
       EFI_SUCCESS},
      {"an entry size the type does not suggest", Sha256List({Filled(7, 1), Filled(7, 2)}),
       EFI_SUCCESS},
      {"a valid list then 3 stray bytes", Concat({twoHashes, Filled(3, 0xEE)}), EFI_SUCCESS},
      {"a valid list then a list that does not fit", Concat({twoHashes, Truncated(twoHashes, 1)}),
       EFI_SUCCESS},
      {"3 bytes only", Filled(3, 0), EFI_SECURITY_VIOLATION},
      {"a first list that does not fit", Truncated(twoHashes, 1), EFI_SECURITY_VIOLATION},
      {"SignatureHeaderSize 4",
       SignatureList({.type = EFI_CERT_SHA256_GUID,
                      .entries = {Filled(32, 1), Filled(32, 2)},
                      .header = Filled(4, 0)}),
       EFI_INVALID_PARAMETER},
      {"a SHA-1 list", SignatureList({.type = EFI_CERT_SHA1_GUID, .entries = {Filled(20, 1)}}),
       EFI_INVALID_PARAMETER},
      {"a list of 44 bytes", SignatureList({.type = EFI_CERT_SHA256_GUID, .entries = {Bytes{}}}),
       EFI_INVALID_PARAMETER},
      {"SignatureSize 15",
       SignatureList(
           {.type = EFI_CERT_SHA256_GUID, .entries = {Filled(32, 1)}, .signatureSize = 15}),
       EFI_INVALID_PARAMETER},
      {"entries that do not divide the list",
       SignatureList(
           {.type = EFI_CERT_SHA256_GUID, .entries = {Filled(32, 1)}, .signatureSize = 47}),
       EFI_INVALID_PARAMETER},
      {"a SignatureListSize below the header",
       SignatureList({.type = EFI_CERT_SHA256_GUID, .entries = {Filled(32, 1)}, .listSize = 4}),
       EFI_INVALID_PARAMETER},
      {"a malformed list after a good one",
       Concat({twoHashes, SignatureList({.type = EFI_CERT_SHA1_GUID, .entries = {Filled(20, 1)}})}),
       EFI_INVALID_PARAMETER},
      {"an X.509 list whose certificate is garbage",
       SignatureList({.type = EFI_CERT_X509_GUID, .entries = {Filled(300, 0x30)}}),
       EFI_INVALID_PARAMETER},
  };
  for (const ValidateCase &c : cases) {
    // The payload is passed as const data, so validation reports a status and has no filtered
    // result to compare.
    EXPECT_STATUS(ValidateSignatureLists(c.payload.data(), c.payload.size()), c.expected) << c.what;
  }
}

TEST(ValidateSignatureLists, RefusesEmptyMissingAndOversizedBuffers) {
  const Bytes list = Sha256List({Filled(32, 1)});
  // The pointer is good and the size is zero; the next call turns this round, so each half of the
  // check is exercised alone.
  EXPECT_STATUS(ValidateSignatureLists(list.data(), 0), EFI_SECURITY_VIOLATION);
  EXPECT_STATUS(ValidateSignatureLists(nullptr, list.size()), EFI_SECURITY_VIOLATION);
  // One list of exactly 0x30000 bytes (four entries of 49145 bytes) is the largest payload.
  const Bytes largest = SignatureList(
      {.type = EFI_CERT_SHA256_GUID,
       .entries = {Filled(49129, 1), Filled(49129, 2), Filled(49129, 3), Filled(49129, 4)}});
  // 28 + 4 * 49145 = 196608 = 0x30000. If the sum were off, the two expectations below would no
  // longer sit on either side of the limit.
  ASSERT_EQ(largest.size(), 0x30000u);
  EXPECT_STATUS(ValidateSignatureLists(largest.data(), largest.size()), EFI_SUCCESS);
  // One stray byte after a whole list is accepted in a smaller payload, so the refusal here can
  // come from the total size alone.
  const Bytes oversized = Concat({largest, Filled(1, 0)});
  EXPECT_STATUS(ValidateSignatureLists(oversized.data(), oversized.size()), EFI_SECURITY_VIOLATION);
}

// ---- FilterKnownSignatures ----------------------------------------------------------------

struct FilterCase {
  const char *what;
  // Raw bytes of what the variable holds; they may be several lists or a list that is cut short.
  Bytes stored;
  Bytes appended;
  // The exact bytes expected to remain, headers included, so a list that loses entries must also
  // have its SignatureListSize lowered.
  Bytes kept;
  EFI_STATUS expected;
};

TEST(FilterKnownSignatures, RemovesWhatTheVariableHolds) {
  const Bytes a = Filled(32, 0xA1), b = Filled(32, 0xB2), c = Filled(32, 0xC3);
  // The header-only list that a list of one stored entry, twice, leaves behind.
  Bytes emptyList = Sha256List({a});
  // Keeps the type, the header size and the SignatureSize of 48; the cut drops the single 48-byte
  // entry.
  emptyList.resize(28);
  // SignatureListSize lies at offset 16, after the type GUID. It falls from 76 to 28 to match the
  // shortened buffer.
  WriteU32(emptyList.data() + 16, 28);
  // A duplicate within the append and two different stored entries end differently: {a, a} against
  // a stored a shrinks from 124 bytes to a bare 28-byte header with EFI_SUCCESS, while {a, b}
  // against stored a and b disappears with EFI_ALREADY_STARTED. The 33-byte entry starts with the
  // same 32 bytes as a, so it stays only if entry sizes are compared too. In the case of three
  // lists, 76 + 76 + 124 bytes become 76 + 76: the middle list goes whole and the last loses c.
  const FilterCase cases[] = {
      {"a new entry stays", Sha256List({a}), Sha256List({b}), Sha256List({b}), EFI_SUCCESS},
      {"a stored entry under another owner goes", Sha256List({a}),
       Concat({Sha256List({a}, testkit::kOwnerB), Sha256List({b})}), Sha256List({b}), EFI_SUCCESS},
      {"one stored entry twice leaves a list with no entries", Sha256List({a}), Sha256List({a, a}),
       emptyList, EFI_SUCCESS},
      {"a list whose two entries are both stored goes", Concat({Sha256List({a}), Sha256List({b})}),
       Sha256List({a, b}), Bytes{}, EFI_ALREADY_STARTED},
      {"only the stored entries of a list go", Sha256List({b}), Sha256List({a, b, c}),
       Sha256List({a, c}), EFI_SUCCESS},
      {"the same data under another type stays", Sha256List({a}),
       SignatureList({.type = EFI_CERT_X509_SHA256_GUID, .entries = {a}}),
       SignatureList({.type = EFI_CERT_X509_SHA256_GUID, .entries = {a}}), EFI_SUCCESS},
      {"the same prefix with another entry size stays", Sha256List({a}),
       Sha256List({Filled(33, 0xA1)}), Sha256List({Filled(33, 0xA1)}), EFI_SUCCESS},
      {"every list of the append is looked at", Sha256List({c}),
       Concat({Sha256List({a}), Sha256List({c}), Sha256List({b, c})}),
       Concat({Sha256List({a}), Sha256List({b})}), EFI_SUCCESS},
      {"a stored list that does not fit is not read", Truncated(Sha256List({a}), 1),
       Sha256List({a}), Sha256List({a}), EFI_SUCCESS},
  };
  for (const FilterCase &fc : cases) {
    // A copy, because the filter rewrites its buffer in place and the case table is const.
    Bytes data = fc.appended;
    UINT64 size = data.size();
    EXPECT_STATUS(FilterKnownSignatures(data.data(), &size, fc.stored.data(), fc.stored.size()),
                  fc.expected)
        << fc.what;
    // Bytes past the returned size are leftovers and must not take part in the comparison. When
    // nothing is left, size has to be 0 for data to equal the empty kept.
    data.resize(size);
    EXPECT_EQ(data, fc.kept) << fc.what;
  }
}

TEST(FilterKnownSignatures, LeavesTheAppendAloneWithoutStoredData) {
  const Bytes appended = Sha256List({Filled(32, 1)});
  Bytes data = appended;
  UINT64 size = data.size();
  // The size of 10 is deliberately not zero, so the null pointer alone has to stop the filter from
  // reading.
  EXPECT_STATUS(FilterKnownSignatures(data.data(), &size, nullptr, 10), EFI_SUCCESS);
  EXPECT_STATUS(FilterKnownSignatures(data.data(), &size, appended.data(), 0), EFI_SUCCESS);
  // The same buffer as stored data: nothing is compared with itself.
  EXPECT_STATUS(FilterKnownSignatures(data.data(), &size, data.data(), size), EFI_SUCCESS);
  // The three calls share data and size, so one check at the end covers them all. Had the last
  // call compared the buffer with itself, its entry would have been found and removed.
  EXPECT_EQ(size, appended.size());
  EXPECT_EQ(data, appended);
}

// ---- Verification against PK and the databases ---------------------------------------------

class SignatureVerificationTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on a
    // store that did not boot.
    ASSERT_STATUS(store_.Boot(), EFI_SUCCESS);
    service_.Locate();
  }
  // Puts raw list bytes into the main store as the variable's only record (the attribute
  // rules of SetVariable would want a signed write for these names).
  void Store(const char16_t *name, const EFI_GUID &guid, const Bytes &data) {
    VariableMatch match;
    VariableStore *main = StoreEngine().MainStore;
    // Retiring the live record first lets a test call Store repeatedly for one name, with each
    // call replacing the value before it.
    if (FindVariable(name, &guid, &match, LookupDepth::WithLive) && match.LiveRecord != nullptr) {
      // A fatal assertion leaves Store but not the test that called it; the test is marked failed
      // and goes on.
      ASSERT_STATUS(InvalidateRecord(match.LiveRecord, main), EFI_SUCCESS);
    }
    // The record holds pointers to the caller's name, GUID and bytes, which must stay alive until
    // AppendRecord returns.
    const NewRecord record{.Name = name,
                           .Guid = &guid,
                           .Attributes = 0x27,
                           .DataSize = data.size(),
                           .Data = data.data()};
    ASSERT_STATUS(AppendRecord(main, record), EFI_SUCCESS);
  }
  // With the model service, certData stands for the signer itself: passing the bytes of the stored
  // key or certificate verifies, and other bytes do not. No real PKCS #7 data is needed.
  EFI_STATUS VerifyPk(const Bytes &certData) {
    return VerifyWithPlatformKey(certData.data(), certData.size(), digest_.data(), digest_.size());
  }
  EFI_STATUS VerifyKek(const Bytes &certData) {
    return VerifyWithSignatureDatabase(u"KEK", &EFI_GLOBAL_VARIABLE, certData.data(),
                                       certData.size(), digest_.data(), digest_.size());
  }

  testkit::FlashStore store_;
  testkit::FakeSignatureService service_;
  // One fixed digest for all calls, so a test can check that it reaches the service unaltered.
  Bytes digest_ = Filled(32, 0xD1);
};

TEST_F(SignatureVerificationTest, PlatformKeyOfX509TypeIsTheTrustedCertificate) {
  const Bytes cert = Filled(40, 0x30);
  Store(u"PK", EFI_GLOBAL_VARIABLE, SignatureList({.type = EFI_CERT_X509_GUID, .entries = {cert}}));
  EXPECT_STATUS(VerifyPk(cert), EFI_SUCCESS);
  // Fatal, because the lines below index calls[0].
  ASSERT_EQ(service_.calls.size(), 1u);
  // This operation also hands back the certificate it trusted, which is then compared with the PK
  // entry; the later part of this test changes that answer.
  EXPECT_EQ(service_.calls[0].operation, PKCS7_OP_VERIFY_ANSWER_TRUSTED);
  EXPECT_EQ(service_.calls[0].trusted, cert);
  EXPECT_EQ(service_.calls[0].digest, digest_);
  EXPECT_EQ(service_.calls[0].mode, SIGNATURE_MODE_VERIFY);
  // Another signer: the service's own refusal comes back unchanged.
  EXPECT_STATUS(VerifyPk(Filled(40, 0x31)), EFI_SECURITY_VIOLATION);
  // A code other than EFI_SECURITY_VIOLATION is needed here, since that one could equally be the
  // verifier's own refusal.
  service_.failWith = EFI_ABORTED;
  EXPECT_STATUS(VerifyPk(cert), EFI_ABORTED);
  // The service answers with a certificate other than the PK entry.
  service_.failWith.reset();
  // The service reports success, but with 40 different bytes, so the refusal comes from comparing
  // the answer with PK.
  service_.answer = Filled(40, 0x32);
  EXPECT_STATUS(VerifyPk(cert), EFI_SECURITY_VIOLATION);
  // 39 bytes equal to the start of the 40-byte PK certificate: a comparison that ignored the
  // length would accept them.
  service_.answer = Filled(39, 0x30);
  EXPECT_STATUS(VerifyPk(cert), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureVerificationTest, PlatformKeyOfRsaTypeIsComparedWithTheSignersKey) {
  const Bytes modulus = Filled(256, 0x77);
  Store(u"PK", EFI_GLOBAL_VARIABLE,
        SignatureList({.type = EFI_CERT_RSA2048_GUID, .entries = {modulus}}));
  EXPECT_STATUS(VerifyPk(modulus), EFI_SUCCESS);
  ASSERT_EQ(service_.calls.size(), 1u);
  EXPECT_EQ(service_.calls[0].operation, PKCS7_OP_SIGNER_RSA_KEY);
  // No trusted certificate is passed, so the service cannot judge the signer against PK; matching
  // the returned key with the 256 stored bytes is left to the verifier.
  EXPECT_TRUE(service_.calls[0].trusted.empty());
  EXPECT_STATUS(VerifyPk(Filled(256, 0x78)), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureVerificationTest, PlatformKeyThatCannotBeUsedRefusesEveryWrite) {
  const Bytes cert = Filled(40, 0x30);
  // Has to run before the loop, while the store still holds no PK.
  EXPECT_STATUS(VerifyPk(cert), EFI_SECURITY_VIOLATION) << "no PK";
  // In order: a type that is neither RSA-2048 nor X.509, a header whose zero SignatureListSize
  // does not cover itself, a list of 84 bytes cut to 83, and an entry size of 12 that cannot hold
  // the 16-byte owner GUID.
  const Bytes unusable[] = {
      Sha256List({Filled(32, 1)}),
      Bytes(28, 0), // a header with no entry
      Truncated(SignatureList({.type = EFI_CERT_X509_GUID, .entries = {cert}}), 1),
      SignatureList({.type = EFI_CERT_X509_GUID, .entries = {cert}, .signatureSize = 12}),
  };
  for (const Bytes &pk : unusable) {
    Store(u"PK", EFI_GLOBAL_VARIABLE, pk);
    EXPECT_STATUS(VerifyPk(cert), EFI_SECURITY_VIOLATION);
  }
  // The refusals come before the service is asked, for an absent PK as well as for each unusable
  // one.
  EXPECT_TRUE(service_.calls.empty());
}

TEST_F(SignatureVerificationTest, DatabaseIsSearchedThroughItsX509EntriesOnly) {
  const Bytes first = Filled(40, 0x41), second = Filled(40, 0x42), rsa = Filled(256, 0x43);
  Store(u"KEK", EFI_GLOBAL_VARIABLE,
        Concat({SignatureList({.type = EFI_CERT_RSA2048_GUID, .entries = {rsa}}),
                SignatureList({.type = EFI_CERT_X509_GUID, .entries = {first, second}})}));
  EXPECT_STATUS(VerifyKek(second), EFI_SUCCESS);
  // One refused attempt with first, then the match with second. The RSA list comes earlier in the
  // variable, yet adds no call.
  ASSERT_EQ(service_.calls.size(), 2u);
  EXPECT_EQ(service_.calls[0].trusted, first);
  EXPECT_EQ(service_.calls[1].trusted, second);
  for (const auto &call : service_.calls) {
    // Unlike the PK check, a database check asks for no certificate back; the service's status for
    // each entry is enough.
    EXPECT_EQ(call.operation, PKCS7_OP_VERIFY_TRUSTED);
    EXPECT_EQ(call.mode, SIGNATURE_MODE_VERIFY);
  }
  // The RSA key in KEK signs nothing here.
  EXPECT_STATUS(VerifyKek(rsa), EFI_SECURITY_VIOLATION);
  // A variable that does not exist gives the same status as one in which no entry verifies, so a
  // caller cannot tell the two apart.
  EXPECT_STATUS(VerifyWithSignatureDatabase(u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID, first.data(),
                                            first.size(), digest_.data(), digest_.size()),
                EFI_SECURITY_VIOLATION)
      << "no dbr";
}

} // namespace
