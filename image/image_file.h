// The image file of one smmvars command: found through symbolic links, locked for the whole
// command, read whole with a bound, and replaced atomically.
//
// Locking. A command that reads holds a shared flock(2) lock and a command that writes an
// exclusive one, from before it reads the file until it exits (a command finding the lock
// held waits as long as its LockWait says, then names the holder), so a write's load-modify-save
// never interleaves with another command on the same image. The lock is on the image file
// itself, not on a separate lock file (which would be one more file for every image, left
// behind, and one more path that could be planted). Because a save replaces the file by
// renaming a new one over it, a lock on the old inode no longer guards the path afterwards:
//  - a writer locks its new file before renaming it into place and keeps that lock, so the
//    path's inode is locked without a gap until the writer exits;
//  - every command, once it holds its lock, checks that the path still names the inode it
//    locked, and starts over when it does not (a writer replaced the file while it waited).
// Together these make the lock follow the path: whoever holds it has the current file. A
// program that takes no lock may still replace or remove the image while a command runs: the
// save then checks, just before it renames its new file into place, that the path still names
// the file it locked, and when it does not leaves the newcomer alone and keeps its own
// contents beside it, as IMAGE.unsaved (numbered when that name is taken).
//
// Saving. The new contents go to a temporary file created exclusively (O_EXCL, a random name
// beginning with '.') in the image's directory, so no existing file and no planted symbolic
// link is ever opened or followed; it gets the image's owner and mode, is flushed to disk,
// renamed over the image, and the directory is flushed. A failed save leaves the image as it
// was and removes the temporary file; a write past the process's file size limit fails as a
// full disk does (SIGXFSZ is ignored while the file is written). An image that is a symbolic link
// is read and replaced at the file it finally names; the link stays as it is.
//
// Writing in place. A command whose every flash change is kept writes them into the file as
// they happen (image/write_through.h: WriteAt and Flush on the open file, which keeps its
// inode), and replaces the file whole only where that layer says so.
//
// Threading: an ImageFile is used by one thread at a time. Its lock is flock(2)'s, held by the
// open file, so two ImageFile objects of one process lock each other out as two processes do.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/held_bytes.h"
#include "image/image_holders.h"
#include "image/write_through.h"

enum class ImageAccess {
  Read,
  Write,
  // Reads the file as it stands without taking the lock: for an image that a mount serves
  // (it holds the lock as long as it runs). The mount writes the file in place as the flash
  // is written, each operation flushed before the next, or replaces it whole by a rename, so
  // the bytes read are at worst those a power cut in the middle of a write leaves, which a
  // start-up without repair reads as it reads the flash after such a cut.
  ReadWithoutLock,
};

// How long an open waits for a lock another process holds: without a limit until it is free
// (the default), else at most `seconds` (0: it answers at once).
struct LockWait {
  std::optional<double> seconds;
};

class ImageFile final : public InPlaceTarget {
public:
  // Opens the file that `path` names, locks it (shared for Read, exclusive for Write) and,
  // with `read`, reads it. Null, with the reason in *error, when the file is missing, is not
  // a regular file, is not writable for Write, holds more than maxBytes bytes, or cannot be
  // read, and when another process still holds the lock once `wait` is over: then *held
  // (when given) says who holds it (image/image_holders.h) and *busy is set.
  static std::unique_ptr<ImageFile> Open(const std::string &path, ImageAccess access,
                                         std::uint64_t maxBytes, std::string *error,
                                         bool read = true, const LockWait &wait = {},
                                         ImageHolders *held = nullptr, bool *busy = nullptr);
  ~ImageFile();
  ImageFile(const ImageFile &) = delete;
  ImageFile &operator=(const ImageFile &) = delete;

  // The bytes read. Of a mapped file (MapBytes), a copy of the mapping made at the first call:
  // the reading commands use View(), and only a save of a store inside a larger file, which
  // writes the file's other bytes back, asks for them.
  const std::vector<std::uint8_t> &Bytes() const {
    if (mapped_.Mapped() && bytes_.empty()) {
      bytes_.assign(mapped_.begin(), mapped_.end());
    }
    return bytes_;
  }
  // Hands the bytes read over to the caller, which then holds the file's only copy; Bytes()
  // is empty afterwards.
  std::vector<std::uint8_t> TakeBytes() { return std::exchange(bytes_, {}); }
  // Maps the file privately (host/held_bytes.h) instead of reading it, for an open with Read
  // access made without reading: the pages a command never reads cost nothing, and the file
  // cannot shrink under the mapping while the shared lock is held. False, with the reason in
  // *error, when it holds more than maxBytes bytes or cannot be mapped.
  bool MapBytes(std::uint64_t maxBytes, std::string *error);
  // The file's bytes as read or mapped.
  std::span<const std::uint8_t> View() const {
    return mapped_.Mapped() ? std::span<const std::uint8_t>(mapped_)
                            : std::span<const std::uint8_t>(bytes_);
  }
  // Hands the bytes over as TakeBytes() does: the mapping when the file was mapped. View() is
  // empty afterwards.
  HeldBytes TakeHeld() {
    if (!mapped_.Mapped()) {
      return HeldBytes(TakeBytes());
    }
    bytes_ = {};
    // Nothing wrote the mapping (View() only reads it): the pages the checks read, all of a
    // large image's, need not stay the process's until the session reads them again.
    mapped_.ForgetReadPages();
    return std::exchange(mapped_, {});
  }
  // The file the path finally names (the path itself unless it is a symbolic link).
  const std::string &Target() const { return target_; }
  // True when `path` (through any symbolic links) names the file this one locked: the same
  // file under any of its names. Writing there would wait for this command's own lock.
  bool IsAt(const std::string &path) const;

  // Replaces the file with `bytes` as described above; the lock moves to the new file. Only
  // with Write access. False, with the reason in *error, when nothing was replaced (when the
  // path no longer names the file opened, the reason names the file `bytes` were kept in).
  // `writtenInPlace` says the file was written in place since it was opened or last replaced:
  // the reason then says the image holds those writes rather than that it is unchanged.
  bool Replace(std::span<const std::uint8_t> bytes, std::string *error,
               bool writtenInPlace = false);

  // In-place access to the file opened (Write access only for the first two): pwrite(2) of
  // every byte, fdatasync(2), and whether the path still names this file.
  bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes,
               std::string *error) override;
  bool Flush(std::string *error) override;
  bool StillTheImage() const override { return IsAt(path_); }
  // Reads bytes.size() bytes at offset from the file as it now stands; false, with the reason
  // in *error, on failure or when the file is shorter.
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes, std::string *error) const;

private:
  ImageFile() = default;

  int fd_ = -1;
  ImageAccess access_ = ImageAccess::Read;
  std::string path_;   // as given
  std::string target_; // the file it finally names
  struct stat stat_ {};
  mutable std::vector<std::uint8_t> bytes_;
  HeldBytes mapped_;
};

// Writes a new file at `path` holding `bytes`, created as a new file is (mode 0666 less the
// umask). An existing file (or symbolic link) at path is an error unless `replace`; then the
// file it names is locked (waiting as `wait` says) and replaced as by ImageFile::Replace,
// keeping its owner and mode. *busy (when given) is set when another process held the file.
bool CreateImageFile(const std::string &path, std::span<const std::uint8_t> bytes, bool replace,
                     std::string *error, const LockWait &wait = {}, bool *busy = nullptr);

// Reads at most maxBytes bytes of the file at path (any kind of file); false, with the reason
// in *error, when it cannot be read or holds more. *tooLarge tells the second case apart.
bool ReadBoundedFile(const std::string &path, std::uint64_t maxBytes,
                     std::vector<std::uint8_t> *bytes, bool *tooLarge, std::string *error);
