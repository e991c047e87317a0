// A directory laid out as Linux's /sys/firmware/efi/efivars: one file `Name-guid` per
// variable, holding the attribute word and the data (osview/efivarfs_names.h). Export writes
// an OS view into one; import makes an image hold what one holds, through the OS view.
//
// Only the directory's own entries are touched, each through the directory's descriptor
// (openat, renameat, unlinkat) without following a symbolic link, so no file name, planted
// link or name from an image can reach anything outside it.
//
// Threading: export and import keep no state of their own; each runs on the thread that owns
// the OS view it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/types.h"
#include "osview/efivarfs_names.h"
#include "osview/os_view.h"

// ---- Export -------------------------------------------------------------------------------

struct ExportSkip {
  EfivarfsId id;
  std::string reason;
};

struct ExportReport {
  std::vector<std::string> written; // file names, in the order of the variables
  std::vector<std::string> removed; // with force: files of variables that no longer exist
  std::vector<ExportSkip> skipped;  // variables whose names cannot be file names
};

// Writes one file per variable into `dir`, created (one level) when missing. An existing dir
// that holds anything is refused unless `force`; with it, each file is replaced and the files
// whose names are efivarfs names of variables not written are removed (other entries are left
// alone). Each file is written under a temporary name and renamed into place. False, with the
// reason in *error, when the directory cannot be used or a file cannot be written.
bool ExportToDirectory(const std::vector<OsVariable> &variables, const std::string &dir, bool force,
                       ExportReport *report, std::string *error);

// ---- Import -------------------------------------------------------------------------------

// One entry of an import directory.
struct DirFile {
  std::string fileName;
  std::optional<EfivarfsId> id; // none: not an efivarfs name
  std::vector<UINT8> contents;
  std::string problem; // not empty: the file cannot be imported (why)
  // For an authenticated variable from a source that keeps its time stamp (another
  // firmware's store): the stamp as the driver keeps it (osview/variable_transfer.h).
  std::optional<UINT64> timeStamp;
};

// The entries of `dir` in name order: regular files read whole (up to a variable's largest
// file), anything else listed with its problem. A name beginning with '.' is left out unless it
// is a variable's file name (export writes ".cfg-guid" for a variable named ".cfg"), so hidden
// files and export's temporary files are not taken for variables. False, with the reason in
// *error, when the directory cannot be read.
bool ReadImportDirectory(const std::string &dir, std::vector<DirFile> *files, std::string *error);

// Kept: with deleteMissing, a variable whose name no file can have (EfivarfsFileName), which
// the directory therefore cannot say anything about, left as it is.
enum class ImportAction { Created, Updated, Deleted, Unchanged, Skipped, Refused, Kept };
const char *ImportActionName(ImportAction action); // "created", ...

struct ImportStep {
  std::string fileName; // empty for a deletion of a variable DIR lacks
  EfivarfsId id;
  ImportAction action = ImportAction::Unchanged;
  bool sent = false;               // a SetVariable was sent
  EFI_STATUS status = EFI_SUCCESS; // its answer
  std::string reason;              // for Skipped and Refused
};

struct ImportReport {
  EFI_STATUS boot = EFI_SUCCESS; // EnterOs's status; nothing is done when it failed
  std::vector<ImportStep> steps;
  std::size_t Count(ImportAction action) const;
};

struct ImportOptions {
  // Delete the variables of the OS view that no file names, of those a file could name.
  bool deleteMissing = false;
  // Called after each file or deletion with the number done and the total.
  std::function<void(std::size_t, std::size_t)> progress = nullptr;
  // Called right after a SetVariable the driver refused, with the request and its status,
  // before anything else is sent; what it answers becomes the step's reason.
  std::function<std::string(const EfivarfsId &, UINT32, std::span<const UINT8>, EFI_STATUS)>
      explain = nullptr;
  // The source can name every variable (a JSON file), so a variable it lacks is deleted
  // whatever its name; a directory cannot hold every name, and keeps what it cannot name.
  bool anyName = false;
  // Key management as a firmware setup screen does it: the key variables (PK, KEK, the
  // signature databases, the OS recovery variables) of files that carry a time stamp are
  // written in the boot phase through the driver's custom mode (an authorised user present,
  // the setup page selecting custom keys), each with a descriptor of its stored time stamp
  // and no signature; a key variable whose stamp is not newer than the stored one is deleted
  // first (custom mode deletes without a stamp) and written again. Other authenticated
  // variables answer only to their signer's key and are skipped.
  bool keyManagement = false;
};

// Plays the boot to the OS over `view` and applies `files`: each file's variable is compared
// with its current value (attributes and data) and, when they differ, written with one
// SetVariable of the file's attributes and data: at runtime, as the OS writes it, or for a file
// whose attributes lack runtime access, in the boot phase, which alone can write such a
// variable. An authenticated variable (AW or AT in the file or the stored attributes) is
// written only when the file's data begins with an EFI_VARIABLE_AUTHENTICATION_2 descriptor
// (as efi-updatevar writes one); otherwise it is skipped, as is its deletion, unless
// keyManagement writes it.
ImportReport ImportFiles(OsView &view, const std::vector<DirFile> &files,
                         const ImportOptions &options);
