// EFI_TIME: the UEFI calendar time record, in the field layout of the UEFI specification
// (16 bytes, natural alignment), and its 16 stored bytes read and written field by field. Only
// the layout lives here; nothing interprets the fields.
#pragma once

#include "efi/le.h"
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

// The record from its 16 stored (little-endian) bytes at p.
inline EFI_TIME ReadEfiTime(const UINT8 *p) {
  EFI_TIME time{};
  time.Year = ReadU16(p);
  time.Month = p[2];
  time.Day = p[3];
  time.Hour = p[4];
  time.Minute = p[5];
  time.Second = p[6];
  time.Pad1 = p[7];
  time.Nanosecond = ReadU32(p + 8);
  time.TimeZone = static_cast<INT16>(ReadU16(p + 12));
  time.Daylight = p[14];
  time.Pad2 = p[15];
  return time;
}

// The record as its 16 stored bytes at p.
inline void WriteEfiTime(UINT8 *p, const EFI_TIME &time) {
  WriteU16(p, time.Year);
  p[2] = time.Month;
  p[3] = time.Day;
  p[4] = time.Hour;
  p[5] = time.Minute;
  p[6] = time.Second;
  p[7] = time.Pad1;
  WriteU32(p + 8, time.Nanosecond);
  WriteU16(p + 12, static_cast<UINT16>(time.TimeZone));
  p[14] = time.Daylight;
  p[15] = time.Pad2;
}
