// The time readers.
#include "auth/der/time_reader.h"

#include "auth/der/der_reader.h"
#include "auth/der/time_to_seconds.h"

namespace {

// Converts certificate times to 32-bit seconds. ReadValidity opens the SEQUENCE and passes its
// first two elements to ReadTime, which uses the tag to choose the length and year format, cuts
// the text into fixed-width fields with ReadField and leaves range checks to TimeToSeconds32. The
// two results are not compared with each other.
constexpr UINT64 UTC_TIME_LENGTH = 13;
constexpr UINT64 GENERALIZED_TIME_LENGTH = 15;

// A field of width characters read as a decimal number: leading blanks and tabs are skipped
// and the number ends at the first character that is not a digit.
UINT32 ReadField(const UINT8 *field, UINT64 width) {
  UINT64 at = 0;
  while (at < width && (field[at] == ' ' || field[at] == '\t')) {
    ++at;
  }
  UINT32 value = 0;
  while (at < width && field[at] >= '0' && field[at] <= '9') {
    value = value * 10 + static_cast<UINT32>(field[at] - '0');
    ++at;
  }
  return value;
}

} // namespace

bool ReadTime(const UINT8 *content, UINT64 length, UINT32 tag, UINT32 *seconds) {
  UINT32 year = 0;
  UINT64 at = 0;
  if (tag == DER_TAG_UTC_TIME) {
    // The length test comes first, so content[length - 1] is not evaluated for empty content.
    if (length != UTC_TIME_LENGTH || content[length - 1] != 'Z') {
      return false;
    }
    const UINT32 yy = ReadField(content, 2);
    // 49 gives 2049 and 50 gives 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    at = 2;
  } else if (tag == DER_TAG_GENERALIZED_TIME) {
    if (length != GENERALIZED_TIME_LENGTH || content[length - 1] != 'Z') {
      return false;
    }
    year = ReadField(content, 4);
    at = 4;
  } else {
    return false;
  }
  UINT32 fields[5]; // month, day, hour, minute, second
  for (UINT32 &field : fields) {
    // Five fields of two characters end just before the Z: 2 + 10 = 12 for UTCTime, 4 + 10 = 14
    // for GeneralizedTime.
    field = ReadField(content + at, 2);
    at += 2;
  }
  if (TimeToSeconds32(year, fields[0], fields[1], fields[2], fields[3], fields[4], seconds)) {
    return true;
  }
  // The conversion refuses years before 1970 and leaves seconds unset, so 0 is stored here,
  // whatever the other fields hold.
  if (year < 1970) {
    *seconds = 0;
    return true;
  }
  return false;
}

bool ReadValidity(const UINT8 *p, UINT64 n, UINT32 *notBefore, UINT32 *notAfter,
                  const UINT8 **next) {
  DerElement validity;
  if (!ReadUniversal(p, n, DER_TAG_SEQUENCE, &validity)) {
    return false;
  }
  const UINT8 *end = DerEnd(validity);
  DerElement first;
  if (!ReadDerHeader(validity.Content, validity.Length, &first) ||
      first.Class != DER_CLASS_UNIVERSAL ||
      !ReadTime(first.Content, first.Length, first.Tag, notBefore)) {
    return false;
  }
  const UINT8 *at = DerEnd(first);
  DerElement second;
  // notBefore is already written when this second element fails.
  if (!ReadDerHeader(at, static_cast<UINT64>(end - at), &second) ||
      second.Class != DER_CLASS_UNIVERSAL ||
      !ReadTime(second.Content, second.Length, second.Tag, notAfter)) {
    return false;
  }
  *next = end;
  return true;
}
