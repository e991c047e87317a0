// EFI_TIME: the UEFI calendar time record, in the field layout of the UEFI specification
// (16 bytes, natural alignment). Only the layout lives here; nothing interprets the fields.
#pragma once

#include "efi/types.h"

struct EFI_TIME {
  UINT16 Year;  // 1900 - 9999
  UINT8 Month;  // 1 - 12
  UINT8 Day;    // 1 - 31
  UINT8 Hour;   // 0 - 23
  UINT8 Minute; // 0 - 59
  UINT8 Second; // 0 - 59
  UINT8 Pad1;
  UINT32 Nanosecond; // 0 - 999,999,999
  INT16 TimeZone;    // minutes from UTC, -1440 - 1440, or 2047 for unspecified
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);
