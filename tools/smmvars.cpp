// smmvars: inspect and edit UEFI variable store images offline.
//
//   smmvars create IMAGE [--size BYTES] [--backup] [--force]
//   smmvars list IMAGE [--config N] [--json]
//   smmvars get IMAGE NAME [--guid GUID] [--config N] [--json]
//   smmvars set IMAGE NAME [--guid GUID] --attributes ATTRS (--data HEX | --data-file FILE)
//               [--config N] [--power-cut-after N] [--json]
//   smmvars delete IMAGE NAME [--guid GUID] [--config N] [--power-cut-after N] [--json]
//   smmvars info IMAGE [--attributes ATTRS] [--config N] [--json]
//
// IMAGE is opened as the main store's flash area (tools/image_store.h) and every answer and
// every change comes from the driver's own services (GetVariable, GetNextVariableName,
// SetVariablePipeline, QueryVariableInfo) and its flash back-end, so the file always holds
// what the flash part would hold. Exit status: 0 on success, 1 when the operation failed (or
// the image cannot be used), 2 for a usage error; a usage error never touches the image.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "tools/image_store.h"
#include "tools/store_usage.h"

namespace {

// Each command's run function returns one of the first two values. The third comes from Usage()
// alone, which main calls before any command runs.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Largest data file `set` reads; far above what one record can hold.
constexpr std::uintmax_t kMaxDataFile = 0x1000000;

// CommandUsage() cuts its answer out of this text, so the layout matters. A command entry starts
// with a newline, two spaces, the command name and " IMAGE". An option entry starts with two
// spaces and the option, and continuation lines are indented further. The line "options:" stands
// alone, and the first blank line after it ends the option list. With one of these landmarks gone,
// a command's help falls back to the whole text.
const char kUsage[] =
    "usage: smmvars <command> IMAGE [arguments] [options]\n"
    "\n"
    "Inspect and edit UEFI variable store images (NVAR stores) offline. IMAGE is opened as\n"
    "the flash area of the main store and every read and write goes through the driver's own\n"
    "services and flash back-end, so the file always holds what the flash part would hold.\n"
    "\n"
    "commands:\n"
    "  create IMAGE [--size BYTES] [--backup] [--force]\n"
    "      make an erased, formatted store area (default 0x30000 bytes) that begins with a\n"
    "      store area header; with --backup a second, erased area of the same size follows\n"
    "      (a backup area: reclaim switches between the two as on a real flash part)\n"
    "  list IMAGE [--config N] [--json]\n"
    "      list every variable in enumeration order with its attributes, size and data\n"
    "  get IMAGE NAME [--guid GUID] [--config N] [--json]\n"
    "      read one variable\n"
    "  set IMAGE NAME [--guid GUID] --attributes ATTRS (--data HEX | --data-file FILE)\n"
    "             [--config N] [--power-cut-after N] [--json]\n"
    "      write one variable through SetVariable (--data '' writes DataSize 0)\n"
    "  delete IMAGE NAME [--guid GUID] [--config N] [--power-cut-after N] [--json]\n"
    "      delete one variable (SetVariable with attributes 0 and no data)\n"
    "  info IMAGE [--attributes ATTRS] [--config N] [--json]\n"
    "      QueryVariableInfo for ATTRS (default 0x07), and how the main store's bytes are\n"
    "      used:\n"
    "        live        records holding live variables' current values: each variable's\n"
    "                    first record (name, GUID, attributes) and, once it was updated,\n"
    "                    its latest instance (the current data)\n"
    "        superseded  every other complete record: older instances and the records of\n"
    "                    deleted variables; a reclaim gives these bytes back\n"
    "        free        bytes between the end of the last record and the GuidTable\n"
    "      together with the area header, damaged bytes (incomplete records) and the\n"
    "      GuidTable (16 bytes per vendor GUID entry) they add up to the store size\n"
    "\n"
    "options:\n"
    "  --guid GUID        vendor GUID in registry format (default EFI_GLOBAL_VARIABLE,\n"
    "                     8BE4DF61-93CA-11D2-AA0D-00E098032B8C)\n"
    "  --attributes ATTRS a number (0x07) or names joined by commas: NV (non-volatile),\n"
    "                     BS (boot service access), RT (runtime access), HR (hardware error\n"
    "                     record), AW (authenticated write), AT (time-based authenticated\n"
    "                     write), AP (append write), e.g. NV,BS,RT\n"
    "  --data HEX         the data as hex digits, two per byte\n"
    "  --data-file FILE   the data as the bytes of FILE\n"
    "  --size BYTES       size of one store area: a multiple of 4096 from 0x1000 to\n"
    "                     0x1000000\n"
    "  --backup           create a second (backup) area after the first\n"
    "  --force            let create replace an existing file\n"
    "  --config N         store configuration bits: 0x01 \"MfgDefaults\" joins the store set,\n"
    "                     first; 0x04 \"StdDefaults\" precedes the main store (default 0)\n"
    "  --power-cut-after N  the flash part loses power during its Nth erase or program\n"
    "                     operation of this command (N >= 1, counted from opening the image)\n"
    "                     and nothing changes after it; the image keeps the flash contents\n"
    "                     at the cut and the next command on it is the reboot\n"
    "  --json             machine-readable output\n"
    "  --help             this text (after a command: that command's usage)\n"
    "\n"
    "NAME is UTF-8 and stored as UCS-2 (characters up to U+FFFF). Numbers are decimal or 0x\n"
    "hexadecimal. list, get and info never change IMAGE; set and delete open it with repair\n"
    "allowed (as the driver's start-up does: an area left unusable is formatted) and write it\n"
    "back, atomically, only when the flash contents changed.\n"
    "\n"
    "output with --json:\n"
    "  list    [{\"name\", \"guid\", \"attributes\", \"size\", \"data\"}, ...]\n"
    "  get     {\"status\", \"attributes\", \"size\", \"data\"} (data in lower-case hex)\n"
    "  set, delete  {\"status\"}, plus \"power_cut\": true|false with --power-cut-after\n"
    "  info    {\"status\", \"maximum_storage_size\", \"remaining_storage_size\",\n"
    "           \"maximum_variable_size\"}\n"
    "  status is the UEFI status text (\"Success\", \"Not Found\", ...); on a failure only\n"
    "  \"status\" (and \"power_cut\") is printed.\n"
    "\n"
    "exit status: 0 success, 1 the operation failed or the image cannot be used, 2 usage\n"
    "error.\n";

// A status without a known text is shown as its low 32 bits in eight hex digits. The upper half,
// where a 64-bit EFI_STATUS has its error bit, is not shown, so 0x8000000000000063 would print as
// 00000063.
std::string StatusText(EFI_STATUS status) {
  if (const char *text = EfiStatusText(status)) {
    return text;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(status & 0xFFFFFFFFu));
  return buffer;
}

// ---- Command line -------------------------------------------------------------------------

// Parsed command line: positionals and --options (flags have an empty value).
struct Arguments {
  // Element 0 is the command, 1 is IMAGE and 2 is NAME for the commands that take one.
  // PrepareRequest checks the count before it indexes past the command.
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool Has(const std::string &name) const { return options.count(name) != 0; }
  // at() throws for an option that was not given, so callers test Has() first.
  const std::string &Value(const std::string &name) const { return options.at(name); }
};

// Options that take a value; every other known --option is a flag.
const char *const kValueOptions[] = {"--config", "--guid",      "--size",           "--attributes",
                                     "--data",   "--data-file", "--power-cut-after"};
// A new option needs an entry here or in kValueOptions to be parsed at all, a place in the option
// list of each command that accepts it (kCommands in main), and an entry in kUsage to appear in
// the help.
const char *const kFlagOptions[] = {"--json", "--help", "--backup", "--force"};

// std::find compares a std::string with each C string by content, not by pointer.
bool IsOneOf(const std::string &arg, const char *const *names, size_t count) {
  return std::find(names, names + count, arg) != names + count;
}

// Options and positionals may come in any order. A value is given as "--name=value" or as the
// following argument. Words that do not begin with two dashes, and a bare "--", are positionals.
// Which options suit which command is left to PrepareRequest. On failure the result is empty and
// *error holds the message.
std::optional<Arguments> ParseArguments(int argc, char **argv, std::string *error) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string value;
      const size_t eq = arg.find('=');
      // The split is at the first '=', so a value may itself contain that character. "--data="
      // gives an empty value, the same as --data followed by an empty argument.
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
      if (IsOneOf(arg, kValueOptions, std::size(kValueOptions))) {
        // The next argument is taken whatever it looks like: in "--data --json" the text "--json"
        // becomes the value of --data and not a flag.
        if (eq == std::string::npos) {
          if (i + 1 >= argc) {
            *error = "option " + arg + " needs a value";
            return std::nullopt;
          }
          value = argv[++i];
        }
      } else if (!IsOneOf(arg, kFlagOptions, std::size(kFlagOptions)) || eq != std::string::npos) {
        *error = "unknown option " + arg;
        return std::nullopt;
      }
      // A repeated option is refused rather than letting the last one win. The spelling does not
      // matter, because the name has been cut from "=value" by now.
      if (args.Has(arg)) {
        *error = "option " + arg + " given twice";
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
  // The base is 16 only when something follows the 0x prefix. A bare "0x" stays decimal and fails
  // on its 'x', and a leading zero does not mean octal: "010" is 10.
  int base = 10;
  std::string digits = text;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  // strtoull alone would accept leading blanks and a sign, turning "-1" into the largest 64-bit
  // value, and would stop quietly at trailing text. Checking each character first leaves overflow
  // as the one failure it can still report. The casts are needed because the is... functions are
  // undefined for negative char values.
  for (char c : digits) {
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                     : std::isdigit(static_cast<unsigned char>(c)))) {
      return std::nullopt;
    }
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old value has to be
  // removed first. The return value cannot tell the cases apart, as 0xFFFFFFFFFFFFFFFF is also a
  // valid input.
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
  if (errno != 0) {
    return std::nullopt;
  }
  return v;
}

// One table serves both directions: AttributeNames() prints from it, in table order, and
// ParseAttributes() looks names up in it.
struct AttributeName {
  UINT32 bit;
  const char *name;
};
constexpr AttributeName kAttributeNames[] = {
    {EFI_VARIABLE_NON_VOLATILE, "NV"},
    {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
    {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
    {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
    {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
    {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
    {EFI_VARIABLE_APPEND_WRITE, "AP"}};

// With 0x07 the result is "NV,BS,RT". Bits that have no entry in the table leave no trace here,
// which is why callers print the number next to the names. No named bit gives an empty string.
std::string AttributeNames(UINT32 attributes) {
  std::string out;
  for (const AttributeName &n : kAttributeNames) {
    if (attributes & n.bit) {
      out += out.empty() ? "" : ",";
      out += n.name;
    }
  }
  return out;
}

// A number of at most 32 bits, or names joined by commas (either case).
std::optional<UINT32> ParseAttributes(const std::string &text) {
  // The first character decides the form: a digit means the whole text must be a number, anything
  // else is read as names. The two cannot be mixed, so "NV,0x04" is refused.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    const auto value = ParseNumber(text);
    if (!value || *value > 0xFFFFFFFFu) {
      return std::nullopt;
    }
    return static_cast<UINT32>(*value);
  }
  UINT32 attributes = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Without a further comma the count is npos, which makes substr take the rest of the text.
    // Blanks are not trimmed, so "NV, BS" fails on the word " BS".
    std::string word = text.substr(start, comma == std::string::npos ? comma : comma - start);
    for (char &c : word) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const auto *match = std::find_if(std::begin(kAttributeNames), std::end(kAttributeNames),
                                     [&](const AttributeName &n) { return word == n.name; });
    // An empty word matches no entry either, so empty text, a doubled comma and a trailing comma
    // are all refused. After a trailing comma start equals the text's length, for which substr
    // still returns an empty string.
    if (match == std::end(kAttributeNames)) {
      return std::nullopt;
    }
    // Names are combined with OR, so "nv,bs" gives 0x01 | 0x02 = 0x03, and naming an attribute
    // twice changes nothing.
    attributes |= match->bit;
    if (comma == std::string::npos) {
      return attributes;
    }
    start = comma + 1;
  }
}

// Everything a command needs, checked before any file is touched.
struct Request {
  std::string image;
  std::string nameText;
  std::u16string name;
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  UINT32 config = 0;
  // Empty means the option was not given. PrepareRequest refuses that for set, and Info replaces
  // it with 0x07.
  std::optional<UINT32> attributes;
  std::optional<std::vector<UINT8>> data; // from --data
  // This is the path as given. Set reads the file itself, before it opens the image.
  std::optional<std::string> dataFile;
  std::uint64_t powerCutAfter = 0; // 0: no power cut
  UINT64 size = IMAGE_DEFAULT_AREA_SIZE;
  bool backup = false;
  bool force = false;
  bool json = false;
};

// One row of the command table in main. run receives a Request that PrepareRequest has accepted,
// so it may rely on the checks made there, and its result becomes the exit status of the process.
struct Command {
  const char *name;
  bool withName;                    // NAME follows IMAGE
  std::vector<std::string> options; // accepted besides --help
  int (*run)(const Request &);
};

// The shape checks: argument count, accepted options, and the form of every value.
std::optional<std::string> PrepareRequest(const Command &command, const Arguments &args,
                                          Request *request) {
  // The result is the message for the usage error, or empty when the request is complete. After a
  // problem the request is partly filled and must not be run.
  const std::string name = command.name;
  // The command word itself is counted, hence 3 for "get IMAGE NAME" and 2 for "list IMAGE".
  const size_t positionals = command.withName ? 3 : 2;
  if (args.positional.size() != positionals) {
    return "'" + name + "' takes " + (command.withName ? "IMAGE and NAME" : "IMAGE only");
  }
  for (const auto &[option, value] : args.options) {
    if (option != "--help" && std::find(command.options.begin(), command.options.end(), option) ==
                                  command.options.end()) {
      return "'" + name + "' does not take " + option;
    }
  }
  request->image = args.positional[1];
  if (command.withName) {
    request->nameText = args.positional[2];
    // The conversion happens here so that a name that cannot be stored is a usage error. nameText
    // keeps the original spelling for messages.
    const auto name16 = Utf8ToUcs2(request->nameText);
    if (!name16) {
      return "NAME must be UTF-8 text of characters in the 16-bit range (up to U+FFFF)";
    }
    request->name = *name16;
  }
  if (args.Has("--guid")) {
    const auto guid = ParseGuid(args.Value("--guid"));
    if (!guid) {
      return "--guid needs a GUID in registry format, got '" + args.Value("--guid") + "'";
    }
    request->guid = *guid;
  }
  if (args.Has("--config")) {
    const auto config = ParseNumber(args.Value("--config"));
    // The mask leaves any bit other than 0x01 and 0x04: 5 passes, while 0x0D leaves 0x08 and is
    // refused. Bit 0x08 is not the user's to set, because the session sets it itself when it boots
    // without repair.
    if (!config || (*config & ~std::uint64_t{0x05}) != 0) {
      return "--config takes the bits 0x01 and 0x04, got '" + args.Value("--config") + "'";
    }
    request->config = static_cast<UINT32>(*config);
  }
  if (args.Has("--attributes")) {
    request->attributes = ParseAttributes(args.Value("--attributes"));
    if (!request->attributes) {
      return "--attributes needs a number or names from NV,BS,RT,HR,AW,AT,AP, got '" +
             args.Value("--attributes") + "'";
    }
  }
  if (args.Has("--data")) {
    const auto bytes = ParseHex(args.Value("--data"));
    if (!bytes) {
      return "--data needs hex digits, two per byte";
    }
    request->data = std::vector<UINT8>(bytes->begin(), bytes->end());
  }
  if (args.Has("--data-file")) {
    request->dataFile = args.Value("--data-file");
  }
  if (args.Has("--power-cut-after")) {
    const auto n = ParseNumber(args.Value("--power-cut-after"));
    if (!n || *n == 0) {
      return "--power-cut-after needs a number from 1, got '" + args.Value("--power-cut-after") +
             "'";
    }
    request->powerCutAfter = *n;
  }
  if (args.Has("--size")) {
    const auto size = ParseNumber(args.Value("--size"));
    // Zero is a multiple of the block size and is stopped by the minimum instead. A size such as
    // 0x1800 lies within the range but fails the first test with a remainder of 0x800.
    if (!size || *size % FLASH_BLOCK_SIZE != 0 || *size < IMAGE_MIN_AREA_SIZE ||
        *size > IMAGE_MAX_AREA_SIZE) {
      return "--size needs a multiple of 4096 from 0x1000 to 0x1000000, got '" +
             args.Value("--size") + "'";
    }
    request->size = *size;
  }
  request->backup = args.Has("--backup");
  request->force = args.Has("--force");
  request->json = args.Has("--json");
  // These rules span several options, so they come after each value has been checked by itself.
  // Set dereferences the attributes, and either the data or the file path, without testing them
  // again.
  if (name == "set") {
    if (!request->attributes) {
      return "'set' needs --attributes";
    }
    // The two sides are equal when both or neither option was given. Presence is compared, not
    // length, so empty data counts as given.
    if (request->data.has_value() == request->dataFile.has_value()) {
      return "'set' needs exactly one of --data and --data-file";
    }
  }
  return std::nullopt;
}

// ---- Output helpers -----------------------------------------------------------------------

int Fail(const std::string &message) {
  std::cerr << "smmvars: " << message << "\n";
  return kExitFailed;
}

// Gives one JSON member without braces, so that callers can put further members after it inside
// their own object.
std::string StatusJson(EFI_STATUS status) {
  return "\"status\": " + JsonString(StatusText(status));
}

// One variable as GetVariable answers it.
struct VariableValue {
  EFI_STATUS status = EFI_SUCCESS;
  UINT32 attributes = 0;
  std::vector<std::uint8_t> data;
};

// Asks twice, as UEFI callers commonly do: first with no buffer, to learn the size, then with a
// buffer of that size. Any first answer other than EFI_BUFFER_TOO_SMALL is final and leaves data
// empty. The service works on the booted driver's state, so the caller must keep its session or
// record view alive across the call.
VariableValue ReadVariable(const std::u16string &name, const EFI_GUID &guid) {
  VariableValue value;
  UINT64 size = 0;
  value.status = GetVariable(name.c_str(), &guid, &value.attributes, &size, nullptr);
  if (value.status == EFI_BUFFER_TOO_SMALL) {
    value.data.resize(size);
    value.status = GetVariable(name.c_str(), &guid, &value.attributes, &size, value.data.data());
    // Matches the vector to the size the second call reported, since the output functions take the
    // data size from the vector.
    value.data.resize(size);
  }
  return value;
}

// The limit counts bytes, not digits: with 24, a longer value shows 48 hex digits and then "...".
std::string HexPreview(const std::vector<std::uint8_t> &data, size_t limit) {
  std::string hex = HexString(data.data(), data.size() < limit ? data.size() : limit);
  return data.size() > limit ? hex + "..." : hex;
}

// Attributes are written as a decimal number because JSON has no hexadecimal, so 0x07 appears as
// 7. Like StatusJson(), it leaves the braces to the caller.
std::string ValueJson(const VariableValue &v) {
  std::ostringstream out;
  out << "\"attributes\": " << v.attributes << ", \"size\": " << v.data.size()
      << ", \"data\": " << JsonString(HexString(v.data.data(), v.data.size()));
  return out.str();
}

std::string Hex(std::uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
  return buffer;
}

// ---- Opening an image ---------------------------------------------------------------------

// Loads IMAGE and boots the driver over it. For a command that writes, the power cut is
// armed first (so the count includes any repair made while loading) and a failed load
// still saves what the flash then holds. Null, after the message, when nothing can run.
std::unique_ptr<ImageSession> OpenImage(const Request &request, bool writes, int *exitCode) {
  std::string error;
  std::unique_ptr<ImageSession> session = ImageSession::Load(request.image, &error);
  if (session == nullptr) {
    *exitCode = Fail(error);
    return nullptr;
  }
  if (writes && request.powerCutAfter != 0) {
    // This must come before Boot(). Armed later, the count would leave out the flash operations of
    // start-up.
    session->Part().CutPowerAt(request.powerCutAfter);
  }
  // The second member is Repair, so the same flag that marks a writing command allows start-up to
  // repair the flash. A reading command boots without writing anything.
  const EFI_STATUS status = session->Boot({request.config, writes});
  // A warning is not an EFI error, so a boot that ends with one still gives a usable session.
  if (!EFI_ERROR(status)) {
    return session;
  }
  // A boot that fails with repair allowed may already have erased or programmed blocks, or been
  // stopped by the power cut. If saving fails as well, both messages appear, and the exit status
  // is the same in either case.
  if (writes && !session->SaveIfChanged(&error)) {
    Fail(request.image + ": " + error);
  }
  if (request.json) {
    std::cout << "{" << StatusJson(status);
    if (writes && request.powerCutAfter != 0) {
      std::cout << ", \"power_cut\": " << (session->Part().PowerCutReached() ? "true" : "false");
    }
    std::cout << "}\n";
  }
  *exitCode = Fail(request.image + ": the store cannot be loaded: " + StatusText(status));
  return nullptr;
}

// What a reading command keeps alive while the driver state points into it: a session, or
// for a file that is not a store area image, a view of its records read in place.
struct ReadHandle {
  std::unique_ptr<ImageSession> session;
  std::unique_ptr<RawImageView> raw;
  // A successful open sets exactly one of the two pointers. Both are null after a failure, which
  // has been reported by then.
  explicit operator bool() const { return session != nullptr || raw != nullptr; }
};

// Reads the file once to tell which kind it is. A non-empty file that is not a store area image is
// opened as a view of its records. All others, including a file that is missing or empty, go
// through OpenImage, so errors about those are worded in one place.
ReadHandle OpenForReading(const Request &request, int *exitCode) {
  std::ifstream in(request.image, std::ios::binary);
  std::vector<UINT8> head;
  if (in) {
    head.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!in.bad() && !head.empty() && !IsStoreAreaImage(head)) {
    std::string error;
    ReadHandle handle;
    handle.raw = RawImageView::Open(request.image, request.config, &error);
    if (!handle.raw) {
      *exitCode = Fail(error);
    }
    return handle;
  }
  ReadHandle handle;
  handle.session = OpenImage(request, false, exitCode);
  return handle;
}

// ---- Commands -----------------------------------------------------------------------------

int Create(const Request &request) {
  std::error_code code;
  // The overload with an error code does not throw. When the path cannot be examined it returns
  // false, and SaveAs then has to succeed or report the problem.
  if (!request.force && std::filesystem::exists(request.image, code)) {
    return Fail(request.image + ": file exists (use --force to replace it)");
  }
  // The image is built in memory and written out without booting the driver, so creating one
  // involves no start-up repair or variable service.
  FlashPart part(IMAGE_FLASH_BASE, FreshImage(request.size, request.backup));
  std::string error;
  if (!part.SaveAs(request.image, &error)) {
    return Fail(request.image + ": " + error);
  }
  return kExitOk;
}

// Walks the variables with GetNextVariableName and reads each one with ReadVariable. The text is
// collected in a stream and printed after the walk has ended, so an enumeration that stops on an
// error leaves no partial list on standard output.
int List(const Request &request) {
  int exitCode = kExitFailed;
  const ReadHandle handle = OpenForReading(request, &exitCode);
  if (!handle) {
    return exitCode;
  }
  // These two are the position of the walk: each call reads the previous variable from them and
  // overwrites them with the next. They must live outside the loop, and nothing else in it may
  // change them.
  std::u16string name(64, u'\0');
  EFI_GUID guid{};
  std::ostringstream out;
  if (request.json) {
    out << "[";
  } else {
    out << "GUID                                  ATTRIBUTES       SIZE  NAME / DATA\n";
  }
  size_t count = 0;
  for (;;) {
    // The size is in bytes and is both input and output, so it has to be set again for every call.
    // The initial 64 characters offer 128 bytes.
    UINT64 size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // resize() keeps the previous name at the front of the buffer, so the repeated call
      // continues from the same variable. The added character covers rounding: a needed size of
      // 200 bytes gives 101 characters, and 202 bytes are offered.
      name.resize(size / sizeof(CHAR16) + 1, u'\0');
      size = name.size() * sizeof(CHAR16);
      status = GetNextVariableName(&size, name.data(), &guid);
    }
    // This is the normal end of the walk. It has to be tested before EFI_ERROR, because
    // EFI_NOT_FOUND is an error code too.
    if (status == EFI_NOT_FOUND) {
      break;
    }
    if (EFI_ERROR(status)) {
      return Fail("list: enumeration stopped: " + StatusText(status));
    }
    // The buffer is usually longer than the name, so the copy ends at the terminator. Copying also
    // leaves the position of the walk as it is.
    const std::u16string current(name.c_str());
    const VariableValue value = ReadVariable(current, guid);
    if (request.json) {
      // The separator is written before an object and not after it, so no comma is left behind the
      // last one.
      out << (count == 0 ? "\n  " : ",\n  ") << "{\"name\": " << JsonString(current)
          << ", \"guid\": \"" << GuidToString(guid) << "\", ";
      // A variable that is enumerated but cannot be read does not end the list. Its status takes
      // the place of its value, and it is still counted.
      if (EFI_ERROR(value.status)) {
        out << StatusJson(value.status) << "}";
      } else {
        out << ValueJson(value) << "}";
      }
    } else {
      // The longest line is a 36-character GUID, 0xFFFFFFFF, all seven names (20 characters) and a
      // 20-digit size: 36+2+10+1+20+1+20+2 = 92 characters, which fits. The variable's name has no
      // such bound and is therefore added through the stream.
      char line[96];
      if (EFI_ERROR(value.status)) {
        // The status column is 16 wide, the same as "0x07", a blank and the 11-wide names column,
        // so both kinds of line match the heading.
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
  if (request.json) {
    out << (count == 0 ? "]\n" : "\n]\n");
  } else {
    out << count << " variable" << (count == 1 ? "" : "s") << "\n";
  }
  std::cout << out.str();
  return kExitOk;
}

int Get(const Request &request) {
  int exitCode = kExitFailed;
  const ReadHandle handle = OpenForReading(request, &exitCode);
  if (!handle) {
    return exitCode;
  }
  const VariableValue value = ReadVariable(request.name, request.guid);
  if (EFI_ERROR(value.status)) {
    // With --json the failure is reported as a status object on standard output and nothing goes
    // to standard error. The exit status still tells it from success.
    if (request.json) {
      std::cout << "{" << StatusJson(value.status) << "}\n";
      return kExitFailed;
    }
    return Fail("get: " + request.nameText + " " + GuidToString(request.guid) + ": " +
                StatusText(value.status));
  }
  if (request.json) {
    std::cout << "{" << StatusJson(value.status) << ", " << ValueJson(value) << "}\n";
    return kExitOk;
  }
  std::printf("Name:       %s\nGUID:       %s\nAttributes: 0x%08X (%s)\nSize:       %zu\n",
              request.nameText.c_str(), GuidToString(request.guid).c_str(), value.attributes,
              AttributeNames(value.attributes).c_str(), value.data.size());
  std::printf("Data:\n");
  // Prints 16 bytes to a row. A value of 20 bytes gives the rows 000000 and 000010, the second
  // with 4 bytes and 12 blanks.
  for (size_t offset = 0; offset < value.data.size(); offset += 16) {
    std::printf("  %06zX ", offset);
    std::string ascii;
    for (size_t i = offset; i < offset + 16; ++i) {
      if (i < value.data.size()) {
        std::printf(" %02x", value.data[i]);
        ascii += std::isprint(value.data[i]) ? static_cast<char>(value.data[i]) : '.';
      } else {
        // As wide as one printed byte, so the text column of a short last row lines up with the
        // rows above it.
        std::printf("   ");
      }
    }
    std::printf("  %s\n", ascii.c_str());
  }
  return kExitOk;
}

// The end of a command that wrote through the driver: save what the flash holds, report.
int FinishWrite(const Request &request, ImageSession &session, const char *what,
                EFI_STATUS status) {
  std::string error;
  // Saving does not depend on the status: a write that failed or was cut short may have changed
  // the flash, and the file has to show that.
  const bool saved = session.SaveIfChanged(&error);
  const bool cut = session.Part().PowerCutReached();
  if (request.json) {
    // The object is printed before the result of saving is looked at, so it carries the driver's
    // status even when the file could not be written. That failure shows as a message on standard
    // error and exit status 1.
    std::cout << "{" << StatusJson(status);
    if (request.powerCutAfter != 0) {
      std::cout << ", \"power_cut\": " << (cut ? "true" : "false");
    }
    std::cout << "}\n";
  }
  if (!saved) {
    return Fail(request.image + ": " + error);
  }
  if (cut && !request.json) {
    std::cerr << "smmvars: power lost during flash operation " << request.powerCutAfter << "; "
              << request.image << " holds the flash contents at the cut\n";
  }
  // The exit status follows the driver's status. A power cut alone is only reported, by the
  // message above or by the JSON member.
  if (EFI_ERROR(status)) {
    if (!request.json) {
      Fail(std::string(what) + ": " + request.nameText + " " + GuidToString(request.guid) + ": " +
           StatusText(status));
    }
    return kExitFailed;
  }
  return kExitOk;
}

bool ReadDataFile(const std::string &path, std::vector<UINT8> *data, std::string *error) {
  std::error_code code;
  // The size is checked before anything is allocated or read, so a huge file costs nothing. With
  // the error code a missing file gives a message and not an exception.
  const std::uintmax_t size = std::filesystem::file_size(path, code);
  if (code) {
    *error = path + ": " + code.message();
    return false;
  }
  if (size > kMaxDataFile) {
    *error = path + ": larger than " + Hex(kMaxDataFile) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  data->resize(size);
  // This one test covers a file that could not be opened and one that became shorter since its
  // size was taken. For an empty file a read of zero bytes succeeds, and the data stays empty.
  if (!in.read(reinterpret_cast<char *>(data->data()), static_cast<std::streamsize>(size))) {
    *error = path + ": cannot read the file";
    return false;
  }
  return true;
}

// The data is gathered before the image is opened, so an unreadable data file ends the command
// before the driver boots and could repair the flash.
int Set(const Request &request) {
  std::vector<UINT8> data;
  if (request.dataFile) {
    std::string error;
    if (!ReadDataFile(*request.dataFile, &data, &error)) {
      return Fail(error);
    }
  } else {
    data = *request.data;
  }
  int exitCode = kExitFailed;
  const auto session = OpenImage(request, true, &exitCode);
  if (session == nullptr) {
    return exitCode;
  }
  // data() of an empty vector may be null. The driver gets a valid address together with size 0
  // instead.
  static const UINT8 kNoData = 0;
  const EFI_STATUS status =
      SetVariablePipeline(request.name.c_str(), &request.guid, *request.attributes, data.size(),
                          data.empty() ? &kNoData : data.data());
  return FinishWrite(request, *session, "set", status);
}

int Delete(const Request &request) {
  int exitCode = kExitFailed;
  const auto session = OpenImage(request, true, &exitCode);
  if (session == nullptr) {
    return exitCode;
  }
  // UEFI has no separate service for deletion; it goes through the same pipeline as a write, and
  // so through the same checks and flash back-end.
  const EFI_STATUS status = SetVariablePipeline(request.name.c_str(), &request.guid, 0, 0, nullptr);
  return FinishWrite(request, *session, "delete", status);
}

int Info(const Request &request) {
  int exitCode = kExitFailed;
  // Unlike List and Get, this opens the image as a store area in every case, because the figures
  // below need the session's main store and layout. A file of bare records has neither.
  const auto session = OpenImage(request, false, &exitCode);
  if (session == nullptr) {
    return exitCode;
  }
  const UINT32 attributes = request.attributes.value_or(0x07);
  UINT64 maximumStorage = 0;
  UINT64 remainingStorage = 0;
  UINT64 maximumVariable = 0;
  const EFI_STATUS status =
      QueryVariableInfo(attributes, &maximumStorage, &remainingStorage, &maximumVariable);
  // The JSON answer holds just the QueryVariableInfo figures and returns here. The division of the
  // store's bytes is part of the text output alone.
  if (request.json) {
    std::cout << "{" << StatusJson(status);
    if (!EFI_ERROR(status)) {
      std::cout << ", \"maximum_storage_size\": " << maximumStorage
                << ", \"remaining_storage_size\": " << remainingStorage
                << ", \"maximum_variable_size\": " << maximumVariable;
    }
    std::cout << "}\n";
    return EFI_ERROR(status) ? kExitFailed : kExitOk;
  }

  const VariableStore &main = session->Main();
  // This is measured from the store itself and does not depend on the query, so the table is
  // printed even when QueryVariableInfo refuses the attributes.
  const StoreUsage usage = MeasureStoreUsage(main);
  const ImageLayout &layout = session->Layout();
  std::ostringstream out;
  char line[160];
  out << "Image:      " << request.image << ", "
      << (layout.Backup ? "two areas (active and backup)" : "one area") << " of "
      << Hex(layout.AreaSize) << " bytes";
  if (layout.Backup) {
    out << ", active area at offset " << Hex(session->ActiveAreaOffset());
  }
  out << "\n";
  out << "Main store: " << Hex(main.Length) << " bytes (" << main.Length << "), "
      << usage.LiveVariables << " live variable" << (usage.LiveVariables == 1 ? "" : "s") << "\n";
  const struct {
    const char *label;
    std::uint64_t bytes;
    const char *meaning;
  } rows[] = {
      {"header", usage.Header, "store area header"},
      {"live", usage.Live, "first record and latest instance of each live variable"},
      {"superseded", usage.Superseded, "older instances and deleted variables (reclaimable)"},
      {"damaged", usage.Damaged, "incomplete or damaged records"},
      {"free", usage.Free, "between the last record and the GuidTable"},
      {"GuidTable", usage.GuidBytes, nullptr},
  };
  for (const auto &row : rows) {
    // The GuidTable row has no fixed text, since its meaning includes a count: one entry reads "1
    // entry of 16 bytes", two read "2 entries of 16 bytes".
    std::string meaning = row.meaning != nullptr
                              ? row.meaning
                              : std::to_string(usage.GuidEntries) + " entr" +
                                    (usage.GuidEntries == 1 ? "y" : "ies") + " of 16 bytes";
    std::snprintf(line, sizeof line, "  %-11s %10llu  %s\n", row.label,
                  static_cast<unsigned long long>(row.bytes), meaning.c_str());
    out << line;
  }
  std::snprintf(line, sizeof line, "0x%02X", static_cast<unsigned>(attributes));
  out << "QueryVariableInfo (attributes " << line;
  if (const std::string names = AttributeNames(attributes); !names.empty()) {
    out << " " << names;
  }
  out << "): " << StatusText(status) << "\n";
  if (!EFI_ERROR(status)) {
    const struct {
      const char *label;
      UINT64 value;
    } figures[] = {{"maximum storage size", maximumStorage},
                   {"remaining storage size", remainingStorage},
                   {"maximum variable size", maximumVariable}};
    for (const auto &figure : figures) {
      std::snprintf(line, sizeof line, "  %-23s %10llu\n", figure.label,
                    static_cast<unsigned long long>(figure.value));
      out << line;
    }
  }
  std::cout << out.str();
  return EFI_ERROR(status) ? kExitFailed : kExitOk;
}

int Usage(const std::string &message) {
  std::cerr << "smmvars: " << message << "\n(see smmvars --help)\n";
  return kExitUsage;
}

// The usage of one command: its lines of the general usage, the options it takes, and the
// notes that follow the option list.
std::string CommandUsage(const std::string &command, const std::vector<std::string> &accepted) {
  const std::string text = kUsage;
  const size_t options = text.find("\noptions:\n");
  // Finds the blank line that closes the option list. If the heading was not found, options + 1
  // wraps to 0 and the search is still defined; the test below then returns the full text.
  const size_t notes = text.find("\n\n", options + 1);
  // The newline, the indent and " IMAGE" tie the match to the start of a command's entry, so a
  // mention of the command elsewhere in the text is not taken for it.
  const std::string marker = "\n  " + command + " IMAGE";
  const size_t start = text.find(marker);
  if (start == std::string::npos || options == std::string::npos || notes == std::string::npos) {
    return text;
  }
  // An entry is a line indented by two, with its continuation lines indented further.
  const auto entryEnd = [&](size_t from, size_t limit) {
    // from is the newline before an entry. Each step goes to the next line indented by at least
    // two, and a third blank marks it as a continuation. The result is the newline before the next
    // entry, or the limit if the section ends first.
    size_t end = from;
    do {
      end = text.find("\n  ", end + 1);
    } while (end != std::string::npos && end < limit && text[end + 3] == ' ');
    return std::min(end, limit);
  };
  // Skipping two characters drops the newline and one of the two blanks. The other blank separates
  // "smmvars" from the command name.
  std::string out = "usage: smmvars" + text.substr(start + 2, entryEnd(start, options) - start - 2);
  // The last command's entry runs up to the options heading and brings along the end of the blank
  // line before it. Removing newlines gives the same spacing for every command.
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  out += "\n\noptions:";
  // The 9 is the length of the newline and "options:", so entry starts at the newline that ends
  // the heading. Each entry carries its leading newline, which is why the heading added above has
  // none after it.
  for (size_t entry = options + 9; entry < notes;) {
    const size_t end = entryEnd(entry, notes);
    // entry + 3 skips the newline and the indent. The name ends at the first blank or newline, so
    // an entry such as "--guid GUID" gives "--guid".
    const size_t nameEnd = text.find_first_of(" \n", entry + 3);
    const std::string option = text.substr(entry + 3, nameEnd - entry - 3);
    if (option == "--help" ||
        std::find(accepted.begin(), accepted.end(), option) != accepted.end()) {
      out += text.substr(entry, end - entry);
    }
    entry = end;
  }
  return out + text.substr(notes);
}

} // namespace

int main(int argc, char **argv) {
  // The option lists decide what PrepareRequest accepts and which options CommandUsage shows. The
  // names must match the entries in kUsage, or the command's help falls back to the full text.
  static const Command kCommands[] = {
      {"create", false, {"--size", "--backup", "--force"}, Create},
      {"list", false, {"--config", "--json"}, List},
      {"get", true, {"--guid", "--config", "--json"}, Get},
      {"set",
       true,
       {"--guid", "--attributes", "--data", "--data-file", "--config", "--power-cut-after",
        "--json"},
       Set},
      {"delete", true, {"--guid", "--config", "--power-cut-after", "--json"}, Delete},
      {"info", false, {"--attributes", "--config", "--json"}, Info},
  };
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
  const std::string &name = args->positional[0];
  const auto *command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [&](const Command &c) { return name == c.name; });
  if (command == std::end(kCommands)) {
    return Usage("unknown command '" + name + "'");
  }
  // Help is answered before the request is checked, so "smmvars get --help" works without IMAGE
  // and NAME.
  if (args->Has("--help")) {
    std::cout << CommandUsage(name, command->options);
    return kExitOk;
  }
  Request request;
  // The last point at which a usage error can arise. Up to here no file has been opened.
  if (const auto problem = PrepareRequest(*command, *args, &request)) {
    return Usage(*problem);
  }
  return command->run(request);
}
