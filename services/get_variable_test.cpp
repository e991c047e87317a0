// GetVariable and StoreGetVariable over test-built stores.
#include "services/get_variable.h"

#include <gtest/gtest.h>

#include "services/service_state.h"
#include "store/record.h"
#include "tests/status_check.h"
#include "tests/store_set_fixture.h"

using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

// Opens one main store before each test, holding a boot-time, a runtime, an empty, a chained and a
// deleted variable. Tests that need another layout build their own images and call OpenStores
// again.
class GetVariableTest : public testkit::StoreSetTest {
protected:
  void SetUp() override {
    StoreSetTest::SetUp();
    main_ = testkit::ImageOf(
        {{u"Boot", "boot-only"}, {u"Runtime", "rt", NVAR_RUNTIME}, {u"Empty", ""}}, 0x1000);
    // A chain: first record, then two data-only updates.
    const size_t first =
        main_.Append(RecordBuilder::Full(u"Chain", 0).Flags(NVAR_RUNTIME).Data("v1"));
    const size_t second = main_.Append(RecordBuilder::DataOnly().Data("v2"));
    const size_t third = main_.Append(RecordBuilder::DataOnly().Data("v3-long"));
    // Two links must be followed from the named record to reach "v3-long"; stopping early would
    // give "v1" or "v2".
    main_.Link(first, second);
    main_.Link(second, third);
    // The name is present in the store, so a lookup that ignored the deleted state would find it.
    main_.Append(RecordBuilder::Full(u"Deleted", 0).Data("x").Deleted());
    OpenStores(main_, 0);
  }

  // Fixes the GUID to kTestVendor; tests of a null or different GUID call GetVariable directly.
  EFI_STATUS Get(const char16_t *name, UINT32 *attributes, UINT64 *size, void *data) {
    return GetVariable(name, &testkit::kTestVendor, attributes, size, data);
  }

  // The 0x10 image is only a starting value that SetUp replaces before the store is opened.
  StoreImage main_{0x10};
};

TEST_F(GetVariableTest, ArgumentChecks) {
  UINT8 buffer[4];
  UINT64 size = 1;
  EXPECT_STATUS(GetVariable(nullptr, &testkit::kTestVendor, nullptr, &size, buffer),
                EFI_INVALID_PARAMETER);
  EXPECT_STATUS(GetVariable(u"Boot", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(GetVariable(u"Boot", &testkit::kTestVendor, nullptr, nullptr, buffer),
                EFI_INVALID_PARAMETER);
  // A null data pointer is refused because size is 1; with size 0 the same call would be a valid
  // probe.
  EXPECT_STATUS(Get(u"Boot", nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 1u);
}

TEST_F(GetVariableTest, SizeProbeGivesSizeAndAttributesTogether) {
  UINT64 size = 0;
  UINT32 attributes = 0;
  EXPECT_STATUS(Get(u"Runtime", &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // "rt" counts as 2 bytes; no string terminator is stored with the data.
  EXPECT_EQ(size, 2u);
  // 0x07 is non-volatile (0x01), boot service (0x02) and runtime (0x04) access; a record without
  // NVAR_RUNTIME gives 0x03.
  EXPECT_EQ(attributes, 0x07u);
  size = 0;
  // Zero bytes of data fit a zero-sized buffer, so this probe succeeds instead of reporting a
  // small buffer.
  EXPECT_STATUS(Get(u"Empty", &attributes, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(attributes, 0x03u);
}

TEST_F(GetVariableTest, ReadsTheNewestInstanceWithTheFirstRecordsAttributes) {
  char buffer[16] = {};
  UINT64 size = sizeof buffer;
  UINT32 attributes = 0;
  ASSERT_STATUS(Get(u"Chain", &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "v3-long");
  // The data-only updates are built without NVAR_RUNTIME, so the runtime bit here must come from
  // the first record.
  EXPECT_EQ(attributes, 0x07u);
}

TEST_F(GetVariableTest, MissingAndDeletedVariablesAreNotFound) {
  UINT64 size = 0;
  // A marker value: it must survive all three lookups, since a variable that is not found leaves
  // the attributes untouched.
  UINT32 attributes = 0xAA;
  EXPECT_STATUS(Get(u"Deleted", &attributes, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_STATUS(Get(u"Nothing", &attributes, &size, nullptr), EFI_NOT_FOUND);
  // The name exists, but under another GUID, so both parts must match.
  EXPECT_STATUS(GetVariable(u"Boot", &EFI_GLOBAL_VARIABLE, &attributes, &size, nullptr),
                EFI_NOT_FOUND);
  EXPECT_EQ(attributes, 0xAAu);
}

TEST_F(GetVariableTest, RuntimeRuleHidesBootTimeVariablesWhileEnforced) {
  UINT64 size = 0;
  // The filter needs both RuntimeMode and EnforceRuntimeAccess; the test switches each off in turn
  // and "Boot" becomes visible again.
  Services().RuntimeMode = 1;
  EXPECT_STATUS(Get(u"Boot", nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_STATUS(Get(u"Runtime", nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  Services().EnforceRuntimeAccess = 0;
  // The probe of "Runtime" left size at 2, and a non-zero size with null data would be refused as
  // an invalid parameter.
  size = 0;
  EXPECT_STATUS(Get(u"Boot", nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 9u);
  Services().EnforceRuntimeAccess = 1;
  Services().RuntimeMode = 0;
  size = 0;
  EXPECT_STATUS(Get(u"Boot", nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
}

TEST_F(GetVariableTest, StoreGetVariableChecksAllButTheName) {
  UINT64 size = 3;
  EXPECT_STATUS(StoreGetVariable(u"Boot", nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(StoreGetVariable(u"Boot", &testkit::kTestVendor, nullptr, &size, nullptr),
                EFI_INVALID_PARAMETER);
  char buffer[16];
  size = sizeof buffer;
  // Nine bytes fit the 16-byte buffer, and size comes back as 9, the length used to build the
  // string below.
  EXPECT_STATUS(StoreGetVariable(u"Boot", &testkit::kTestVendor, nullptr, &size, buffer),
                EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "boot-only");
}

TEST_F(GetVariableTest, ADefaultsStoreAheadOfMainAnswersFirst) {
  StoreImage defaults = testkit::ImageOf({{u"Boot", "from-defaults"}}, 0x200);
  StoreImage main = testkit::ImageOf({{u"Boot", "from-main"}}, 0x1000);
  const UINT8 d = main.AddGuid(DefaultsImageGuid);
  // The defaults store is nested: its whole image is the data of the "StdDefaults" variable inside
  // main.
  main.Append(RecordBuilder::Full(u"StdDefaults", d).Data(defaults.bytes()));
  char buffer[32];
  UINT64 size = sizeof buffer;
  OpenStores(main, STORE_CONFIG_STD_FIRST);
  ASSERT_STATUS(Get(u"Boot", nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "from-defaults");
  // Reopening the same image without the flag puts main first, so only the store order changes the
  // answer.
  OpenStores(main, 0);
  // The previous read reduced size to 13, the length of "from-defaults".
  size = sizeof buffer;
  ASSERT_STATUS(Get(u"Boot", nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "from-main");
}

} // namespace

namespace {

// Separate from GetVariableTest because its test builds both stores itself and needs none of that
// fixture's records.
class SameNameTest : public testkit::StoreSetTest {};

TEST_F(SameNameTest, TheEarlierStoreAnswersWhenTwoStoresHoldTheName) {
  // Not the same variable (one non-volatile, one volatile; or 8-bit and UCS-2 names), but
  // both match the request: the main store precedes the volatile store and answers.
  StoreImage main = testkit::ImageOf({{u"Same", "main"}});
  main.Append(RecordBuilder::Full(u"Wide", 0).Data("main-8bit"));
  StoreImage vol = testkit::ImageOf({{u"Same", "volatile"}});
  vol.Append(RecordBuilder::Full(u"Wide", 0).Ucs2Name().Data("volatile-ucs2"));
  OpenStores(main, 0, &vol);
  for (const char16_t *name : {u"Same", u"Wide"}) {
    char buffer[32];
    UINT64 size = sizeof buffer;
    UINT32 attributes = 0;
    ASSERT_STATUS(GetVariable(name, &testkit::kTestVendor, &attributes, &size, buffer),
                  EFI_SUCCESS);
    // Four characters are enough: the main values start with "main", the volatile ones with
    // "vola".
    EXPECT_EQ(std::string(buffer, 4), "main");
    // The non-volatile bit 0x01 confirms that the attributes also come from the main store.
    EXPECT_EQ(attributes, 0x03u);
  }
}

} // namespace
