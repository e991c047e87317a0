// Text forms of the system's values for people and scripts: GUIDs in registry format,
// UCS-2 names as UTF-8 and back, byte strings as hex, numbers as the tool and the smi script
// take and show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi/types.h"

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" (upper case).
std::string GuidToString(const EFI_GUID &guid);

// Parses registry format, either case, with or without surrounding braces.
std::optional<EFI_GUID> ParseGuid(std::string_view text);

// UCS-2 to UTF-8; code units that are surrogates are written as U+FFFD.
std::string Ucs2ToUtf8(std::u16string_view text);
// The same with surrogate code units kept, each in the three-byte form of its value (which is
// no well-formed UTF-8), for the JSON printer, which escapes each as itself.
std::string Ucs2ToWtf8(std::u16string_view text);

// UTF-8 to UCS-2; fails on malformed UTF-8 and on characters outside the 16-bit range.
std::optional<std::u16string> Utf8ToUcs2(std::string_view text);

// Lower-case hex of a byte range, and back (even length, hex digits only).
std::string HexString(const void *data, size_t size);
std::optional<std::string> ParseHex(std::string_view text);
// The same bytes as a byte vector.
std::optional<std::vector<UINT8>> ParseHexBytes(std::string_view text);

// Decimal or 0x hexadecimal, the whole text.
std::optional<std::uint64_t> ParseNumber(const std::string &text);
// "0x1F" for messages.
std::string HexNumber(std::uint64_t value);
