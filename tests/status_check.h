// Status checks that print status texts: StatusText (tests/store_checks.h) names an
// EFI_STATUS the way the tool and the "%r" directive do ("Not Found", "Warning Stale Data"),
// and EXPECT_STATUS / ASSERT_STATUS compare a status with the one expected and, on a failure,
// print both by that text instead of as 64-bit decimals.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "efi/types.h"
#include "tests/store_checks.h"

namespace testkit {

// The predicate behind EXPECT_STATUS: success when `actual` equals `expected`, otherwise a
// failure naming both expressions and both statuses by their texts.
::testing::AssertionResult StatusIs(const char *actualExpression, const char *expectedExpression,
                                    EFI_STATUS actual, EFI_STATUS expected);

} // namespace testkit

// EXPECT_EQ / ASSERT_EQ for statuses, printed by their texts on a failure.
#define EXPECT_STATUS(actual, expected) EXPECT_PRED_FORMAT2(::testkit::StatusIs, actual, expected)
#define ASSERT_STATUS(actual, expected) ASSERT_PRED_FORMAT2(::testkit::StatusIs, actual, expected)
