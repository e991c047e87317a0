// Text for a terminal and for messages.
#include "host/display_text.h"

#include <cstdio>

#include "format/status_text.h"
#include "host/text.h"

std::string StatusText(EFI_STATUS status) {
  if (const char *text = EfiStatusText(status)) {
    return text;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(status & 0xFFFFFFFFu));
  return buffer;
}

namespace {

void AppendEscape(std::string *out, const char *form, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, form, value);
  *out += buffer;
}

// Appends one character of a displayed text, escaped when it is a control character or a
// code unit in the surrogate range, for which UCS-2 has no character (shown as it is, two such
// names would look alike).
void AppendDisplayed(std::string *out, char32_t c, bool keepBackslash = false) {
  if (c == '\\' && !keepBackslash) {
    *out += "\\\\";
  } else if (c < 0x20 || c == 0x7F) {
    AppendEscape(out, "\\x%02x", static_cast<unsigned>(c));
  } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF)) {
    AppendEscape(out, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::u16string one(1, static_cast<char16_t>(c));
    *out += Ucs2ToUtf8(one);
  }
}

} // namespace

std::string DisplayText(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    AppendDisplayed(&out, c);
  }
  return out;
}

namespace {

std::string DisplayUtf8(std::string_view utf8, bool keepBackslash) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    // The longest well-formed character at i, of up to three bytes (the tool's 16-bit range);
    // anything else is one escaped byte.
    size_t length = 0;
    for (size_t n = 1; n <= 3 && i + n <= utf8.size(); ++n) {
      const auto decoded = Utf8ToUcs2(utf8.substr(i, n));
      if (decoded && decoded->size() == 1) {
        length = n;
        AppendDisplayed(&out, (*decoded)[0], keepBackslash);
        break;
      }
    }
    if (length == 0) {
      AppendEscape(&out, "\\x%02x", static_cast<unsigned char>(utf8[i]));
      length = 1;
    }
    i += length;
  }
  return out;
}

} // namespace

std::string DisplayText(std::string_view utf8) {
  return DisplayUtf8(utf8, false);
}

std::string DisplayDecodedText(std::string_view utf8) {
  return DisplayUtf8(utf8, true);
}
