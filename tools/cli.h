// The smmvars command line: the parsed request, the command table, output helpers, and the
// ways a command opens its image. Each command lives in its own file (cmd_*.cpp); main.cpp
// parses the arguments, finds the command in the table and runs it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// boot: the action after IMAGE and what it takes.
struct BootArguments {
  std::string action = "list"; // list, add, delete, order, next, timeout
  std::string value;           // delete NUMBER, order NUMBER,..., next NUMBER, timeout SECONDS
  std::optional<std::string> label;
  std::optional<std::string> path; // device-path text
  std::vector<UINT8> optionalData; // --optional-data HEX
  std::optional<std::string> disk; // --disk FILE, with --part and --loader
  std::uint32_t part = 0;
  std::optional<std::string> loader;
  bool first = false;
  bool inactive = false;
};

// Everything a command needs, checked before any file is touched.
struct Request {
  std::string image;
  std::string nameText;
  std::u16string name;
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  bool guidGiven = false; // by --guid or the Name-GUID form of NAME
  std::string guidChoice; // the GUID NAME chose when none was given, in words (else empty)
  std::optional<std::string> namePattern; // list --name: a shell pattern the names must match
  UINT32 config = 0;
  std::optional<UINT32> attributes;
  std::optional<std::vector<UINT8>> data; // from --data
  std::optional<std::string> dataFile;
  std::uint64_t powerCutAfter = 0; // 0: no power cut
  std::uint64_t tearSeed = 0;      // how the cut operation tears (0: as its number says)
  UINT64 size = IMAGE_DEFAULT_AREA_SIZE;
  bool backup = false;
  bool force = false;
  bool repair = false;
  bool json = false;
  bool readOnly = false;               // smi: the image is never written back
  bool allowDrop = false;              // set: a write may make the store drop other variables
  bool raw = false;                    // get: the data bytes alone on stdout
  std::optional<std::string> output;   // get: the data to this file; map: the picture
  std::optional<UINT64> offset;        // the store area of a larger file to use
  std::string image2;                  // diff: the second image
  std::string target;                  // export, import: DIR; mount: MOUNTPOINT
  bool all = false;                    // export: the boot-services-only variables too
  bool deleteMissing = false;          // import --delete
  std::string format = "dir";          // export --format: dir, json or edk2
  bool sizeGiven = false;              // --size was given (export --format edk2: the file's)
  std::optional<std::string> fromEdk2; // import --from-edk2 FILE
  bool dryRun = false;                 // import --dry-run
  bool foreground = false;             // mount --foreground
  LockWait wait{0.0};                  // --wait[=SECONDS]: how long a held image is waited for
  BootArguments boot;                  // boot
  // stress: the write swept (the words after "--"), the tears at each cut point, worker
  // processes (0: one per processor), this sweep's shard of shards, or the reports to merge.
  std::vector<std::string> write;
  unsigned tears = 4;
  unsigned jobs = 0;
  unsigned shard = 1;
  unsigned shards = 1;
  bool merge = false;
  std::vector<std::string> reports;
  // secureboot
  bool check = false;               // --check: the readiness findings
  std::optional<std::int64_t> at;   // --at DATE, seconds since 1970; default now
  int warnDays = 90;                // --warn-days N
  std::vector<std::string> require; // --require CERT|SHA256, each
  // enroll
  std::optional<std::string> pk, pkKey, kekKey;
  std::vector<std::string> kek, db, dbx;
  std::optional<EFI_GUID> owner;
  bool append = false;                  // enroll, apply: --append
  std::optional<std::string> outputDir; // enroll --output-dir DIR
  // apply: the update files or directories after IMAGE
  std::vector<std::string> files;
  // records --history NAME
  std::optional<std::u16string> history;
};

struct Command {
  const char *name;
  bool withName;                    // NAME follows IMAGE
  const char *synopsis;             // the arguments after the command name
  const char *description;          // what it does, for its usage
  std::vector<std::string> options; // accepted besides --help
  const char *json;                 // what it prints with --json, or null
  Status (*run)(const Request &);
  const char *example;          // a worked example its usage ends with, or null
  const char *target = nullptr; // a path that follows IMAGE (DIR, MOUNTPOINT), or null
  bool twoImages = false;       // a second IMAGE follows the first (diff)
  // The command's own rules on a request whose every value has its form (options that go
  // together or exclude each other): the problem in words, or none. Null: no rules.
  std::optional<std::string> (*check)(const Request &) = nullptr;
  bool action = false;         // an action and its value may follow IMAGE (boot)
  const char *files = nullptr; // one or more paths that follow IMAGE (apply), or null
};

// The command table, in the order the usage lists them.
std::span<const Command> Commands();
const Command *FindCommand(const std::string &name);

// The shape checks of a command line for `command`: argument count, accepted options, the
// form of every value, then the command's own rules (Command::check). The problem in words, or
// none.
std::optional<std::string> PrepareRequest(const Command &command, const Arguments &args,
                                          Request *request);

// The rules of get (--raw, --output and --json exclude each other), of set (--attributes,
// and one of --data and --data-file) and of export (--size with --format edk2 alone, --all
// and --force with --format dir alone).
std::optional<std::string> CheckGetRequest(const Request &request);
std::optional<std::string> CheckSetRequest(const Request &request);
std::optional<std::string> CheckExportRequest(const Request &request);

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

// Opens IMAGE (image/image_open.h) for `purpose` with the request's --offset, --backup,
// --repair, --config, --power-cut-after and --wait; an open that only reads reads an image a
// mount serves without waiting. What the open has to tell goes to stderr. Write boots with
// BootForWriting and reports the repair.
Status OpenForCommand(const Request &request, OpenPurpose purpose, OpenedImage *image,
                      bool bareRecords = false);
// The open options of the above, and the open with options a command adjusted.
OpenOptions CommandOpenOptions(const Request &request, OpenPurpose purpose,
                               bool bareRecords = false);
Status OpenForCommand(const Request &request, OpenOptions options, OpenedImage *image);
// A file held by another process, when the command did not wait for it: the message adds that
// --wait waits.
Status WithWaitHint(const Request &request, const Status &status);
// On an image opened to Prepare: boots the driver with repair allowed (OpenedImage::Boot).
// After a boot that failed and was saved, prints the JSON status when --json asks for it.
Status BootForWriting(const Request &request, OpenedImage *image);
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
Status RunCreate(const Request &request);
Status RunList(const Request &request);
Status RunGet(const Request &request);
Status RunSet(const Request &request);
Status RunDelete(const Request &request);
Status RunInfo(const Request &request);
Status RunSmi(const Request &request);
Status RunSecureBoot(const Request &request);
Status RunLocate(const Request &request);
Status RunRecords(const Request &request);
Status RunDiff(const Request &request);
Status RunMap(const Request &request);
Status RunExport(const Request &request);
Status RunImport(const Request &request);
Status RunMount(const Request &request);
Status RunStress(const Request &request);
Status RunBoot(const Request &request);
Status RunEnroll(const Request &request);
Status RunApply(const Request &request);
