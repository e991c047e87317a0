// Calendar time to seconds since 1970-01-01 00:00:00 (UTC, no leap-second table).
//
// Valid fields: year 1970 or later, month 1 to 12, day 1 to 31 whatever the month's length,
// hour up to 23, minute up to 59, second up to 60. Years divisible by 4 and not by 100, or
// divisible by 400, have 366 days.
#pragma once

#include "efi/types.h"

// The 64-bit form, for time stamps of authenticated writes: EFI_INVALID_PARAMETER when a
// field is out of range (seconds is then left alone).
EFI_STATUS TimeToSeconds(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute,
                         UINT32 second, UINT64 *seconds);

// The 32-bit form, for certificate validity times: every step is computed in 32 bits and
// wraps modulo 2^32. False when a field is out of range (seconds is then left alone).
bool TimeToSeconds32(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute,
                     UINT32 second, UINT32 *seconds);
