// smmvars: inspect UEFI variable store images offline.
//
//   smmvars list IMAGE [--config N] [--json]
//   smmvars get IMAGE NAME [--guid GUID] [--config N] [--json]
//
// Every answer comes from the driver's own services (GetNextVariableName, GetVariable) run
// over the image, so the tool shows exactly what firmware would see. Exit status: 0 on
// success, 1 when the operation failed (or the image cannot be used), 2 for a usage error.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "format/status_text.h"
#include "host/text.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "tools/image_store.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: smmvars <command> [options]\n"
    "\n"
    "Inspect UEFI variable store images (NVAR stores) offline.\n"
    "\n"
    "commands:\n"
    "  list IMAGE [--config N] [--json]\n"
    "      list every variable in enumeration order with its attributes, size and data\n"
    "  get IMAGE NAME [--guid GUID] [--config N] [--json]\n"
    "      read one variable (GUID defaults to EFI_GLOBAL_VARIABLE)\n"
    "\n"
    "options:\n"
    "  --config N   store configuration bits: 0x01 MfgDefaults first, 0x04 StdDefaults\n"
    "               before the main store (decimal or 0x hexadecimal; default 0)\n"
    "  --guid GUID  vendor GUID in registry format, e.g. 8BE4DF61-93CA-11D2-AA0D-00E098032B8C\n"
    "  --json       machine-readable output\n"
    "  --help       this text\n";

std::string StatusText(EFI_STATUS status) {
  if (const char *text = EfiStatusText(status)) {
    return text;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(status & 0xFFFFFFFFu));
  return buffer;
}

struct UsageError {
  std::string message;
};

// Parsed command line: positionals and --options (flags have an empty value).
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool Has(const std::string &name) const { return options.count(name) != 0; }
};

// Options that take a value; every other --option is a flag.
const char *const kValueOptions[] = {"--config", "--guid"};
const char *const kFlagOptions[] = {"--json", "--help"};

bool IsOneOf(const std::string &arg, const char *const *names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (arg == names[i]) {
      return true;
    }
  }
  return false;
}

std::optional<Arguments> ParseArguments(int argc, char **argv, std::string *error) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string value;
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
      if (IsOneOf(arg, kValueOptions, std::size(kValueOptions))) {
        if (eq == std::string::npos) {
          if (i + 1 >= argc) {
            *error = "option " + arg + " needs a value";
            return std::nullopt;
          }
          value = argv[++i];
        }
      } else if (!IsOneOf(arg, kFlagOptions, std::size(kFlagOptions)) ||
                 eq != std::string::npos) {
        *error = "unknown option " + arg;
        return std::nullopt;
      }
      args.options[arg] = value;
    } else {
      args.positional.push_back(arg);
    }
  }
  return args;
}

// Decimal or 0x hexadecimal, the whole text.
std::optional<std::uint64_t> ParseNumber(const std::string &text) {
  if (text.empty()) {
    return std::nullopt;
  }
  int base = 10;
  std::string digits = text;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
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

std::string AttributeNames(UINT32 attributes) {
  static const struct {
    UINT32 bit;
    const char *name;
  } kNames[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
                {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
                {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
                {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
                {EFI_VARIABLE_APPEND_WRITE, "AP"}};
  std::string out;
  for (const auto &n : kNames) {
    if (attributes & n.bit) {
      out += out.empty() ? "" : ",";
      out += n.name;
    }
  }
  return out;
}

// One variable as GetVariable answers it.
struct VariableValue {
  EFI_STATUS status = EFI_SUCCESS;
  UINT32 attributes = 0;
  std::vector<std::uint8_t> data;
};

VariableValue ReadVariable(const std::u16string &name, const EFI_GUID &guid) {
  VariableValue value;
  UINT64 size = 0;
  value.status = GetVariable(name.c_str(), &guid, &value.attributes, &size, nullptr);
  if (value.status == EFI_BUFFER_TOO_SMALL) {
    value.data.resize(size);
    value.status = GetVariable(name.c_str(), &guid, &value.attributes, &size, value.data.data());
    value.data.resize(size);
  }
  return value;
}

std::string HexPreview(const std::vector<std::uint8_t> &data, size_t limit) {
  std::string hex = HexString(data.data(), data.size() < limit ? data.size() : limit);
  return data.size() > limit ? hex + "..." : hex;
}

std::string ValueJson(const VariableValue &v) {
  std::ostringstream out;
  out << "\"attributes\": " << v.attributes << ", \"size\": " << v.data.size()
      << ", \"data\": " << JsonString(HexString(v.data.data(), v.data.size()));
  return out.str();
}

int Fail(const std::string &message) {
  std::cerr << "smmvars: " << message << "\n";
  return kExitFailed;
}

// Loads IMAGE (the first positional after the command) and builds the StoreSet.
bool OpenImage(const Arguments &args, ImageStore *image, std::string *error) {
  if (!LoadImageFile(args.positional[1], image, error)) {
    return false;
  }
  std::uint32_t config = 0;
  if (args.Has("--config")) {
    config = static_cast<std::uint32_t>(*ParseNumber(args.options.at("--config")));
  }
  if (!OpenReadOnlyStoreSet(image, config, error)) {
    *error = args.positional[1] + ": " + *error;
    return false;
  }
  return true;
}

int List(const Arguments &args) {
  ImageStore image;
  std::string error;
  if (!OpenImage(args, &image, &error)) {
    return Fail(error);
  }
  const bool json = args.Has("--json");
  std::u16string name(64, u'\0');
  EFI_GUID guid{};
  std::ostringstream out;
  if (json) {
    out << "[";
  } else {
    out << "GUID                                  ATTRIBUTES       SIZE  NAME / DATA\n";
  }
  size_t count = 0;
  for (;;) {
    UINT64 size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / sizeof(CHAR16) + 1, u'\0');
      size = name.size() * sizeof(CHAR16);
      status = GetNextVariableName(&size, name.data(), &guid);
    }
    if (status == EFI_NOT_FOUND) {
      break;
    }
    if (EFI_ERROR(status)) {
      return Fail("list: enumeration stopped: " + StatusText(status));
    }
    const std::u16string current(name.c_str());
    const VariableValue value = ReadVariable(current, guid);
    if (json) {
      out << (count == 0 ? "\n  " : ",\n  ") << "{\"name\": " << JsonString(current)
          << ", \"guid\": \"" << GuidToString(guid) << "\", ";
      if (EFI_ERROR(value.status)) {
        out << "\"status\": " << JsonString(StatusText(value.status)) << "}";
      } else {
        out << ValueJson(value) << "}";
      }
    } else {
      char line[96];
      if (EFI_ERROR(value.status)) {
        std::snprintf(line, sizeof line, "%s  %-16s %5s  ", GuidToString(guid).c_str(),
                      StatusText(value.status).c_str(), "-");
      } else {
        std::snprintf(line, sizeof line, "%s  0x%02X %-11s %5zu  ", GuidToString(guid).c_str(),
                      value.attributes, AttributeNames(value.attributes).c_str(),
                      value.data.size());
      }
      out << line << Ucs2ToUtf8(current) << "\n"
          << std::string(63, ' ') << HexPreview(value.data, 24) << "\n";
    }
    ++count;
  }
  if (json) {
    out << (count == 0 ? "]\n" : "\n]\n");
  } else {
    out << count << " variable" << (count == 1 ? "" : "s") << "\n";
  }
  std::cout << out.str();
  return kExitOk;
}

int Get(const Arguments &args) {
  ImageStore image;
  std::string error;
  if (!OpenImage(args, &image, &error)) {
    return Fail(error);
  }
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  if (args.Has("--guid")) {
    guid = *ParseGuid(args.options.at("--guid"));
  }
  const std::u16string name = *Utf8ToUcs2(args.positional[2]);
  const VariableValue value = ReadVariable(name, guid);
  const bool json = args.Has("--json");
  if (EFI_ERROR(value.status)) {
    if (json) {
      std::cout << "{\"status\": " << JsonString(StatusText(value.status)) << "}\n";
      return kExitFailed;
    }
    return Fail("get: " + args.positional[2] + " " + GuidToString(guid) + ": " +
                StatusText(value.status));
  }
  if (json) {
    std::cout << "{\"status\": " << JsonString(StatusText(value.status)) << ", "
              << ValueJson(value) << "}\n";
    return kExitOk;
  }
  std::printf("Name:       %s\nGUID:       %s\nAttributes: 0x%08X (%s)\nSize:       %zu\n",
              args.positional[2].c_str(), GuidToString(guid).c_str(), value.attributes,
              AttributeNames(value.attributes).c_str(), value.data.size());
  std::printf("Data:\n");
  for (size_t offset = 0; offset < value.data.size(); offset += 16) {
    std::printf("  %06zX ", offset);
    std::string ascii;
    for (size_t i = offset; i < offset + 16; ++i) {
      if (i < value.data.size()) {
        std::printf(" %02x", value.data[i]);
        ascii += std::isprint(value.data[i]) ? static_cast<char>(value.data[i]) : '.';
      } else {
        std::printf("   ");
      }
    }
    std::printf("  %s\n", ascii.c_str());
  }
  return kExitOk;
}

int Usage(const std::string &message) {
  std::cerr << "smmvars: " << message << "\n" << kUsage;
  return kExitUsage;
}

// Checks the shapes shared by the commands: positional count, numbers, GUIDs, names.
std::optional<std::string> CheckArguments(const Arguments &args, size_t positionals) {
  if (args.positional.size() != positionals) {
    return "wrong number of arguments for '" + args.positional[0] + "'";
  }
  if (args.Has("--config") && !ParseNumber(args.options.at("--config"))) {
    return "--config needs a number, got '" + args.options.at("--config") + "'";
  }
  if (args.Has("--guid") && !ParseGuid(args.options.at("--guid"))) {
    return "--guid needs a GUID in registry format, got '" + args.options.at("--guid") + "'";
  }
  if (positionals > 2 && !Utf8ToUcs2(args.positional[2])) {
    return "NAME must be UTF-8 text of characters in the 16-bit range";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
  std::string error;
  const std::optional<Arguments> args = ParseArguments(argc, argv, &error);
  if (!args) {
    return Usage(error);
  }
  if (args->positional.empty()) {
    if (args->Has("--help")) {
      std::cout << kUsage;
      return kExitOk;
    }
    return Usage("no command given");
  }
  if (args->Has("--help")) {
    std::cout << kUsage;
    return kExitOk;
  }
  const std::string &command = args->positional[0];
  struct Command {
    const char *name;
    size_t positionals;
    int (*run)(const Arguments &);
  };
  static const Command kCommands[] = {{"list", 2, List}, {"get", 3, Get}};
  for (const Command &c : kCommands) {
    if (command == c.name) {
      if (const auto problem = CheckArguments(*args, c.positionals)) {
        return Usage(*problem);
      }
      return c.run(*args);
    }
  }
  return Usage("unknown command '" + command + "'");
}
