// Status checks that print status texts: StatusText names an EFI_STATUS the way the tool
// and the "%r" directive do ("Not Found", "Warning Stale Data"), and EXPECT_STATUS /
// ASSERT_STATUS compare two statuses and, on a failure, print both by that text instead of
// as 64-bit decimals.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "efi/types.h"

namespace testkit {

// The system's text of `status`, or "0x" and its sixteen hex digits when it has none.
std::string StatusText(EFI_STATUS status);

// An EFI_STATUS that GoogleTest prints by its text.
struct Status {
  EFI_STATUS value;
  bool operator==(const Status &) const = default;
};

void PrintTo(const Status &status, std::ostream *os);

} // namespace testkit

// EXPECT_EQ / ASSERT_EQ on two statuses, printed by their texts on a failure.
#define EXPECT_STATUS(actual, expected)                                                            \
  EXPECT_EQ(::testkit::Status{actual}, ::testkit::Status{expected})
#define ASSERT_STATUS(actual, expected)                                                            \
  ASSERT_EQ(::testkit::Status{actual}, ::testkit::Status{expected})
