// Tests of the calendar conversion in its 64-bit and 32-bit forms.
#include "auth/der/time_to_seconds.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "tests/status_check.h"

namespace {

struct Date {
  UINT32 Year, Month, Day, Hour, Minute, Second;
};

UINT64 Convert64(const Date &d) {
  UINT64 seconds = 0;
  EXPECT_STATUS(TimeToSeconds(d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second, &seconds),
                EFI_SUCCESS);
  return seconds;
}

UINT32 Convert32(const Date &d) {
  UINT32 seconds = 0;
  EXPECT_TRUE(TimeToSeconds32(d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second, &seconds));
  return seconds;
}

// The C library's answer for a valid date.
UINT64 LibraryTime(const Date &d) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(d.Year) - 1900;
  tm.tm_mon = static_cast<int>(d.Month) - 1;
  tm.tm_mday = static_cast<int>(d.Day);
  tm.tm_hour = static_cast<int>(d.Hour);
  tm.tm_min = static_cast<int>(d.Minute);
  tm.tm_sec = static_cast<int>(d.Second);
  return static_cast<UINT64>(timegm(&tm));
}

TEST(TimeToSeconds, KnownInstants) {
  struct Case {
    Date date;
    UINT64 seconds;
  };
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0}, 0},
      {{2000, 2, 29, 12, 0, 0}, 951825600},  // 2000 is a leap year (divisible by 400)
      {{2038, 1, 19, 3, 14, 8}, 2147483648}, // past the signed 32-bit range
      {{2049, 12, 31, 23, 59, 59}, 2524607999},
      {{2100, 3, 1, 0, 0, 0}, 4107542400},   // 2100 is not (divisible by 100)
      {{2106, 2, 7, 6, 28, 16}, 4294967296}, // the first instant 32 bits cannot hold
      {{9999, 12, 31, 23, 59, 59}, 253402300799},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.date.Year);
    EXPECT_EQ(Convert64(c.date), c.seconds);
    EXPECT_EQ(Convert32(c.date), static_cast<UINT32>(c.seconds));
  }
}

// Every day from 1970 to 2199 at a varying time of day, against the C library; the 32-bit
// form is the 64-bit one modulo 2^32.
TEST(TimeToSeconds, AgreesWithTheCLibraryEveryDay) {
  std::mt19937 random(7);
  auto below = [&random](UINT32 n) { return static_cast<UINT32>(random() % n); };
  for (UINT32 year = 1970; year < 2200; ++year) {
    for (UINT32 month = 1; month <= 12; ++month) {
      const UINT32 days = month == 2
                              ? ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28)
                          : (month == 4 || month == 6 || month == 9 || month == 11) ? 30
                                                                                    : 31;
      for (UINT32 day = 1; day <= days; ++day) {
        const Date date{year, month, day, below(24), below(60), below(60)};
        const UINT64 expected = LibraryTime(date);
        ASSERT_EQ(Convert64(date), expected) << year << "-" << month << "-" << day;
        ASSERT_EQ(Convert32(date), static_cast<UINT32>(expected));
      }
    }
  }
}

// Day 31 is taken in every month (it runs on into the next), and second 60 counts as one
// more second.
TEST(TimeToSeconds, DayAndSecondLimitsIgnoreTheCalendar) {
  EXPECT_EQ(Convert64({2021, 2, 31, 0, 0, 0}), LibraryTime({2021, 3, 3, 0, 0, 0}));
  EXPECT_EQ(Convert64({2021, 4, 31, 0, 0, 0}), LibraryTime({2021, 5, 1, 0, 0, 0}));
  EXPECT_EQ(Convert64({2016, 12, 31, 23, 59, 60}), LibraryTime({2017, 1, 1, 0, 0, 0}));
}

TEST(TimeToSeconds, InvalidFieldsFailAndLeaveTheResultAlone) {
  const Date cases[] = {
      {1969, 12, 31, 23, 59, 59}, {2020, 0, 1, 0, 0, 0},  {2020, 13, 1, 0, 0, 0},
      {2020, 1, 0, 0, 0, 0},      {2020, 1, 32, 0, 0, 0}, {2020, 1, 1, 24, 0, 0},
      {2020, 1, 1, 0, 60, 0},     {2020, 1, 1, 0, 0, 61}, {0, 1, 1, 0, 0, 0},
  };
  for (const Date &d : cases) {
    SCOPED_TRACE(testing::Message() << d.Year << "-" << d.Month << "-" << d.Day << " " << d.Hour
                                    << ":" << d.Minute << ":" << d.Second);
    UINT64 seconds64 = 0x1234;
    EXPECT_STATUS(TimeToSeconds(d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second, &seconds64),
                  EFI_INVALID_PARAMETER);
    EXPECT_EQ(seconds64, 0x1234u);
    UINT32 seconds32 = 0x5678;
    EXPECT_FALSE(TimeToSeconds32(d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second, &seconds32));
    EXPECT_EQ(seconds32, 0x5678u);
  }
}

// Years far beyond any clock: the 64-bit form is exact, the 32-bit form wraps with it.
TEST(TimeToSeconds, ThirtyTwoBitFormWrapsWithTheSixtyFourBitForm) {
  for (UINT32 year : {2106u, 2500u, 65535u, 1000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(year);
    const Date date{year, 12, 31, 23, 59, 59};
    const UINT64 exact = Convert64(date);
    EXPECT_EQ(Convert32(date), static_cast<UINT32>(exact));
    // One year later is 365 or 366 days more.
    if (year < 0xFFFFFFFFu) {
      const UINT64 next = Convert64({year + 1, 12, 31, 23, 59, 59});
      const UINT32 leap = ((year + 1) % 4 == 0 && (year + 1) % 100 != 0) || (year + 1) % 400 == 0;
      EXPECT_EQ(next - exact, (365u + leap) * 86400u);
    }
  }
}

} // namespace
