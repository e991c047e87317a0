// Secure Boot on the booted driver: every request is an SMI communication buffer, every
// signature a real PKCS #7 SignedData checked by the OpenSSL signature service the machine
// installs. The key hierarchy from Setup Mode to User Mode and back, the refusals (each
// leaving the flash byte for byte as it was), private authenticated variables, custom mode,
// and power cuts at every flash operation of a PK enrolment and of a db append.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/auth_state.h"
#include "auth/secure_boot_variables.h"
#include "driver/smi_buffer.h"
#include "efi/guids.h"
#include "efi/signature_guids.h"
#include "host/text.h"
#include "platform/smm_ready_to_lock.h"
#include "platform/smm_variable.h"
#include "store/record.h"
#include "store/store_init.h"
#include "store/store_setup.h"
#include "tests/auth_descriptor.h"
#include "tests/crypto_kit.h"
#include "tests/driver_machine.h"
#include "tests/signature_list_builder.h"
#include "tests/smi_requests.h"
#include "tests/status_check.h"
#include "tests/store_image_builder.h"

namespace crypto = testkit::crypto;
using testkit::Bytes;
using testkit::TimeStamp;

namespace {

constexpr UINT32 kKeyAttributes = 0x27; // NV, BS, RT, time-based authenticated
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
const EFI_GUID &kGlobal = EFI_GLOBAL_VARIABLE;
const EFI_GUID &kDatabase = EFI_IMAGE_SECURITY_DATABASE_GUID;

using crypto::SelfSignedSigner;
using crypto::Signer;

Bytes X509List(const Signer &signer) {
  return testkit::SignatureList({.type = EFI_CERT_X509_GUID, .entries = {signer.Cert.Der()}});
}
Bytes HashList(std::initializer_list<Bytes> hashes) {
  return testkit::SignatureList({.type = EFI_CERT_SHA256_GUID, .entries = hashes});
}

class SecureBootSystemTest : public ::testing::Test {
protected:
  SecureBootSystemTest() : machine_(testkit::AreaImage({})) {}
  void SetUp() override { ASSERT_STATUS(machine_.Boot(), EFI_SUCCESS); }

  EFI_STATUS Set(const char16_t *name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data) {
    return testkit::SmiSet(machine_, name, guid, attributes, data);
  }
  // A time-based write signed by `signer`, over the attributes the request carries.
  EFI_STATUS SignedSet(const char16_t *name, const EFI_GUID &guid, UINT32 attributes,
                       const EFI_TIME &stamp, const Bytes &payload, const Signer &signer,
                       bool signedAttributes = true) {
    return Set(name, guid, attributes,
               testkit::SignedTimeBasedData(name, guid, attributes, stamp, payload, signer,
                                            signedAttributes));
  }
  // The variable's data through GetVariable, or nothing when it is not there.
  std::optional<Bytes> Get(const char16_t *name, const EFI_GUID &guid) {
    testkit::SmiReply reply = testkit::SmiGet(machine_, name, guid, 0x4000);
    return reply.Status == EFI_SUCCESS ? std::optional<Bytes>(std::move(reply.Data)) : std::nullopt;
  }
  std::optional<UINT8> Byte(const char16_t *name, const EFI_GUID &guid) {
    const std::optional<Bytes> data = Get(name, guid);
    return data && data->size() == 1 ? std::optional<UINT8>((*data)[0]) : std::nullopt;
  }
  std::optional<UINT8> StoredMode() {
    return Byte(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID);
  }
  Bytes Flash() const {
    return Bytes(machine_.Part().Contents().begin(), machine_.Part().Contents().end());
  }
  // Puts `flash` on the part and boots it.
  void BootOn(const Bytes &flash) {
    std::copy(flash.begin(), flash.end(), machine_.Part().Contents().begin());
    ASSERT_STATUS(machine_.Boot(), EFI_SUCCESS);
  }
  void SignalReadyToLock() {
    machine_.Firmware().InstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
  }
  // A SetVariable through a protocol the driver installed for SMM code (its GUID).
  EFI_STATUS ProtocolSet(const EFI_GUID &protocol, const char16_t *name, const EFI_GUID &guid,
                         UINT32 attributes, const Bytes &data) {
    auto *variables =
        static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(machine_.Firmware().FindSmmProtocol(protocol));
    if (variables == nullptr) {
      ADD_FAILURE() << "the variable protocol is not installed";
      return EFI_NOT_FOUND;
    }
    return variables->SmmSetVariable(name, &guid, attributes, data.size(), data.data());
  }

  // The mode the driver acts in, as it holds it, stores it and shows it in SetupMode.
  void ExpectMode(INT32 mode) {
    EXPECT_EQ(AuthVariables().SecureBootMode, mode);
    EXPECT_EQ(StoredMode(), mode);
    EXPECT_EQ(Byte(u"SetupMode", kGlobal), mode == 0 ? 0 : 1);
  }
  // Setup Mode as the platform's setup leaves a fresh image: DeploymentModeNv = 1.
  void EnterSetupMode() {
    ASSERT_STATUS(Set(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID, 0x07, {1}), EFI_SUCCESS);
    ASSERT_STATUS(machine_.Boot(), EFI_SUCCESS);
    ASSERT_EQ(AuthVariables().SecureBootMode, 1);
  }
  // Setup Mode, then PK and KEK enrolled: User Mode.
  void EnrolPkAndKek() {
    EnterSetupMode();
    ASSERT_STATUS(
        SignedSet(u"PK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 1), X509List(pk_), pk_),
        EFI_SUCCESS);
    ASSERT_STATUS(
        SignedSet(u"KEK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 1), X509List(kek_), pk_),
        EFI_SUCCESS);
  }

  DriverMachine machine_;
  // The tests read the Secure Boot state themselves.
  DriverMachine::CallScope bound_{&machine_};
  Signer pk_ = SelfSignedSigner(0, "Platform Key");
  Signer kek_ = SelfSignedSigner(1, "Key Exchange Key");
  Signer db_ = SelfSignedSigner(2, "Signature Database Key");
  Signer stranger_ = SelfSignedSigner(3, "Stranger");
};

TEST_F(SecureBootSystemTest, TheKeyHierarchyTakesTheImageFromSetupModeToUserModeAndBack) {
  EnterSetupMode();
  EXPECT_EQ(StoredMode(), 1);

  // PK, self-signed, with signed attributes: User Mode.
  ASSERT_STATUS(
      SignedSet(u"PK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 1), X509List(pk_), pk_),
      EFI_SUCCESS);
  ExpectMode(0);

  // KEK signed by PK without signed attributes; db signed by KEK.
  ASSERT_STATUS(
      SignedSet(u"KEK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 2), X509List(kek_), pk_, false),
      EFI_SUCCESS);
  ASSERT_STATUS(
      SignedSet(u"db", kDatabase, kKeyAttributes, TimeStamp(2024, 1, 3), X509List(db_), kek_),
      EFI_SUCCESS);
  EXPECT_EQ(StoredMode(), 0) << "KEK and db never change the mode";

  // Appends signed by KEK: duplicates are filtered out.
  const Bytes h1(32, 0x11), h2(32, 0x22), h3(32, 0x33);
  ASSERT_STATUS(SignedSet(u"db", kDatabase, kKeyAttributes | kAppend, TimeStamp(2024, 1, 4),
                          HashList({h1}), kek_),
                EFI_SUCCESS);
  ASSERT_STATUS(SignedSet(u"db", kDatabase, kKeyAttributes | kAppend, TimeStamp(2024, 1, 5),
                          HashList({h1, h2}), kek_),
                EFI_SUCCESS);
  EXPECT_EQ(Get(u"db", kDatabase),
            testkit::Concat({X509List(db_), HashList({h1}), HashList({h2})}));
  ASSERT_STATUS(SignedSet(u"dbx", kDatabase, kKeyAttributes | kAppend, TimeStamp(2024, 1, 5),
                          HashList({h3}), kek_),
                EFI_SUCCESS);
  EXPECT_EQ(Get(u"dbx", kDatabase), HashList({h3}));
  // An append that adds nothing and does not move the stamp changes nothing at all.
  const Bytes before = Flash();
  ASSERT_STATUS(SignedSet(u"db", kDatabase, kKeyAttributes | kAppend, TimeStamp(2024, 1, 5),
                          HashList({h2}), kek_),
                EFI_SUCCESS);
  EXPECT_EQ(Flash(), before);
  EXPECT_TRUE(machine_.CopiesMatchStores());

  // The state is on flash.
  ASSERT_STATUS(machine_.Boot(), EFI_SUCCESS);
  EXPECT_EQ(AuthVariables().SecureBootMode, 0);

  // PK deleted with a signed empty payload: Setup Mode again.
  ASSERT_STATUS(SignedSet(u"PK", kGlobal, kKeyAttributes, TimeStamp(2024, 2, 1), {}, pk_),
                EFI_SUCCESS);
  EXPECT_EQ(Get(u"PK", kGlobal), std::nullopt);
  EXPECT_EQ(AuthVariables().SecureBootMode, 1);
  EXPECT_EQ(StoredMode(), 1);
  EXPECT_EQ(Byte(u"SetupMode", kGlobal), 1);
}

TEST_F(SecureBootSystemTest, RefusedWritesLeaveTheFlashAsItWas) {
  EnrolPkAndKek();
  const EFI_TIME later = TimeStamp(2024, 3, 1);
  const Bytes dbPayload = X509List(db_);
  const auto signedBy = [&](const Signer &signer, const EFI_TIME &stamp,
                            UINT32 attributes = kKeyAttributes) {
    return testkit::SignedTimeBasedData(u"db", kDatabase, attributes, stamp, dbPayload, signer);
  };
  Bytes certData = crypto::MakeSignedData(
      testkit::SignedMessage(u"db", kDatabase, kKeyAttributes, later, dbPayload),
      {.Signers = {kek_}});
  const auto withFields = [&](const testkit::TimeBasedFields &fields) {
    return testkit::TimeBasedData(later, certData, dbPayload, fields);
  };
  EFI_TIME withZone = later;
  withZone.TimeZone = 60;
  Bytes tooShort = testkit::TimeBasedData(later, {}, {});
  tooShort.resize(39);
  Bytes tampered = signedBy(kek_, later);
  tampered.back() ^= 1; // the payload no longer matches the signed digest
  const struct {
    const char *what;
    const char16_t *name;
    const EFI_GUID *guid;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS expected;
  } cases[] = {
      {"signed by a key that is not enrolled", u"db", &kDatabase, kKeyAttributes,
       signedBy(stranger_, later), EFI_SECURITY_VIOLATION},
      {"db signed by a certificate that is not in KEK", u"db", &kDatabase, kKeyAttributes,
       signedBy(db_, later), EFI_SECURITY_VIOLATION},
      {"KEK signed by KEK", u"KEK", &kGlobal, kKeyAttributes,
       testkit::SignedTimeBasedData(u"KEK", kGlobal, kKeyAttributes, later, X509List(db_), kek_),
       EFI_SECURITY_VIOLATION},
      {"a replayed KEK write", u"KEK", &kGlobal, kKeyAttributes,
       testkit::SignedTimeBasedData(u"KEK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 1),
                                    X509List(kek_), pk_),
       EFI_SECURITY_VIOLATION},
      {"an older KEK write", u"KEK", &kGlobal, kKeyAttributes,
       testkit::SignedTimeBasedData(u"KEK", kGlobal, kKeyAttributes, TimeStamp(2023, 1, 1),
                                    X509List(kek_), pk_),
       EFI_SECURITY_VIOLATION},
      {"a changed payload", u"db", &kDatabase, kKeyAttributes, tampered, EFI_SECURITY_VIOLATION},
      {"a descriptor shorter than its header", u"db", &kDatabase, kKeyAttributes, tooShort,
       EFI_SECURITY_VIOLATION},
      {"dwLength past the data", u"db", &kDatabase, kKeyAttributes,
       withFields({.lengthAdjust = static_cast<std::int64_t>(dbPayload.size()) + 1}),
       EFI_SECURITY_VIOLATION},
      {"dwLength below the certificate header", u"db", &kDatabase, kKeyAttributes,
       withFields({.lengthAdjust = -static_cast<std::int64_t>(certData.size()) - 1}),
       EFI_SECURITY_VIOLATION},
      {"another certificate type", u"db", &kDatabase, kKeyAttributes,
       withFields({.certificateType = 0x0002}), EFI_SECURITY_VIOLATION},
      {"another CertType", u"db", &kDatabase, kKeyAttributes,
       withFields({.certType = &EFI_CERT_TYPE_RSA2048_SHA256_GUID}), EFI_SECURITY_VIOLATION},
      {"a time zone in the stamp", u"db", &kDatabase, kKeyAttributes,
       testkit::SignedTimeBasedData(u"db", kDatabase, kKeyAttributes, withZone, dbPayload, kek_),
       EFI_SECURITY_VIOLATION},
      {"a month 13", u"db", &kDatabase, kKeyAttributes,
       testkit::SignedTimeBasedData(u"db", kDatabase, kKeyAttributes, TimeStamp(2024, 13, 1),
                                    dbPayload, kek_),
       EFI_SECURITY_VIOLATION},
      {"a payload that is no signature list", u"db", &kDatabase, kKeyAttributes,
       testkit::SignedTimeBasedData(u"db", kDatabase, kKeyAttributes, later, Bytes(30, 0), kek_),
       EFI_INVALID_PARAMETER},
      {"a counter-based create", u"Counter", &testkit::kTestVendor, 0x17,
       testkit::CounterBasedData(1, Bytes(256, 1), Bytes(256, 2), Bytes(4, 3)), EFI_UNSUPPORTED},
      {"a key variable without NON_VOLATILE", u"db", &kDatabase, 0x26, signedBy(kek_, later, 0x26),
       EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    const Bytes before = Flash();
    EXPECT_STATUS(Set(c.name, *c.guid, c.attributes, c.data), c.expected) << c.what;
    EXPECT_EQ(Flash(), before) << c.what;
  }
  EXPECT_EQ(Get(u"db", kDatabase), std::nullopt);
  EXPECT_EQ(Get(u"KEK", kGlobal), X509List(kek_));
}

// PK and KEK writes, and db writes that fall back to PK, are signed by the platform key
// itself: a certificate that the enrolled PK issued verifies against it, but is not it.
TEST_F(SecureBootSystemTest, OnlyThePlatformKeyItselfSignsNotACertificateItIssued) {
  const crypto::Key caKey = crypto::CachedKey(crypto::KeyType::Rsa2048, 4);
  const crypto::Key leafKey = crypto::CachedKey(crypto::KeyType::Rsa2048, 5);
  const Signer ca{crypto::SelfSigned(caKey, {.Subject = {{"CN", "Platform CA"}},
                                             .Basic = crypto::CaBasic(),
                                             .KeyUsage = "critical,keyCertSign,digitalSignature"}),
                  caKey};
  const Signer leaf{
      crypto::Issued(leafKey, {.Subject = {{"CN", "Issued by the platform CA"}}, .Serial = {9}},
                     ca.Cert, caKey),
      leafKey};
  EnterSetupMode();
  ASSERT_STATUS(SignedSet(u"PK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 1), X509List(ca), ca),
                EFI_SUCCESS);
  ASSERT_EQ(AuthVariables().SecureBootMode, 0);

  const EFI_TIME later = TimeStamp(2024, 2, 1);
  // In this order, so that the platform key still holds when it signs each one below.
  const struct {
    const char *What;
    const char16_t *Name;
    const EFI_GUID *Guid;
    Bytes Payload;
  } writes[] = {
      {"KEK", u"KEK", &kGlobal, X509List(kek_)},
      {"db, with KEK empty", u"db", &kDatabase, X509List(db_)},
      {"a new PK", u"PK", &kGlobal, X509List(leaf)},
  };
  for (const auto &w : writes) {
    SCOPED_TRACE(w.What);
    const Bytes before = Flash();
    EXPECT_STATUS(SignedSet(w.Name, *w.Guid, kKeyAttributes, later, w.Payload, leaf),
                  EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Flash(), before);
  }
  EXPECT_EQ(Get(u"PK", kGlobal), X509List(ca));

  // The platform key itself signs each of them.
  for (const auto &w : writes) {
    SCOPED_TRACE(w.What);
    EXPECT_STATUS(SignedSet(w.Name, *w.Guid, kKeyAttributes, later, w.Payload, ca), EFI_SUCCESS);
    EXPECT_EQ(Get(w.Name, *w.Guid), w.Payload);
  }
}

// A signed write that brings the stored bytes with a newer stamp stores that stamp: a
// descriptor stamped between the two is refused from then on, as it would be after a write
// that changed the bytes.
TEST_F(SecureBootSystemTest, ARewriteOfTheSameBytesStoresItsNewerStamp) {
  EnrolPkAndKek(); // KEK stamped 2024-01-01
  const EFI_GUID &vendor = testkit::kTestVendor;
  ASSERT_STATUS(
      SignedSet(u"db", kDatabase, kKeyAttributes, TimeStamp(2024, 1, 1), X509List(db_), kek_),
      EFI_SUCCESS);
  ASSERT_STATUS(SignedSet(u"Owned", vendor, kKeyAttributes, TimeStamp(2024, 1, 1), {1, 2}, db_),
                EFI_SUCCESS);
  const struct {
    const char *What;
    const char16_t *Name;
    const EFI_GUID *Guid;
    const Signer *By;
    Bytes Stored;
    Bytes Other;
  } rows[] = {
      // KEK last: its final value no longer holds the key that signs db.
      {"db", u"db", &kDatabase, &kek_, X509List(db_), X509List(stranger_)},
      {"a private variable", u"Owned", &vendor, &db_, {1, 2}, {3}},
      {"KEK", u"KEK", &kGlobal, &pk_, X509List(kek_), X509List(stranger_)},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.What);
    const Bytes before = Flash();
    ASSERT_STATUS(
        SignedSet(r.Name, *r.Guid, kKeyAttributes, TimeStamp(2024, 1, 5), r.Stored, *r.By),
        EFI_SUCCESS);
    EXPECT_NE(Flash(), before) << "the newer stamp is stored";
    const Bytes rewritten = Flash();
    EXPECT_STATUS(SignedSet(r.Name, *r.Guid, kKeyAttributes, TimeStamp(2024, 1, 3), r.Other, *r.By),
                  EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Flash(), rewritten);
    EXPECT_EQ(Get(r.Name, *r.Guid), r.Stored);
    EXPECT_STATUS(SignedSet(r.Name, *r.Guid, kKeyAttributes, TimeStamp(2024, 1, 6), r.Other, *r.By),
                  EFI_SUCCESS);
    EXPECT_EQ(Get(r.Name, *r.Guid), r.Other);
  }
}

// The Secure Boot code writes its own state past the lock list: with every state variable
// locked before ready-to-lock, PK enrolment and deletion still move the mode, and only the
// outside request to a state variable meets the list.
TEST_F(SecureBootSystemTest, TheModeFollowsPkWithItsStateVariablesLocked) {
  EnterSetupMode();
  const std::pair<const char16_t *, const EFI_GUID *> state[] = {
      {DEPLOYMENT_MODE_NV_NAME, &DEPLOYMENT_MODE_NV_GUID},
      {u"SetupMode", &kGlobal},
      {VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID},
      {u"VendorKeys", &kGlobal},
  };
  for (const auto &[name, guid] : state) {
    ASSERT_STATUS(machine_.SendStatus(testkit::smi::LockRequest(name, *guid)), EFI_SUCCESS);
  }
  machine_.Firmware().InstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);

  ASSERT_STATUS(
      SignedSet(u"PK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 1), X509List(pk_), pk_),
      EFI_SUCCESS);
  ExpectMode(0);

  // PK deleted by a write signed by PK: Setup Mode again.
  ASSERT_STATUS(SignedSet(u"PK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 2), {}, pk_),
                EFI_SUCCESS);
  EXPECT_EQ(Get(u"PK", kGlobal), std::nullopt);
  ExpectMode(1);

  const Bytes before = Flash();
  EXPECT_STATUS(Set(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID, 0x07, {0}),
                EFI_WRITE_PROTECTED);
  EXPECT_EQ(Flash(), before);
}

TEST_F(SecureBootSystemTest, APrivateVariableBelongsToTheSignerWhoCreatedIt) {
  // Two signers with the same subject under two different roots, each chain embedded.
  const auto issued = [](unsigned rootIndex, const std::string &rootName, unsigned leafIndex) {
    const crypto::Key rootKey = crypto::CachedKey(crypto::KeyType::Rsa2048, rootIndex);
    crypto::CertificateOptions rootOptions;
    rootOptions.Subject = {{"CN", rootName}};
    rootOptions.Basic = crypto::CaBasic();
    const crypto::Certificate root = crypto::SelfSigned(rootKey, rootOptions);
    const crypto::Key leafKey = crypto::CachedKey(crypto::KeyType::Rsa2048, leafIndex);
    crypto::CertificateOptions leafOptions;
    leafOptions.Subject = {{"CN", "Variable Owner"}};
    return std::pair{Signer{crypto::Issued(leafKey, leafOptions, root, rootKey), leafKey}, root};
  };
  const auto [owner, ownerRoot] = issued(4, "Root One", 5);
  const auto [impostor, impostorRoot] = issued(6, "Root Two", 5);
  const auto write = [&](const Signer &signer, const crypto::Certificate &root,
                         const EFI_TIME &stamp, const Bytes &payload) {
    return Set(u"Private", testkit::kTestVendor, kKeyAttributes,
               testkit::SignedTimeBasedData(u"Private", testkit::kTestVendor, kKeyAttributes, stamp,
                                            payload, signer, true, {root}));
  };
  ASSERT_STATUS(write(owner, ownerRoot, TimeStamp(2024, 1, 1), {1, 2, 3}), EFI_SUCCESS);
  ASSERT_STATUS(write(owner, ownerRoot, TimeStamp(2024, 1, 2), {4, 5}), EFI_SUCCESS);
  const Bytes before = Flash();
  EXPECT_STATUS(write(impostor, impostorRoot, TimeStamp(2024, 1, 3), {6}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Flash(), before);
  EXPECT_EQ(Get(u"Private", testkit::kTestVendor), (Bytes{4, 5}));
}

TEST_F(SecureBootSystemTest, CustomModeLetsTheUserAtTheConsoleChangeKeysOnce) {
  EnrolPkAndKek();
  ASSERT_EQ(AuthVariables().SecureBootMode, 0);
  // Without a user at the console, the setup page cannot be written.
  const Bytes customPage = {0, 1, 1, 0, 4, 4, 4};
  EXPECT_STATUS(Set(SECURE_BOOT_SETUP_NAME, SECURE_BOOT_SETUP_GUID, 0x07, customPage),
                EFI_WRITE_PROTECTED);
  // The user at the console: SystemAccess 0, boot-services only; the page selects custom mode.
  ASSERT_STATUS(Set(SYSTEM_ACCESS_NAME, SYSTEM_ACCESS_GUID, 0x02, {0}), EFI_SUCCESS);
  ASSERT_STATUS(Set(SECURE_BOOT_SETUP_NAME, SECURE_BOOT_SETUP_GUID, 0x07, customPage), EFI_SUCCESS);
  // A db signed by nobody the hierarchy knows is accepted, and clears the vendor keys once.
  ASSERT_STATUS(
      SignedSet(u"db", kDatabase, kKeyAttributes, TimeStamp(2024, 5, 1), X509List(db_), stranger_),
      EFI_SUCCESS);
  EXPECT_EQ(Byte(VENDOR_KEYS_NV_NAME, VENDOR_KEYS_NV_GUID), 0);
  EXPECT_EQ(Byte(u"VendorKeys", kGlobal), 0);
  const Bytes vendorKeysNv = *Get(VENDOR_KEYS_NV_NAME, VENDOR_KEYS_NV_GUID);
  ASSERT_STATUS(SignedSet(u"dbx", kDatabase, kKeyAttributes, TimeStamp(2024, 5, 2),
                          HashList({Bytes(32, 7)}), stranger_),
                EFI_SUCCESS);
  EXPECT_EQ(Get(VENDOR_KEYS_NV_NAME, VENDOR_KEYS_NV_GUID), vendorKeysNv);
  // The vendor-keys variables are read-only to everyone else.
  EXPECT_STATUS(Set(u"VendorKeys", kGlobal, 0x06, {1}), EFI_WRITE_PROTECTED);
  EXPECT_STATUS(Set(VENDOR_KEYS_NV_NAME, VENDOR_KEYS_NV_GUID, 0x03, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(AuthVariables().SecureBootMode, 0) << "custom mode does not change the mode";

  // After the enter-runtime command custom mode is over, and the page is locked unless the
  // CMOS says otherwise.
  ASSERT_STATUS(machine_.SendStatus(smi_request::CodeOnly(SMI_ENTER_RUNTIME)), EFI_SUCCESS);
  EXPECT_STATUS(
      SignedSet(u"db", kDatabase, kKeyAttributes, TimeStamp(2024, 5, 3), X509List(db_), stranger_),
      EFI_SECURITY_VIOLATION);
  EXPECT_STATUS(Set(SECURE_BOOT_SETUP_NAME, SECURE_BOOT_SETUP_GUID, 0x07, customPage),
                EFI_WRITE_PROTECTED);
  machine_.Ports().Cmos().SetRegister(0x78, 0x04);
  EXPECT_STATUS(Set(SECURE_BOOT_SETUP_NAME, SECURE_BOOT_SETUP_GUID, 0x07, customPage), EFI_SUCCESS);
}

// The Secure Boot state variables, SecureBoot, SignatureSupport and the key defaults are the
// driver's or the platform's. Once one exists nobody else changes it. One that does not exist
// yet may be created while only the platform's code runs (before ready-to-lock) and, by SMM
// code through EFI_SMM_VARIABLE_PROTOCOL, until runtime; after ready-to-lock neither an SMI
// nor the private protocol creates it.
TEST_F(SecureBootSystemTest, ProtectedVariablesAreCreatedOnlyBeforeReadyToLockNeverChanged) {
  const Bytes fresh = Flash();
  const struct {
    const char16_t *Name;
    const EFI_GUID *Guid;
    UINT32 Attributes;
    bool AtBoot; // start-up creates it
  } rows[] = {
      {DEPLOYMENT_MODE_NV_NAME, &DEPLOYMENT_MODE_NV_GUID, 0x07, false},
      {VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID, 0x03, false},
      {u"AuditMode", &kGlobal, 0x06, false},
      {u"DeployedMode", &kGlobal, 0x06, false},
      {u"SetupMode", &kGlobal, 0x06, true},
      {u"VendorKeys", &kGlobal, 0x06, true},
      {u"SecureBoot", &kGlobal, 0x06, false},
      {u"SignatureSupport", &kGlobal, 0x06, false},
      {u"PKDefault", &kGlobal, 0x06, false},
      {u"KEKDefault", &kGlobal, 0x06, false},
      {u"dbDefault", &kGlobal, 0x06, false},
      {u"dbxDefault", &kGlobal, 0x06, false},
      {u"dbtDefault", &kGlobal, 0x06, false},
      {u"dbrDefault", &kGlobal, 0x06, false},
  };
  const auto smi = [&](const char16_t *name, const EFI_GUID &guid, UINT32 attributes,
                       const Bytes &data) { return Set(name, guid, attributes, data); };
  const auto privateProtocol = [&](const char16_t *name, const EFI_GUID &guid, UINT32 attributes,
                                   const Bytes &data) {
    return ProtocolSet(PRIVATE_VARIABLE_PROTOCOL_GUID, name, guid, attributes, data);
  };
  const auto smmProtocol = [&](const char16_t *name, const EFI_GUID &guid, UINT32 attributes,
                               const Bytes &data) {
    return ProtocolSet(EFI_SMM_VARIABLE_PROTOCOL_GUID, name, guid, attributes, data);
  };
  using Setter =
      std::function<EFI_STATUS(const char16_t *, const EFI_GUID &, UINT32, const Bytes &)>;
  const std::pair<const char *, Setter> outside[] = {{"SMI", smi},
                                                     {"private protocol", privateProtocol}};
  const std::pair<const char *, Setter> everyone[] = {
      {"SMI", smi}, {"private protocol", privateProtocol}, {"SMM protocol", smmProtocol}};
  for (const auto &r : rows) {
    SCOPED_TRACE(Ucs2ToUtf8(r.Name));
    // After ready-to-lock.
    BootOn(fresh);
    const std::optional<Bytes> atBoot = Get(r.Name, *r.Guid);
    ASSERT_EQ(atBoot.has_value(), r.AtBoot);
    SignalReadyToLock();
    const Bytes before = Flash();
    for (const auto &[caller, set] : outside) {
      SCOPED_TRACE(caller);
      EXPECT_STATUS(set(r.Name, *r.Guid, r.Attributes, {0x55}), EFI_WRITE_PROTECTED);
      EXPECT_STATUS(set(r.Name, *r.Guid, r.Attributes | kAppend, {0x55}), EFI_WRITE_PROTECTED);
      EXPECT_EQ(Get(r.Name, *r.Guid), atBoot);
    }
    EXPECT_EQ(Flash(), before);
    EXPECT_STATUS(smmProtocol(r.Name, *r.Guid, r.Attributes, {0x01}),
                  r.AtBoot ? EFI_WRITE_PROTECTED : EFI_SUCCESS);
    const Bytes stored = r.AtBoot ? *atBoot : Bytes{0x01};
    for (const auto &[caller, set] : everyone) {
      SCOPED_TRACE(caller);
      EXPECT_STATUS(set(r.Name, *r.Guid, r.Attributes, {0x02}), EFI_WRITE_PROTECTED);
      EXPECT_STATUS(set(r.Name, *r.Guid, 0, {}), EFI_WRITE_PROTECTED) << "a deletion";
      EXPECT_EQ(Get(r.Name, *r.Guid), stored);
    }
    if (r.AtBoot) {
      continue;
    }
    // Before ready-to-lock an SMI creates it once; from then on it stays as created.
    BootOn(fresh);
    EXPECT_STATUS(smi(r.Name, *r.Guid, r.Attributes, {0x01}), EFI_SUCCESS);
    EXPECT_STATUS(smi(r.Name, *r.Guid, r.Attributes, {0x02}), EFI_WRITE_PROTECTED);
    SignalReadyToLock();
    for (const auto &[caller, set] : everyone) {
      SCOPED_TRACE(caller);
      EXPECT_STATUS(set(r.Name, *r.Guid, r.Attributes, {0x02}), EFI_WRITE_PROTECTED);
      EXPECT_EQ(Get(r.Name, *r.Guid), Bytes{0x01});
    }
  }
}

// A mode byte sent after ready-to-lock, Audit Mode or one that names no mode, is refused and
// never reaches the next boot: it starts in Setup Mode, and PK enrolment takes it to User Mode
// (the driver storing the mode itself, past ready-to-lock).
TEST_F(SecureBootSystemTest, AModeSentAfterReadyToLockNeverReachesTheNextBoot) {
  const Bytes fresh = Flash();
  for (const auto &[what, byte] : {std::pair<const char *, UINT8>{"Audit Mode", 0x02},
                                   std::pair<const char *, UINT8>{"no mode", 0x55}}) {
    SCOPED_TRACE(what);
    BootOn(fresh);
    SignalReadyToLock();
    const Bytes locked = Flash();
    EXPECT_STATUS(Set(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID, 0x07, {byte}),
                  EFI_WRITE_PROTECTED);
    EXPECT_EQ(Flash(), locked);
    ASSERT_STATUS(machine_.Boot(), EFI_SUCCESS);
    EXPECT_EQ(AuthVariables().SecureBootMode, 1);
    EXPECT_EQ(StoredMode(), std::nullopt);
    EXPECT_EQ(Byte(u"SetupMode", kGlobal), 1);
    // The driver itself still creates DeploymentModeNv after ready-to-lock.
    SignalReadyToLock();
    ASSERT_STATUS(
        SignedSet(u"PK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 1), X509List(pk_), pk_),
        EFI_SUCCESS);
    ExpectMode(0);
  }
}

// A DeploymentModeNv that names no mode (stored before ready-to-lock, where the platform's code
// may create it) is taken as none: the mode follows PK, Setup Mode here. Start-up stores that
// mode over it, once, and PK enrolment then moves the mode as on any store.
TEST_F(SecureBootSystemTest, AStoredModeThatNamesNoModeIsMendedAtStartUp) {
  const Bytes fresh = Flash();
  const struct {
    const char *What;
    UINT32 Attributes;
    Bytes Data;
  } rows[] = {
      {"0x55", 0x07, {0x55}},
      {"4, one past Deployed Mode", 0x07, {0x04}},
      {"0xFF before a 1", 0x07, {0xFF, 0x01}},
      {"no byte at all", 0x07 | kAppend, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.What);
    BootOn(fresh);
    ASSERT_STATUS(Set(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID, r.Attributes, r.Data),
                  EFI_SUCCESS);
    ASSERT_STATUS(machine_.Boot(), EFI_SUCCESS);
    ExpectMode(1);
    EXPECT_TRUE(machine_.CopiesMatchStores());
    const Bytes mended = Flash();
    ASSERT_STATUS(machine_.Boot(), EFI_SUCCESS);
    EXPECT_EQ(Flash(), mended) << "the mode is stored for good";
    ExpectMode(1);
    ASSERT_STATUS(
        SignedSet(u"PK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 1), X509List(pk_), pk_),
        EFI_SUCCESS);
    ExpectMode(0);
  }
}

// ---- power cuts ----------------------------------------------------------------------------

class SecureBootPowerCutTest : public SecureBootSystemTest {
protected:
  // Boots a machine whose flash is `flash`, cuts power at the n-th operation of `request`,
  // and boots again.
  void CutAt(const Bytes &flash, const Bytes &request, std::uint64_t n) {
    std::copy(flash.begin(), flash.end(), machine_.Part().Contents().begin());
    ASSERT_STATUS(machine_.Boot(), EFI_SUCCESS);
    machine_.Part().CutPowerAt(n);
    machine_.Send(request);
    machine_.Part().Reboot();
    const EFI_STATUS status = machine_.Boot();
    ASSERT_FALSE(EFI_ERROR(status)) << "cut " << n;
  }
  // The number of erase and program operations `request` takes from `flash`.
  std::uint64_t OperationsOf(const Bytes &flash, const Bytes &request) {
    std::copy(flash.begin(), flash.end(), machine_.Part().Contents().begin());
    EXPECT_STATUS(machine_.Boot(), EFI_SUCCESS);
    const std::uint64_t before = machine_.Part().Counters().EraseProgramOperations;
    EXPECT_STATUS(smi_request::StatusOf(machine_.Send(request)), EFI_SUCCESS);
    return machine_.Part().Counters().EraseProgramOperations - before;
  }
};

// A PK enrolment cut at any flash operation leaves PK whole or absent, and the next start-up
// makes the mode agree with it: PK enrolled, DeploymentModeNv 0 and SetupMode 0; no PK,
// SetupMode 1 and DeploymentModeNv as it was (1 when stored, none on a fresh store).
TEST_F(SecureBootPowerCutTest, APkEnrolmentIsWholeOrAbsentAndTheModeAgreesWithPk) {
  const Bytes request = smi_request::VariableRequest(
      SMI_SET_VARIABLE, smi_request::Name(u"PK"), kKeyAttributes,
      testkit::SignedTimeBasedData(u"PK", kGlobal, kKeyAttributes, TimeStamp(2024, 1, 1),
                                   X509List(pk_), pk_),
      std::nullopt, kGlobal);
  const Bytes fresh = Flash();
  EnterSetupMode();
  const Bytes setupStored = Flash();
  for (const auto &[what, start, storedWithoutPk] :
       {std::tuple{"Setup Mode stored", setupStored, std::optional<UINT8>(1)},
        std::tuple{"a fresh store", fresh, std::optional<UINT8>()}}) {
    SCOPED_TRACE(what);
    const std::uint64_t operations = OperationsOf(start, request);
    ASSERT_GT(operations, 1u);
    for (std::uint64_t n = 1; n <= operations; ++n) {
      CutAt(start, request, n);
      const std::optional<Bytes> pk = Get(u"PK", kGlobal);
      EXPECT_TRUE(!pk || *pk == X509List(pk_)) << "cut " << n;
      const INT32 expectedMode = pk ? 0 : 1;
      EXPECT_EQ(AuthVariables().SecureBootMode, expectedMode) << "cut " << n;
      EXPECT_EQ(StoredMode(), pk ? std::optional<UINT8>(0) : storedWithoutPk) << "cut " << n;
      EXPECT_EQ(Byte(u"SetupMode", kGlobal), expectedMode) << "cut " << n;
    }
  }
}

TEST_F(SecureBootPowerCutTest, ADbAppendIsWholeOrAbsent) {
  EnrolPkAndKek();
  const Bytes h1(32, 0x11), h2(32, 0x22);
  ASSERT_STATUS(
      SignedSet(u"db", kDatabase, kKeyAttributes, TimeStamp(2024, 2, 1), HashList({h1}), kek_),
      EFI_SUCCESS);
  const Bytes start = Flash();
  const Bytes request = smi_request::VariableRequest(
      SMI_SET_VARIABLE, smi_request::Name(u"db"), kKeyAttributes | kAppend,
      testkit::SignedTimeBasedData(u"db", kDatabase, kKeyAttributes | kAppend,
                                   TimeStamp(2024, 2, 2), HashList({h1, h2}), kek_),
      std::nullopt, kDatabase);
  const std::uint64_t operations = OperationsOf(start, request);
  ASSERT_GT(operations, 1u);
  const Bytes oldDb = HashList({h1});
  const Bytes newDb = testkit::Concat({HashList({h1}), HashList({h2})});
  for (std::uint64_t n = 1; n <= operations; ++n) {
    CutAt(start, request, n);
    const std::optional<Bytes> db = Get(u"db", kDatabase);
    EXPECT_TRUE(db == oldDb || db == newDb) << "cut " << n;
    EXPECT_EQ(StoredMode(), 0) << "cut " << n;
    EXPECT_EQ(Get(u"PK", kGlobal), X509List(pk_)) << "cut " << n;
  }
}

} // namespace

// ---- start-up ------------------------------------------------------------------------------

// A main store holding PK (enrolled: time-based authenticated) and DeploymentModeNv as asked.
Bytes KeyStore(const Signer &pk, bool withPk, std::optional<UINT8> mode, UINT64 length,
               bool areaHeader) {
  testkit::StoreImage image(length, areaHeader ? testkit::kAreaHeaderSize : 0);
  if (withPk) {
    const UINT8 g = image.AddGuid(kGlobal);
    image.Append(testkit::RecordBuilder::Full(u"PK", g)
                     .Flags(NVAR_RUNTIME)
                     .Auth(0x20, 1)
                     .Data(X509List(pk)));
  }
  if (mode) {
    const UINT8 d = image.AddGuid(DEPLOYMENT_MODE_NV_GUID);
    image.Append(testkit::RecordBuilder::Full(DEPLOYMENT_MODE_NV_NAME, d)
                     .Flags(NVAR_RUNTIME)
                     .Data(Bytes{*mode}));
  }
  if (areaHeader) {
    testkit::WriteAreaHeader(image.bytes(), length, 0xF0);
  }
  return image.bytes();
}

// Start-up reads, repairs and shows the mode on the stores the driver serves, wherever the
// main store comes from: PK enrolled, DeploymentModeNv 0 and SetupMode 0 go together, as do
// no PK and SetupMode 1 (DeploymentModeNv 1, or none on a fresh store); a stored Audit or
// Deployed Mode is kept, and a stored byte that names no mode is replaced by the mode that
// follows PK. A store whose state agrees needs no write and gets none; a repair is made once.
TEST(SecureBootStartUp, TheModeAgreesWithPkOnTheStoresTheDriverServes) {
  const Signer pk = SelfSignedSigner(0, "Platform Key");
  const struct {
    const char *What;
    bool Hob;
    UINT32 Config;
  } places[] = {
      {"flash", true, 0},
      {"flash, MfgDefaults first", true, STORE_CONFIG_MFG_DEFAULTS},
      {"flash, StdDefaults first", true, STORE_CONFIG_STD_FIRST},
      {"flash, both defaults", true, STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST},
      {"the sibling's main store imported", true, STORE_CONFIG_MEMORY_ONLY},
      {"no store HOB: the sibling's main store", false, 0},
  };
  const struct {
    const char *What;
    bool Pk;
    std::optional<UINT8> Stored;
    bool Repair;
    INT32 Mode; // the mode start-up leaves, and stores where anything is stored
  } states[] = {
      {"a fresh store", false, std::nullopt, false, 1},
      {"Setup Mode", false, 1, false, 1},
      {"User Mode", true, 0, false, 0},
      {"PK enrolled, its mode write cut", true, 1, true, 0},
      {"PK enrolled on a fresh store, its mode write cut", true, std::nullopt, true, 0},
      {"PK deleted, its mode write cut", false, 0, true, 1},
      // Audit and Deployed Mode are entered only through a stored byte, and kept.
      {"Audit Mode", false, 2, false, 2},
      {"Deployed Mode", true, 3, false, 3},
      // A byte that names no mode is none: the mode follows PK and is stored over it.
      {"no mode (4)", false, 4, true, 1},
      {"no mode (0x55)", false, 0x55, true, 1},
      {"no mode (0x55), PK enrolled", true, 0x55, true, 0},
  };
  for (const auto &place : places) {
    for (const auto &state : states) {
      SCOPED_TRACE(std::string(place.What) + ", " + state.What);
      const bool flashBacked = place.Hob && (place.Config & STORE_CONFIG_MEMORY_ONLY) == 0;
      const Bytes store =
          KeyStore(pk, state.Pk, state.Stored,
                   place.Hob ? DriverMachine::kArea : STORE_SIZE_WITHOUT_HOB, place.Hob);
      // Where the main store is imported, the flash holds another store: the driver must act
      // on the imported one.
      DriverMachine machine(flashBacked ? store : testkit::AreaImage({}));
      const DriverMachine::CallScope bound(&machine);
      const Bytes flash(machine.Part().Contents().begin(), machine.Part().Contents().end());
      DriverBoot boot{.StoreHob = place.Hob, .StoreConfig = place.Config};
      if (!flashBacked) {
        boot.SiblingMain = store;
      }
      ASSERT_STATUS(machine.Boot(boot), EFI_SUCCESS);
      const INT32 mode = state.Mode;
      EXPECT_EQ(AuthVariables().SecureBootMode, mode);
      const auto byte = [&](const char16_t *name, const EFI_GUID &guid) {
        const testkit::SmiReply reply = testkit::SmiGet(machine, name, guid, 16);
        return reply.Status == EFI_SUCCESS && reply.Data.size() == 1
                   ? std::optional<UINT8>(reply.Data[0])
                   : std::nullopt;
      };
      EXPECT_EQ(byte(u"SetupMode", kGlobal), mode == 1 || mode == 2 ? 1 : 0);
      EXPECT_EQ(byte(u"VendorKeys", kGlobal), 1);
      EXPECT_EQ(byte(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID),
                state.Pk || state.Stored ? std::optional<UINT8>(mode) : std::nullopt);
      const Bytes booted(machine.Part().Contents().begin(), machine.Part().Contents().end());
      if (!state.Repair) {
        EXPECT_EQ(booted, flash) << "a boot with nothing to repair writes nothing";
      }
      EXPECT_TRUE(machine.CopiesMatchStores());
      if (flashBacked) {
        ASSERT_STATUS(machine.Boot(boot), EFI_SUCCESS);
        EXPECT_EQ(AuthVariables().SecureBootMode, mode);
        EXPECT_EQ(Bytes(machine.Part().Contents().begin(), machine.Part().Contents().end()), booted)
            << "a repair is made once";
      }
    }
  }
}

// Defaults stores that only the imported main image holds are served: the store set is built
// again around it.
TEST(SecureBootStartUp, DefaultsStoresOfTheImportedMainImageAreServed) {
  for (const UINT32 order : {0u, STORE_CONFIG_STD_FIRST}) {
    SCOPED_TRACE(order == 0 ? "main first" : "StdDefaults first");
    DriverMachine machine(testkit::AreaImage({}));
    const DriverMachine::CallScope bound(&machine);
    const Bytes imported = testkit::AreaImage({{u"Own", "main"}}, {{u"FromDefaults", "default"}});
    ASSERT_STATUS(
        machine.Boot({.StoreConfig = STORE_CONFIG_MEMORY_ONLY | order, .SiblingMain = imported}),
        EFI_SUCCESS);
    EXPECT_EQ(testkit::SmiGet(machine, u"FromDefaults").Data,
              testkit::Bytes({'d', 'e', 'f', 'a', 'u', 'l', 't'}));
    EXPECT_EQ(testkit::SmiGet(machine, u"Own").Data, testkit::Bytes({'m', 'a', 'i', 'n'}));
  }
}
