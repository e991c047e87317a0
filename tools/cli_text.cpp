// The smmvars output helpers, and reading variables through the driver's services.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "format/status_text.h"
#include "host/text.h"
#include "tools/cli.h"

std::string StatusText(EFI_STATUS status) {
  if (const char *text = EfiStatusText(status)) {
    return text;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(status & 0xFFFFFFFFu));
  return buffer;
}

Json StatusObject(EFI_STATUS status) {
  Json object;
  object["status"] = StatusText(status);
  return object;
}

Json GuidJson(const EFI_GUID &guid) {
  return GuidToString(guid);
}

void AddVariableId(Json *object, std::u16string_view name, const EFI_GUID &guid) {
  (*object)["name"] = Ucs2Json(name);
  (*object)["guid"] = GuidJson(guid);
}

Json AttributeNamesJson(UINT32 attributes) {
  // A listing asks for the same few attribute values thousands of times: each is split once.
  thread_local std::map<UINT32, Json> made;
  if (const auto known = made.find(attributes); known != made.end()) {
    return known->second;
  }
  Json &names = made[attributes];
  names = Json::array();
  const std::string joined = AttributeNames(attributes);
  for (size_t at = 0; at < joined.size();) {
    const size_t comma = std::min(joined.find(',', at), joined.size());
    names.push_back(joined.substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

void AddAttributesAndData(Json *object, UINT32 attributes, std::span<const std::uint8_t> data,
                          const std::string &suffix) {
  const auto key = [&](const char *name) { return suffix.empty() ? name : name + suffix; };
  (*object)[key("attributes")] = attributes;
  (*object)[key("size")] = data.size();
  (*object)[key("data")] = HexJson(data.data(), data.size());
  (*object)[key("attribute_names")] = AttributeNamesJson(attributes);
}

Json FlashJson(const FlashCounters &counters) {
  Json flash;
  flash["program_ops"] = counters.ProgramOperations;
  flash["bytes_programmed"] = counters.BytesProgrammed;
  flash["erase_ops"] = counters.EraseOperations;
  flash["bytes_erased"] = counters.BytesErased;
  flash["busy_ms"] = TenthsJson(static_cast<double>(counters.BusyNanoseconds) / 1e6);
  return flash;
}

void PrintJson(const Json &value, std::span<const JsonBreak> breaks) {
  std::cout << JsonText(value, breaks) << "\n";
}

int Fail(const std::string &message) {
  std::cerr << "smmvars: " << message << "\n";
  return kExitFailed;
}

int Refuse(const std::string &message) {
  std::cerr << "smmvars: " << message << "\n";
  return kExitUsage;
}

int Usage(const std::string &message) {
  std::cerr << "smmvars: " << message << "\n(see smmvars --help)\n";
  return kExitUsage;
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
void AppendDisplayed(std::string *out, char32_t c) {
  if (c == '\\') {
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

std::string DisplayText(std::string_view utf8) {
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
        AppendDisplayed(&out, (*decoded)[0]);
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

std::string HexPreview(const std::vector<std::uint8_t> &data, size_t limit) {
  std::string hex = HexString(data.data(), data.size() < limit ? data.size() : limit);
  return data.size() > limit ? hex + "..." : hex;
}

bool VariableId::operator<(const VariableId &other) const {
  const int byGuid = std::memcmp(&guid, &other.guid, sizeof guid);
  return byGuid != 0 ? byGuid < 0 : name < other.name;
}

VariableValue ReadVariable(ImageSession &session, const std::u16string &name,
                           const EFI_GUID &guid) {
  VariableValue value;
  UINT64 size = 0;
  value.status = session.GetVariable(name.c_str(), &guid, &value.attributes, &size, nullptr);
  if (value.status == EFI_BUFFER_TOO_SMALL) {
    value.data.resize(size);
    value.status =
        session.GetVariable(name.c_str(), &guid, &value.attributes, &size, value.data.data());
    value.data.resize(size);
  }
  return value;
}

std::vector<VariableId> EnumerateVariables(ImageSession &session, EFI_STATUS *stop) {
  std::vector<VariableId> variables;
  std::u16string name(64, u'\0');
  EFI_GUID guid{};
  for (;;) {
    UINT64 size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = session.GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / sizeof(CHAR16) + 1, u'\0');
      size = name.size() * sizeof(CHAR16);
      status = session.GetNextVariableName(&size, name.data(), &guid);
    }
    if (EFI_ERROR(status)) {
      *stop = status;
      return variables;
    }
    variables.push_back({std::u16string(name.c_str()), guid});
  }
}
