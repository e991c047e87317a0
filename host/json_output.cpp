// The JSON printer of the host side and the tool.
#include "host/json_output.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/text.h"

namespace {

void AppendCodeUnit(std::string *out, unsigned unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  *out += buffer;
}

// The character that starts at text[at] and its length in bytes, or a length of 0 when the
// byte there starts no well-formed character. Three-byte forms of the surrogate range are
// taken: Ucs2Json writes a name's surrogate code units so.
size_t Decode(std::string_view text, size_t at, char32_t *c) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF) {
    return 0; // an overlong form, or past the last character
  }
  *c = value;
  return length;
}

void AppendString(std::string *out, std::string_view text) {
  *out += '"';
  size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"' || byte == '\\') {
      *out += '\\';
      *out += static_cast<char>(byte);
      ++at;
      continue;
    }
    if (byte >= 0x20 && byte < 0x7F) {
      *out += static_cast<char>(byte);
      ++at;
      continue;
    }
    char32_t c = byte;
    const size_t length = byte < 0x80 ? 1 : Decode(text, at, &c);
    if (length == 0) {
      AppendCodeUnit(out, byte); // not part of a character: the byte's value
      ++at;
      continue;
    }
    if (c > 0xFFFF) {
      const char32_t offset = c - 0x10000;
      AppendCodeUnit(out, static_cast<unsigned>(0xD800 + (offset >> 10)));
      AppendCodeUnit(out, static_cast<unsigned>(0xDC00 + (offset & 0x3FF)));
    } else {
      AppendCodeUnit(out, static_cast<unsigned>(c));
    }
    at += length;
  }
  *out += '"';
}

const JsonBreak *FindBreak(std::span<const JsonBreak> breaks, const std::string &path) {
  for (const JsonBreak &b : breaks) {
    if (path == b.path) {
      return &b;
    }
  }
  return nullptr;
}

std::string Step(const std::string &path, const std::string &step) {
  return path.empty() ? step : path + "/" + step;
}

// True when some break names a container below `path`: only then are the paths of its items
// worth building (a listing prints thousands of items, and no break below them).
bool BreaksBelow(std::span<const JsonBreak> breaks, const std::string &path) {
  for (const JsonBreak &b : breaks) {
    const std::string_view name(b.path);
    if (name.size() > path.size() && name.compare(0, path.size(), path) == 0 &&
        (path.empty() || name[path.size()] == '/')) {
      return true;
    }
  }
  return false;
}

template <typename Number>
void AppendNumber(std::string *out, Number n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out->append(digits, end);
}

void AppendValue(std::string *out, const Json &value, const std::string &path,
                 std::span<const JsonBreak> breaks) {
  if (value.is_string()) {
    AppendString(out, value.get_ref<const std::string &>());
    return;
  }
  // Whole numbers as nlohmann prints them (their decimal digits), without its serializer.
  if (value.is_number_unsigned()) {
    AppendNumber(out, value.get<std::uint64_t>());
    return;
  }
  if (value.is_number_integer()) {
    AppendNumber(out, value.get<std::int64_t>());
    return;
  }
  if (!value.is_object() && !value.is_array()) {
    *out += value.dump(); // other numbers, true, false, null as nlohmann prints them
    return;
  }
  const bool object = value.is_object();
  if (value.empty()) {
    *out += object ? "{}" : "[]";
    return;
  }
  const JsonBreak *broken = FindBreak(breaks, path);
  // Below this container no break applies: its items need no path.
  const std::span<const JsonBreak> inner =
      BreaksBelow(breaks, path) ? breaks : std::span<const JsonBreak>();
  static const std::string kNoPath;
  *out += object ? '{' : '[';
  bool first = true;
  for (auto item = value.begin(); item != value.end(); ++item) {
    if (!first) {
      *out += ',';
    }
    if (broken != nullptr) {
      *out += '\n';
      out->append(static_cast<size_t>(broken->indent), ' ');
    } else if (!first) {
      *out += ' ';
    }
    first = false;
    if (object) {
      AppendString(out, item.key());
      *out += ": ";
      AppendValue(out, item.value(), inner.empty() ? kNoPath : Step(path, item.key()), inner);
    } else {
      AppendValue(out, item.value(), inner.empty() ? kNoPath : Step(path, "*"), inner);
    }
  }
  if (broken != nullptr && broken->closeOnOwnLine) {
    *out += '\n';
    out->append(static_cast<size_t>(broken->indent > 2 ? broken->indent - 2 : 0), ' ');
  }
  *out += object ? '}' : ']';
}

} // namespace

std::string JsonText(const Json &value, std::span<const JsonBreak> breaks) {
  std::string out;
  AppendValue(&out, value, "", breaks);
  return out;
}

Json Ucs2Json(std::u16string_view text) {
  return Ucs2ToWtf8(text);
}

Json HexJson(const void *data, size_t size) {
  return HexString(data, size);
}

Json TenthsJson(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  // The double nearest to the printed decimal, which nlohmann prints back as those digits.
  return std::strtod(text, nullptr);
}
