// The image file of one smmvars command: locking, bounded reading and atomic replacement.
#include "image/image_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::string Reason(const std::string &path, int code) {
  return path + ": " + std::strerror(code);
}

// Why a file of `size` bytes is not read.
std::string TooLarge(const std::string &path, off_t size, std::uint64_t maxBytes) {
  return path + ": " + std::to_string(size) +
         " bytes, more than the largest image the tool uses (" + std::to_string(maxBytes) +
         " bytes)";
}

// Closes a descriptor on every path out of a function unless released.
class Descriptor {
public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads from fd until end of file, or until more than maxBytes bytes came.
bool ReadAll(int fd, std::uint64_t maxBytes, std::vector<std::uint8_t> *bytes, bool *tooLarge,
             int *code) {
  bytes->clear();
  *tooLarge = false;
  // Room for the whole file at once: a vector grown by doubling would hold the old and the
  // new buffer together (a 32 MiB image read that way peaks at 48 MiB).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes->reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), maxBytes));
  }
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      *code = errno;
      return false;
    }
    if (got == 0) {
      return true;
    }
    if (bytes->size() + static_cast<std::uint64_t>(got) > maxBytes) {
      *tooLarge = true;
      return false;
    }
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes, int *code) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      *code = errno;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

bool SyncDirectory(const std::string &directory, int *code) {
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0 || ::fsync(dir.Get()) != 0) {
    *code = errno;
    return false;
  }
  return true;
}

// SIGXFSZ ignored while it lives: a write past the file size limit then fails with EFBIG,
// which the save handles (removing its temporary file), instead of ending the process.
class FileSizeSignalIgnored {
public:
  FileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    restore_ = ::sigaction(SIGXFSZ, &ignore, &previous_) == 0;
  }
  ~FileSizeSignalIgnored() {
    if (restore_) {
      ::sigaction(SIGXFSZ, &previous_, nullptr);
    }
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored &) = delete;
  FileSizeSignalIgnored &operator=(const FileSizeSignalIgnored &) = delete;

private:
  struct sigaction previous_ {};
  bool restore_ = false;
};

// A new file beside `target` holding `bytes`, flushed to disk, with the given owner and mode,
// created exclusively under a fresh name; its descriptor (open, unlocked) and name. -1, with
// the reason in *error, on failure (nothing left behind); `unchanged` ends the message, saying
// what became of the file at target.
int WriteTemporary(const std::string &target, std::span<const std::uint8_t> bytes,
                   const struct stat *owner, mode_t mode, std::string *temporary,
                   const char *unchanged, std::string *error) {
  std::string name = DirectoryOf(target) + "/." + BaseNameOf(target) + ".XXXXXX";
  // mkstemp opens with O_CREAT | O_EXCL: it never opens an existing file or follows a link.
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    *error =
        Reason(DirectoryOf(target), errno) + " (cannot create a file to save into)" + unchanged;
    return -1;
  }
  const FileSizeSignalIgnored signalIgnored;
  int code = 0;
  const char *step = nullptr;
  // The owner first: changing it may clear the set-user-ID and set-group-ID bits.
  if (owner != nullptr && ::fchown(fd.Get(), owner->st_uid, owner->st_gid) != 0) {
    code = errno;
    step = "cannot give the saved file the image's owner";
  } else if (::fchmod(fd.Get(), mode) != 0) {
    code = errno;
    step = "cannot give the saved file the image's mode";
  } else if (!WriteAll(fd.Get(), bytes, &code)) {
    step = "cannot write the saved file";
  } else if (::fsync(fd.Get()) != 0) {
    code = errno;
    step = "cannot flush the saved file";
  }
  if (step != nullptr) {
    ::unlink(name.c_str());
    *error = target + ": " + step + ": " + std::strerror(code) + unchanged;
    return -1;
  }
  *temporary = name;
  return fd.Release();
}

constexpr const char *kImageUnchanged = "; the image is unchanged";
constexpr const char *kImageWrittenInPlace =
    "; the image holds what was written in place before, as a power cut there would leave "
    "the flash (start-up recovers it)";
constexpr const char *kNothingCreated = "; no file was created";

// Gives the file `temporary` a name of its own beside `target`: target.unsaved, or with a
// number after it when that name is taken. link(2) never replaces an existing file. The name,
// or empty (the temporary name is then kept).
std::string KeepBeside(const std::string &target, const std::string &temporary) {
  for (int n = 1; n < 100; ++n) {
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap in `"." + std::string`.
    std::string name = target;
    name += ".unsaved";
    if (n > 1) {
      name += '.';
      name += std::to_string(n);
    }
    if (::link(temporary.c_str(), name.c_str()) == 0) {
      ::unlink(temporary.c_str());
      return name;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return "";
}

enum class LockResult { Locked, Held, Failed };

// Takes the flock lock `operation` on fd: waiting without a limit, or trying until the
// deadline of a bounded wait (no signal is needed to end the wait, so none is disturbed).
LockResult Lock(int fd, int operation, const LockWait &wait,
                std::chrono::steady_clock::time_point deadline) {
  if (!wait.seconds) {
    while (::flock(fd, operation) != 0) {
      if (errno != EINTR) {
        return LockResult::Failed;
      }
    }
    return LockResult::Locked;
  }
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) {
      return LockResult::Locked;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return LockResult::Failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return LockResult::Held;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

mode_t CreationMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

} // namespace

std::unique_ptr<ImageFile> ImageFile::Open(const std::string &path, ImageAccess access,
                                           std::uint64_t maxBytes, std::string *error, bool read,
                                           const LockWait &wait, ImageHolders *held, bool *busy) {
  const bool writes = access == ImageAccess::Write;
  const bool locks = access != ImageAccess::ReadWithoutLock;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wait.seconds.value_or(0)));
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      *error = Reason(path, errno);
      return nullptr;
    }
    // O_NONBLOCK: opening a FIFO or a device must not wait; the file type is checked next.
    Descriptor fd(
        ::open(resolved, (writes ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
      *error = Reason(path, errno);
      return nullptr;
    }
    std::unique_ptr<ImageFile> file(new ImageFile());
    if (::fstat(fd.Get(), &file->stat_) != 0) {
      *error = Reason(path, errno);
      return nullptr;
    }
    if (S_ISDIR(file->stat_.st_mode)) {
      *error = path + ": is a directory, not an image file";
      return nullptr;
    }
    if (!S_ISREG(file->stat_.st_mode)) {
      *error = path + ": not a regular file";
      return nullptr;
    }
    if (::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      *error = Reason(path, errno);
      return nullptr;
    }
    if (locks) {
      const LockResult locked = Lock(fd.Get(), writes ? LOCK_EX : LOCK_SH, wait, deadline);
      if (locked == LockResult::Held) {
        const ImageHolders holders = FindImageHolders(file->stat_, resolved);
        *error = path + ": in use: held by " + DescribeHolders(holders) +
                 (wait.seconds && *wait.seconds > 0
                      ? ", still after waiting " + SecondsText(*wait.seconds)
                      : "");
        if (held != nullptr) {
          *held = holders;
        }
        if (busy != nullptr) {
          *busy = true;
        }
        return nullptr;
      }
      if (locked == LockResult::Failed) {
        *error = Reason(path, errno) + " (cannot lock the file)";
        return nullptr;
      }
      // Another command may have replaced the file while this one waited for the lock: then
      // the lock is on a file that is no longer the image, and the open starts over.
      struct stat now {};
      if (::stat(resolved, &now) != 0 || !SameFile(now, file->stat_)) {
        continue;
      }
    }
    if (::fstat(fd.Get(), &file->stat_) != 0) {
      *error = Reason(path, errno);
      return nullptr;
    }
    if (read) {
      if (static_cast<std::uint64_t>(file->stat_.st_size) > maxBytes) {
        *error = TooLarge(path, file->stat_.st_size, maxBytes);
        return nullptr;
      }
      bool tooLarge = false;
      int code = 0;
      if (!ReadAll(fd.Get(), maxBytes, &file->bytes_, &tooLarge, &code)) {
        *error = tooLarge ? path + ": grew past the largest image the tool uses while read"
                          : Reason(path, code);
        return nullptr;
      }
    }
    file->fd_ = fd.Release();
    file->access_ = access;
    file->path_ = path;
    file->target_ = resolved;
    return file;
  }
}

bool ImageFile::MapBytes(std::uint64_t maxBytes, std::string *error) {
  if (static_cast<std::uint64_t>(stat_.st_size) > maxBytes) {
    *error = TooLarge(path_, stat_.st_size, maxBytes);
    return false;
  }
  std::string reason;
  if (!HeldBytes::MapPrivate(fd_, static_cast<std::size_t>(stat_.st_size), &mapped_, &reason)) {
    *error = path_ + ": " + reason;
    return false;
  }
  return true;
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool ImageFile::Replace(std::span<const std::uint8_t> bytes, std::string *error,
                        bool writtenInPlace) {
  if (access_ != ImageAccess::Write) {
    *error = target_ + ": opened for reading only";
    return false;
  }
  const char *unchanged = writtenInPlace ? kImageWrittenInPlace : kImageUnchanged;
  std::string temporary;
  Descriptor fd(
      WriteTemporary(target_, bytes, &stat_, stat_.st_mode & 07777, &temporary, unchanged, error));
  if (fd.Get() < 0) {
    return false;
  }
  // A program that does not take the lock may have replaced the image (by a rename) or
  // removed it since it was read: saving over the file there now would lose what it holds.
  // That file is left alone, and the new contents are kept beside it.
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0 || !SameFile(now, stat_)) {
    const std::string kept = KeepBeside(target_, temporary);
    *error = path_ + ": replaced or removed by another program while this command ran (it is no " +
             "longer the file this command locked and read); it is left as it is, and this " +
             "command's result was saved in " + (kept.empty() ? temporary : kept) + " instead";
    return false;
  }
  // Locked before it becomes the image, so the image's inode is never unlocked while this
  // command runs (see the file comment).
  if (::flock(fd.Get(), LOCK_EX) != 0 || ::rename(temporary.c_str(), target_.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    *error = Reason(target_, code) + " (cannot replace the image" +
             (writtenInPlace ? std::string(")") + unchanged : std::string("; it is unchanged)"));
    return false;
  }
  int code = 0;
  if (!SyncDirectory(DirectoryOf(target_), &code)) {
    *error = Reason(DirectoryOf(target_), code) + " (saved, but the directory was not flushed)";
    return false;
  }
  ::fstat(fd.Get(), &stat_);
  ::close(fd_);
  fd_ = fd.Release();
  return true;
}

bool ImageFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                        std::string *error) {
  if (access_ != ImageAccess::Write) {
    *error = target_ + ": opened for reading only";
    return false;
  }
  const FileSizeSignalIgnored signalIgnored;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      *error = Reason(target_, errno) + " (writing the image in place)";
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool ImageFile::Flush(std::string *error) {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) {
      *error = Reason(target_, errno) + " (flushing the image to disk)";
      return false;
    }
  }
  return true;
}

bool ImageFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes,
                       std::string *error) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      *error = got == 0 ? target_ + ": shorter than the image it held" : Reason(target_, errno);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool ImageFile::IsAt(const std::string &path) const {
  struct stat there {};
  return ::stat(path.c_str(), &there) == 0 && SameFile(there, stat_);
}

bool CreateImageFile(const std::string &path, std::span<const std::uint8_t> bytes, bool replace,
                     std::string *error, const LockWait &wait, bool *busy) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!replace) {
      *error = path + ": file exists (use --force to replace it)";
      return false;
    }
    if (!S_ISLNK(existing.st_mode) || ::stat(path.c_str(), &existing) == 0) {
      std::unique_ptr<ImageFile> file =
          ImageFile::Open(path, ImageAccess::Write, 0, error, false, wait, nullptr, busy);
      return file != nullptr && file->Replace(bytes, error);
    }
    *error = path + ": a symbolic link to a missing file";
    return false;
  }
  if (errno != ENOENT) {
    *error = Reason(path, errno);
    return false;
  }
  std::string temporary;
  Descriptor fd(
      WriteTemporary(path, bytes, nullptr, CreationMode(), &temporary, kNothingCreated, error));
  if (fd.Get() < 0) {
    return false;
  }
  // link() fails when the name appeared meanwhile, so an existing file is never replaced.
  const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
  const int code = errno;
  ::unlink(temporary.c_str());
  if (!linked) {
    *error =
        code == EEXIST ? path + ": file exists (use --force to replace it)" : Reason(path, code);
    return false;
  }
  int syncCode = 0;
  if (!SyncDirectory(DirectoryOf(path), &syncCode)) {
    *error = Reason(DirectoryOf(path), syncCode) + " (created, but the directory was not flushed)";
    return false;
  }
  return true;
}

bool ReadBoundedFile(const std::string &path, std::uint64_t maxBytes,
                     std::vector<std::uint8_t> *bytes, bool *tooLarge, std::string *error) {
  *tooLarge = false;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) {
    *error = Reason(path, errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = path + ": is a directory";
    return false;
  }
  int code = 0;
  if (!ReadAll(fd.Get(), maxBytes, bytes, tooLarge, &code)) {
    if (!*tooLarge) {
      *error = Reason(path, code);
    }
    return false;
  }
  return true;
}
