// Opening an image: the one call every program that works on image files uses (the smmvars
// commands, the mount, any other program linking the library). It locks and reads the file,
// chooses the store of a larger file (a whole flash dump), works out the store's layout, refuses
// what would destroy data, and boots the driver over it; it answers with a Status that carries
// its message, and prints nothing.
//
// Threading: an OpenedImage belongs to one thread at a time (its session drives one emulated
// machine). Different OpenedImages may be used from different threads; two of the same file
// in one process exclude each other through the file's lock as two processes do.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "efi/types.h"
#include "image/image_check.h"
#include "image/image_file.h"
#include "machine/image_store.h"

// The outcome of an operation on an image: ok, or a kind and a message in words (the file's
// name included). The kinds are the tool's exit statuses: a failure (1), a refusal to do what
// would destroy data or what the arguments do not allow (2), and an image another process
// holds (2).
class Status {
public:
  enum class Code { kOk, kFailed, kRefused, kBusy };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status Failed(std::string message) { return Status(Code::kFailed, std::move(message)); }
  static Status Refused(std::string message) { return Status(Code::kRefused, std::move(message)); }
  static Status Busy(std::string message) { return Status(Code::kBusy, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  bool IsBusy() const { return code_ == Code::kBusy; }
  Code code() const { return code_; }
  // Empty for ok, and for a failure whose words were given already (a result on stdout).
  const std::string &message() const { return message_; }
  // 0 ok, 1 failed, 2 refused or busy.
  int ExitCode() const { return code_ == Code::kOk ? 0 : code_ == Code::kFailed ? 1 : 2; }

private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

// What an open is for.
enum class OpenPurpose {
  File,    // the file locked and read, nothing more (locate)
  Select,  // the file locked and read, the store of a larger file chosen
  Inspect, // the store chosen and divided into its areas, no driver booted (records, map)
  Read,    // the driver booted without repair: the file is never changed
  Prepare, // for a write: the layout worked out, formatting refused unless repair, the power
           // cut armed, the session made but not booted (Boot() boots it)
  Write,   // Prepare, then Boot()
};

// How a writing open's flash changes reach the file.
enum class FileWrites {
  // The file is replaced whole at each save that finds a change (image/image_file.h): for a
  // command that may still decide to keep nothing of several writes.
  AtSave,
  // Each program and erase reaches the file as it happens (image/write_through.h), and a
  // save has nothing left to write; the file is replaced whole only after an erase of a store
  // of one area. For a command that keeps every change it makes.
  InPlace,
  // The same, but every erase (the beginning of a reclaim, the only way a write drops
  // variables) waits for a whole replacement at the save: for a command that may still refuse
  // a write for what it dropped.
  InPlaceUntilErase,
};

struct OpenOptions {
  std::string path;
  OpenPurpose purpose = OpenPurpose::Read;
  // Prepare and Write lock exclusively unless this is set (a session whose flash is never
  // saved); File, Inspect and Read lock shared.
  bool sharedLock = false;
  std::optional<UINT64> offset;           // the store that begins there, in a file of several
  bool backup = false;                    // the store is an active and a backup area
  bool repair = false;                    // a write may format or repair the store
  UINT32 config = 0;                      // the StoreConfig bits of the boot
  UINT64 powerCutAfter = 0;               // flash operations until a power cut (0: none)
  UINT64 tearSeed = 0;                    // how the cut operation tears (0: as its number says)
  bool bareRecords = false;               // Read: a file of bare NVAR records is read as a store
  LockWait wait;                          // how long to wait for a lock another process holds
  FileWrites writes = FileWrites::AtSave; // Prepare, Write (not with sharedLock)
  // File, Inspect, Read: an image that a mount serves (holding its lock) is read as its last
  // save left it, without the lock, at once (image/image_file.h: ReadWithoutLock).
  bool readServedImage = false;
};

// The areas of a store as its bytes stand: offset in the file, size, and whether it is the
// area a load uses.
struct StoreAreaBytes {
  UINT64 fileOffset = 0;
  std::span<const UINT8> bytes;
  bool active = false;
};

// An opened image: the locked file, and the session the driver state points into (for a file of
// bare records, one over an area that holds them).
struct OpenedImage {
  OpenOptions options;
  std::unique_ptr<ImageFile> file;
  std::unique_ptr<ImageSession> session;
  // A store inside a larger file: where it lies, and a copy of its bytes, which the commands
  // use as the image; a save puts back only these bytes.
  bool inFile = false;
  UINT64 areaOffset = 0;
  std::vector<UINT8> areaBytes;
  // The store's areas (Inspect).
  std::vector<StoreAreaBytes> areas;
  // What start-up does with the store (Prepare, Write), and in words what it repairs.
  StartUp startUp = StartUp::Loads;
  std::string problem;
  // The status of a boot that failed after which the flash was saved (Boot()).
  EFI_STATUS bootFailure = EFI_SUCCESS;
  // What the user should know of how the image was read (a mount serving it, a repair done in
  // memory): one line each, for stderr.
  std::vector<std::string> notes;
  // Whether a reading open handed the bytes the commands load to its session (TakeBytes).
  bool bytesTaken = false;
  // The in-place writer of a session opened with FileWrites::InPlace*; last, so that it goes
  // before the session whose part it is attached to.
  std::unique_ptr<WriteThrough> writeThrough;

  // The bytes the commands load: the whole file, or the store's.
  const std::vector<UINT8> &Bytes() const { return inFile ? areaBytes : file->Bytes(); }
  // The same as read or mapped: a reading open (OpenPurpose::Read) maps the file.
  std::span<const UINT8> View() const {
    return inFile ? std::span<const UINT8>(areaBytes) : file->View();
  }
  // Hands the bytes the commands load over to the caller (a reading session, whose flash part
  // then holds the image's only copy); Bytes() is empty afterwards, and until a save the
  // session's Changed() tells whether the flash differs from what the file holds.
  HeldBytes TakeBytes() {
    bytesTaken = true;
    return inFile ? HeldBytes(std::exchange(areaBytes, {})) : file->TakeHeld();
  }

  // On an image opened to Prepare: boots the driver with repair allowed. A boot that fails
  // saves what the flash part then holds (a power cut while formatting may have changed it):
  // bootFailure is then its status, and the message says what the image check found.
  Status Boot();
  // Writes the part's contents back when they differ from what the file holds: the whole file,
  // or only the store's bytes of a larger file, every other byte as it was read. The one save
  // of every writer. A session written in place that holds every change has nothing to write;
  // otherwise the file is replaced whole, and is unchanged after a failure (it then holds what
  // the in-place writes had written: a power cut's state at the last of them).
  Status Save();
  // After a save that failed: the part made to hold again what the file now holds (read back
  // from it), so that the driver, once rebooted over it, keeps no change the file lacks.
  Status RestoreFromFile();
  // After a boot that succeeded: what the start-up repaired or formatted, or nothing.
  std::optional<std::string> RepairNote() const;
};

// Opens the image as `options` say. On failure `image` holds what was opened so far.
Status OpenImageFile(const OpenOptions &options, OpenedImage *image);

// Writes `bytes` to the file at `path` as an image is saved (a new file renamed into place).
// A path that names the image itself (through a link or another name) is refused before
// anything is written: the image's lock is held, and the output would replace the image.
Status WriteOutputFile(const OpenedImage &image, const std::string &path,
                       std::span<const UINT8> bytes);
