// Calendar time to seconds: one conversion, instantiated for 64-bit and 32-bit arithmetic.
#include "auth/der/time_to_seconds.h"

namespace {

bool IsLeapYear(UINT32 year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Leap years from year 1 to year y inclusive.
UINT32 LeapYearsThrough(UINT32 y) {
  return y / 4 - y / 100 + y / 400;
}

// Days of the months before month m (1-based) in a common year.
constexpr UINT32 DAYS_BEFORE_MONTH[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// The conversion in the arithmetic of Word: every sum and product is a Word, so the 32-bit
// form wraps exactly as a step-by-step 32-bit computation would.
template <typename Word>
bool Convert(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute, UINT32 second,
             Word *seconds) {
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  // The years 1970 .. year - 1: 365 days each, one more for each leap year among them.
  const Word years = static_cast<Word>(year - 1970);
  const Word leapDays = static_cast<Word>(LeapYearsThrough(year - 1) - LeapYearsThrough(1969));
  Word days = static_cast<Word>(years * 365 + leapDays);
  days = static_cast<Word>(days + DAYS_BEFORE_MONTH[month - 1]);
  if (month > 2 && IsLeapYear(year)) {
    days = static_cast<Word>(days + 1);
  }
  days = static_cast<Word>(days + day - 1);
  *seconds = static_cast<Word>(days * 86400 + static_cast<Word>(hour) * 3600 +
                               static_cast<Word>(minute) * 60 + second);
  return true;
}

} // namespace

EFI_STATUS TimeToSeconds(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute,
                         UINT32 second, UINT64 *seconds) {
  return Convert<UINT64>(year, month, day, hour, minute, second, seconds) ? EFI_SUCCESS
                                                                          : EFI_INVALID_PARAMETER;
}

bool TimeToSeconds32(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute,
                     UINT32 second, UINT32 *seconds) {
  return Convert<UINT32>(year, month, day, hour, minute, second, seconds);
}
