// The smmvars command line: the command table, which reads each command's own options
// (tools/options.h), output helpers, and the ways a command opens its image. Each command lives in
// its own file (cmd_*.cpp); main.cpp parses the arguments, finds the command in the table and runs
// it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "efi/guids.h"
#include "efi/types.h"
#include "host/attribute_names.h"
#include "host/display_text.h"
#include "host/json_output.h"
#include "host/json_values.h"
#include "host/text.h"
#include "image/image_check.h"
#include "image/image_file.h"
#include "image/image_open.h"
#include "machine/image_store.h"
#include "tools/options.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1; // the operation failed, or the image or a file is unusable
inline constexpr int kExitUsage = 2;  // a usage error, or a refusal to format a damaged image

// ---- Command line -------------------------------------------------------------------------

// Parsed command line: positionals and --options (flags have an empty value).
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::vector<std::string> rest; // the words after "--" (stress: the write it sweeps)
  bool hasRest = false;          // "--" was given
  // Every value of an option that may be given more than once (--kek, --db, --dbx,
  // --require), in order; options holds the last.
  std::map<std::string, std::vector<std::string>> repeated;
  bool Has(const std::string &name) const { return options.count(name) != 0; }
  const std::string &Value(const std::string &name) const { return options.at(name); }
  std::vector<std::string> Values(const std::string &name) const {
    const auto found = repeated.find(name);
    return found == repeated.end() ? std::vector<std::string>() : found->second;
  }
};

// Null, with the reason in *error, for an unknown option, a missing value or a repeat.
std::optional<Arguments> ParseArguments(int argc, char **argv, std::string *error);
// Numbers and attributes are read by ParseNumber (host/text.h) and ParseAttributes
// (host/attribute_names.h), as the smi script reads them.
// "NV,BS,RT" for 0x07.
std::string AttributeNames(UINT32 attributes);

// The GUIDs --guid takes by name ("global", "image-security", ...), in the order the usage
// lists them.
struct GuidName {
  const char *name;
  EFI_GUID guid;
  const char *meaning;
};
std::span<const GuidName> GuidNames();
// A GUID in registry format, or one of the names above.
std::optional<EFI_GUID> ParseGuidArgument(const std::string &text);

// A command line read into one command's own options, ready to run.
class PreparedCommand {
public:
  virtual ~PreparedCommand() = default;
  virtual Status Run() const = 0;
  // The option families the command's options hold (stress points the write it sweeps at
  // its copies of IMAGE and reads the variable it addresses).
  virtual OptionSink Families() = 0;
};

// How one command's options are made, read and run: kRunner<Options, Run, Check>.
struct CommandRunner {
  // Reads the command line into a fresh Options; the problem in words, or none and
  // *prepared holds it.
  std::optional<std::string> (*prepare)(const Command &, const Arguments &,
                                        std::unique_ptr<PreparedCommand> *prepared);
  std::uint32_t families; // the families Options holds (OptionSink::Held)
};

struct Command {
  const char *name;
  bool withName;                    // NAME follows IMAGE
  const char *synopsis;             // the arguments after the command name
  const char *description;          // what it does, for its usage
  std::vector<std::string> options; // accepted besides --help
  const char *json;                 // what it prints with --json, or null
  const CommandRunner *runner;      // its options and its run
  const char *example;              // a worked example its usage ends with, or null
  const char *target = nullptr;     // a path that follows IMAGE (DIR, MOUNTPOINT), or null
  bool twoImages = false;           // a second IMAGE follows the first (diff)
  bool action = false;              // an action and its value may follow IMAGE (boot)
  const char *files = nullptr;      // one or more paths that follow IMAGE (apply), or null
};

// The command table, in the order the usage lists them.
std::span<const Command> Commands();
const Command *FindCommand(const std::string &name);

// Every option, once, in the order their values are read (tools/commands.cpp).
std::span<const OptionDeclaration> OptionDeclarations();
const OptionDeclaration *FindOption(const std::string &name);

// The shape checks of a command line for `command`, into the families `sink` holds:
// argument count, accepted options, the form of every value (read as the option's
// declaration says). The problem in words, or none.
std::optional<std::string> ReadCommandLine(const Command &command, const Arguments &args,
                                           const OptionSink &sink);

// A command's options read from the command line, then its own rules on options whose every
// value has its form (options that go together or exclude each other).
template <class Options, Status (*RunOptions)(const Options &)>
class PreparedOptions final : public PreparedCommand {
public:
  Options options;
  Status Run() const override { return RunOptions(options); }
  OptionSink Families() override { return OptionSink::Of(options); }
};
// A command with no rules of its own.
template <class Options>
std::optional<std::string> NoRules(const Options &) {
  return std::nullopt;
}
template <class Options, Status (*Run)(const Options &),
          std::optional<std::string> (*Check)(const Options &)>
std::optional<std::string> PrepareCommand(const Command &command, const Arguments &args,
                                          std::unique_ptr<PreparedCommand> *prepared) {
  auto made = std::make_unique<PreparedOptions<Options, Run>>();
  if (auto problem = ReadCommandLine(command, args, OptionSink::Of(made->options))) {
    return problem;
  }
  if (auto problem = Check(made->options)) {
    return problem;
  }
  *prepared = std::move(made);
  return std::nullopt;
}
template <class Options>
std::uint32_t FamiliesOf() {
  Options options;
  return OptionSink::Of(options).Held();
}
template <class Options, Status (*Run)(const Options &),
          std::optional<std::string> (*Check)(const Options &) = &NoRules<Options>>
inline const CommandRunner kRunner{&PrepareCommand<Options, Run, Check>, FamiliesOf<Options>()};

// The rules of get (--raw, --output and --json exclude each other), of set (--attributes,
// and one of --data and --data-file) and of export (--size with --format edk2 alone, --all
// and --force with --format dir alone).
std::optional<std::string> CheckGetRequest(const GetOptions &request);
std::optional<std::string> CheckSetRequest(const SetOptions &request);
std::optional<std::string> CheckExportRequest(const ExportOptions &request);

// The general usage, and one command's.
std::string GeneralUsage();
std::string CommandUsage(const Command &command);

// Every option's entry as --help prints it (the first line starts with the option), in the
// order the usage lists them; and the usage's introduction, notes and exit statuses.
struct OptionEntry {
  std::string name;
  std::string text;
};
const std::vector<OptionEntry> &OptionEntryList();
std::string UsageIntro();
std::string UsageNotes();
std::string UsageExitStatus();
// The smmvars(1) manual page (roff), and the bash and zsh completions, written from the
// command table and the option entries.
std::string ManualPage(const std::string &version);
std::string BashCompletion();
std::string ZshCompletion();

// ---- Output -------------------------------------------------------------------------------

// A failure with `message`, which main prints as "smmvars: message" (exit status 1).
Status Fail(const std::string &message);
// The same for a refusal (exit status 2).
Status Refuse(const std::string &message);
// A failure whose words were given already (on stdout, or on stderr with the output).
Status AlreadyReported();
// A usage error inside a command: the message and the pointer to --help (exit status 2).
Status UsageError(const std::string &message);
// What main does with a command's status: prints its message and gives the exit status.
int Finish(const Status &status);
// Prints a usage error and the pointer to --help; returns kExitUsage.
int Usage(const std::string &message);

std::string HexPreview(const std::vector<std::uint8_t> &data, size_t limit);

// ---- JSON output (values for host/json_output.h's printer) ------------------------------
// StatusObject and FlashJson come from host/json_values.h.

// A GUID as a JSON string, in registry format.
Json GuidJson(const EFI_GUID &guid);
// Adds a variable's "name" and "guid" to `object`.
void AddVariableId(Json *object, std::u16string_view name, const EFI_GUID &guid);
// ["NV", "BS", "RT"] for 0x07.
Json AttributeNamesJson(UINT32 attributes);
// Adds "attributes", "size", "data" (lower-case hex) and "attribute_names" to `object`, each
// key followed by `suffix` (diff's "_before" and "_after").
void AddAttributesAndData(Json *object, UINT32 attributes, std::span<const std::uint8_t> data,
                          const std::string &suffix = "");
// The value and a newline on stdout.
void PrintJson(const Json &value, std::span<const JsonBreak> breaks = {});

// ---- Variables ----------------------------------------------------------------------------

struct VariableId {
  std::u16string name;
  EFI_GUID guid{};
  bool operator<(const VariableId &other) const;
};

// One variable as GetVariable answers it.
struct VariableValue {
  EFI_STATUS status = EFI_SUCCESS;
  UINT32 attributes = 0;
  std::vector<std::uint8_t> data;
};

// One variable as list --json and export --format json show it: name, GUID, attributes,
// data, the stored time stamp of an authenticated variable, the decoding.
Json VariableJson(ImageSession &session, const VariableId &variable, const VariableValue &value);

// The calls go to the session's SMI handler.
VariableValue ReadVariable(ImageSession &session, const std::u16string &name, const EFI_GUID &guid);
// Every variable GetNextVariableName gives, in its order. The status that ended the walk
// goes to *stop (EFI_NOT_FOUND when it reached the end).
std::vector<VariableId> EnumerateVariables(ImageSession &session, EFI_STATUS *stop);
// The variables of `before` that `after` no longer lists, other than those of `written` (which
// the write itself may delete): what a reclaim that had to make room left out.
std::vector<VariableId> DroppedVariables(const std::vector<VariableId> &before,
                                         const std::vector<VariableId> &after,
                                         const std::vector<VariableId> &written);
// "\n  GUID  Name" for each variable, and "3 variables".
std::string VariableListText(const std::vector<VariableId> &variables);
std::string VariableCount(size_t n);

// ---- Opening an image ---------------------------------------------------------------------

// Opens IMAGE (image/image_open.h) for `purpose` with the options' --offset, --backup,
// --repair, --config, --read-only and --wait, and `cut`'s power cut when given; an open that
// only reads reads an image a mount serves without waiting. What the open has to tell goes to
// stderr. Write boots with BootForWriting and reports the repair.
Status OpenForCommand(const ImageOptions &request, OpenPurpose purpose, OpenedImage *image,
                      bool bareRecords = false, const PowerCutOptions *cut = nullptr);
// The same for a command that takes --power-cut-after: its cut goes with the open.
template <class Options>
requires std::is_base_of_v<ImageOptions, Options> && std::is_base_of_v<PowerCutOptions, Options>
    Status OpenForCommand(const Options &request, OpenPurpose purpose, OpenedImage *image,
                          bool bareRecords = false) {
  return OpenForCommand(static_cast<const ImageOptions &>(request), purpose, image, bareRecords,
                        &static_cast<const PowerCutOptions &>(request));
}
// The open options of the above, and the open with options a command adjusted.
OpenOptions CommandOpenOptions(const ImageOptions &request, OpenPurpose purpose,
                               bool bareRecords = false, const PowerCutOptions *cut = nullptr);
Status OpenForCommand(const ImageOptions &request, OpenOptions options, OpenedImage *image);
// A file held by another process, when the command did not wait for it: the message adds that
// --wait waits.
Status WithWaitHint(const ImageOptions &request, const Status &status);
// On an image opened to Prepare: boots the driver with repair allowed (OpenedImage::Boot).
// After a boot that failed and was saved, prints the JSON status when --json asks for it
// (with "power_cut" when the open was given one).
Status BootForWriting(const ImageOptions &request, OpenedImage *image, bool powerCut = false);
// After a boot that succeeded: says on stderr what the start-up repaired or formatted.
void ReportRepair(const OpenedImage &image);
// Says `note` on stderr, as "smmvars: note".
void Note(const std::string &note);

// While a watch is set (stress sets one around each run of the write it sweeps), the image
// a command opens to write has its flash operations journalled into `operations` and, with
// cutAt, power cut during that operation, torn by tearSeed.
struct FlashWatch {
  std::uint64_t cutAt = 0;
  std::uint64_t tearSeed = 0;
  std::vector<FlashOperationRecord> operations;
};
FlashWatch *&ActiveFlashWatch();

// The commands.
Status RunCreate(const CreateOptions &request);
Status RunList(const ListOptions &request);
Status RunGet(const GetOptions &request);
Status RunSet(const SetOptions &request);
Status RunDelete(const DeleteVariableOptions &request);
Status RunInfo(const InfoOptions &request);
Status RunSmi(const SmiOptions &request);
Status RunSecureBoot(const SecureBootOptions &request);
Status RunLocate(const LocateOptions &request);
Status RunRecords(const RecordsOptions &request);
Status RunDiff(const DiffOptions &request);
Status RunMap(const MapOptions &request);
Status RunExport(const ExportOptions &request);
Status RunImport(const ImportCommandOptions &request);
Status RunMount(const MountCommandOptions &request);
Status RunStress(const StressCommandOptions &request);
Status RunBoot(const BootOptions &request);
Status RunEnroll(const EnrollOptions &request);
Status RunApply(const ApplyOptions &request);
