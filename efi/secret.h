// Handling of secret bytes (a key given by a caller): a comparison whose time does not depend
// on where the bytes differ, and a wipe that the compiler keeps even just before the memory
// is released.
#pragma once

#include "efi/types.h"

// True when the size bytes at a and b are equal. Every byte pair is looked at whatever the
// earlier ones held: there is no early exit, and no branch depends on the bytes until the
// one answer at the end.
inline bool SecretEqual(const UINT8 *a, const UINT8 *b, UINTN size) {
  UINT8 difference = 0;
  for (UINTN i = 0; i < size; ++i) {
    difference = static_cast<UINT8>(difference | (a[i] ^ b[i]));
    // The compiler may not reason about the value from here on, so it cannot end the loop
    // once a difference is seen.
    __asm__ volatile("" : "+r"(difference));
  }
  return difference == 0;
}

// Zeroes size bytes through volatile stores, which the compiler may not drop as dead even
// when the memory is freed right afterwards.
inline void WipeSecret(void *bytes, UINTN size) {
  volatile UINT8 *p = static_cast<volatile UINT8 *>(bytes);
  for (UINTN i = 0; i < size; ++i) {
    p[i] = 0;
  }
}
