// Decoding the everyday global variables.
#include "host/decoded_variable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "efi/guids.h"
#include "efi/le.h"
#include "host/device_path.h"
#include "host/text.h"

namespace {

// Decodes the data of well-known global variables into a kind and a list of fields, each with a
// key, a text for people and a value for JSON. DecodeVariable checks the vendor GUID and picks a
// decoder by name; the decoder fills a Builder and hands the result over with Done. Malformed data
// becomes an error field beside whatever could be read. Line and ToJson render the same fields,
// but Line drops those with empty text, so such a field shows up only in the JSON.
std::string Hex4(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04X", value & 0xFFFFu);
  return buffer;
}

// "0x1f": the decodings write their numbers in lower case.
std::string LowerHexNumber(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string Joined(const std::vector<std::string> &values, const char *separator) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : separator) + values[i];
  }
  return out;
}

// Collects fields in the order they will be shown. Keys must differ within one variable because
// ToJson assigns by key; each decoder below adds at most one error, so the "error" key is not
// written twice. Done moves the result out and has to be the last call on a builder.
class Builder {
public:
  explicit Builder(std::string kind) { decoded_.kind = std::move(kind); }
  void Text(const std::string &key, const std::string &value, const std::string &shown) {
    decoded_.fields.push_back({key, shown, value});
  }
  void Text(const std::string &key, const std::string &value) { Text(key, value, value); }
  void Number(const std::string &key, std::uint64_t value, const std::string &shown) {
    decoded_.fields.push_back({key, shown, value});
  }
  void Bool(const std::string &key, bool value, const std::string &shown) {
    decoded_.fields.push_back({key, shown, value});
  }
  void List(const std::string &key, const std::vector<std::string> &values,
            const std::string &shown) {
    decoded_.fields.push_back({key, shown, values});
  }
  void Error(const DecodeError &error) {
    decoded_.fields.push_back({"error", "malformed " + error.Text(), error.Text()});
  }
  DecodedVariable Done() { return std::move(decoded_); }

private:
  DecodedVariable decoded_;
};

// "Boot0001" and the like: a prefix and four upper-case hex digits.
bool IsNumbered(std::u16string_view name, std::u16string_view prefix) {
  // The length test comes first because substr throws when its start lies past the end of the
  // name. "BootNext" has the right length for "Boot" and is turned away only in the loop, at the
  // 'N'.
  if (name.size() != prefix.size() + 4 || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (char16_t c : name.substr(prefix.size())) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

void AddPath(Builder &b, const DevicePathText &path) {
  // An empty path gets a placeholder because Line would drop an empty text; the JSON keeps the
  // empty string.
  b.Text("device_path", path.text, path.text.empty() ? "(empty path)" : path.text);
  if (path.error) {
    b.Error(*path.error);
  }
}

DecodedVariable LoadOptionOf(std::span<const std::uint8_t> data) {
  Builder b("load option");
  const LoadOption option = DecodeLoadOption(data);
  // Fewer than six bytes cannot hold the fixed start of a load option, the 32-bit attributes and
  // the 16-bit path length, so only the error is reported. A longer but malformed option still
  // shows its flags and category before the error.
  if (option.error && data.size() < 6) {
    b.Error(*option.error);
    return b.Done();
  }
  b.Bool("active", option.attributes & LOAD_OPTION_ACTIVE,
         option.attributes & LOAD_OPTION_ACTIVE ? "active" : "inactive");
  b.Bool("hidden", option.attributes & LOAD_OPTION_HIDDEN,
         option.attributes & LOAD_OPTION_HIDDEN ? "hidden" : "shown");
  b.Bool("force_reconnect", option.attributes & LOAD_OPTION_FORCE_RECONNECT,
         option.attributes & LOAD_OPTION_FORCE_RECONNECT ? "force reconnect" : "");
  b.Text("category", LoadOptionCategory(option.attributes),
         "category " + LoadOptionCategory(option.attributes));
  if (option.error) {
    b.Error(*option.error);
    return b.Done();
  }
  // Shown in quotes as UTF-8; the tool escapes control characters for the terminal.
  const std::string description = Ucs2ToUtf8(option.description);
  std::string quoted = "\"";
  quoted += description;
  quoted += '"';
  b.Text("description", description, quoted);
  // An error inside the path does not end the decoding, so the optional data size is still given
  // after it.
  AddPath(b, option.path);
  b.Number("optional_data_size", option.optionalDataSize,
           "optional data " + std::to_string(option.optionalDataSize) + " bytes");
  return b.Done();
}

// EFI_KEY_OPTION: the key data word (modifier bits, the count of keys in bits 30-31), the
// CRC-32 of the boot option it starts, that option's number, then each key's scan code and
// character.
DecodedVariable KeyOptionOf(std::span<const std::uint8_t> data) {
  Builder b("key option");
  if (data.size() < 10) {
    b.Error({0, std::to_string(data.size()) + " bytes, too few for the key data, the CRC and "
                                              "the option number (10)"});
    return b.Done();
  }
  const std::uint32_t keyData = ReadU32(data.data());
  // Two bits remain after the shift, so count is at most 3. For keyData 0x40000200 it is 1, and
  // bit 9 is set, which the modifier loop names as ctrl (index 1, counted from bit 8).
  const size_t count = keyData >> 30;
  b.Text("option", "Boot" + Hex4(ReadU16(data.data() + 8)));
  b.Text("crc", LowerHexNumber(ReadU32(data.data() + 4)),
         "crc " + LowerHexNumber(ReadU32(data.data() + 4)));
  static const char *const kModifiers[] = {"shift", "ctrl", "alt", "logo", "menu", "sysreq"};
  std::vector<std::string> modifiers;
  for (unsigned bit = 0; bit < std::size(kModifiers); ++bit) {
    if ((keyData >> (8 + bit)) & 1) {
      modifiers.push_back(kModifiers[bit]);
    }
  }
  std::vector<std::string> keys;
  // The size test admits only whole keys: with count 2 and 16 bytes, the first key ends at 14 and
  // is read, while the second would need 18 and is left for the size check at the end to report.
  for (size_t i = 0; i < count && 10 + 4 * i + 4 <= data.size(); ++i) {
    const std::uint16_t scan = ReadU16(data.data() + 10 + 4 * i);
    const std::uint16_t unicode = ReadU16(data.data() + 12 + 4 * i);
    char buffer[32];
    if (scan != 0) {
      std::snprintf(buffer, sizeof buffer, "scan 0x%02x", scan);
    } else {
      std::snprintf(buffer, sizeof buffer, "U+%04X", unicode);
    }
    keys.push_back(buffer);
  }
  std::vector<std::string> pressed = modifiers;
  pressed.insert(pressed.end(), keys.begin(), keys.end());
  // The modifiers get no text of their own because the keys field shows them joined in front, as
  // in "keys ctrl+U+0061"; in the JSON the two lists stay apart.
  b.List("modifiers", modifiers, "");
  b.List("keys", keys, pressed.empty() ? "no keys" : "keys " + Joined(pressed, "+"));
  // The data must end exactly with the last key, so surplus bytes are an error too. The offset is
  // where the data stops or where the surplus begins, whichever comes first.
  if (data.size() != 10 + 4 * count) {
    b.Error({std::min<std::uint64_t>(data.size(), 10 + 4 * count),
             std::to_string(data.size()) + " bytes, not the " + std::to_string(10 + 4 * count) +
                 " of " + std::to_string(count) + " keys"});
  }
  return b.Done();
}

// A list of u16 option numbers.
DecodedVariable OrderOf(const char *prefix, std::span<const std::uint8_t> data) {
  Builder b("option order");
  std::vector<std::string> options;
  // Testing i + 1 keeps the two-byte read within the data and copes with size zero, where size() -
  // 1 would wrap. Five bytes give two options and an error at offset 4.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    options.push_back(prefix + Hex4(ReadU16(data.data() + i)));
  }
  b.List("options", options, options.empty() ? "(empty)" : Joined(options, ","));
  if (data.size() % 2 != 0) {
    b.Error({data.size() - 1, "an odd size: the last byte is half an option number"});
  }
  return b.Done();
}

DecodedVariable OptionNumberOf(std::span<const std::uint8_t> data) {
  Builder b("option number");
  if (data.size() != 2) {
    b.Error({0, std::to_string(data.size()) + " bytes, not the 2 of an option number"});
    return b.Done();
  }
  b.Text("option", "Boot" + Hex4(ReadU16(data.data())));
  return b.Done();
}

DecodedVariable TimeoutOf(std::span<const std::uint8_t> data) {
  Builder b("timeout");
  if (data.size() != 2) {
    b.Error({0, std::to_string(data.size()) + " bytes, not the 2 of a timeout"});
    return b.Done();
  }
  const std::uint16_t seconds = ReadU16(data.data());
  // 0xFFFF gets its own text because it means waiting without a limit; the JSON holds 65535 like
  // any other count.
  b.Number("seconds", seconds,
           seconds == 0xFFFF ? "65535 (wait for a key)" : std::to_string(seconds) + " seconds");
  return b.Done();
}

// An ASCII string, NUL-terminated or filling the data.
bool AsciiOf(std::span<const std::uint8_t> data, std::string *text, DecodeError *error) {
  for (size_t i = 0; i < data.size(); ++i) {
    // A terminator is accepted only as the last byte. On failure the characters before the fault
    // stay in text, so the caller can show them next to the error.
    if (data[i] == 0) {
      if (i + 1 != data.size()) {
        *error = {i + 1, std::to_string(data.size() - i - 1) + " bytes follow the terminator"};
        return false;
      }
      return true;
    }
    if (data[i] < 0x20 || data[i] > 0x7E) {
      char buffer[48];
      std::snprintf(buffer, sizeof buffer, "the byte 0x%02x is not a language code character",
                    data[i]);
      *error = {i, buffer};
      return false;
    }
    text->push_back(static_cast<char>(data[i]));
  }
  return true;
}

DecodedVariable LanguageOf(std::span<const std::uint8_t> data, bool codes, bool platform) {
  Builder b(codes ? "language codes" : "language");
  std::string text;
  DecodeError error;
  const bool ok = AsciiOf(data, &text, &error);
  if (!codes) {
    b.Text("language", text);
  } else {
    // LangCodes: three-letter ISO 639-2 codes back to back; PlatformLangCodes: RFC 4646
    // tags separated by semicolons.
    std::vector<std::string> list;
    if (platform) {
      size_t start = 0;
      // After a trailing semicolon start equals the size, so "en;" lists "en" and an empty tag.
      // Empty text is kept out of the loop, which would otherwise list one empty tag.
      while (start <= text.size() && !text.empty()) {
        const size_t semicolon = text.find(';', start);
        list.push_back(text.substr(start, semicolon - start));
        if (semicolon == std::string::npos) {
          break;
        }
        start = semicolon + 1;
      }
    } else {
      for (size_t i = 0; i + 3 <= text.size(); i += 3) {
        list.push_back(text.substr(i, 3));
      }
      // Checked only when the bytes themselves were accepted, so that a bad character is reported
      // instead of the short code it may cause. "engfr" lists "eng" and puts the error at offset
      // 3.
      if (ok && text.size() % 3 != 0) {
        b.List("languages", list, Joined(list, ","));
        b.Error({text.size() - text.size() % 3, "a code shorter than three letters"});
        return b.Done();
      }
    }
    b.List("languages", list, Joined(list, ","));
  }
  if (!ok) {
    b.Error(error);
  }
  return b.Done();
}

DecodedVariable DevicePathsOf(std::span<const std::uint8_t> data) {
  Builder b("device path");
  AddPath(b, DevicePathToText(data));
  return b.Done();
}

DecodedVariable OsIndicationsOf(std::span<const std::uint8_t> data) {
  Builder b("os indications");
  if (data.size() != 8) {
    b.Error({0, std::to_string(data.size()) + " bytes, not the 8 of a UINT64"});
    return b.Done();
  }
  const std::uint64_t bits = ReadU64(data.data());
  const std::vector<std::string> names = OsIndicationNames(bits);
  b.Number("value", bits, LowerHexNumber(bits));
  b.List("bits", names, names.empty() ? "(none)" : Joined(names, ","));
  return b.Done();
}

DecodedVariable SecureBootByteOf(std::span<const std::uint8_t> data) {
  Builder b("secure boot state");
  if (data.size() != 1) {
    b.Error({0, std::to_string(data.size()) + " bytes, not the 1 of a state byte"});
    return b.Done();
  }
  const std::uint8_t value = data[0];
  b.Number("value", value,
           value == 0   ? "0 (off)"
           : value == 1 ? "1 (on)"
                        : std::to_string(value) + " (neither 0 nor 1)");
  return b.Done();
}

} // namespace

std::vector<std::string> OsIndicationNames(std::uint64_t bits) {
  static const char *const kNames[] = {
      "BOOT_TO_FW_UI",           "TIMESTAMP_REVOCATION",         "FILE_CAPSULE_DELIVERY_SUPPORTED",
      "FMP_CAPSULE_SUPPORTED",   "CAPSULE_RESULT_VAR_SUPPORTED", "START_OS_RECOVERY",
      "START_PLATFORM_RECOVERY", "JSON_CONFIG_DATA_REFRESH"};
  std::vector<std::string> names;
  for (unsigned bit = 0; bit < 64; ++bit) {
    if ((bits >> bit) & 1) {
      // Bits past the named ones appear as their own mask: 0x101 gives BOOT_TO_FW_UI and 0x100.
      // The one is 64 bits wide because shifting a 32-bit int by 32 or more is undefined.
      names.push_back(bit < std::size(kNames) ? kNames[bit]
                                              : LowerHexNumber(std::uint64_t{1} << bit));
    }
  }
  return names;
}

std::string DecodedVariable::Line() const {
  std::string line = kind + ":";
  bool first = true;
  for (const DecodedField &field : fields) {
    // Skipped fields leave first untouched, so the first text shown follows the colon after a
    // space and later ones follow a comma, wherever the gaps fall.
    if (field.text.empty()) {
      continue;
    }
    line += (first ? " " : ", ") + field.text;
    first = false;
  }
  return line;
}

Json DecodedVariable::ToJson() const {
  Json object;
  object["kind"] = kind;
  for (const DecodedField &field : fields) {
    object[field.key] = field.json;
  }
  return object;
}

std::optional<DecodedVariable> DecodeVariable(std::u16string_view name, const EFI_GUID &guid,
                                              std::span<const std::uint8_t> data) {
  // The names below have these meanings only under the global vendor GUID. nullopt means the
  // variable is not one decoded here; malformed data of a known one still yields a result, with an
  // error field.
  if (!GuidEqual(&guid, &EFI_GLOBAL_VARIABLE)) {
    return std::nullopt;
  }
  for (std::u16string_view prefix : {u"Boot", u"Driver", u"SysPrep", u"PlatformRecovery"}) {
    // The exact length and upper-case digits are required, so "BootOrder" passes on to the name
    // tests below, and "Boot00af" ends as nullopt.
    if (IsNumbered(name, prefix)) {
      return LoadOptionOf(data);
    }
  }
  if (IsNumbered(name, u"Key")) {
    return KeyOptionOf(data);
  }
  if (name == u"BootOrder") {
    return OrderOf("Boot", data);
  }
  if (name == u"DriverOrder") {
    return OrderOf("Driver", data);
  }
  if (name == u"SysPrepOrder") {
    return OrderOf("SysPrep", data);
  }
  if (name == u"BootNext" || name == u"BootCurrent") {
    return OptionNumberOf(data);
  }
  if (name == u"Timeout") {
    return TimeoutOf(data);
  }
  if (name == u"Lang" || name == u"PlatformLang") {
    return LanguageOf(data, false, name == u"PlatformLang");
  }
  if (name == u"LangCodes" || name == u"PlatformLangCodes") {
    return LanguageOf(data, true, name == u"PlatformLangCodes");
  }
  for (std::u16string_view console :
       {u"ConIn", u"ConOut", u"ErrOut", u"ConInDev", u"ConOutDev", u"ErrOutDev"}) {
    if (name == console) {
      return DevicePathsOf(data);
    }
  }
  if (name == u"OsIndications" || name == u"OsIndicationsSupported") {
    return OsIndicationsOf(data);
  }
  for (std::u16string_view state :
       {u"SecureBoot", u"SetupMode", u"AuditMode", u"DeployedMode", u"VendorKeys"}) {
    if (name == state) {
      return SecureBootByteOf(data);
    }
  }
  return std::nullopt;
}
