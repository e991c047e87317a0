// The tests' status texts: names for errors and warnings, hex for values without one, and a
// failing EXPECT_STATUS that names both statuses.
#include "tests/status_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StatusText, NamesErrorsAndWarningsAndShowsOtherValuesInHex) {
  struct Case {
    EFI_STATUS status;
    const char *text;
  };
  for (const Case c :
       {Case{EFI_SUCCESS, "Success"}, Case{EFI_NOT_FOUND, "Not Found"},
        Case{EFI_WARN_STALE_DATA, "Warning Stale Data"},
        Case{EFI_COMPROMISED_DATA, "Compromised Data"}, Case{EFI_ERROR_BIT, "0x8000000000000000"},
        Case{EfiErrorCode(34), "0x8000000000000022"}, Case{6, "0x0000000000000006"}}) {
    EXPECT_EQ(testkit::StatusText(c.status), c.text);
  }
}

TEST(StatusIs, AFailureNamesBothStatuses) {
  EXPECT_TRUE(testkit::StatusIs("a", "b", EFI_NOT_FOUND, EFI_NOT_FOUND));
  const ::testing::AssertionResult failed =
      testkit::StatusIs("Read()", "EFI_SUCCESS", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS);
  EXPECT_FALSE(failed);
  EXPECT_EQ(std::string(failed.message()),
            "Read() is Buffer Too Small, expected EFI_SUCCESS (Success)");
}

} // namespace
