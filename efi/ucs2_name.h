// Length and exact comparison of NUL-terminated UCS-2 variable names. Names compare
// character by character, letter case included.
#pragma once

#include "efi/types.h"

// Characters before the terminator.
constexpr UINT64 NameLength(const CHAR16 *name) {
  UINT64 length = 0;
  while (name[length] != 0) {
    ++length;
  }
  return length;
}

// True when both names hold the same characters up to and including the terminator.
constexpr bool NameEqual(const CHAR16 *a, const CHAR16 *b) {
  for (;; ++a, ++b) {
    if (*a != *b) {
      return false;
    }
    if (*a == 0) {
      return true;
    }
  }
}
