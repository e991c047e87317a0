// Export into and import from an efivarfs-shaped directory.
#include "osview/efivarfs_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "auth/auth_variable_class.h"
#include "auth/authenticated_write.h"
#include "auth/secure_boot_variables.h"
#include "efi/le.h"
#include "efi/signature_guids.h"
#include "osview/variable_transfer.h"
#include "services/query_variable_info.h"

namespace {

// Tested with != 0 throughout, so either bit alone makes a variable count as authenticated.
constexpr UINT32 kAuthenticated =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// The largest file of a variable: the attribute word and the most data a variable holds.
constexpr std::uint64_t kLargestFile = EFIVARFS_ATTRIBUTES_SIZE + LARGEST_VARIABLE;

// The error number is passed in rather than read here, so a caller can save errno before a cleanup
// call changes it.
std::string Errno(const std::string &what, int error) {
  return what + ": " + std::strerror(error);
}

// Owns one descriptor and closes it at the end of the scope, which covers the early returns below.
// A negative value means that opening failed and nothing is closed. Copying is ruled out because
// two owners would close the same number twice, perhaps after it was given to another file.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

bool WriteAll(int fd, const std::vector<UINT8> &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop continues from `done`: of 100 bytes with
    // 60 taken, the next call offers the last 40. A call interrupted by a signal before it wrote
    // anything is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The names in a directory, '.' and '..' left out.
bool ListDirectory(int dirFd, std::vector<std::string> *names, std::string *error) {
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
  // caller's dirFd stays usable for the openat calls that follow. The duplicate shares its read
  // position with dirFd, which is why the stream is rewound before it is read.
  const int copy = ::dup(dirFd);
  DIR *dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (dir == nullptr) {
    *error = Errno("cannot read the directory", errno);
    if (copy >= 0) {
      ::close(copy);
    }
    return false;
  }
  ::rewinddir(dir);
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names->push_back(name);
    }
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the reports of export and import come out the same
  // from run to run.
  std::sort(names->begin(), names->end());
  return true;
}

// A file written under a fresh temporary name in the directory and renamed to `name`.
bool WriteFileAt(int dirFd, const std::string &name, const std::vector<UINT8> &bytes,
                 std::string *error) {
  // Data goes to a temporary file first, so a reader of `name` sees either the old contents or the
  // complete new ones. On failure the temporary file is removed and a file already called `name`
  // keeps its contents.
  static std::mt19937_64 random{std::random_device{}()};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = ".smmvars-export-" + std::to_string(random());
    // O_EXCL makes the call fail on a name that exists instead of opening that file. Only this
    // collision is worth another random name; any other error ends the loop at once.
    fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    *error = Errno(name + ": cannot create a file", errno);
    return false;
  }
  // The data is flushed before the rename, so that the final name is not given to a file whose
  // bytes have yet to reach the disk.
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // Saved because close may change errno before the message is built.
  const int writeError = errno;
  ::close(fd);
  if (!written || ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    *error = Errno(name + ": cannot write the file", written ? errno : writeError);
    ::unlinkat(dirFd, temp.c_str(), 0);
    return false;
  }
  return true;
}

// The directory, created when missing (one level).
int OpenOrCreateDirectory(const std::string &dir, bool *existed, std::string *error) {
  *existed = true;
  // EEXIST also comes back when the path is a plain file; O_DIRECTORY in the open below then
  // refuses it.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    *existed = false;
  } else if (errno != EEXIST) {
    *error = Errno(dir + ": cannot create the directory", errno);
    return -1;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno(dir + ": not a directory that can be opened", errno);
  }
  return fd;
}

// Checks the shape only: a time stamp, then a certificate header with length, revision, type and
// GUID at offsets 0, 4, 6 and 8. The signature itself is not looked at; judging it is left to the
// driver. The size test comes first because the fixed offsets below are read without further
// checks.
bool LooksLikeDescriptor(const std::vector<UINT8> &data) {
  if (data.size() < MIN_TIME_BASED_DESCRIPTOR_SIZE) {
    return false;
  }
  const UINT8 *certificate = data.data() + AUTH_TIME_STAMP_SIZE;
  const UINT32 length = ReadU32(certificate);
  return length >= WIN_CERTIFICATE_GUID_HEADER_SIZE &&
         AUTH_TIME_STAMP_SIZE + length <= data.size() && ReadU16(certificate + 4) == 0x0200 &&
         ReadU16(certificate + 6) == WIN_CERT_TYPE_EFI_GUID &&
         std::memcmp(certificate + 8, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID)) == 0;
}

} // namespace

// Lists the directory before writing, so that `present` holds only what was there earlier. Then it
// writes a file per variable and last removes leftovers. An error stops the export midway: files
// already written stay, and the report lists them.
bool ExportToDirectory(const std::vector<OsVariable> &variables, const std::string &dir, bool force,
                       ExportReport *report, std::string *error) {
  bool existed = false;
  const Fd dirFd(OpenOrCreateDirectory(dir, &existed, error));
  if (dirFd.get() < 0) {
    return false;
  }
  std::vector<std::string> present;
  if (!ListDirectory(dirFd.get(), &present, error)) {
    return false;
  }
  if (!present.empty() && !force) {
    *error = dir + ": the directory is not empty (give --force to replace its files)";
    return false;
  }
  std::set<std::string> written;
  for (const OsVariable &variable : variables) {
    std::string why;
    // A variable whose name cannot be a file name is reported as skipped and does not stop the
    // export.
    const std::optional<std::string> name = EfivarfsFileName(variable.id, &why);
    if (!name) {
      report->skipped.push_back({variable.id, why});
      continue;
    }
    if (!WriteFileAt(dirFd.get(), *name, EfivarfsContents(variable.attributes, variable.data),
                     error)) {
      return false;
    }
    written.insert(*name);
    report->written.push_back(*name);
  }
  for (const std::string &name : present) {
    // Only files whose names parse as a variable's are candidates for removal; a README stays even
    // with force. The comparison is by exact file name, so an old file that spells the same
    // variable differently goes too and cannot clash with the new one in a later import.
    if (written.count(name) != 0 || !ParseEfivarfsFileName(name)) {
      continue;
    }
    struct stat st {};
    // Looks at the entry itself rather than at a link's target, so a symbolic link is removed as a
    // link, and a directory with such a name is left in place.
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) {
        *error = Errno(name + ": cannot remove the file", errno);
        return false;
      }
      report->removed.push_back(name);
    }
  }
  return true;
}

// Returns false only when the directory itself cannot be read. Trouble with a single file is noted
// in its `problem`, and ImportFiles turns that into a skipped step. A file without a problem has
// an id and at least the four attribute bytes, which the functions below read without checking
// again.
bool ReadImportDirectory(const std::string &dir, std::vector<DirFile> *files, std::string *error) {
  const Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) {
    *error = Errno(dir + ": cannot open the directory", errno);
    return false;
  }
  std::vector<std::string> names;
  if (!ListDirectory(dirFd.get(), &names, error)) {
    return false;
  }
  for (const std::string &name : names) {
    DirFile file;
    file.fileName = name;
    file.id = ParseEfivarfsFileName(name);
    // Hidden files that name no variable are passed over silently, among them a temporary file
    // that an interrupted export left behind.
    if (name[0] == '.' && !file.id) {
      continue;
    }
    if (!file.id) {
      file.problem = "not a variable's file name (Name-GUID)";
      files->push_back(std::move(file));
      continue;
    }
    // O_NOFOLLOW refuses a symbolic link with ELOOP, and O_NONBLOCK keeps the open from waiting
    // for a writer when the name belongs to a FIFO. Type and size are then asked of the open
    // descriptor, so they describe the very object that is read.
    const Fd fd(
        ::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      file.problem = errno == ELOOP ? "a symbolic link, not a file" : Errno("cannot open", errno);
    } else if (!S_ISREG(st.st_mode)) {
      file.problem = "not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > kLargestFile) {
      file.problem =
          "larger than a variable's file can be (" + std::to_string(kLargestFile) + " bytes)";
    } else {
      file.contents.resize(static_cast<std::size_t>(st.st_size));
      std::size_t done = 0;
      while (done < file.contents.size()) {
        const ssize_t n =
            ::read(fd.get(), file.contents.data() + done, file.contents.size() - done);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      // The file may have become shorter since its size was taken, so the buffer is cut to the
      // bytes that really arrived before the length is judged.
      file.contents.resize(done);
      if (done < EFIVARFS_ATTRIBUTES_SIZE) {
        file.problem = "shorter than the 4-byte attribute word";
      }
    }
    files->push_back(std::move(file));
  }
  return true;
}

const char *ImportActionName(ImportAction action) {
  switch (action) {
  case ImportAction::Created:
    return "created";
  case ImportAction::Updated:
    return "updated";
  case ImportAction::Deleted:
    return "deleted";
  case ImportAction::Unchanged:
    return "unchanged";
  case ImportAction::Skipped:
    return "skipped";
  case ImportAction::Refused:
    return "refused";
  case ImportAction::Kept:
    return "kept";
  }
  // Reached only by a value that is none of the enumerators above.
  return "?";
}

std::size_t ImportReport::Count(ImportAction action) const {
  return static_cast<std::size_t>(std::count_if(
      steps.begin(), steps.end(), [&](const ImportStep &step) { return step.action == action; }));
}

namespace {

// c_str() supplies the terminator that a CHAR16 string needs.
bool IsKeyVariable(const EfivarfsId &id) {
  return IsKeyClass(AuthVariableClass(reinterpret_cast<const CHAR16 *>(id.name.c_str()), &id.guid));
}

// A time-based descriptor as a setup screen's key management sends it: the time stamp and a
// certificate header of the PKCS #7 type with no signature, which custom mode does not ask for.
std::vector<UINT8> UnsignedDescriptor(UINT64 stamp, std::span<const UINT8> payload) {
  // The zero fill matters: the time stamp's bytes that are not set below must stay 0, as UEFI asks
  // of the padding, nanosecond, time zone and daylight fields.
  std::vector<UINT8> out(MIN_TIME_BASED_DESCRIPTOR_SIZE, 0);
  const EFI_TIME time = SecondsToTimeStamp(stamp);
  WriteU16(out.data(), time.Year);
  out[2] = time.Month;
  out[3] = time.Day;
  out[4] = time.Hour;
  out[5] = time.Minute;
  out[6] = time.Second;
  UINT8 *certificate = out.data() + AUTH_TIME_STAMP_SIZE;
  // The length covers the header alone, which says that no signature follows; the payload starts
  // directly after it.
  WriteU32(certificate, static_cast<UINT32>(WIN_CERTIFICATE_GUID_HEADER_SIZE));
  WriteU16(certificate + 4, 0x0200);
  WriteU16(certificate + 6, WIN_CERT_TYPE_EFI_GUID);
  std::memcpy(certificate + 8, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The custom mode of the boot phase: an authorised user present (SystemAccess 0, boot
// services only) and the setup page selecting custom keys (byte 1 of SecureBootSetup 1, as it
// reads when the page is absent). Leave() puts a changed page back and removes SystemAccess.
class CustomModeSession {
public:
  // The destructor undoes nothing, so whoever calls Enter() must also call Leave(), while the view
  // is still in the boot phase.
  explicit CustomModeSession(OsView &view) : view_(view) {}
  EFI_STATUS Enter() {
    // Set before the write, so that Leave() tries to remove SystemAccess even when Enter() fails
    // halfway.
    entered_ = true;
    EFI_STATUS status =
        view_.Write(kAccess, EFI_VARIABLE_BOOTSERVICE_ACCESS, std::vector<UINT8>{0});
    if (EFI_ERROR(status)) {
      return status;
    }
    // The page is written only when it exists, has a byte 1 and that byte is not yet 1. In the
    // other cases nothing needs changing, and the status of the SystemAccess write stands.
    if (view_.Read(kPage, &pageAttributes_, &page_) == EFI_SUCCESS && page_.size() >= 2 &&
        page_[1] != 1) {
      std::vector<UINT8> custom = page_;
      custom[1] = 1;
      status = view_.Write(kPage, pageAttributes_, custom);
      // Only a change that succeeded is undone later; page_ still holds the original bytes because
      // the edit was made on a copy.
      pageChanged_ = !EFI_ERROR(status);
    }
    return status;
  }
  void Leave() {
    // Undoes the steps of Enter() in reverse order, the page before SystemAccess.
    if (pageChanged_) {
      view_.Write(kPage, pageAttributes_, page_);
    }
    if (entered_) {
      view_.Write(kAccess, 0, {});
    }
  }

private:
  const EfivarfsId kAccess{SYSTEM_ACCESS_NAME, SYSTEM_ACCESS_GUID};
  const EfivarfsId kPage{SECURE_BOOT_SETUP_NAME, SECURE_BOOT_SETUP_GUID};
  OsView &view_;
  bool entered_ = false;
  bool pageChanged_ = false;
  UINT32 pageAttributes_ = 0;
  std::vector<UINT8> page_;
};

// A key variable written in custom mode with `stamp`. The driver takes only a newer stamp; when
// the stored one is not older, the variable is deleted (custom mode deletes without looking at
// the stamp) and written again, and put back as it was when that second write fails. *reason:
// options.explain's words for the refused write whose status is returned, asked right after
// it (a refused deletion changes nothing, so the first write's words still hold then).
EFI_STATUS WriteKeyVariable(OsView &view, const EfivarfsId &id, UINT32 attributes,
                            const std::vector<UINT8> &data, UINT64 stamp, bool exists,
                            UINT32 current, const std::vector<UINT8> &value,
                            const ImportOptions &options, std::string *reason) {
  const std::vector<UINT8> request = UnsignedDescriptor(stamp, data);
  // Clears the old words on every attempt, so a second write that succeeds does not leave the
  // first one's refusal in *reason.
  const auto send = [&] {
    const EFI_STATUS answer = view.Write(id, attributes, request);
    reason->clear();
    if (EFI_ERROR(answer) && options.explain) {
      *reason = options.explain(id, attributes, request, answer);
    }
    return answer;
  };
  EFI_STATUS status = send();
  // The detour over a deletion helps only against a refused stamp on a variable that exists. A
  // request without data is itself a deletion, for which the stamp does not count, so repeating it
  // would gain nothing.
  if (status != EFI_SECURITY_VIOLATION || !exists || data.empty()) {
    return status;
  }
  // Read before the deletion, because the way back below needs the old stamp. With 200 stored and
  // 100 in the file, the first write is refused, the variable is deleted, and the second write can
  // then store 100.
  const std::optional<UINT64> stored = StoredTimeStamp(view.Session(), id.name, id.guid);
  const EFI_STATUS deleted = view.Write(id, current, UnsignedDescriptor(0, {}));
  if (EFI_ERROR(deleted)) {
    // The variable is still there unchanged, so the answer of the first write is the one to
    // report.
    return status;
  }
  status = send();
  if (EFI_ERROR(status)) {
    view.Write(id, current, UnsignedDescriptor(stored.value_or(0), value));
  }
  return status;
}

// True only when the option is on, the file carries a time stamp and its attributes are
// authenticated. It decides both the phase (BootPhaseFile) and the way of writing (ApplyFile), so
// the two cannot disagree about a file.
bool ByKeyManagement(const DirFile &file, const ImportOptions &options) {
  const UINT32 attributes = ReadU32(file.contents.data());
  return options.keyManagement && file.timeStamp && (attributes & kAuthenticated) != 0;
}

// Applies one file in the phase the view stands in.
ImportStep ApplyFile(OsView &view, const DirFile &file, const ImportOptions &options,
                     CustomModeSession *customMode, EFI_STATUS customStatus) {
  ImportStep step;
  step.fileName = file.fileName;
  step.id = *file.id;
  const UINT32 attributes = ReadU32(file.contents.data());
  const std::vector<UINT8> data(file.contents.begin() + EFIVARFS_ATTRIBUTES_SIZE,
                                file.contents.end());
  UINT32 current = 0;
  std::vector<UINT8> value;
  // The present value serves three purposes: to see that nothing would change, to tell an update
  // from a creation, and to put a key variable back if its rewrite fails.
  const bool exists = view.Read(step.id, &current, &value) == EFI_SUCCESS;
  const bool byKeys = ByKeyManagement(file, options);
  // For key management the stamp must match as well; equal data under another stamp is still
  // written, so that the image ends up with the file's stamp.
  if (exists && current == attributes && value == data &&
      (!byKeys || StoredTimeStamp(view.Session(), step.id.name, step.id.guid) == file.timeStamp)) {
    step.action = ImportAction::Unchanged;
    return step;
  }
  // SetVariable deletes on empty data, unless it is an append, and on attributes without
  // boot-services access. Attributes 0 with ten bytes of data is therefore a deletion too.
  const bool deletes = (data.empty() && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0) ||
                       (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
  if (!deletes && (attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    // Only the boot phase would take it, and no image keeps it.
    step.action = ImportAction::Skipped;
    step.reason = "a volatile variable (no NV) is not kept in an image";
    return step;
  }
  // The stored attributes count as well: a file with plain attributes 0x07 for a variable stored
  // as authenticated still needs a descriptor.
  const bool authenticated = ((attributes | (exists ? current : 0)) & kAuthenticated) != 0;
  if (byKeys && !IsKeyVariable(step.id)) {
    step.action = ImportAction::Skipped;
    step.reason = "a private authenticated variable answers only to the key that signed it, "
                  "which the file does not hold";
    return step;
  }
  if (byKeys) {
    // ImportFiles supplies a session whenever a usable file goes by key management, so there the
    // refusal comes from customStatus. That single failed Enter() is then reported for each key
    // variable.
    if (customMode == nullptr || EFI_ERROR(customStatus)) {
      step.action = ImportAction::Refused;
      step.sent = customMode != nullptr;
      step.status = customMode == nullptr ? EFI_SUCCESS : customStatus;
      step.reason = "the platform's custom key management could not be entered";
      return step;
    }
    step.sent = true;
    step.status = WriteKeyVariable(view, step.id, attributes, data, *file.timeStamp, exists,
                                   current, value, options, &step.reason);
  } else if (authenticated && !LooksLikeDescriptor(data)) {
    step.action = ImportAction::Skipped;
    step.reason = "an authenticated variable whose data differs needs a signed descriptor";
    return step;
  } else {
    // Reached by plain variables, and by authenticated ones whose file data already begins with a
    // descriptor; those bytes go to the driver as they are.
    step.sent = true;
    step.status = view.Write(step.id, attributes, data);
    if (EFI_ERROR(step.status) && options.explain) {
      step.reason = options.explain(step.id, attributes, data, step.status);
    }
  }
  if (EFI_ERROR(step.status)) {
    step.action = ImportAction::Refused;
    return step;
  }
  // Tests `deletes` first, since a deletion usually finds the variable existing and would
  // otherwise be reported as an update.
  step.action =
      deletes ? ImportAction::Deleted : (exists ? ImportAction::Updated : ImportAction::Created);
  return step;
}

// Variables without runtime access can be reached only before the boot ends: 0x03 (NV, BS) belongs
// to the boot phase, 0x07 (NV, BS, RT) to the runtime. Key variables join the first group whatever
// their access, because custom mode exists only there.
bool BootPhaseFile(const DirFile &file, const ImportOptions &options) {
  const UINT32 attributes = ReadU32(file.contents.data());
  return ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 &&
          (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) ||
         ByKeyManagement(file, options);
}

// The deletion of a variable the source lacks, in the phase the view stands in.
ImportStep DeleteMissing(OsView &view, const EfivarfsId &id, const ImportOptions &options) {
  ImportStep step;
  step.id = id;
  UINT32 attributes = 0;
  UINT64 size = 0;
  view.Size(id, &attributes, &size);
  std::string why;
  // With anyName the source is not bound to file names, so this exception does not apply.
  if (!options.anyName && !EfivarfsFileName(id, &why)) {
    // No directory can hold a file of this variable, so its having none says nothing.
    step.action = ImportAction::Kept;
    step.reason = "no file can name it (" + why + ")";
  } else if ((attributes & kAuthenticated) != 0) {
    step.action = ImportAction::Skipped;
    step.reason = "deleting an authenticated variable needs a signed descriptor";
  } else {
    step.sent = true;
    // Attributes 0 and no data ask for a deletion. Authenticated variables were sorted out above
    // because they do not accept this plain form.
    step.status = view.Write(id, 0, {});
    step.action = EFI_ERROR(step.status) ? ImportAction::Refused : ImportAction::Deleted;
    if (EFI_ERROR(step.status) && options.explain) {
      step.reason = options.explain(id, 0, {}, step.status);
    }
  }
  return step;
}

} // namespace

ImportReport ImportFiles(OsView &view, const std::vector<DirFile> &files,
                         const ImportOptions &options) {
  ImportReport report;
  // Which files are applied, and which are refused before anything is sent.
  std::vector<const DirFile *> usable;
  std::set<EfivarfsId> named;
  std::size_t done = 0;
  std::size_t total = files.size();
  // Called once for each step added, which keeps `done` in line with report.steps.
  const auto progress = [&] {
    ++done;
    if (options.progress) {
      options.progress(done, total);
    }
  };
  std::map<EfivarfsId, std::size_t> spellings;
  // A file with a problem still enters its variable in `named`. The source does have that
  // variable, so it must not be deleted as missing just because its file could not be read.
  for (const DirFile &file : files) {
    if (file.id) {
      ++spellings[*file.id];
      named.insert(*file.id);
    }
  }
  for (const DirFile &file : files) {
    // When two files name one variable, none of them is applied, since the result would depend on
    // their order.
    if (file.id && spellings[*file.id] > 1) {
      report.steps.push_back(
          {file.fileName, *file.id, ImportAction::Skipped, false, EFI_SUCCESS,
           "other files name the same variable (a GUID spelled in both cases?)"});
      progress();
    } else if (!file.problem.empty()) {
      report.steps.push_back({file.fileName, file.id.value_or(EfivarfsId{}), ImportAction::Skipped,
                              false, EFI_SUCCESS, file.problem});
      progress();
    } else {
      // Stores pointers into the caller's vector, which stays unchanged during the import, instead
      // of copying the contents.
      usable.push_back(&file);
    }
  }
  // A source that can name every variable (a JSON file of the list's entries) speaks for the
  // non-volatile variables the image holds before the boot; those it lacks are deleted in the
  // boot phase, which reaches the boot-services-only ones too. What the boot itself adds (the
  // platform's own variables) is not the source's to delete.
  std::vector<EfivarfsId> unnamed;
  if (options.deleteMissing && options.anyName) {
    for (EfivarfsId &id : view.Names()) {
      UINT32 attributes = 0;
      UINT64 size = 0;
      // Volatile variables are left out, as they are not part of what the image keeps.
      if (named.count(id) == 0 && view.Size(id, &attributes, &size) == EFI_SUCCESS &&
          (attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
        unnamed.push_back(std::move(id));
      }
    }
    // The total grows once the deletions are known, so a progress display must accept a larger
    // total than it was given before.
    total += unnamed.size();
  }
  // The callback runs in the boot phase; when EnterOs returns successfully, `view` stands at
  // runtime. Each usable file is applied in exactly one of the two phases, chosen by
  // BootPhaseFile.
  report.boot = view.EnterOs([&](OsView &boot) {
    const bool keys = std::any_of(usable.begin(), usable.end(), [&](const DirFile *file) {
      return ByKeyManagement(*file, options);
    });
    CustomModeSession customMode(boot);
    // Custom mode is entered once for all key variables, and only if there are any. Otherwise
    // EFI_NOT_STARTED merely fills the argument: ApplyFile looks at it for key management files
    // only.
    const EFI_STATUS customStatus = keys ? customMode.Enter() : EFI_NOT_STARTED;
    for (const DirFile *file : usable) {
      if (BootPhaseFile(*file, options)) {
        report.steps.push_back(
            ApplyFile(boot, *file, options, keys ? &customMode : nullptr, customStatus));
        progress();
      }
    }
    // Custom mode ends as soon as the last boot-phase file is applied, so the deletions below run
    // under the platform's normal rules.
    customMode.Leave();
    for (const EfivarfsId &id : unnamed) {
      report.steps.push_back(DeleteMissing(boot, id, options));
      progress();
    }
  });
  // Without the runtime phase the remaining files cannot be applied. They get no step, so
  // report.boot is what tells the caller that the list is incomplete.
  if (EFI_ERROR(report.boot)) {
    return report;
  }
  for (const DirFile *file : usable) {
    if (!BootPhaseFile(*file, options)) {
      report.steps.push_back(ApplyFile(view, *file, options, nullptr, EFI_SUCCESS));
      progress();
    }
  }
  // A directory cannot name every variable, so here the list is taken at runtime and holds only
  // what the system sees after the boot; DeleteMissing keeps those that no file could name.
  if (options.deleteMissing && !options.anyName) {
    // Collected before the first deletion, so that the total is final when progress is next
    // reported and the listing is not affected by the deletions.
    std::vector<EfivarfsId> missing;
    for (EfivarfsId &id : view.Names()) {
      if (named.count(id) == 0) {
        missing.push_back(std::move(id));
      }
    }
    total += missing.size();
    for (const EfivarfsId &id : missing) {
      report.steps.push_back(DeleteMissing(view, id, options));
      progress();
    }
  }
  return report;
}
