// Text forms of GUIDs, names and byte strings.
#include "host/text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

std::string GuidToString(const EFI_GUID &g) {
  // Written digit by digit (upper-case, the registry form): a listing prints one for every
  // variable, and a formatted print costs several times the lookup that found it.
  static const char digits[] = "0123456789ABCDEF";
  std::string out(36, '-');
  size_t at = 0;
  const auto put = [&](std::uint64_t value, int width) {
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) {
      out[at++] = digits[(value >> shift) & 0xF];
    }
  };
  put(g.Data1, 8);
  ++at;
  put(g.Data2, 4);
  ++at;
  put(g.Data3, 4);
  ++at;
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  ++at;
  for (int i = 2; i < 8; ++i) {
    put(g.Data4[i], 2);
  }
  return out;
}

namespace {

// Returns -1 for anything but a hex digit; callers must test for it before they shift the value
// in.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Reads `digits` hex digits at `pos`.
bool ReadHex(std::string_view text, size_t pos, size_t digits, std::uint64_t *value) {
  if (pos + digits > text.size()) {
    return false;
  }
  std::uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int h = HexValue(text[pos + i]);
    if (h < 0) {
      return false;
    }
    // Each digit moves the value up four bits: "1F" gives 1, then 0x1F. The result is stored only
    // after the last digit, so a failure leaves the caller's variable as it was.
    v = (v << 4) | static_cast<std::uint64_t>(h);
  }
  *value = v;
  return true;
}

// Handles code points below 0x10000, which is all that Ucs2ToUtf8 passes. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

} // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // 38 is the 36 characters of the plain form plus two braces. A single brace makes 37 and fails
  // the length test below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  EFI_GUID g{};
  std::uint64_t v = 0;
  if (!ReadHex(text, 0, 8, &v)) {
    return std::nullopt;
  }
  g.Data1 = static_cast<UINT32>(v);
  if (!ReadHex(text, 9, 4, &v)) {
    return std::nullopt;
  }
  g.Data2 = static_cast<UINT16>(v);
  if (!ReadHex(text, 14, 4, &v)) {
    return std::nullopt;
  }
  g.Data3 = static_cast<UINT16>(v);
  // Data4 is written as two bytes, a dash at 23, then six bytes, hence the jump from 21 to 24.
  const size_t bytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; ++i) {
    if (!ReadHex(text, bytePos[i], 2, &v)) {
      return std::nullopt;
    }
    g.Data4[i] = static_cast<UINT8>(v);
  }
  return g;
}

std::string Ucs2ToUtf8(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    // Surrogates are replaced one by one, so a pair yields two U+FFFD.
    AppendUtf8(out, (c >= 0xD800 && c <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{c});
  }
  return out;
}

std::string Ucs2ToWtf8(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    AppendUtf8(out, c);
  }
  return out;
}

std::optional<std::u16string> Utf8ToUcs2(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    size_t extra = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else {
      return std::nullopt; // four-byte forms lie outside the 16-bit range; others are invalid
    }
    // The last continuation byte sits at i + extra; a text that ends inside a character fails
    // here, before the loop reads past its end.
    if (extra != 0 && i + extra >= text.size()) {
      return std::nullopt;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) {
        return std::nullopt;
      }
      c = (c << 6) | (cont & 0x3F);
    }
    // Smallest code point for each count of extra bytes. C0 80 decodes to 0, below 0x80, and is
    // rejected, so no character has a second spelling.
    const char32_t minimum[3] = {0, 0x80, 0x800};
    if (c < minimum[extra] || (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt; // overlong form or a surrogate
    }
    out += static_cast<char16_t>(c);
    i += extra + 1;
  }
  return out;
}

std::string HexString(const void *data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
  return out;
}

std::optional<std::string> ParseHex(std::string_view text) {
  // Two digits make one byte, so an odd length cannot be valid. Empty text gives an empty string,
  // not a failure.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::optional<std::vector<UINT8>> ParseHexBytes(std::string_view text) {
  const std::optional<std::string> bytes = ParseHex(text);
  if (!bytes) {
    return std::nullopt;
  }
  return std::vector<UINT8>(bytes->begin(), bytes->end());
}

std::optional<std::uint64_t> ParseNumber(const std::string &text) {
  int base = 10;
  std::string digits = text;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                     : std::isdigit(static_cast<unsigned char>(c)))) {
      return std::nullopt;
    }
  }
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
  if (errno != 0) {
    return std::nullopt;
  }
  return v;
}

std::string HexNumber(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
  return buffer;
}
