// The Secure Boot hooks and mode writers on a flash-backed store through the SetVariable
// pipeline: which variables are read-only and when, the in-place global byte, the mode table,
// the start-up defaults, and the path of a key write the signature service cannot check.
#include "auth/secure_boot.h"

#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "auth/fake_signature_service_fixture.h"
#include "auth/secure_boot_variables.h"
#include "efi/guids.h"
#include "services/service_state.h"
#include "services/set_variable.h"
#include "store/store_view.h"
#include "tests/flash_store_fixture.h"
#include "tests/status_check.h"
#include "tests/variable_io.h"

namespace {

class SecureBootTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_STATUS(store_.Boot(), EFI_SUCCESS); }
  EFI_STATUS Pipeline(const char16_t *name, const EFI_GUID &guid, UINT32 attributes, UINT8 value) {
    return SetVariablePipeline(name, &guid, attributes, 1, &value);
  }
  std::string Global(const char16_t *name) {
    return testkit::ReadVariable(name, EFI_GLOBAL_VARIABLE);
  }

  testkit::FlashStore store_;
};

TEST_F(SecureBootTest, StartupReadsTheStoredModeAndVendorKeysOrTheirDefaults) {
  // Nothing stored and no PK: Setup Mode, held but not stored; the volatile variables show it.
  SecureBootStartup();
  EXPECT_EQ(AuthVariables().SecureBootMode, SECURE_BOOT_SETUP_MODE) << "nothing stored";
  EXPECT_EQ(AuthVariables().VendorKeysState, 1);
  EXPECT_EQ(testkit::ReadVariable(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID),
            testkit::Missing());
  EXPECT_EQ(Global(u"SetupMode"), "\x01");
  EXPECT_EQ(Global(u"VendorKeys"), "\x01");
  const UINT8 audit = 2, noVendorKeys = 0;
  ASSERT_STATUS(SetVariableCore(DEPLOYMENT_MODE_NV_NAME, &DEPLOYMENT_MODE_NV_GUID, 0x07, 1, &audit),
                EFI_SUCCESS);
  ASSERT_STATUS(SetVariableCore(VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID, 0x03, 1, &noVendorKeys),
                EFI_SUCCESS);
  SecureBootStartup();
  EXPECT_EQ(AuthVariables().SecureBootMode, SECURE_BOOT_AUDIT_MODE);
  EXPECT_EQ(AuthVariables().VendorKeysState, 0);
  EXPECT_EQ(Global(u"SetupMode"), "\x01") << "Audit Mode is a setup mode";
  EXPECT_EQ(Global(u"VendorKeys"), std::string(1, '\0'));
  // Audit and Deployed Mode are left only by the platform: the mode writer refuses them.
  EXPECT_STATUS(SetSecureBootMode(SECURE_BOOT_DEPLOYED_MODE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AuthVariables().SecureBootMode, SECURE_BOOT_AUDIT_MODE);
}

TEST_F(SecureBootTest, ModeChangesWriteDeploymentModeNvAndSetupMode) {
  // SetupMode is set as the starting mode shows it; a mode change writes it only where the
  // mode's setup flag changes.
  const struct {
    INT32 from, to;
    int setupMode; // SetupMode afterwards
  } cases[] = {
      {SECURE_BOOT_USER_MODE, SECURE_BOOT_SETUP_MODE, 1},
      {SECURE_BOOT_SETUP_MODE, SECURE_BOOT_USER_MODE, 0},
      {SECURE_BOOT_USER_MODE, SECURE_BOOT_AUDIT_MODE, 1},
      {SECURE_BOOT_SETUP_MODE, SECURE_BOOT_DEPLOYED_MODE, 1},
  };
  for (const auto &c : cases) {
    ASSERT_STATUS(store_.Reboot(), EFI_SUCCESS);
    ASSERT_STATUS(SetGlobalByte(u"SetupMode", c.from == SECURE_BOOT_SETUP_MODE ? 1 : 0),
                  EFI_SUCCESS);
    AuthVariables().SecureBootMode = c.from;
    ASSERT_STATUS(SetSecureBootMode(c.to), EFI_SUCCESS);
    EXPECT_EQ(AuthVariables().SecureBootMode, c.to);
    EXPECT_EQ(testkit::ReadVariable(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID),
              std::string(1, static_cast<char>(c.to)));
    EXPECT_EQ(Global(u"SetupMode"), std::string(1, static_cast<char>(c.setupMode)));
  }
}

TEST_F(SecureBootTest, TheGlobalByteIsChangedInPlaceOnceItExists) {
  ASSERT_STATUS(SetGlobalByte(u"SetupMode", 1), EFI_SUCCESS);
  EXPECT_EQ(Global(u"SetupMode"), "\x01");
  const VariableStore *vol = StoreEngine().VolatileStore;
  const UINT8 *used = vol->Free;
  ASSERT_STATUS(SetGlobalByte(u"SetupMode", 0), EFI_SUCCESS);
  EXPECT_EQ(Global(u"SetupMode"), std::string(1, '\0'));
  EXPECT_EQ(vol->Free, used) << "no new record";
}

TEST_F(SecureBootTest, ModeVariablesMayBeCreatedButNeverChangedByOthers) {
  // SetupMode exists from start-up on: only the mode writer changes it.
  EXPECT_STATUS(Pipeline(u"SetupMode", EFI_GLOBAL_VARIABLE, 0x06, 0), EFI_WRITE_PROTECTED);
  EXPECT_STATUS(SetGlobalByte(u"SetupMode", 0), EFI_SUCCESS) << "the mode writer still may";
  EXPECT_EQ(Global(u"SetupMode"), std::string(1, '\0'));
  // Not there yet: created through the pipeline (before runtime), then protected.
  EXPECT_STATUS(Pipeline(u"AuditMode", EFI_GLOBAL_VARIABLE, 0x06, 0), EFI_SUCCESS);
  EXPECT_STATUS(Pipeline(u"AuditMode", EFI_GLOBAL_VARIABLE, 0x06, 1), EFI_WRITE_PROTECTED);
  EXPECT_STATUS(Pipeline(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID, 0x07, 1), EFI_SUCCESS);
  EXPECT_STATUS(Pipeline(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID, 0x07, 0),
                EFI_WRITE_PROTECTED);
  // "SecureBoot" is protected under the global GUID only.
  EXPECT_STATUS(Pipeline(u"SecureBoot", testkit::kTestVendor, 0x07, 1), EFI_SUCCESS);
  EXPECT_STATUS(Pipeline(u"SecureBoot", testkit::kTestVendor, 0x07, 2), EFI_SUCCESS);
  // At runtime nothing protected is written, not even created.
  Services().RuntimeMode = 1;
  EXPECT_STATUS(Pipeline(VENDOR_KEYS_NV_NAME, VENDOR_KEYS_NV_GUID, 0x07, 1), EFI_WRITE_PROTECTED);
  EXPECT_EQ(testkit::ReadVariable(VENDOR_KEYS_NV_NAME, VENDOR_KEYS_NV_GUID), testkit::Missing());
}

TEST_F(SecureBootTest, AKeyWriteTheServiceCannotCheckIsRefusedAsUnsupported) {
  // No signature service: the hook's refusal reads as "not taken", the pipeline asks the core
  // again, which answers the same.
  AuthVariables().SignatureService = nullptr;
  const UINT8 payload[48] = {};
  EXPECT_STATUS(
      SetVariablePipeline(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, sizeof(payload), payload),
      EFI_UNSUPPORTED);
  EXPECT_EQ(AuthVariables().SecureBootMode, SECURE_BOOT_SETUP_MODE) << "no PK: Setup Mode";
}

} // namespace
