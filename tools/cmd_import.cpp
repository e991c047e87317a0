// smmvars import: an image made to hold what an efivarfs-shaped directory, a JSON file of
// variables (export --format json) or a store of the other firmware format holds, in one boot
// and one save (osview/efivarfs_dir.h plans and applies every source alike).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "host/edk2_varstore.h"
#include "host/text.h"
#include "osview/efivarfs_dir.h"
#include "osview/os_view.h"
#include "osview/variable_transfer.h"
#include "reasons/write_reason.h"
#include "tools/cli.h"

namespace {

// The most a JSON file or a store of the other format may hold: far more than any store.
constexpr std::uint64_t kLargestSource = 64ull << 20;

// Loads the whole file into memory; on failure the error names the path and bytes is left
// untouched.
bool ReadSource(const std::string &path, std::vector<UINT8> *bytes, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  struct stat st {};
  // Opening is not proof enough: on Linux a directory can open as a stream and fail only when
  // read. A regular file also has a size that the limit below can be tested against.
  if (!in || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": cannot read the file";
    return false;
  }
  // Tested before the read, so an oversized file is not loaded. The limit itself is allowed:
  // 67108864 bytes pass, 67108865 do not.
  if (static_cast<std::uint64_t>(st.st_size) > kLargestSource) {
    *error = path + ": larger than " + std::to_string(kLargestSource) + " bytes";
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A string member of an entry; none when it is absent or not a string.
const std::string *StringMember(const Json &entry, const char *key) {
  // The returned pointer refers into the entry, so it is good only while the document lives and is
  // not changed.
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
}

// One entry of a JSON file as an import file: "name", "guid", "data" (hex) and the attributes
// by number ("attributes") or by name ("attribute_names"), which must agree when both are
// given. Every other member (size, decoding, time stamp) is what export shows, not read.
DirFile JsonEntryFile(const Json &entry, size_t index) {
  // A bad entry comes back as a file with its problem set rather than as an error, so the
  // remaining entries are still converted.
  DirFile file;
  // Counted from 1 for people: index 2 gives "entry 3", and once the name is known "entry 3
  // (BootOrder)".
  file.fileName = "entry " + std::to_string(index + 1);
  // Returns a copy of what has been filled in so far, so a problem found later carries more of the
  // entry's identity.
  const auto problem = [&](const std::string &why) {
    file.problem = why;
    return file;
  };
  if (!entry.is_object()) {
    return problem("not an object");
  }
  const std::string *name = StringMember(entry, "name");
  const std::string *guidText = StringMember(entry, "guid");
  const std::string *dataText = StringMember(entry, "data");
  if (name == nullptr || guidText == nullptr || dataText == nullptr) {
    // "status" only chooses the wording; without the three strings the entry is a problem either
    // way.
    return problem(entry.contains("status") ? "a variable list could not read"
                                            : "needs \"name\", \"guid\" and \"data\" strings");
  }
  const std::optional<std::u16string> name16 = Utf8ToUcs2(*name);
  const std::optional<EFI_GUID> guid = ParseGuid(*guidText);
  const std::optional<std::string> data = ParseHex(*dataText);
  if (!name16 || name16->empty()) {
    return problem("the name is not UTF-8 text of at least one 16-bit character");
  }
  // Set before the GUID is checked, so that a report about a bad GUID can still show the
  // variable's name; the GUID is zeroed in that case.
  file.id = EfivarfsId{*name16, guid.value_or(EFI_GUID{})};
  file.fileName += " (" + *name + ")";
  if (!guid) {
    return problem("the GUID is not in registry format");
  }
  if (!data) {
    return problem("the data is not hex digits, two per byte");
  }
  std::optional<UINT32> attributes;
  if (const auto it = entry.find("attributes"); it != entry.end()) {
    // Read as 64 bits first, because a direct 32-bit read would wrap: 4294967296 would become 0
    // and pass. Negative numbers, fractions and strings fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
      return problem("\"attributes\" is not a 32-bit number");
    }
    attributes = it->get<UINT32>();
  }
  if (const auto it = entry.find("attribute_names"); it != entry.end()) {
    std::string joined;
    bool strings = it->is_array();
    // The range is evaluated once, before the loop, so clearing the flag inside does not change
    // what is walked. One word that is not a string is enough to reject the list.
    for (const Json &word : strings ? *it : Json::array()) {
      strings = strings && word.is_string();
      joined += (joined.empty() ? "" : ",") + (word.is_string() ? word.get<std::string>() : "");
    }
    // ["NV", "BS"] is parsed as "NV,BS". An empty list means attributes 0 and is handled here, not
    // passed to ParseAttributes.
    const std::optional<UINT32> named =
        strings ? (joined.empty() ? std::optional<UINT32>(0) : ParseAttributes(joined))
                : std::nullopt;
    if (!named) {
      return problem("\"attribute_names\" is not a list of NV, BS, RT, HR, AW, AT, AP");
    }
    if (attributes && *attributes != *named) {
      return problem("\"attributes\" and \"attribute_names\" disagree");
    }
    attributes = named;
  }
  if (!attributes) {
    return problem("needs \"attributes\" or \"attribute_names\"");
  }
  // Packed in the efivarfs form, so the import takes this entry the way it takes a file read from
  // a directory.
  file.contents = EfivarfsContents(
      *attributes, std::span(reinterpret_cast<const UINT8 *>(data->data()), data->size()));
  return file;
}

// The files of an import that is not a directory's: a JSON file, or with --from-edk2 a store.
bool ReadFileSource(const ImportCommandOptions &request, std::vector<DirFile> *files,
                    ImportOptions *options, std::string *error) {
  // With --from-edk2 its path is the source, and the target is not read.
  const std::string path = request.fromEdk2 ? *request.fromEdk2 : request.target;
  std::vector<UINT8> bytes;
  if (!ReadSource(path, &bytes, error)) {
    return false;
  }
  // Set for both kinds of file source; a directory import does not come through here and keeps the
  // default.
  options->anyName = true;
  if (request.fromEdk2) {
    const std::optional<Edk2VarStore> store = ReadEdk2VarStore(bytes, error);
    if (!store) {
      *error = path + ": " + *error;
      return false;
    }
    *files = Edk2StoreFiles(*store);
    // Set for a store of the other format but not for a JSON file, so the two sources are not
    // applied under the same options.
    options->keyManagement = true;
    return true;
  }
  // The last argument turns exceptions off: a syntax error yields a discarded value, which the
  // next test catches.
  const Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (document.is_discarded() || !document.is_array()) {
    *error = path + ": not a JSON array of variables (as export --format json writes)";
    return false;
  }
  for (size_t i = 0; i < document.size(); ++i) {
    files->push_back(JsonEntryFile(document[i], i));
  }
  return true;
}

// Runs of at least this many files show their progress on a terminal.
constexpr std::size_t kProgressFrom = 100;

// Gives the order of the totals in both output forms. A new action must be added here, or its
// count is missing from them.
constexpr ImportAction kActions[] = {
    ImportAction::Created, ImportAction::Updated, ImportAction::Deleted, ImportAction::Unchanged,
    ImportAction::Skipped, ImportAction::Refused, ImportAction::Kept};

// A step without a file name is shown as efivarfs would name it, the variable's name, a hyphen and
// the lowercase GUID.
std::string Shown(const ImportStep &step) {
  if (!step.fileName.empty()) {
    return DisplayText(step.fileName);
  }
  return DisplayText(step.id.name) + "-" + LowerGuid(step.id.guid);
}

} // namespace

// The source is read in full before the image is opened for writing, so an unreadable source ends
// the command without touching the image. The steps then run against the open session, and one
// save at the end makes them last.
Status RunImport(const ImportCommandOptions &request) {
  std::vector<DirFile> files;
  std::string error;
  ImportOptions options;
  struct stat st {};
  // A path that is not there is a directory that cannot be opened, as it always was.
  const bool directory =
      !request.fromEdk2 && (::stat(request.target.c_str(), &st) != 0 || S_ISDIR(st.st_mode));
  if (directory ? !ReadImportDirectory(request.target, &files, &error)
                : !ReadFileSource(request, &files, &options, &error)) {
    return Fail("import: " + DisplayText(error));
  }
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Write, &image); !opened.ok()) {
    return opened;
  }
  options.deleteMissing = request.deleteMissing;
  // Holds the image by reference, so the image must outlive the ImportFiles call that uses these
  // options.
  options.explain = [&image](const EfivarfsId &id, UINT32 attributes, std::span<const UINT8> data,
                             EFI_STATUS status) {
    return ExplainWrite(*image.session, {id.name, id.guid, attributes, data}, status);
  };
  bool shown = false;
  // Progress is for a terminal only; redirected output stays free of carriage returns. Each call
  // overwrites the same line, and a run of 99 files prints none.
  if (::isatty(STDERR_FILENO) == 1) {
    options.progress = [&](std::size_t done, std::size_t total) {
      if (total >= kProgressFrom) {
        std::fprintf(stderr, "\rimport: %zu/%zu", done, total);
        shown = true;
      }
    };
  }
  OsView view(*image.session);
  const ImportReport report = ImportFiles(view, files, options);
  // Ends the progress line, so that whatever is printed next starts on a line of its own.
  if (shown) {
    std::fputs("\n", stderr);
  }
  // Returns before the save, so a failed boot leaves nothing written by this command's save.
  if (EFI_ERROR(report.boot)) {
    return Fail("import: the platform's boot to the operating system failed: " +
                StatusText(report.boot));
  }
  // A dry run goes through the same steps on the session and differs in skipping the save. Refused
  // or skipped steps do not hold the save back: the writes that succeeded are kept.
  const Status save = request.dryRun ? Status::Ok() : image.Save();
  const bool saved = save.ok();
  // These two actions make the command end without Ok; a Kept variable does not.
  const bool incomplete =
      report.Count(ImportAction::Skipped) != 0 || report.Count(ImportAction::Refused) != 0;
  std::ostringstream out;
  if (request.json) {
    // The status tells of the save alone. An import with refused steps still says success here, so
    // a reader must look at the counts or the steps.
    Json answer = StatusObject(saved ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    answer["dry_run"] = request.dryRun;
    for (ImportAction action : kActions) {
      answer[ImportActionName(action)] = report.Count(action);
    }
    Json &steps = answer["steps"] = Json::array();
    for (const ImportStep &step : report.steps) {
      Json &entry = steps.emplace_back();
      entry["file"] = step.fileName.empty() ? Json() : Json(step.fileName);
      AddVariableId(&entry, step.id.name, step.id.guid);
      entry["action"] = ImportActionName(step.action);
      // Null when nothing was sent for this step, which keeps it apart from a write that was sent
      // and succeeded.
      entry["status"] = step.sent ? Json(StatusText(step.status)) : Json();
      entry["reason"] = step.reason.empty() ? Json() : Json(step.reason);
    }
    out << JsonText(answer) << "\n";
  } else {
    for (const ImportStep &step : report.steps) {
      // Left out of the listing to keep it short, but still counted in the totals line; the JSON
      // form lists these steps too.
      if (step.action == ImportAction::Unchanged) {
        continue;
      }
      out << (request.dryRun ? "would be " : "") << ImportActionName(step.action) << "  "
          << Shown(step);
      // A refusal shows the status first and the reason, if there is one, in brackets; other
      // actions show just their reason.
      if (step.action == ImportAction::Refused) {
        out << ": " << StatusText(step.status)
            << (step.reason.empty() ? std::string() : " (" + DisplayText(step.reason) + ")");
      } else if (!step.reason.empty()) {
        out << ": " << step.reason;
      }
      out << "\n";
    }
    for (size_t i = 0; i < std::size(kActions); ++i) {
      out << (i == 0 ? "" : ", ") << ImportActionName(kActions[i]) << " "
          << report.Count(kActions[i]);
    }
    out << (request.dryRun ? " (dry run: " + DisplayText(request.image) + " not changed)" : "")
        << "\n";
  }
  // Printed even when the save failed, so the steps can be seen. The save's error then takes
  // precedence over an incomplete import.
  std::cout << out.str();
  if (!saved) {
    return save;
  }
  return incomplete ? AlreadyReported() : Status::Ok();
}
