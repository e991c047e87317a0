#include "tests/status_check.h"

#include <cstdio>

#include "format/status_text.h"

namespace testkit {

std::string StatusText(EFI_STATUS status) {
  if (const CHAR8 *text = EfiStatusText(status)) {
    return text;
  }
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%016llX", static_cast<unsigned long long>(status));
  return buffer;
}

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
