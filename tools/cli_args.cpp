// The smmvars command line: parsing and the shape checks of a request.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "auth/secure_boot_variables.h"
#include "board/board_variables.h"
#include "host/attribute_names.h"
#include "host/text.h"
#include "reasons/guid_choice.h"
#include "secureboot/certificate.h"
#include "store/flash_store.h"
#include "tools/cli.h"

namespace {

// Options that take a value; every other known --option is a flag.
const char *const kValueOptions[] = {"--config",
                                     "--guid",
                                     "--size",
                                     "--attributes",
                                     "--data",
                                     "--data-file",
                                     "--power-cut-after",
                                     "--output",
                                     "--offset",
                                     "--tear-seed",
                                     "--tears",
                                     "--jobs",
                                     "--shard",
                                     "--name",
                                     "--label",
                                     "--path",
                                     "--optional-data",
                                     "--disk",
                                     "--part",
                                     "--loader",
                                     "--format",
                                     "--from-edk2",
                                     "--completion",
                                     "--at",
                                     "--warn-days",
                                     "--require",
                                     "--pk",
                                     "--pk-key",
                                     "--kek",
                                     "--kek-key",
                                     "--db",
                                     "--dbx",
                                     "--owner",
                                     "--output-dir",
                                     "--history"};
// Options that take a value only after '=' (--wait or --wait=SECONDS).
const char *const kOptionalValueOptions[] = {"--wait"};
// Value options that may be given more than once.
const char *const kRepeatedOptions[] = {"--require", "--kek", "--db", "--dbx"};
const char *const kFlagOptions[] = {
    "--json",  "--help",       "--version", "--backup", "--force",   "--repair",     "--read-only",
    "--raw",   "--allow-drop", "--all",     "--delete", "--dry-run", "--foreground", "--merge",
    "--first", "--inactive",   "--man",     "--check",  "--append"};
// Short forms, as Unix tools take them.
struct ShortOption {
  const char *shortName;
  const char *longName;
};
const ShortOption kShortOptions[] = {{"-h", "--help"}, {"-o", "--output"}};

bool IsOneOf(const std::string &arg, const char *const *names, size_t count) {
  return std::find(names, names + count, arg) != names + count;
}

// stress: the write after --, or --merge and the reports; --tears, --jobs and --shard K/N.
std::optional<std::string> PrepareStress(const Arguments &args, Request *request) {
  request->merge = args.Has("--merge");
  if (request->merge) {
    if (args.hasRest || args.options.size() > 2 + (args.Has("--help") ? 1 : 0) ||
        (args.options.size() == 2 && !args.Has("--json"))) {
      return "'stress --merge' takes the reports and --json only";
    }
    request->reports.assign(args.positional.begin() + 1, args.positional.end());
    if (request->reports.empty()) {
      return "'stress --merge' needs the reports of the shards (stress --json output)";
    }
    request->json = args.Has("--json");
    return std::nullopt;
  }
  if (args.rest.empty()) {
    return "'stress' needs the write to sweep after --, e.g. stress IMAGE -- set NAME ...";
  }
  request->write = args.rest;
  auto count = [&](const char *option, unsigned low, unsigned high,
                   unsigned *value) -> std::optional<std::string> {
    if (!args.Has(option)) {
      return std::nullopt;
    }
    const auto n = ParseNumber(args.Value(option));
    if (!n || *n < low || *n > high) {
      return std::string(option) + " needs a number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", got '" + DisplayText(args.Value(option)) + "'";
    }
    *value = static_cast<unsigned>(*n);
    return std::nullopt;
  };
  if (auto problem = count("--tears", 1, 64, &request->tears)) {
    return problem;
  }
  if (auto problem = count("--jobs", 1, 1024, &request->jobs)) {
    return problem;
  }
  if (args.Has("--shard")) {
    const std::string &text = args.Value("--shard");
    const size_t slash = text.find('/');
    const auto k = ParseNumber(text.substr(0, slash));
    const auto n = slash == std::string::npos ? std::nullopt : ParseNumber(text.substr(slash + 1));
    if (!k || !n || *k < 1 || *n < 1 || *k > *n || *n > 100000) {
      return "--shard needs K/N with 1 <= K <= N, got '" + DisplayText(text) + "'";
    }
    request->shard = static_cast<unsigned>(*k);
    request->shards = static_cast<unsigned>(*n);
  }
  return std::nullopt;
}

} // namespace

std::optional<Arguments> ParseArguments(int argc, char **argv, std::string *error) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      args.hasRest = true;
      args.rest.assign(argv + i + 1, argv + argc);
      break;
    }
    for (const ShortOption &option : kShortOptions) {
      if (arg == option.shortName) {
        arg = option.longName;
      }
    }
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
      } else if (IsOneOf(arg, kOptionalValueOptions, std::size(kOptionalValueOptions))) {
        // The value, when given, is part of the word: a word after it is an argument.
      } else if (!IsOneOf(arg, kFlagOptions, std::size(kFlagOptions)) || eq != std::string::npos) {
        *error = "unknown option " + DisplayText(arg);
        return std::nullopt;
      }
      const bool repeats = IsOneOf(arg, kRepeatedOptions, std::size(kRepeatedOptions));
      if (args.Has(arg) && !repeats) {
        *error = "option " + arg + " given twice";
        return std::nullopt;
      }
      args.options[arg] = value;
      if (repeats) {
        args.repeated[arg].push_back(value);
      }
    } else {
      args.positional.push_back(arg);
    }
  }
  return args;
}

std::string AttributeNames(UINT32 attributes) {
  return KnownAttributeNames(attributes);
}

namespace {

const GuidName kGuidNames[] = {
    {"global", EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE: Boot####, BootOrder, PK, KEK, ..."},
    {"image-security", EFI_IMAGE_SECURITY_DATABASE_GUID,
     "EFI_IMAGE_SECURITY_DATABASE_GUID: db, dbx, dbt, dbr"},
    {"hardware-error", EFI_HARDWARE_ERROR_VARIABLE, "EFI_HARDWARE_ERROR_VARIABLE: HwErrRec####"},
    {"mor", MEMORY_ONLY_RESET_CONTROL_GUID, "MemoryOverwriteRequestControl"},
    {"mor-lock", MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID, "MemoryOverwriteRequestControlLock"},
    {"defaults", DefaultsImageGuid, "StdDefaults, MfgDefaults"},
    {"deployment-mode", DEPLOYMENT_MODE_NV_GUID, "DeploymentModeNv"},
    {"vendor-keys", VENDOR_KEYS_NV_GUID, "VendorKeysNv"},
    {"secure-boot-setup", SECURE_BOOT_SETUP_GUID, "SecureBootSetup"},
    {"setup", SetupGuid, "Setup"},
};

} // namespace

std::span<const GuidName> GuidNames() {
  return kGuidNames;
}

std::optional<EFI_GUID> ParseGuidArgument(const std::string &text) {
  for (const GuidName &known : kGuidNames) {
    if (text == known.name) {
      return known.guid;
    }
  }
  return ParseGuid(text);
}

namespace {

// boot's action, its value and the options each action takes.
std::optional<std::string> PrepareBootArguments(const Arguments &args, BootArguments *boot) {
  if (args.positional.size() >= 3) {
    boot->action = args.positional[2];
  }
  if (args.positional.size() == 4) {
    boot->value = args.positional[3];
  }
  const struct {
    const char *action;
    bool value; // takes a value
    std::vector<std::string> options;
  } kActions[] = {
      {"list", false, {}},
      {"add",
       false,
       {"--label", "--path", "--optional-data", "--disk", "--part", "--loader", "--first",
        "--inactive"}},
      {"delete", true, {}},
      {"order", true, {}},
      {"next", true, {"--delete"}},
      {"timeout", true, {"--delete"}},
  };
  const auto *action = std::find_if(std::begin(kActions), std::end(kActions),
                                    [&](const auto &a) { return boot->action == a.action; });
  if (action == std::end(kActions)) {
    return "'boot' takes list, add, delete, order, next or timeout, got '" +
           DisplayText(boot->action) + "'";
  }
  for (const std::string option : {"--label", "--path", "--optional-data", "--disk", "--part",
                                   "--loader", "--first", "--inactive", "--delete"}) {
    if (args.Has(option) && std::find(action->options.begin(), action->options.end(), option) ==
                                action->options.end()) {
      return "'boot " + boot->action + "' does not take " + option;
    }
  }
  const bool deletes = args.Has("--delete");
  if (action->value && boot->value.empty() && !deletes) {
    return "'boot " + boot->action + "' needs " +
           (boot->action == "order"     ? "the entries' numbers, as 0001,0000"
            : boot->action == "timeout" ? "a number of seconds (or --delete)"
            : boot->action == "next"    ? "an entry's number (or --delete)"
                                        : "an entry's number");
  }
  if ((!action->value || deletes) && args.positional.size() == 4) {
    return "'boot " + boot->action + "' takes no value" + (deletes ? " with --delete" : "");
  }
  if (boot->action != "add") {
    return std::nullopt;
  }
  if (!args.Has("--label")) {
    return "'boot add' needs --label TEXT";
  }
  boot->label = args.Value("--label");
  const bool byDisk = args.Has("--disk") || args.Has("--part") || args.Has("--loader");
  if (args.Has("--path") == byDisk) {
    return "'boot add' needs --path DEVICE-PATH, or --disk FILE --part N --loader PATH";
  }
  if (byDisk) {
    if (!args.Has("--disk") || !args.Has("--part") || !args.Has("--loader")) {
      return "'boot add' needs --disk, --part and --loader together";
    }
    const auto part = ParseNumber(args.Value("--part"));
    if (!part || *part == 0 || *part > 0xFFFFFFFFu) {
      return "--part needs a partition number from 1, got '" + DisplayText(args.Value("--part")) +
             "'";
    }
    boot->disk = args.Value("--disk");
    boot->part = static_cast<std::uint32_t>(*part);
    boot->loader = args.Value("--loader");
  } else {
    boot->path = args.Value("--path");
  }
  if (args.Has("--optional-data")) {
    const auto bytes = ParseHex(args.Value("--optional-data"));
    if (!bytes) {
      return "--optional-data needs hex digits, two per byte";
    }
    boot->optionalData.assign(bytes->begin(), bytes->end());
  }
  boot->first = args.Has("--first");
  boot->inactive = args.Has("--inactive");
  return std::nullopt;
}

// The options of secureboot, enroll, apply and records --history.
std::optional<std::string> PrepareSecureBootOptions(const Arguments &args, Request *request) {
  request->check = args.Has("--check");
  if (args.Has("--at")) {
    request->at = ParseDate(args.Value("--at"));
    if (!request->at) {
      return "--at needs a date, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC), got '" +
             DisplayText(args.Value("--at")) + "'";
    }
  }
  if (args.Has("--warn-days")) {
    const auto days = ParseNumber(args.Value("--warn-days"));
    if (!days || *days > 36500) {
      return "--warn-days needs a number of days up to 36500, got '" +
             DisplayText(args.Value("--warn-days")) + "'";
    }
    request->warnDays = static_cast<int>(*days);
  }
  request->require = args.Values("--require");
  const auto path = [&](const char *option, std::optional<std::string> *out) -> bool {
    if (args.Has(option)) {
      *out = args.Value(option);
    }
    return !out->has_value() || !(*out)->empty();
  };
  for (const auto &[option, out] :
       {std::pair<const char *, std::optional<std::string> *>{"--pk", &request->pk},
        {"--pk-key", &request->pkKey},
        {"--kek-key", &request->kekKey},
        {"--output-dir", &request->outputDir}}) {
    if (!path(option, out)) {
      return std::string(option) + " needs a file name";
    }
  }
  request->kek = args.Values("--kek");
  request->db = args.Values("--db");
  request->dbx = args.Values("--dbx");
  if (args.Has("--owner")) {
    request->owner = ParseGuid(args.Value("--owner"));
    if (!request->owner) {
      return "--owner needs a GUID in registry format, got '" + DisplayText(args.Value("--owner")) +
             "'";
    }
  }
  request->append = args.Has("--append");
  if (args.Has("--history")) {
    const auto name = Utf8ToUcs2(args.Value("--history"));
    if (!name || name->empty()) {
      return "--history needs the name of a variable";
    }
    request->history = *name;
    // The image-security names live under their own GUID unless --guid says otherwise.
    if (!request->guidGiven &&
        (*name == u"db" || *name == u"dbx" || *name == u"dbt" || *name == u"dbr")) {
      request->guid = EFI_IMAGE_SECURITY_DATABASE_GUID;
    }
  }
  return std::nullopt;
}

// The positional arguments a command takes (IMAGE, then NAME, a second image or a target),
// and the options it accepts.
std::optional<std::string> PreparePositionals(const Command &command, const Arguments &args,
                                              Request *request) {
  const std::string name = command.name;
  // import --from-edk2 FILE: the store to import is the option's, not a DIR.
  const bool fromEdk2 = name == "import" && args.Has("--from-edk2");
  const bool secondPath =
      command.withName || command.twoImages || (command.target != nullptr && !fromEdk2);
  const size_t positionals = secondPath ? 3 : 2;
  const bool countFits = command.action ? args.positional.size() >= 2 && args.positional.size() <= 4
                         : command.files ? args.positional.size() >= 3
                                         : args.positional.size() == positionals;
  if (command.files != nullptr && countFits) {
    request->files.assign(args.positional.begin() + 2, args.positional.end());
  }
  if (!countFits) {
    if (command.action) {
      return "'" + name + "' takes IMAGE, then an action and its value";
    }
    if (command.files != nullptr) {
      return "'" + name + "' takes IMAGE and " + command.files;
    }
    return "'" + name + "' takes " +
           (command.withName            ? std::string("IMAGE and NAME")
            : command.twoImages         ? std::string("two images, IMAGE1 and IMAGE2")
            : command.target != nullptr ? "IMAGE and " + std::string(command.target)
                                        : std::string("IMAGE only"));
  }
  if (command.twoImages) {
    request->image2 = args.positional[2];
    if (request->image2.empty()) {
      return "IMAGE2 is empty";
    }
  }
  for (const auto &[option, value] : args.options) {
    if (option != "--help" && std::find(command.options.begin(), command.options.end(), option) ==
                                  command.options.end()) {
      return "'" + name + "' does not take " + option;
    }
  }
  request->image = args.positional[1];
  if (request->image.empty()) {
    return "IMAGE is empty";
  }
  if (fromEdk2) {
    request->fromEdk2 = args.Value("--from-edk2");
    if (request->fromEdk2->empty()) {
      return "--from-edk2 needs a file name";
    }
  } else if (command.target != nullptr) {
    request->target = args.positional[2];
    if (request->target.empty()) {
      return std::string(command.target) + " is empty";
    }
  }
  if (command.withName) {
    request->nameText = args.positional[2];
    if (request->nameText.empty()) {
      return "NAME is empty: a variable needs a name of at least one character";
    }
    const auto name16 = Utf8ToUcs2(request->nameText);
    if (!name16) {
      return "NAME must be UTF-8 text of characters in the 16-bit range (up to U+FFFF)";
    }
    request->name = *name16;
  }
  return std::nullopt;
}

// --guid, and NAME in the efivarfs form Name-GUID: the GUID is the last 36 characters.
std::optional<std::string> PrepareGuid(const Command &command, const Arguments &args,
                                       Request *request) {
  if (args.Has("--guid")) {
    const auto guid = ParseGuidArgument(args.Value("--guid"));
    if (!guid) {
      return "--guid needs a GUID in registry format or a name the tool knows (see --help), "
             "got '" +
             DisplayText(args.Value("--guid")) + "'";
    }
    request->guid = *guid;
    request->guidGiven = true;
  }
  constexpr size_t kGuidText = 36;
  if (command.withName && request->name.size() > kGuidText + 1 &&
      request->name[request->name.size() - kGuidText - 1] == u'-') {
    const std::string text = request->nameText.substr(request->nameText.size() - kGuidText);
    if (const auto guid = ParseGuid(text)) {
      if (args.Has("--guid") && !GuidEqual(&*guid, &request->guid)) {
        return "NAME names the GUID " + text + " and --guid another";
      }
      request->guid = *guid;
      request->guidGiven = true;
      request->name.resize(request->name.size() - kGuidText - 1);
      request->nameText.resize(request->nameText.size() - kGuidText - 1);
    }
  }
  // A name the driver keeps under one GUID takes it when none is given (db, dbx, dbt, dbr the
  // image security GUID; PK, KEK, BootOrder, Boot#### the global one).
  if (command.withName && !request->guidGiven) {
    if (const std::optional<GuidChoice> choice = GuidForName(request->name)) {
      request->guid = choice->guid;
      if (!(choice->guid == EFI_GLOBAL_VARIABLE)) {
        request->guidChoice = "no --guid given: " + DisplayText(request->nameText) + " is " +
                              choice->why + ", taken under " + GuidWithLabel(choice->guid);
      }
    }
  }
  return std::nullopt;
}

// The form of every option's value, whatever the command.
std::optional<std::string> PrepareOptionValues(const Arguments &args, Request *request) {
  if (args.Has("--name")) {
    request->namePattern = args.Value("--name");
  }
  if (args.Has("--config")) {
    const auto config = ParseNumber(args.Value("--config"));
    if (!config || (*config & ~std::uint64_t{0x05}) != 0) {
      return "--config takes the bits 0x01 and 0x04, got '" + DisplayText(args.Value("--config")) +
             "'";
    }
    request->config = static_cast<UINT32>(*config);
  }
  if (args.Has("--attributes")) {
    request->attributes = ParseAttributes(args.Value("--attributes"));
    if (!request->attributes) {
      return "--attributes needs a number or names from NV,BS,RT,HR,AW,AT,AP, got '" +
             DisplayText(args.Value("--attributes")) + "'";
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
      return "--power-cut-after needs a number from 1, got '" +
             DisplayText(args.Value("--power-cut-after")) + "'";
    }
    request->powerCutAfter = *n;
  }
  if (args.Has("--tear-seed")) {
    const auto n = ParseNumber(args.Value("--tear-seed"));
    if (!n || *n == 0 || !args.Has("--power-cut-after")) {
      return "--tear-seed needs a number from 1 and --power-cut-after, got '" +
             DisplayText(args.Value("--tear-seed")) + "'";
    }
    request->tearSeed = *n;
  }
  if (args.Has("--size")) {
    const auto size = ParseNumber(args.Value("--size"));
    if (!size || *size % FLASH_BLOCK_SIZE != 0 || *size < IMAGE_MIN_AREA_SIZE ||
        *size > IMAGE_MAX_AREA_SIZE) {
      return "--size needs a multiple of 4096 from 0x1000 to 0x1000000, got '" +
             DisplayText(args.Value("--size")) + "'";
    }
    request->size = *size;
    request->sizeGiven = true;
  }
  if (args.Has("--format")) {
    request->format = args.Value("--format");
    if (request->format != "dir" && request->format != "json" && request->format != "edk2") {
      return "--format takes dir, json or edk2, got '" + DisplayText(request->format) + "'";
    }
  }
  request->backup = args.Has("--backup");
  request->force = args.Has("--force");
  request->repair = args.Has("--repair");
  request->json = args.Has("--json");
  request->readOnly = args.Has("--read-only");
  request->allowDrop = args.Has("--allow-drop");
  request->raw = args.Has("--raw");
  if (args.Has("--output")) {
    request->output = args.Value("--output");
    if (request->output->empty()) {
      return "--output needs a file name";
    }
  }
  if (args.Has("--offset")) {
    const auto offset = ParseNumber(args.Value("--offset"));
    if (!offset || *offset % FLASH_BLOCK_SIZE != 0) {
      return "--offset needs a multiple of 4096 (where a store area begins), got '" +
             DisplayText(args.Value("--offset")) + "'";
    }
    request->offset = *offset;
  }
  if (args.Has("--wait")) {
    const std::string &text = args.Value("--wait");
    request->wait.seconds.reset(); // --wait alone: until the image is free
    if (!text.empty()) {
      char *end = nullptr;
      errno = 0;
      const double seconds = std::strtod(text.c_str(), &end);
      if (errno != 0 || end != text.c_str() + text.size() || !(seconds >= 0) ||
          seconds > 86400 * 365 || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return "--wait takes a number of seconds (--wait=SECONDS), got '" + DisplayText(text) + "'";
      }
      request->wait.seconds = seconds;
    }
  }
  if (const auto problem = PrepareSecureBootOptions(args, request)) {
    return problem;
  }
  request->all = args.Has("--all");
  request->deleteMissing = args.Has("--delete");
  request->dryRun = args.Has("--dry-run");
  request->foreground = args.Has("--foreground");
  return std::nullopt;
}

} // namespace

std::optional<std::string> CheckGetRequest(const Request &request) {
  if (request.raw && request.output) {
    return "'get' takes --raw or --output, not both";
  }
  if ((request.raw || request.output) && request.json) {
    return "'get' takes --json, or --raw or --output, not both";
  }
  return std::nullopt;
}

std::optional<std::string> CheckSetRequest(const Request &request) {
  if (!request.attributes) {
    return "'set' needs --attributes";
  }
  if (request.data.has_value() == request.dataFile.has_value()) {
    return "'set' needs exactly one of --data and --data-file";
  }
  return std::nullopt;
}

std::optional<std::string> CheckExportRequest(const Request &request) {
  if (request.sizeGiven && request.format != "edk2") {
    return "'export' takes --size with --format edk2 only";
  }
  if (request.format != "dir" && (request.all || request.force)) {
    return "'export' takes --all and --force with --format dir only";
  }
  return std::nullopt;
}

std::optional<std::string> PrepareRequest(const Command &command, const Arguments &args,
                                          Request *request) {
  const std::string name = command.name;
  if (args.hasRest && name != "stress") {
    return "only 'stress' takes a command after --";
  }
  if (name == "stress") {
    if (const auto problem = PrepareStress(args, request)) {
      return problem;
    }
    if (request->merge) {
      return std::nullopt; // the reports to merge, and no image
    }
  }
  if (auto problem = PreparePositionals(command, args, request)) {
    return problem;
  }
  if (auto problem = PrepareGuid(command, args, request)) {
    return problem;
  }
  if (auto problem = PrepareOptionValues(args, request)) {
    return problem;
  }
  if (command.action) {
    if (auto problem = PrepareBootArguments(args, &request->boot)) {
      return problem;
    }
  }
  return command.check != nullptr ? command.check(*request) : std::nullopt;
}
