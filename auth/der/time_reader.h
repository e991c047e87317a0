// The time readers: a UTCTime or GeneralizedTime value, and a certificate's Validity.
#pragma once

#include "efi/types.h"

// Reads a time value (the content of an element with the given universal tag) as seconds
// since 1970-01-01 00:00:00, computed in 32 bits:
// - UTCTime (23): 13 characters YYMMDDhhmmssZ; YY below 50 is 20YY, otherwise 19YY;
// - GeneralizedTime (24): 15 characters YYYYMMDDhhmmssZ, no fractional seconds;
// any other tag fails. Each field is read as a decimal number that may start with blanks or
// tabs and ends at the first character that is not a digit. A year before 1970 reads as 0;
// any other invalid field fails.
bool ReadTime(const UINT8 *content, UINT64 length, UINT32 tag, UINT32 *seconds);

// Reads the Validity SEQUENCE at p, which must end inside the n bytes: its first two
// elements, both of universal class, as notBefore and notAfter.
bool ReadValidity(const UINT8 *p, UINT64 n, UINT32 *notBefore, UINT32 *notAfter,
                  const UINT8 **next);
