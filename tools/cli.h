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
#include "host/json_output.h"
#include "image/image_check.h"
#include "image/image_file.h"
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
  bool Has(const std::string &name) const { return options.count(name) != 0; }
  const std::string &Value(const std::string &name) const { return options.at(name); }
};

// Null, with the reason in *error, for an unknown option, a missing value or a repeat.
std::optional<Arguments> ParseArguments(int argc, char **argv, std::string *error);
// Decimal or 0x hexadecimal, the whole text.
std::optional<std::uint64_t> ParseNumber(const std::string &text);
// A number of at most 32 bits, or names joined by commas (either case).
std::optional<UINT32> ParseAttributes(const std::string &text);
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

// Everything a command needs, checked before any file is touched.
struct Request {
  std::string image;
  std::string nameText;
  std::u16string name;
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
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
  // stress: the write swept (the words after "--"), the tears at each cut point, worker
  // processes (0: one per processor), this sweep's shard of shards, or the reports to merge.
  std::vector<std::string> write;
  unsigned tears = 4;
  unsigned jobs = 0;
  unsigned shard = 1;
  unsigned shards = 1;
  bool merge = false;
  std::vector<std::string> reports;
};

struct Command {
  const char *name;
  bool withName;                    // NAME follows IMAGE
  const char *synopsis;             // the arguments after the command name
  const char *description;          // what it does, for its usage
  std::vector<std::string> options; // accepted besides --help
  const char *json;                 // what it prints with --json, or null
  int (*run)(const Request &);
  const char *example;          // a worked example its usage ends with, or null
  const char *target = nullptr; // a path that follows IMAGE (DIR, MOUNTPOINT), or null
  bool twoImages = false;       // a second IMAGE follows the first (diff)
};

// The command table, in the order the usage lists them.
std::span<const Command> Commands();
const Command *FindCommand(const std::string &name);

// The shape checks of a command line for `command`: argument count, accepted options, and
// the form of every value. The problem in words, or none.
std::optional<std::string> PrepareRequest(const Command &command, const Arguments &args,
                                          Request *request);

// The general usage, and one command's.
std::string GeneralUsage();
std::string CommandUsage(const Command &command);

// ---- Output -------------------------------------------------------------------------------

// "Not Found", or the status in hex when it has no text.
std::string StatusText(EFI_STATUS status);
// Prints "smmvars: message" on stderr; returns kExitFailed.
int Fail(const std::string &message);
// The same with kExitUsage, for a refusal.
int Refuse(const std::string &message);
// Prints a usage error and the pointer to --help; returns kExitUsage.
int Usage(const std::string &message);

// Text for a terminal: control characters (C0, DEL, C1) and the backslash are written as
// \xNN, \u00NN and \\ escapes, so that no escape sequence from a name, a path or data
// reaches the terminal, and UCS-2 code units in the surrogate range as \uXXXX, so that names
// that differ look different. The UTF-8 form takes text that may be malformed; bytes that are not
// part of a well-formed character are escaped as \xNN too.
std::string DisplayText(std::u16string_view text);
std::string DisplayText(std::string_view utf8);

std::string HexPreview(const std::vector<std::uint8_t> &data, size_t limit);

// ---- JSON output (values for host/json_output.h's printer) ------------------------------

// {"status": "Not Found"}: the object a command's JSON answer starts with.
Json StatusObject(EFI_STATUS status);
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
// {"program_ops": 3, ...}: the flash part's work in `counters` (page programs, bytes
// programmed, sector and block erases, bytes erased, busy time in milliseconds).
Json FlashJson(const FlashCounters &counters);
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

// ---- Opening an image ---------------------------------------------------------------------

// What a command holds while it runs: the locked file, and the session that the driver state
// points into (for a file of bare records, one over an area that holds them).
struct OpenImage {
  std::unique_ptr<ImageFile> file;
  std::unique_ptr<ImageSession> session;
  // A store inside a larger file (a whole flash dump): where it lies, and a copy of its bytes,
  // which the commands use as the image; a save puts back only these bytes.
  bool inFile = false;
  UINT64 areaOffset = 0;
  std::vector<UINT8> areaBytes;
  // The bytes the commands load: the whole file, or the store's.
  const std::vector<UINT8> &Bytes() const { return inFile ? areaBytes : file->Bytes(); }
  // The store's bytes as the file holds them since the last save (none: as they were read).
  std::optional<std::vector<UINT8>> saved;
  const std::vector<UINT8> &StoreOnFile() const { return saved ? *saved : Bytes(); }
};

// After the file is read: finds the store areas in it (image/store_locate.h). A file that is
// itself a store image, or holds no store area, is left as it is; one store in a larger file
// (or the one --offset names) becomes the image the command loads. False, after the message,
// with the exit status in *exitCode, when several stores are found and --offset chooses none,
// when --offset names no store, or when a firmware image holds no store.
bool SelectStore(const Request &request, OpenImage *image, int *exitCode);
// Locks IMAGE (shared to read, exclusive to write), reads it and chooses its store
// (SelectStore). False, after the message, with the exit status in *exitCode.
bool OpenAndSelectStore(const Request &request, ImageAccess access, OpenImage *image,
                        int *exitCode);
// The areas of a store as its bytes stand, for the commands that look at bytes rather than at
// the driver's answers (records, map): offset in the file, size, and whether it is the area a
// load uses.
struct StoreAreaBytes {
  UINT64 fileOffset = 0;
  std::span<const UINT8> bytes;
  bool active = false;
};
// Locks and reads the image, chooses its store (SelectStore) and divides it into areas by its
// layout. False, after the message, with the exit status in *exitCode.
bool OpenStoreAreas(const Request &request, OpenImage *image, std::vector<StoreAreaBytes> *areas,
                    int *exitCode);

// For list and get (bareRecords) and info: locks the image shared, reads it and boots the
// driver over it without repair. False, after the message, with the exit status in *exitCode.
bool OpenForReading(const Request &request, bool bareRecords, OpenImage *image, int *exitCode);
// For set and delete: locks the image exclusively, works out its layout, refuses to format an
// area that is not erased unless --repair, arms the power cut, and boots the driver with
// repair allowed. False, after the message and the JSON status, with the exit status.
bool OpenForWriting(const Request &request, OpenImage *image, int *exitCode);
// The first half of OpenForWriting, for set, delete and smi: locks the image with `access`,
// reads it, works out its layout and what start-up does with it (*startUp, and in words
// *problem), refuses as OpenForWriting does, and makes the session with the power cut armed,
// not yet booted. False, after the message, with the exit status in *exitCode.
bool OpenForBooting(const Request &request, ImageAccess access, OpenImage *image, int *exitCode,
                    StartUp *startUp, std::string *problem);
// The second half of OpenForWriting, on an image OpenForBooting opened: boots the driver with
// repair allowed. A boot that fails saves what the flash part then holds and, after the
// message and the JSON status (none when the save failed), gives false with the exit status.
bool BootForWriting(const Request &request, OpenImage *image, int *exitCode);
// After a boot that succeeded: says on stderr what the start-up repaired or formatted.
void ReportRepair(const Request &request, StartUp startUp, const std::string &problem);
// Writes `bytes` to --output FILE as an image is saved (a new file renamed into place). FILE
// that names IMAGE itself (through a link or another name) is refused before anything is
// written: the command holds IMAGE's lock, and its output would replace the image it reads.
// False, after the message, with the exit status in *exitCode.
bool WriteOutputFile(const Request &request, const OpenImage &image, std::span<const UINT8> bytes,
                     int *exitCode);
// Writes the part's contents back to the image file when they differ from what the file
// holds (StoreOnFile): the whole file, or only the store's bytes of a larger file, every other
// byte as it was read. The one save of every command that writes, the mount after each request
// included. False, after the message, when the save failed (the file is then unchanged).
bool SaveImage(OpenImage &image);

// While a watch is set (stress sets one around each run of the write it sweeps), the image
// OpenForBooting opens has its flash operations journalled into `operations` and, with
// cutAt, power cut during that operation, torn by tearSeed.
struct FlashWatch {
  std::uint64_t cutAt = 0;
  std::uint64_t tearSeed = 0;
  std::vector<FlashOperationRecord> operations;
};
FlashWatch *&ActiveFlashWatch();

// The commands.
int RunCreate(const Request &request);
int RunList(const Request &request);
int RunGet(const Request &request);
int RunSet(const Request &request);
int RunDelete(const Request &request);
int RunInfo(const Request &request);
int RunSmi(const Request &request);
int RunSecureBoot(const Request &request);
int RunLocate(const Request &request);
int RunRecords(const Request &request);
int RunDiff(const Request &request);
int RunMap(const Request &request);
int RunExport(const Request &request);
int RunImport(const Request &request);
int RunMount(const Request &request);
int RunStress(const Request &request);
