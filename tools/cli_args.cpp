// The smmvars command line: the words split into options and arguments, the readers of
// option values, and a command line read into one command's options as the table says.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "auth/secure_boot_variables.h"
#include "board/board_variables.h"
#include "host/attribute_names.h"
#include "host/text.h"
#include "reasons/guid_choice.h"
#include "secureboot/certificate.h"
#include "store/flash_store.h"
#include "tools/cli.h"

namespace {

// Compares the long name exactly. The lists in the table leave out --help, so a caller that must
// let it through tests for it separately, as PreparePositionals does.
bool Accepts(const Command &command, const std::string &option) {
  return std::find(command.options.begin(), command.options.end(), option) != command.options.end();
}

} // namespace

// Works on form alone: whether the command takes an option, and whether its value makes sense, is
// settled later by ReadCommandLine. The loop skips the program name, so positional[0] is the
// command word and positional[1] the image.
std::optional<Arguments> ParseArguments(int argc, char **argv, std::string *error) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The words after it are copied untouched, even those that look like options of this tool.
    // hasRest is kept apart from rest because "--" may be the last word and leave rest empty.
    if (arg == "--") {
      args.hasRest = true;
      args.rest.assign(argv + i + 1, argv + argc);
      break;
    }
    // A short name is turned into the long one before the word is split, so the rest of the loop
    // knows long names alone. The whole word has to match: a short name with a value joined to it
    // is not expanded.
    for (const OptionDeclaration &option : OptionDeclarations()) {
      if (option.shortName != nullptr && arg == option.shortName) {
        arg = option.name;
      }
    }
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string value;
      // The split is at the first equals sign, so --data-file=a=b gives the option --data-file and
      // the value "a=b".
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
      const OptionDeclaration *option = FindOption(arg);
      // An unknown option gets the kind None here and so falls through to the last branch below,
      // which refuses it together with a flag that was given a value.
      const OptionValue kind = option != nullptr ? option->value : OptionValue::None;
      if (kind == OptionValue::Required || kind == OptionValue::Repeated) {
        // Without an equals sign the next word is the value whatever it looks like, even when it
        // starts with "--". With one, an empty value such as --size= passes here and is left to
        // the option's reader.
        if (eq == std::string::npos) {
          if (i + 1 >= argc) {
            *error = "option " + arg + " needs a value";
            return std::nullopt;
          }
          value = argv[++i];
        }
      } else if (kind == OptionValue::AfterEquals) {
        // The value, when given, is part of the word: a word after it is an argument.
      } else if (option == nullptr || eq != std::string::npos) {
        *error = "unknown option " + DisplayText(arg);
        return std::nullopt;
      }
      const bool repeats = kind == OptionValue::Repeated;
      // The options map holds one value per name, so a second one would silently replace the
      // first. Options of the kind Repeated are let through because all their values are kept in
      // args.repeated.
      if (args.Has(arg) && !repeats) {
        *error = "option " + arg + " given twice";
        return std::nullopt;
      }
      args.options[arg] = value;
      // A repeated option goes into both maps, since Has looks in options and Values in repeated.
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

// The span points into a static table, so it stays valid for the whole run.
std::span<const GuidName> GuidNames() {
  return kGuidNames;
}

// The short names are tried first and must match exactly, case included. Other text goes to
// ParseGuid, whose empty result is passed on as the failure.
std::optional<EFI_GUID> ParseGuidArgument(const std::string &text) {
  for (const GuidName &known : kGuidNames) {
    if (text == known.name) {
      return known.guid;
    }
  }
  return ParseGuid(text);
}

// ---- The value readers the option declarations name ---------------------------------------

const std::string &OptionValueText(const Arguments &args, const char *name) {
  // Value uses map::at, which throws when the option was not given. ReadStep calls a reader after
  // checking Has, which keeps that from happening.
  return args.Value(name);
}

std::vector<std::string> OptionValuesOf(const Arguments &args, const char *name) {
  return args.Values(name);
}

// Reports no problem and stores nothing, whatever the value is.
std::optional<std::string> NoReader(const OptionSink &, const Arguments &, const char *) {
  return std::nullopt;
}

std::optional<std::string> ReadConfig(const char *, const std::string &text, UINT32 *config) {
  const auto value = ParseNumber(text);
  // The mask is applied to the full 64-bit number before it is narrowed, so 0x100000001 is refused
  // and not cut down to 1. 0, 1, 4 and 5 are the values that pass.
  if (!value || (*value & ~std::uint64_t{0x05}) != 0) {
    return "--config takes the bits 0x01 and 0x04, got '" + DisplayText(text) + "'";
  }
  *config = static_cast<UINT32>(*value);
  return std::nullopt;
}

std::optional<std::string> ReadAttributesValue(const char *, const std::string &text,
                                               std::optional<UINT32> *attributes) {
  *attributes = ParseAttributes(text);
  // The test asks whether the optional holds a value, not whether that value is nonzero, so
  // attributes of 0 are not mistaken for a failure.
  if (!*attributes) {
    return "--attributes needs a number or names from NV,BS,RT,HR,AW,AT,AP, got '" +
           DisplayText(text) + "'";
  }
  return std::nullopt;
}

// The result is an optional so that CheckSetRequest can tell a missing --data from one that was
// given.
std::optional<std::string> ReadHexData(const char *, const std::string &text,
                                       std::optional<std::vector<UINT8>> *data) {
  const auto bytes = ParseHex(text);
  if (!bytes) {
    return "--data needs hex digits, two per byte";
  }
  *data = std::vector<UINT8>(bytes->begin(), bytes->end());
  return std::nullopt;
}

std::optional<std::string> ReadPowerCut(const char *, const std::string &text,
                                        std::uint64_t *after) {
  const auto n = ParseNumber(text);
  // Zero is refused because a powerCutAfter of 0 means that no cut was asked for, which is how
  // ReadTearSeed reads it.
  if (!n || *n == 0) {
    return "--power-cut-after needs a number from 1, got '" + DisplayText(text) + "'";
  }
  *after = *n;
  return std::nullopt;
}

// Read after --power-cut-after, whose value is then known to be good when given.
std::optional<std::string> ReadTearSeed(const char *, const std::string &text,
                                        const OptionSink &sink) {
  // The seed depends on the cut already stored in the same family: --tear-seed 5 alone finds
  // powerCutAfter at 0 and is refused, wherever the user put the options on the command line.
  PowerCutOptions *cut = sink.Get<PowerCutOptions>();
  const auto n = ParseNumber(text);
  if (!n || *n == 0 || cut->powerCutAfter == 0) {
    return "--tear-seed needs a number from 1 and --power-cut-after, got '" + DisplayText(text) +
           "'";
  }
  cut->tearSeed = *n;
  return std::nullopt;
}

std::optional<std::string> ReadSize(const char *, const std::string &text, const OptionSink &sink) {
  FileOptions *file = sink.Get<FileOptions>();
  const auto size = ParseNumber(text);
  // Zero is a multiple of the block size, so it takes the lower bound to refuse it. 0x1800 lies
  // within the range but leaves a remainder of 0x800.
  if (!size || *size % FLASH_BLOCK_SIZE != 0 || *size < IMAGE_MIN_AREA_SIZE ||
      *size > IMAGE_MAX_AREA_SIZE) {
    return "--size needs a multiple of 4096 from 0x1000 to 0x1000000, got '" + DisplayText(text) +
           "'";
  }
  file->size = *size;
  // Records that the size was typed, so that CheckExportRequest can refuse it with another format
  // without guessing from the number.
  file->sizeGiven = true;
  return std::nullopt;
}

std::optional<std::string> ReadFormat(const char *, const std::string &text, std::string *format) {
  *format = text;
  // The text is stored before it is checked, so a refused format stays in the options. That does
  // no harm as long as callers drop the options when a problem comes back, as PrepareCommand does.
  if (text != "dir" && text != "json" && text != "edk2") {
    return "--format takes dir, json or edk2, got '" + DisplayText(text) + "'";
  }
  return std::nullopt;
}

// The option's name comes in as a parameter and goes into the message, so one reader can serve
// several options that take a file.
std::optional<std::string> ReadFileName(const char *option, const std::string &text,
                                        std::optional<std::string> *path) {
  *path = text;
  if (text.empty()) {
    return std::string(option) + " needs a file name";
  }
  return std::nullopt;
}

std::optional<std::string> ReadOffset(const char *, const std::string &text,
                                      std::optional<UINT64> *offset) {
  const auto value = ParseNumber(text);
  // Offset 0 passes, being a multiple of the block size. The optional keeps it apart from an
  // offset that was not given.
  if (!value || *value % FLASH_BLOCK_SIZE != 0) {
    return "--offset needs a multiple of 4096 (where a store area begins), got '" +
           DisplayText(text) + "'";
  }
  *offset = *value;
  return std::nullopt;
}

std::optional<std::string> ReadWait(const char *, const std::string &text, LockWait *wait) {
  wait->seconds.reset(); // --wait alone: until the image is free
  // Both --wait and --wait= arrive here as empty text, so both leave seconds unset and wait
  // without a limit.
  if (!text.empty()) {
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older error would otherwise
    // be taken for one of this call.
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text, which refuses "5s". The negated comparison
    // catches NaN as well as negative numbers, and the digit test refuses what strtod would accept
    // at the front: blanks, a sign, "inf" or ".5". The upper limit is 365 days, 31536000 seconds.
    if (errno != 0 || end != text.c_str() + text.size() || !(seconds >= 0) ||
        seconds > 86400 * 365 || !std::isdigit(static_cast<unsigned char>(text[0]))) {
      return "--wait takes a number of seconds (--wait=SECONDS), got '" + DisplayText(text) + "'";
    }
    wait->seconds = seconds;
  }
  return std::nullopt;
}

std::optional<std::string> ReadDate(const char *, const std::string &text,
                                    std::optional<std::int64_t> *at) {
  *at = ParseDate(text);
  // A date that does not parse leaves the optional empty, so no earlier value survives a failure.
  if (!*at) {
    return "--at needs a date, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC), got '" +
           DisplayText(text) + "'";
  }
  return std::nullopt;
}

std::optional<std::string> ReadWarnDays(const char *, const std::string &text, int *days) {
  const auto n = ParseNumber(text);
  // Zero days is accepted. The upper bound also makes the cast to int below lossless.
  if (!n || *n > 36500) {
    return "--warn-days needs a number of days up to 36500, got '" + DisplayText(text) + "'";
  }
  *days = static_cast<int>(*n);
  return std::nullopt;
}

// Takes registry format alone: the short names that --guid knows, such as "global", are refused
// here because this calls ParseGuid and not ParseGuidArgument.
std::optional<std::string> ReadOwner(const char *, const std::string &text,
                                     std::optional<EFI_GUID> *owner) {
  *owner = ParseGuid(text);
  if (!*owner) {
    return "--owner needs a GUID in registry format, got '" + DisplayText(text) + "'";
  }
  return std::nullopt;
}

// Read after --guid: the image-security names live under their own GUID unless --guid says
// otherwise.
std::optional<std::string> ReadHistory(const char *, const std::string &text,
                                       const OptionSink &sink) {
  // The text must convert to 16-bit characters and hold at least one of them. The two failures
  // share one message.
  const auto name = Utf8ToUcs2(text);
  if (!name || name->empty()) {
    return "--history needs the name of a variable";
  }
  sink.Get<HistoryOptions>()->history = *name;
  VariableOptions *variable = sink.Get<VariableOptions>();
  // With --history dbx alone the GUID becomes the image security one; with --guid global as well
  // it stays global. The names are compared exactly, so "DB" gets no such default.
  if (!variable->guidGiven &&
      (*name == u"db" || *name == u"dbx" || *name == u"dbt" || *name == u"dbr")) {
    variable->guid = EFI_IMAGE_SECURITY_DATABASE_GUID;
  }
  return std::nullopt;
}

std::optional<std::string> ReadGuidOption(const char *, const std::string &text,
                                          const OptionSink &sink) {
  const auto guid = ParseGuidArgument(text);
  if (!guid) {
    return "--guid needs a GUID in registry format or a name the tool knows (see --help), "
           "got '" +
           DisplayText(text) + "'";
  }
  VariableOptions *variable = sink.Get<VariableOptions>();
  variable->guid = *guid;
  // Marks the GUID as the user's choice, which keeps ReadHistory and SettleGuid from putting a
  // default in its place.
  variable->guidGiven = true;
  return std::nullopt;
}

namespace {

// Both bounds are inclusive. They are compared with the full 64-bit number, so 4294967297 is
// refused and does not wrap to 1 in the cast.
std::optional<std::string> ReadCount(const char *option, const std::string &text, unsigned low,
                                     unsigned high, unsigned *value) {
  const auto n = ParseNumber(text);
  if (!n || *n < low || *n > high) {
    return std::string(option) + " needs a number from " + std::to_string(low) + " to " +
           std::to_string(high) + ", got '" + DisplayText(text) + "'";
  }
  *value = static_cast<unsigned>(*n);
  return std::nullopt;
}

} // namespace

std::optional<std::string> ReadTears(const char *option, const std::string &text, unsigned *tears) {
  return ReadCount(option, text, 1, 64, tears);
}

std::optional<std::string> ReadJobs(const char *option, const std::string &text, unsigned *jobs) {
  return ReadCount(option, text, 1, 1024, jobs);
}

std::optional<std::string> ReadShard(const char *, const std::string &text,
                                     const OptionSink &sink) {
  // "2/8" gives K = 2 and N = 8. Without a slash, substr takes the whole text as K and N stays
  // empty, so "2" is refused.
  const size_t slash = text.find('/');
  const auto k = ParseNumber(text.substr(0, slash));
  const auto n = slash == std::string::npos ? std::nullopt : ParseNumber(text.substr(slash + 1));
  // K counts from 1, so 8/8 is the last shard and 0/8 is refused. The limit on N bounds K too,
  // which keeps both casts lossless.
  if (!k || !n || *k < 1 || *n < 1 || *k > *n || *n > 100000) {
    return "--shard needs K/N with 1 <= K <= N, got '" + DisplayText(text) + "'";
  }
  SweepOptions *sweep = sink.Get<SweepOptions>();
  sweep->shard = static_cast<unsigned>(*k);
  sweep->shards = static_cast<unsigned>(*n);
  return std::nullopt;
}

std::optional<std::string> ReadPart(const char *, const std::string &text, std::uint32_t *part) {
  const auto n = ParseNumber(text);
  // The upper bound is the largest 32-bit number, so the cast below loses nothing.
  if (!n || *n == 0 || *n > 0xFFFFFFFFu) {
    return "--part needs a partition number from 1, got '" + DisplayText(text) + "'";
  }
  *part = static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

std::optional<std::string> ReadOptionalData(const char *, const std::string &text,
                                            std::vector<UINT8> *data) {
  const auto bytes = ParseHex(text);
  if (!bytes) {
    return "--optional-data needs hex digits, two per byte";
  }
  // Replaces what the vector held, so the result is exactly the bytes of this option.
  data->assign(bytes->begin(), bytes->end());
  return std::nullopt;
}

// ---- Reading a command line ---------------------------------------------------------------

namespace {

// The values of the options given for `step`, in the order the declarations list them.
std::optional<std::string> ReadStep(const Command &command, const Arguments &args,
                                    const OptionSink &sink, OptionStep step) {
  // The walk follows the declarations and not the user's words, so the reading order is the same
  // however the line was typed. ReadTearSeed relies on this to find the power cut already stored.
  for (const OptionDeclaration &option : OptionDeclarations()) {
    // An option the command does not accept is passed over in silence here; PreparePositionals is
    // what reports it. A negative family means that the option has no place in the options
    // structs.
    if (option.step == step && option.family >= 0 && args.Has(option.name) &&
        Accepts(command, option.name)) {
      // The first problem ends the step. Values read before it stay in the sink.
      if (auto problem = option.read(sink, args, option.name)) {
        return problem;
      }
    }
  }
  return std::nullopt;
}

// stress: the write after --, or --merge and the reports (and no image).
std::optional<std::string> PrepareSweep(const Arguments &args, const OptionSink &sink) {
  SweepOptions *sweep = sink.Get<SweepOptions>();
  sweep->merge = args.Has("--merge");
  if (sweep->merge) {
    // The count works because options holds each name once: --merge alone makes one and --merge
    // --json makes two, while --merge with --offset makes two without --json and is refused.
    if (args.hasRest || args.options.size() > 2 + (args.Has("--help") ? 1 : 0) ||
        (args.options.size() == 2 && !args.Has("--json"))) {
      return "'stress --merge' takes the reports and --json only";
    }
    // positional[0] is the word "stress", so the reports start at the second word.
    sweep->reports.assign(args.positional.begin() + 1, args.positional.end());
    if (sweep->reports.empty()) {
      return "'stress --merge' needs the reports of the shards (stress --json output)";
    }
    // This is set by hand because ReadCommandLine returns right after a merge and never reaches
    // the steps that read option values.
    sink.Get<ImageOptions>()->json = args.Has("--json");
    return std::nullopt;
  }
  // Covers both a missing "--" and one with nothing after it.
  if (args.rest.empty()) {
    return "'stress' needs the write to sweep after --, e.g. stress IMAGE -- set NAME ...";
  }
  sweep->write = args.rest;
  return std::nullopt;
}

// boot's action and its value, and whether the action takes the options given; the entry
// options of add are read after it (OptionStep::BootAction).
std::optional<std::string> PrepareBootAction(const Arguments &args, BootArguments *boot) {
  // The words are the command, IMAGE, the action and its value. PreparePositionals has already
  // held their number to between two and four. When no action is typed, boot->action keeps the
  // value its options start with, and the lookup below judges that one.
  if (args.positional.size() >= 3) {
    boot->action = args.positional[2];
  }
  if (args.positional.size() == 4) {
    boot->value = args.positional[3];
  }
  // Each row gives the action, whether it takes a value, and which of the options listed further
  // down go with it. Options that are not in that list are not judged by action.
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
  // This list has to name each option that appears in a row above; one left out would be accepted
  // with all actions. For example, "boot IMAGE list --first" is refused because the row of list is
  // empty.
  for (const std::string option : {"--label", "--path", "--optional-data", "--disk", "--part",
                                   "--loader", "--first", "--inactive", "--delete"}) {
    if (args.Has(option) && std::find(action->options.begin(), action->options.end(), option) ==
                                action->options.end()) {
      return "'boot " + boot->action + "' does not take " + option;
    }
  }
  const bool deletes = args.Has("--delete");
  // An empty word typed as the value counts as missing too. "boot IMAGE timeout" is refused here,
  // while the same with --delete needs no value and goes on.
  if (action->value && boot->value.empty() && !deletes) {
    return "'boot " + boot->action + "' needs " +
           (boot->action == "order"     ? "the entries' numbers, as 0001,0000"
            : boot->action == "timeout" ? "a number of seconds (or --delete)"
            : boot->action == "next"    ? "an entry's number (or --delete)"
                                        : "an entry's number");
  }
  // Counts words and does not look at the value, so even an empty extra word is refused. "boot
  // IMAGE next 0001 --delete" ends here, since --delete and a value contradict each other.
  if ((!action->value || deletes) && args.positional.size() == 4) {
    return "'boot " + boot->action + "' takes no value" + (deletes ? " with --delete" : "");
  }
  // The rules below are about describing a new entry, so the other actions are done at this point.
  if (boot->action != "add") {
    return std::nullopt;
  }
  if (!args.Has("--label")) {
    return "'boot add' needs --label TEXT";
  }
  const bool byDisk = args.Has("--disk") || args.Has("--part") || args.Has("--loader");
  // Equality catches two mistakes at once: --path together with one of the disk options (both
  // true), and neither way of naming the loader (both false).
  if (args.Has("--path") == byDisk) {
    return "'boot add' needs --path DEVICE-PATH, or --disk FILE --part N --loader PATH";
  }
  // One of the three options is enough to set byDisk, so an incomplete group gets this far and is
  // refused here.
  if (byDisk && (!args.Has("--disk") || !args.Has("--part") || !args.Has("--loader"))) {
    return "'boot add' needs --disk, --part and --loader together";
  }
  return std::nullopt;
}

// The positional arguments a command takes (IMAGE, then NAME, a second image or a target),
// and the options it accepts.
std::optional<std::string> PreparePositionals(const Command &command, const Arguments &args,
                                              const OptionSink &sink) {
  const std::string name = command.name;
  // import --from-edk2 FILE: the store to import is the option's, not a DIR.
  const bool fromEdk2 = Accepts(command, "--from-edk2") && args.Has("--from-edk2");
  // With --from-edk2 the command takes no DIR, so its target must not be counted. The block that
  // reads the target further down has to use the same condition, or it would index a word that is
  // not there.
  const bool secondPath =
      command.withName || command.twoImages || (command.target != nullptr && !fromEdk2);
  const size_t positionals = secondPath ? 3 : 2;
  // The counts include the command word: 2 is the command and IMAGE, 3 adds a name, a second image
  // or a target. An action may bring up to two more words after IMAGE, and files have no upper
  // limit.
  const bool countFits = command.action ? args.positional.size() >= 2 && args.positional.size() <= 4
                         : command.files ? args.positional.size() >= 3
                                         : args.positional.size() == positionals;
  // The count must be known to fit first, because begin() + 2 needs at least two words to be
  // valid.
  if (command.files != nullptr && countFits) {
    sink.Get<FilesOptions>()->files.assign(args.positional.begin() + 2, args.positional.end());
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
    std::string &image2 = sink.Get<SecondImageOptions>()->image2;
    image2 = args.positional[2];
    if (image2.empty()) {
      return "IMAGE2 is empty";
    }
  }
  // ReadStep skips options the command does not accept, so without this loop a misplaced option
  // would be ignored in silence. The map is sorted, so with several such options the first by name
  // is reported, not the first typed.
  for (const auto &[option, value] : args.options) {
    if (option != "--help" && !Accepts(command, option)) {
      return "'" + name + "' does not take " + option;
    }
  }
  std::string &image = sink.Get<ImageOptions>()->image;
  image = args.positional[1];
  if (image.empty()) {
    return "IMAGE is empty";
  }
  // These values are read once IMAGE is known to be present, and a problem in them is reported
  // before an empty target or NAME.
  if (auto problem = ReadStep(command, args, sink, OptionStep::WithPositionals)) {
    return problem;
  }
  if (command.target != nullptr && !fromEdk2) {
    std::string &target = sink.Get<TargetOptions>()->target;
    target = args.positional[2];
    if (target.empty()) {
      return std::string(command.target) + " is empty";
    }
  }
  if (command.withName) {
    VariableOptions *variable = sink.Get<VariableOptions>();
    // The UTF-8 text is kept beside the 16-bit name because SettleGuid cuts the GUID from it and
    // uses it in its message.
    variable->nameText = args.positional[2];
    if (variable->nameText.empty()) {
      return "NAME is empty: a variable needs a name of at least one character";
    }
    const auto name16 = Utf8ToUcs2(variable->nameText);
    if (!name16) {
      return "NAME must be UTF-8 text of characters in the 16-bit range (up to U+FFFF)";
    }
    variable->name = *name16;
  }
  return std::nullopt;
}

// NAME in the efivarfs form Name-GUID (the GUID is the last 36 characters), once --guid is
// read; and the GUID a name the driver keeps under one GUID takes when none is given.
std::optional<std::string> SettleGuid(const Arguments &args, VariableOptions *variable) {
  constexpr size_t kGuidText = 36;
  // A match needs at least one character before the dash. "Boot0001-" followed by a GUID is 45
  // characters long, and the dash is found at index 45 - 36 - 1 = 8.
  if (variable->name.size() > kGuidText + 1 &&
      variable->name[variable->name.size() - kGuidText - 1] == u'-') {
    // The test above counts 16-bit units and this cut counts UTF-8 bytes. They agree when the tail
    // is a GUID, which is plain ASCII; a tail that does not parse leaves the name whole.
    const std::string text = variable->nameText.substr(variable->nameText.size() - kGuidText);
    if (const auto guid = ParseGuid(text)) {
      // --guid has been read by now, so variable->guid holds its value. Giving the same GUID both
      // ways is accepted.
      if (args.Has("--guid") && !GuidEqual(&*guid, &variable->guid)) {
        return "NAME names the GUID " + text + " and --guid another";
      }
      variable->guid = *guid;
      variable->guidGiven = true;
      // Both forms of the name lose the dash and the GUID together, so that they keep naming the
      // same variable and the lookups see the bare name.
      variable->name.resize(variable->name.size() - kGuidText - 1);
      variable->nameText.resize(variable->nameText.size() - kGuidText - 1);
    }
  }
  // db, dbx, dbt, dbr take the image security GUID; PK, KEK, BootOrder, Boot#### the global one.
  if (!variable->guidGiven) {
    // A name GuidForName does not know keeps the GUID the options started with. The explanation is
    // composed when the choice is not the global GUID, so PK gets none while db does.
    if (const std::optional<GuidChoice> choice = GuidForName(variable->name)) {
      variable->guid = choice->guid;
      if (!(choice->guid == EFI_GLOBAL_VARIABLE)) {
        variable->guidChoice = "no --guid given: " + DisplayText(variable->nameText) + " is " +
                               choice->why + ", taken under " + GuidWithLabel(choice->guid);
      }
    }
  }
  return std::nullopt;
}

// The command table's promises, checked once: every option a command accepts is declared and
// goes into a family the command's options hold, as do its positional arguments; and every
// declared option has its entry in the usage.
void CheckCommandTable() {
  // The families are a bit mask with one bit per family index. A negative index must be ruled out
  // first, since shifting by it would be undefined.
  const auto holds = [](const Command &command, int family) {
    return family >= 0 && (command.runner->families & (1u << family)) != 0;
  };
  // Faults are gathered over the whole table and thrown as one text, so a single run shows them
  // all.
  std::vector<std::string> faults;
  for (const Command &command : Commands()) {
    const std::string name = command.name;
    for (const std::string &option : command.options) {
      const OptionDeclaration *declared = FindOption(option);
      if (declared == nullptr || !holds(command, declared->family)) {
        faults.push_back(name + " accepts " + option + " but its options have no place for it");
      }
    }
    // Pairs each kind of positional argument with the family it is stored in. PreparePositionals
    // and PrepareBootAction write through pointers to these families without checking for null, so
    // a missing one must be caught here.
    const struct {
      bool takes;
      int family;
      const char *what;
    } kPositionals[] = {
        {true, kFamilyIndex<ImageOptions>, "IMAGE"},
        {command.withName, kFamilyIndex<VariableOptions>, "NAME"},
        {command.twoImages, kFamilyIndex<SecondImageOptions>, "IMAGE2"},
        {command.target != nullptr, kFamilyIndex<TargetOptions>, "its target"},
        {command.files != nullptr, kFamilyIndex<FilesOptions>, "its files"},
        {command.action, kFamilyIndex<BootArguments>, "its action"},
    };
    for (const auto &positional : kPositionals) {
      if (positional.takes && !holds(command, positional.family)) {
        faults.push_back(name + " takes " + positional.what +
                         " but its options have no place for it");
      }
    }
  }
  for (const OptionDeclaration &option : OptionDeclarations()) {
    const std::string name = option.name;
    // Options with a negative family are allowed to have no entry. The loop after this one checks
    // the other direction, that each entry belongs to a declared option.
    const bool documented =
        std::any_of(OptionEntryList().begin(), OptionEntryList().end(),
                    [&](const OptionEntry &entry) { return entry.name == name; });
    if (!documented && option.family >= 0) {
      faults.push_back(name + " has no entry in the usage");
    }
  }
  for (const OptionEntry &entry : OptionEntryList()) {
    if (FindOption(entry.name) == nullptr) {
      faults.push_back(entry.name + " is in the usage but not declared");
    }
  }
  if (!faults.empty()) {
    std::string text = "the command table is inconsistent:";
    for (const std::string &fault : faults) {
      text += " " + fault + ";";
    }
    // This is an exception and not a returned problem because the fault lies in the tables and not
    // in what the user typed.
    throw std::logic_error(text);
  }
}

} // namespace

std::optional<std::string> CheckGetRequest(const GetOptions &request) {
  if (request.raw && request.output) {
    return "'get' takes --raw or --output, not both";
  }
  // At most one of raw and output is set by this point, so one message covers both clashes with
  // --json. The output path is tested for being given, not for its text.
  if ((request.raw || request.output) && request.json) {
    return "'get' takes --json, or --raw or --output, not both";
  }
  return std::nullopt;
}

std::optional<std::string> CheckSetRequest(const SetOptions &request) {
  // Tests that the option was given, so attributes of 0 satisfy it.
  if (!request.attributes) {
    return "'set' needs --attributes";
  }
  // Equal answers mean both or neither, so one comparison refuses the two cases.
  if (request.data.has_value() == request.dataFile.has_value()) {
    return "'set' needs exactly one of --data and --data-file";
  }
  return std::nullopt;
}

std::optional<std::string> CheckExportRequest(const ExportOptions &request) {
  // Looks at sizeGiven because the size itself does not show whether the user typed it.
  if (request.sizeGiven && request.format != "edk2") {
    return "'export' takes --size with --format edk2 only";
  }
  if (request.format != "dir" && (request.all || request.force)) {
    return "'export' takes --all and --force with --format dir only";
  }
  return std::nullopt;
}

// The order of the steps matters: the positional arguments are stored before SettleGuid takes NAME
// apart, and --guid is read before it so that the two GUIDs can be compared. The first problem
// ends the reading and leaves the options partly filled.
std::optional<std::string> ReadCommandLine(const Command &command, const Arguments &args,
                                           const OptionSink &sink) {
  // A function-local static is initialised once, so the tables are checked at the first command
  // line and not again. If the check throws, the static stays uninitialised and the next call
  // would repeat it.
  static const bool checked = (CheckCommandTable(), true);
  (void)checked;
  // Get gives null when the command's options do not hold the family, which is how this function
  // recognises the sweep here and the boot action below without comparing command names.
  SweepOptions *sweep = sink.Get<SweepOptions>();
  if (args.hasRest && sweep == nullptr) {
    return "only 'stress' takes a command after --";
  }
  if (sweep != nullptr) {
    if (const auto problem = PrepareSweep(args, sink)) {
      return problem;
    }
    // A merge has to stop here, because PreparePositionals would take the first report for IMAGE.
    if (sweep->merge) {
      return std::nullopt; // the reports to merge, and no image
    }
  }
  if (auto problem = ReadStep(command, args, sink, OptionStep::BeforePositionals)) {
    return problem;
  }
  if (auto problem = PreparePositionals(command, args, sink)) {
    return problem;
  }
  if (auto problem = ReadStep(command, args, sink, OptionStep::Guid)) {
    return problem;
  }
  if (command.withName) {
    if (auto problem = SettleGuid(args, sink.Get<VariableOptions>())) {
      return problem;
    }
  }
  if (auto problem = ReadStep(command, args, sink, OptionStep::Values)) {
    return problem;
  }
  // The action is settled before its own options are read, so an option the action does not take
  // is refused as such, before its value is looked at.
  if (BootArguments *boot = sink.Get<BootArguments>()) {
    if (auto problem = PrepareBootAction(args, boot)) {
      return problem;
    }
    return ReadStep(command, args, sink, OptionStep::BootAction);
  }
  return std::nullopt;
}
