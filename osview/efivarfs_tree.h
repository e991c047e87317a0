// The file system operations of an efivarfs over an OS view, as Linux efivarfs answers them:
// the operations of `smmvars mount` without FUSE, so that they can be called and tested as
// functions. Each returns 0 (or a byte count) on success and a negative errno otherwise.
//
//  - a file name's GUID part is compared without case (its name part exactly), as efivarfs
//    compares it: "Timeout-8BE4DF61-..." is the file "Timeout-8be4df61-...", which the
//    directory lists;
//  - the directory lists one file `Name-guid` per variable the OS view lists (a name that
//    cannot be a file name is left out), plus files created and not yet written, and files
//    whose variable a write deleted while they are open (see Release);
//  - a file's size is 4 + the data size and its contents the attribute word and the data,
//    read through GetVariable. The tree is the only writer of its view, so what it read stays
//    true until the view changes (OsView::Changes: a SetVariable sent, a restart): the
//    listing, and each file's GetVariable answer, are kept from their last read and asked
//    again only after a change, so that a lookup, open and reads of a file cost one request;
//  - a write is one SetVariable of the attribute word and data it carries, whatever its
//    offset (as efivarfs ignores it), with EFI_VARIABLE_APPEND_WRITE added for a file opened
//    with O_APPEND; fewer than 4 bytes, attribute bits efivarfs does not know, or data that
//    fails the check of a standard variable (EfivarfsValidContents) give EINVAL and send
//    nothing; a refused SetVariable gives EfivarfsWriteErrno(status);
//  - a write that deletes the variable leaves its file, empty, while any program holds it
//    open (Open and Create count the opens, Release the closes): the file goes at the last
//    close, as efivarfs removes it then; a write made with no file open removes it at once;
//  - create makes an empty file (EINVAL for a name that is not Name-GUID) whose first write
//    creates the variable; unlink deletes the variable (SetVariable with attributes 0), and
//    gives EINVAL, as efivarfs does, when the driver refuses;
//  - the immutable flag: every file starts immutable except those EfivarfsRemovable names;
//    opening an immutable file for writing, or unlinking it, gives EPERM; GetFlags and
//    SetFlags read and change it (FS_IMMUTABLE_FL is the only flag; any other gives
//    EOPNOTSUPP);
//  - after every SetVariable sent, `save` is called (the mount saves the image there); when it
//    fails the operation gives EIO;
//  - read-only: every change gives EROFS;
//  - statfs answers from QueryVariableInfo of the non-volatile runtime variables, as efivarfs
//    does: a block is 1 byte, the blocks are the maximum storage, the free blocks the
//    remaining storage, the available ones the remaining storage less EFIVARFS_RESERVED_SPACE
//    (none when less is left); a QueryVariableInfo that fails shows 0 for all three;
//  - a file unlinked while a program holds it open stays reachable under a name the caller
//    gives (UnlinkOpen; the mount's is the one libfuse hides such a file under) until that
//    name is unlinked, and answers as efivarfs does for a removed variable: it opens, reads no
//    bytes, shows an empty file, gives EIO to a write, accepts a truncation, and keeps the
//    flags it had, which can still be read and changed; nothing of it reaches the driver.
//
// Threading: a tree keeps its answers and open counts without a lock, so one thread at a time
// calls it (the mount serves its requests on one thread); trees over different views may run
// on different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "osview/os_view.h"

class EfivarfsTree {
public:
  struct Options {
    bool readOnly = false;
    std::function<bool()> save = nullptr;
    // Called right after a SetVariable the driver refused (a write or an unlink), with the
    // request and its status, before anything else is sent; the errno stays efivarfs's.
    std::function<void(const EfivarfsId &, UINT32, std::span<const UINT8>, EFI_STATUS)> refused =
        nullptr;
  };

  EfivarfsTree(OsView &view, Options options) : view_(view), options_(std::move(options)) {}

  // What statfs shows (see above).
  struct Space {
    std::uint64_t blockSize = 1;
    std::uint64_t blocks = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;
    std::uint64_t nameMax = 0;
  };

  int List(std::vector<std::string> *names);
  int Stat(const std::string &fileName, std::uint64_t *size);
  int Read(const std::string &fileName, std::vector<UINT8> *contents);
  // An open of an existing file: for writing, refused when the file is immutable.
  int Open(const std::string &fileName, bool forWriting);
  // A create, which opens the file it makes.
  int Create(const std::string &fileName);
  // The close of a file that Open or Create opened.
  int Release(const std::string &fileName);
  // The byte count on success.
  long Write(const std::string &fileName, std::span<const UINT8> bytes, bool append);
  int Unlink(const std::string &fileName);
  int GetFlags(const std::string &fileName, UINT32 *flags);
  int SetFlags(const std::string &fileName, UINT32 flags);
  // Unlink, and on success the file kept as removed under `removedName` (see above).
  int UnlinkOpen(const std::string &fileName, const std::string &removedName);
  int Statfs(Space *space);

private:
  // The file a name stands for (the GUID part in lower case), or the name itself when it is
  // not Name-GUID.
  static std::string Key(const std::string &fileName);
  bool Exists(const std::string &key, const EfivarfsId &id, std::uint64_t *size = nullptr);
  // The last GetVariable answer for a file, asked again after the view changed.
  struct Fetched {
    EFI_STATUS status = EFI_NOT_FOUND;
    UINT32 attributes = 0;
    std::vector<UINT8> data;
  };
  const Fetched &Fetch(const std::string &key, const EfivarfsId &id);
  // Forgets what was read when the view changed since.
  void Refresh();
  // Shown though its variable is not there: created, or deleted while open.
  bool ShownEmpty(const std::string &key) const;
  bool Immutable(const std::string &fileName, const EfivarfsId &id) const;
  bool Save();

  OsView &view_;
  Options options_;
  std::set<std::string> created_;         // created, not yet written
  std::set<std::string> deleted_;         // deleted by a write while open, until the last close
  std::map<std::string, int> opens_;      // files opened and not yet closed, and how often
  std::map<std::string, bool> immutable_; // flags changed from the default
  std::map<std::string, bool> removed_;   // files unlinked while open, and their flag
  std::uint64_t readAt_ = 0; // the view's Changes() when fetched_ and listed_ were read
  std::map<std::string, Fetched> fetched_;
  std::optional<std::vector<std::string>> listed_; // the file names of the view's variables
};
