// GetNextVariableName across stores: order, shadowing, store transitions, the runtime
// filter, the size protocol and the argument checks.
#include "services/get_next_variable_name.h"

#include <gtest/gtest.h>

#include "services/service_state.h"
#include "store/record.h"
#include "tests/status_check.h"
#include "tests/store_checks.h"
#include "tests/store_set_fixture.h"

using testkit::RecordBuilder;
using testkit::StoreImage;
using testkit::TestVariable;

namespace {

// A full enumeration, failing the test on any status other than success or the end.
std::vector<std::u16string> Enumerate() {
  std::vector<std::u16string> names;
  CHAR16 buffer[64] = {};
  EFI_GUID guid{};
  for (int guard = 0; guard < 1000; ++guard) {
    UINT64 size = sizeof buffer;
    const EFI_STATUS status = GetNextVariableName(&size, buffer, &guid);
    if (status == EFI_NOT_FOUND) {
      EXPECT_EQ(buffer[0], 0) << "the name is emptied at the end";
      return names;
    }
    EXPECT_STATUS(status, EFI_SUCCESS);
    if (status != EFI_SUCCESS) {
      return names;
    }
    EXPECT_EQ(size, 2 * (std::u16string(buffer).size() + 1));
    if (!testkit::IsStartUpVariable(buffer, guid)) {
      names.emplace_back(buffer);
    }
  }
  ADD_FAILURE() << "enumeration did not end";
  return names;
}

class GetNextTest : public testkit::StoreSetTest {
protected:
  // A main store with the given variables and a "StdDefaults" image of `defaults`.
  StoreImage MainWithDefaults(const std::vector<TestVariable> &mainVars,
                              const std::vector<TestVariable> &defaults) {
    StoreImage image = testkit::ImageOf(mainVars, 0x2000);
    const UINT8 d = image.AddGuid(DefaultsImageGuid);
    image.Append(
        RecordBuilder::Full(u"StdDefaults", d).Data(testkit::ImageOf(defaults, 0x400).bytes()));
    return image;
  }
};

TEST_F(GetNextTest, ListsAVariableOfALaterShadowedStoreOnce) {
  StoreImage main = MainWithDefaults({{u"A", "1"}, {u"B", "2"}}, {{u"B", "d"}, {u"C", "d"}});
  OpenStores(main, 0);
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"A", u"B", u"StdDefaults", u"C"}));
}

TEST_F(GetNextTest, DefaultsAheadOfMainListFirstAndMainOnlyAddsWhatTheyLack) {
  StoreImage main = MainWithDefaults({{u"A", "1"}, {u"B", "2"}}, {{u"B", "d"}, {u"C", "d"}});
  OpenStores(main, STORE_CONFIG_STD_FIRST);
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"B", u"C", u"A", u"StdDefaults"}));
}

TEST_F(GetNextTest, NonVolatileAndVolatileVariablesOfOneNameAreBothListed) {
  StoreImage main = testkit::ImageOf({{u"Same", "nv"}});
  StoreImage vol = testkit::ImageOf({{u"Same", "v"}, {u"VolOnly", "v"}});
  OpenStores(main, 0, &vol);
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Same", u"Same", u"VolOnly"}));
}

TEST_F(GetNextTest, MovesFromTheLastNameOfAStoreToTheFirstOfTheNext) {
  StoreImage main = testkit::ImageOf({{u"Last", "x"}});
  StoreImage vol = testkit::ImageOf({{u"FirstVolatile", "y"}});
  OpenStores(main, 0, &vol);
  CHAR16 name[32] = u"Last";
  EFI_GUID guid = testkit::kTestVendor;
  UINT64 size = sizeof name;
  ASSERT_STATUS(GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"FirstVolatile");
  EXPECT_EQ(StoreEngine().EnumCursor, 1u);
}

TEST_F(GetNextTest, SizeProtocolAndTheRepeatedCall) {
  StoreImage main = testkit::ImageOf({{u"Short", "x"}});
  StoreImage vol = testkit::ImageOf({{u"TenLetters", "y"}});
  OpenStores(main, 0, &vol);
  CHAR16 name[32] = {};
  EFI_GUID guid{};
  UINT64 size = 2;
  EXPECT_STATUS(GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(name[0], 0);
  size = sizeof name;
  ASSERT_STATUS(GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  ASSERT_EQ(std::u16string(name), u"Short");

  // The next name lies in the next store; a too-small buffer leaves the name as it came.
  size = 12;
  EXPECT_STATUS(GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 22u) << "a 10-character 8-bit name needs 22 bytes";
  EXPECT_EQ(std::u16string(name), u"Short");
  EXPECT_EQ(StoreEngine().EnumCursor, 1u);
  // Repeating with a larger buffer finds "Short" in the earlier store through the restart.
  size = sizeof name;
  ASSERT_STATUS(GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"TenLetters");
}

TEST_F(GetNextTest, ArgumentAndPreviousNameChecks) {
  StoreImage main = testkit::ImageOf({{u"A", "1"}});
  OpenStores(main, 0);
  CHAR16 name[8] = u"ABC";
  EFI_GUID guid = testkit::kTestVendor;
  UINT64 size = 4; // the terminator lies outside these 4 bytes
  EXPECT_STATUS(GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  size = sizeof name;
  EXPECT_STATUS(GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(GetNextVariableName(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(GetNextVariableName(&size, name, nullptr), EFI_INVALID_PARAMETER);
  // A previous name that is in no store.
  EXPECT_STATUS(GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoreEngine().EnumCursor, 0u);
  // The right name with another GUID is not the previous variable either.
  CHAR16 a[8] = u"A";
  EFI_GUID other = EFI_GLOBAL_VARIABLE;
  EXPECT_STATUS(GetNextVariableName(&size, a, &other), EFI_INVALID_PARAMETER);
}

TEST_F(GetNextTest, RuntimeFilterSkipsAndRefusesBootTimeVariables) {
  StoreImage main = testkit::ImageOf(
      {{u"Boot1", "b"}, {u"Rt1", "r", NVAR_RUNTIME}, {u"Boot2", "b"}, {u"Rt2", "r", NVAR_RUNTIME}});
  OpenStores(main, 0);
  Services().RuntimeMode = 1;
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Rt1", u"Rt2"}));
  CHAR16 name[8] = u"Boot1";
  EFI_GUID guid = testkit::kTestVendor;
  UINT64 size = sizeof name;
  EXPECT_STATUS(GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  Services().EnforceRuntimeAccess = 0;
  EXPECT_EQ(Enumerate().size(), 4u);
}

TEST_F(GetNextTest, AStaleCursorIsRevalidated) {
  StoreImage main = testkit::ImageOf({{u"A", "1"}, {u"B", "2"}, {u"C", "3"}});
  OpenStores(main, 0);
  CHAR16 name[8] = {};
  EFI_GUID guid{};
  UINT64 size = sizeof name;
  ASSERT_STATUS(GetNextVariableName(&size, name, &guid), EFI_SUCCESS); // A; Cursor on A
  // Another enumeration position is asked for: the Cursor (on A) does not match "B".
  CHAR16 b[8] = u"B";
  size = sizeof b;
  ASSERT_STATUS(GetNextVariableName(&size, b, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(b), u"C");
}

TEST_F(GetNextTest, AnEmptyNameInTheStoreIsNeverListed) {
  // Listed, it would come back as the previous name and start the enumeration over.
  StoreImage main = testkit::ImageOf({{u"A", "1"}, {u"", "empty"}, {u"B", "2"}});
  OpenStores(main, 0);
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"A", u"B"}));
}

TEST_F(GetNextTest, AnEmptyStoreSetEndsAtOnce) {
  StoreImage main(0x1000);
  OpenStores(main, 0);
  EXPECT_TRUE(Enumerate().empty());
}

} // namespace
