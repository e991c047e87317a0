// The printf-style format engine: writes formatted text into a caller's buffer of 8-bit or
// UCS-2 characters, without heap and without reading past its arguments. The variable
// services build numbered names with it (UnicodeFormat(name, sizeof(name), u"Boot%04X", n)).
//
// A directive is "%", any of the flags "-+ ,0", an optional width, an optional "." and
// precision (decimal digits, or "*" to take the next argument), an optional size letter
// "l"/"L" (64-bit numbers), and a type:
//   a  8-bit string        s S  UCS-2 string      c  character (low 16 bits)
//   d  signed decimal      u    unsigned decimal  x  hexadecimal, digits 0-9A-F
//   X  as x, "0"-filled    p    64-bit pointer, "0"-filled
//   g  EFI_GUID pointer    t    EFI_TIME pointer  r  EFI_STATUS as text
// and any other character prints itself ("%%" prints "%").
//
// Arguments travel as 64-bit slots, one per argument, taken in order. Integers are widened
// to 64 bits (signed ones sign-extended), pointers become their address. A directive that
// finds no slot left gets 0 (a null pointer for the string, GUID and time types), so a
// format never reads past the arguments it was given.
//
// Promises: at most length - 1 characters are written, followed by one 0 character; a full
// buffer cuts the output (never refuses it); the result is the number of characters written
// without the terminator. A call FormatCore refuses gives 0 and writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "efi/types.h"

// FormatCore options.
inline constexpr UINT32 FORMAT_UCS2_OUTPUT = 0x01; // the buffer holds CHAR16, else CHAR8
inline constexpr UINT32 FORMAT_UCS2_FORMAT = 0x02; // the format is CHAR16, else CHAR8
inline constexpr UINT32 FORMAT_COUNT_ONLY = 0x04;  // write nothing, only count

// Largest buffer length and longest format, in characters, that the engine accepts.
inline constexpr UINTN FORMAT_MAX_LENGTH = 1000000;

// Formats `format` with `arguments` into `buffer` of `length` characters.
//
// Gives 0 and writes nothing when `buffer` or `format` is null, `length` is 0 or above
// FORMAT_MAX_LENGTH, or the format is longer than FORMAT_MAX_LENGTH characters.
// With FORMAT_COUNT_ONLY, `buffer` and `length` are not used (buffer may be null) and the
// result is the number of characters the output takes in a buffer of FORMAT_MAX_LENGTH
// characters, so at most FORMAT_MAX_LENGTH - 1.
UINTN FormatCore(void *buffer, UINTN length, UINT32 options, const void *format,
                 std::span<const UINT64> arguments);

// The 64-bit argument slot of one value: integers, characters, enumerations and bool
// widened (signed types sign-extended, plain char taken as unsigned), pointers as their
// address, nullptr as 0. Other types (floating point, classes) are refused at compile time.
template <typename T>
UINT64 FormatSlot(T value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    static_assert(!std::is_function_v<std::remove_pointer_t<T>>, "no function pointers");
    return static_cast<UINT64>(reinterpret_cast<std::uintptr_t>(value));
  } else if constexpr (std::is_enum_v<T>) {
    return FormatSlot(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_same_v<T, char>) {
    return static_cast<unsigned char>(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<UINT64>(static_cast<INT64>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<UINT64>(value);
  } else {
    static_assert(std::is_integral_v<T>, "format arguments are integers or pointers");
    return 0;
  }
}

// The argument slots of a call, in order, in a fixed array on the caller's stack.
template <typename... Args>
std::array<UINT64, sizeof...(Args)> FormatSlots(Args... args) {
  return {FormatSlot(args)...};
}

// UCS-2 format into a UCS-2 buffer of `size` bytes (size / 2 characters).
template <typename... Args>
UINTN UnicodeFormat(CHAR16 *buffer, UINTN size, const CHAR16 *format, Args... args) {
  const auto slots = FormatSlots(args...);
  return FormatCore(buffer, size / sizeof(CHAR16), FORMAT_UCS2_OUTPUT | FORMAT_UCS2_FORMAT, format,
                    slots);
}

// 8-bit format into `buffer` of `length` characters: CHAR8 unless `options` holds
// FORMAT_UCS2_OUTPUT; FORMAT_COUNT_ONLY is honoured; FORMAT_UCS2_FORMAT is ignored.
template <typename... Args>
UINTN AsciiFormat(void *buffer, UINTN length, UINT32 options, const CHAR8 *format, Args... args) {
  const auto slots = FormatSlots(args...);
  return FormatCore(buffer, length, options & ~FORMAT_UCS2_FORMAT, format, slots);
}
