// UEFI base types, status codes and variable attribute bits, written from their published
// values. Everything else in the project speaks in these terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using UINTN = std::uint64_t;
using BOOLEAN = bool;
using CHAR8 = char;
using CHAR16 = char16_t; // UCS-2 code unit
using EFI_HANDLE = void *;
using EFI_PHYSICAL_ADDRESS = std::uint64_t;

// ---- EFI_STATUS -------------------------------------------------------------------------

using EFI_STATUS = std::uint64_t;

// The top bit of the 64-bit status separates errors from the rest: EFI_SUCCESS and the warnings
// below leave it clear, the error codes set it.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
// ORs the error bit onto a plain number, so EfiErrorCode(14) is 0x800000000000000E. The number is
// not masked or checked: higher bits pass through, and EfiErrorCode(0) is an error status, not
// EFI_SUCCESS.
constexpr EFI_STATUS EfiErrorCode(std::uint64_t n) {
  return EFI_ERROR_BIT | n;
}
// Looks at the top bit alone, so the warnings 1 to 5 give false just as EFI_SUCCESS does. A caller
// that must tell a warning from full success has to compare with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS s) {
  return (s & EFI_ERROR_BIT) != 0;
}

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
// Warnings and errors number separately from 1, so the low bits alone do not identify a status: 2
// is EFI_WARN_DELETE_FAILURE, while 2 with the error bit is EFI_INVALID_PARAMETER.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;

inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErrorCode(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErrorCode(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErrorCode(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErrorCode(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErrorCode(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiErrorCode(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErrorCode(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErrorCode(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErrorCode(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErrorCode(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErrorCode(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiErrorCode(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErrorCode(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiErrorCode(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErrorCode(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErrorCode(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiErrorCode(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiErrorCode(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiErrorCode(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErrorCode(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiErrorCode(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErrorCode(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErrorCode(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErrorCode(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErrorCode(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErrorCode(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiErrorCode(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErrorCode(28);
// The numbering jumps from 28 to 31; 29 and 30 get no constant here, so keep the explicit numbers
// rather than counting on.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiErrorCode(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErrorCode(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErrorCode(33);

// ---- EFI_GUID ---------------------------------------------------------------------------

// Field layout of the UEFI specification; 16 bytes with no padding, compared byte for byte.
struct EFI_GUID {
  // The first three fields are integers in the machine's byte order, while Data4 is plain bytes.
  // On a little-endian machine a Data1 of 0x8BE4DF61 lies in memory as 61 DF E4 8B.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// GuidEqual compares 16 raw bytes, so padding inside the struct could make equal GUIDs differ.
static_assert(sizeof(EFI_GUID) == 16);

// Takes untyped pointers, so a GUID inside a raw byte buffer can be compared at any alignment.
// Both pointers must lead to 16 readable bytes; null is not handled.
inline bool GuidEqual(const void *a, const void *b) {
  return std::memcmp(a, b, 16) == 0;
}
inline bool operator==(const EFI_GUID &a, const EFI_GUID &b) {
  return GuidEqual(&a, &b);
}

// ---- Variable attributes ----------------------------------------------------------------

inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
// Together these two bits make the mask 0x30 below; a non-zero AND with that mask means at least
// one of them is set.
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;
// The two authenticated-write bits: a variable with either is an authenticated variable.
inline constexpr UINT32 VARIABLE_AUTH_BITS =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
