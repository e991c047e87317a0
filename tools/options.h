// The options of the smmvars commands: one struct per family of options, each command's
// options a composition of the families it takes, and the declarations the command table
// reads them through. A command's run function receives its own composition only, so it
// cannot read an option it does not accept; the table (tools/commands.cpp) declares each
// option once: its spelling, whether it takes a value, and the field its value is read into.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "efi/guids.h"
#include "efi/types.h"
#include "image/image_file.h"
#include "image/image_open.h"

// ---- The families -------------------------------------------------------------------------

// How IMAGE is opened: every command that opens one takes these (the field names are those
// the open reads).
struct ImageOptions {
  std::string image;
  std::optional<UINT64> offset; // --offset: the store area of a larger file to use
  LockWait wait{0.0};           // --wait[=SECONDS]: how long a held image is waited for
  bool json = false;            // --json
  UINT32 config = 0;            // --config: the store configuration bits
  bool backup = false;          // --backup
  bool repair = false;          // --repair
  bool readOnly = false;        // --read-only (smi, mount): the image is never written back
};

// --power-cut-after and --tear-seed: the flash operation power is cut during, and its tear.
struct PowerCutOptions {
  std::uint64_t powerCutAfter = 0; // 0: no power cut
  std::uint64_t tearSeed = 0;      // how the cut operation tears (0: as its number says)
};

// The variable a command is about: NAME (also in the Name-GUID form) and --guid.
struct VariableOptions {
  std::string nameText;
  std::u16string name;
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  bool guidGiven = false; // by --guid or the Name-GUID form of NAME
  std::string guidChoice; // the GUID NAME chose when none was given, in words (else empty)
};

// --attributes: set's written attributes, list's filter, info's query.
struct AttributeOptions {
  std::optional<UINT32> attributes;
};

// The written data: --data or --data-file.
struct DataOptions {
  std::optional<std::vector<UINT8>> data; // from --data
  std::optional<std::string> dataFile;
};

// list --name: a shell pattern the names must match.
struct FilterOptions {
  std::optional<std::string> namePattern;
};

// --output: get's data file, map's picture.
struct OutputOptions {
  std::optional<std::string> output;
};

// get --raw: the data bytes alone on stdout.
struct RawOptions {
  bool raw = false;
};

// --allow-drop: a write may make the store drop other variables.
struct DropOptions {
  bool allowDrop = false;
};

// The file a command makes: --size (create's area size, export --format edk2's file size)
// and --force.
struct FileOptions {
  UINT64 size = IMAGE_DEFAULT_AREA_SIZE;
  bool sizeGiven = false; // --size was given
  bool force = false;
};

// --all: export's boot-services-only variables, diff's volatile ones.
struct ScopeOptions {
  bool all = false;
};

// export --format: dir, json or edk2.
struct FormatOptions {
  std::string format = "dir";
};

// The path that follows IMAGE: export, import DIR; mount MOUNTPOINT.
struct TargetOptions {
  std::string target;
};

// import --from-edk2 FILE, in place of its DIR.
struct Edk2SourceOptions {
  std::optional<std::string> fromEdk2;
};

// --delete: import deletes what the source lacks; boot next, timeout delete BootNext, Timeout.
struct DeleteOptions {
  bool deleteMissing = false;
};

// --dry-run: import, enroll, apply save nothing.
struct DryRunOptions {
  bool dryRun = false;
};

// mount --foreground.
struct ForegroundOptions {
  bool foreground = false;
};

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

// stress: the write swept (the words after "--"), the tears at each cut point, worker
// processes (0: one per processor), this sweep's shard of shards, or the reports to merge.
struct SweepOptions {
  std::vector<std::string> write;
  unsigned tears = 4;
  unsigned jobs = 0;
  unsigned shard = 1;
  unsigned shards = 1;
  bool merge = false;
  std::vector<std::string> reports;
};

// secureboot: --at, and --check with its --warn-days and --require.
struct CheckOptions {
  bool check = false;               // --check: the readiness findings
  std::optional<std::int64_t> at;   // --at DATE, seconds since 1970; default now
  int warnDays = 90;                // --warn-days N
  std::vector<std::string> require; // --require CERT|SHA256, each
};

// enroll: the certificates and keys, the owner, where the files go.
struct KeyOptions {
  std::optional<std::string> pk, pkKey, kekKey;
  std::vector<std::string> kek, db, dbx;
  std::optional<EFI_GUID> owner;
  std::optional<std::string> outputDir; // --output-dir DIR
};

// enroll, apply: --append.
struct AppendOptions {
  bool append = false;
};

// apply: the update files or directories after IMAGE.
struct FilesOptions {
  std::vector<std::string> files;
};

// records --history NAME.
struct HistoryOptions {
  std::optional<std::u16string> history;
};

// diff: the second image.
struct SecondImageOptions {
  std::string image2;
};

// ---- Each command's options ---------------------------------------------------------------

struct CreateOptions : ImageOptions, FileOptions {};
struct ListOptions : ImageOptions, VariableOptions, AttributeOptions, FilterOptions {};
struct GetOptions : ImageOptions, VariableOptions, OutputOptions, RawOptions {};
// delete's options; set takes them and the value it writes.
struct DeleteVariableOptions : ImageOptions, VariableOptions, PowerCutOptions {};
struct SetOptions : DeleteVariableOptions, AttributeOptions, DataOptions, DropOptions {};
struct InfoOptions : ImageOptions, AttributeOptions {};
struct LocateOptions : ImageOptions {};
struct RecordsOptions : ImageOptions, VariableOptions, HistoryOptions {};
struct DiffOptions : ImageOptions, SecondImageOptions, ScopeOptions {};
struct MapOptions : ImageOptions, OutputOptions {};
struct SmiOptions : ImageOptions, PowerCutOptions {};
struct SecureBootOptions : ImageOptions, CheckOptions {};
struct EnrollOptions : ImageOptions, KeyOptions, AppendOptions, DryRunOptions {};
struct ApplyOptions : ImageOptions, FilesOptions, AppendOptions, DryRunOptions {};
struct ExportOptions : ImageOptions, TargetOptions, ScopeOptions, FileOptions, FormatOptions {};
struct ImportCommandOptions : ImageOptions,
                              TargetOptions,
                              Edk2SourceOptions,
                              DeleteOptions,
                              DryRunOptions {};
struct BootOptions : ImageOptions, BootArguments, DeleteOptions, DropOptions {};
struct MountCommandOptions : ImageOptions, TargetOptions, ForegroundOptions {};
struct StressCommandOptions : ImageOptions, SweepOptions {};

// ---- Reading them -------------------------------------------------------------------------

struct Arguments;
struct Command;

// Every family, once: a command's options hold a subset.
using OptionFamilies =
    std::tuple<ImageOptions, PowerCutOptions, VariableOptions, AttributeOptions, DataOptions,
               FilterOptions, OutputOptions, RawOptions, DropOptions, FileOptions, ScopeOptions,
               FormatOptions, TargetOptions, Edk2SourceOptions, DeleteOptions, DryRunOptions,
               ForegroundOptions, BootArguments, SweepOptions, CheckOptions, KeyOptions,
               AppendOptions, FilesOptions, HistoryOptions, SecondImageOptions>;

template <class Family, class Tuple>
struct FamilyIndexIn;
template <class Family, class... All>
struct FamilyIndexIn<Family, std::tuple<All...>> {
  static constexpr int Find() {
    int index = 0;
    int found = -1;
    ((std::is_same_v<Family, All> ? (found = index, ++index) : ++index), ...);
    return found;
  }
  static constexpr int value = Find();
  static_assert(value >= 0, "not an option family");
};
// The family's place in OptionFamilies.
template <class Family>
inline constexpr int kFamilyIndex = FamilyIndexIn<Family, OptionFamilies>::value;

// The families of one command's options, each by its address, null where the command's
// options do not hold it.
class OptionSink {
public:
  template <class Options>
  static OptionSink Of(Options &options) {
    OptionSink sink;
    std::apply([&](auto *&...family) { ((family = Pick(options, family)), ...); }, sink.families_);
    return sink;
  }
  template <class Family>
  Family *Get() const {
    return std::get<Family *>(families_);
  }
  // The families held, bit kFamilyIndex<F> for family F.
  std::uint32_t Held() const {
    std::uint32_t held = 0;
    int index = 0;
    std::apply([&](auto *...family) { ((held |= (family != nullptr ? 1u : 0u) << index++), ...); },
               families_);
    return held;
  }

private:
  template <class... All>
  static std::tuple<All *...> PointersTo(std::tuple<All...> *);
  template <class Options, class Family>
  static Family *Pick(Options &options, Family *) {
    if constexpr (std::is_base_of_v<Family, Options>) {
      return &static_cast<Family &>(options);
    } else {
      return nullptr;
    }
  }
  decltype(PointersTo(static_cast<OptionFamilies *>(nullptr))) families_{};
};

// What an option's value is: none (a flag), one (the next word or after '='), one only after
// '=' (--wait or --wait=SECONDS), or one each time it is given.
enum class OptionValue { None, Required, AfterEquals, Repeated };

// When a given option's value is read, which decides which of two wrong values is named:
// before the positional arguments (stress's counts), with them (import --from-edk2 in place
// of DIR), --guid before NAME's GUID is settled, the rest, and boot's entry options once its
// action is known to take them.
enum class OptionStep { BeforePositionals, WithPositionals, Guid, Values, BootAction };

// One option: its spelling, its value, the family its value goes into (-1: read by main
// alone, before any command) and how it is read. `read` runs only when the option is given
// and the command accepts it; the problem in words, or none.
struct OptionDeclaration {
  const char *name;
  OptionValue value;
  int family;
  OptionStep step;
  std::optional<std::string> (*read)(const OptionSink &, const Arguments &, const char *name);
  const char *shortName = nullptr; // -o for --output
};

// The readers an option declaration is made of: a flag sets its field; a value is copied, or
// read by `Read(option, text, &field)`; a repeated option gives all its values; `Read(option,
// text, sink)` reads into its family (and may consult others the command holds).
template <class Family, class Field>
Family FamilyOfMember(Field Family::*);
template <auto Member>
using MemberFamily = decltype(FamilyOfMember(Member));
std::optional<std::string> NoReader(const OptionSink &, const Arguments &, const char *);
const std::string &OptionValueText(const Arguments &args, const char *name);
std::vector<std::string> OptionValuesOf(const Arguments &args, const char *name);

template <auto Member>
std::optional<std::string> SetFlag(const OptionSink &sink, const Arguments &, const char *) {
  sink.Get<MemberFamily<Member>>()->*Member = true;
  return std::nullopt;
}
template <auto Member>
std::optional<std::string> CopyValue(const OptionSink &sink, const Arguments &args,
                                     const char *name) {
  sink.Get<MemberFamily<Member>>()->*Member = OptionValueText(args, name);
  return std::nullopt;
}
template <auto Member>
std::optional<std::string> CopyValues(const OptionSink &sink, const Arguments &args,
                                      const char *name) {
  sink.Get<MemberFamily<Member>>()->*Member = OptionValuesOf(args, name);
  return std::nullopt;
}
template <auto Member, auto Reader>
std::optional<std::string> ReadValue(const OptionSink &sink, const Arguments &args,
                                     const char *name) {
  return Reader(name, OptionValueText(args, name), &(sink.Get<MemberFamily<Member>>()->*Member));
}
template <auto Reader>
std::optional<std::string> ReadWithSink(const OptionSink &sink, const Arguments &args,
                                        const char *name) {
  return Reader(name, OptionValueText(args, name), sink);
}

template <auto Member>
constexpr OptionDeclaration Flag(const char *name, OptionStep step = OptionStep::Values) {
  return {name, OptionValue::None, kFamilyIndex<MemberFamily<Member>>, step, &SetFlag<Member>};
}
template <auto Member>
constexpr OptionDeclaration Text(const char *name, OptionStep step = OptionStep::Values) {
  return {name, OptionValue::Required, kFamilyIndex<MemberFamily<Member>>, step,
          &CopyValue<Member>};
}
template <auto Member>
constexpr OptionDeclaration Texts(const char *name) {
  return {name, OptionValue::Repeated, kFamilyIndex<MemberFamily<Member>>, OptionStep::Values,
          &CopyValues<Member>};
}
template <auto Member, auto Reader>
constexpr OptionDeclaration Read(const char *name, OptionStep step = OptionStep::Values,
                                 OptionValue value = OptionValue::Required,
                                 const char *shortName = nullptr) {
  return {name,     value, kFamilyIndex<MemberFamily<Member>>, step, &ReadValue<Member, Reader>,
          shortName};
}
template <class Family, auto Reader>
constexpr OptionDeclaration ReadInto(const char *name, OptionStep step = OptionStep::Values) {
  return {name, OptionValue::Required, kFamilyIndex<Family>, step, &ReadWithSink<Reader>};
}
// --help, --version, --man, --completion: main reads them.
constexpr OptionDeclaration MainOption(const char *name, OptionValue value,
                                       const char *shortName = nullptr) {
  return {name, value, -1, OptionStep::Values, &NoReader, shortName};
}

// The value readers the declarations name: the problem with the value in words, or none.
std::optional<std::string> ReadConfig(const char *, const std::string &text, UINT32 *config);
std::optional<std::string> ReadAttributesValue(const char *, const std::string &text,
                                               std::optional<UINT32> *attributes);
std::optional<std::string> ReadHexData(const char *, const std::string &text,
                                       std::optional<std::vector<UINT8>> *data);
std::optional<std::string> ReadPowerCut(const char *, const std::string &text,
                                        std::uint64_t *after);
std::optional<std::string> ReadTearSeed(const char *, const std::string &text,
                                        const OptionSink &sink);
std::optional<std::string> ReadSize(const char *, const std::string &text, const OptionSink &sink);
std::optional<std::string> ReadFormat(const char *, const std::string &text, std::string *format);
std::optional<std::string> ReadFileName(const char *option, const std::string &text,
                                        std::optional<std::string> *path);
std::optional<std::string> ReadOffset(const char *, const std::string &text,
                                      std::optional<UINT64> *offset);
std::optional<std::string> ReadWait(const char *, const std::string &text, LockWait *wait);
std::optional<std::string> ReadDate(const char *, const std::string &text,
                                    std::optional<std::int64_t> *at);
std::optional<std::string> ReadWarnDays(const char *, const std::string &text, int *days);
std::optional<std::string> ReadOwner(const char *, const std::string &text,
                                     std::optional<EFI_GUID> *owner);
std::optional<std::string> ReadHistory(const char *, const std::string &text,
                                       const OptionSink &sink);
std::optional<std::string> ReadGuidOption(const char *, const std::string &text,
                                          const OptionSink &sink);
std::optional<std::string> ReadTears(const char *option, const std::string &text, unsigned *tears);
std::optional<std::string> ReadJobs(const char *option, const std::string &text, unsigned *jobs);
std::optional<std::string> ReadShard(const char *, const std::string &text, const OptionSink &sink);
std::optional<std::string> ReadPart(const char *, const std::string &text, std::uint32_t *part);
std::optional<std::string> ReadOptionalData(const char *, const std::string &text,
                                            std::vector<UINT8> *data);
