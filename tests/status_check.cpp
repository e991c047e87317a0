/*
 * Compares two statuses for the gtest predicate-format macros and, only on a mismatch, builds a
 * message from the source expressions and both status texts.
 */
#include "tests/status_check.h"

namespace testkit {

::testing::AssertionResult StatusIs(const char *actualExpression, const char *expectedExpression,
                                    EFI_STATUS actual, EFI_STATUS expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << actualExpression << " is " << StatusText(actual) << ", expected " << expectedExpression
         << " (" << StatusText(expected) << ")";
}

} // namespace testkit
