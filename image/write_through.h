// Writing an image file in place as its flash part is written: each erase and program of the
// session's FlashPart reaches the file at once, in the order the part received it, and is
// flushed to disk (fdatasync) before the next one is written, so that a crash of the host at
// any moment leaves the file as a power cut at that moment would leave the flash (or as one of
// the states below), which start-up recovers from. The last write of a command, or of one
// request of the mount, is flushed by Finish(), which the save calls. An unchanged write
// touches nothing.
//
// One pair goes to the disk together: a record's signature and the link that makes it its
// variable's latest instance, which the driver writes right after it. Whichever of the two a
// crash keeps without the other, the variable still reads as before the write: a signed record
// that nothing links is not reached, and a link to a record that is not signed ends the chain
// at the record holding it (the chain's end must be a well-formed record), whose link then no
// longer reads erased, so the next update of that variable reclaims the store instead of
// programming a link over it. Every other order matters: the body before the signature (a
// signed record must be whole), a GuidTable entry before the signature of the record that names
// it, records before the area state that commits them, a new record before the deletion of the
// one it replaces.
//
// What a crash can leave. A crash keeps every write made before the last flush, and of the
// one write in flight any of its 512-byte sectors (the unit a disk writes whole), in any order
// among them: more than a power cut leaves, which keeps a prefix of the operation. Start-up
// and the driver take every such state as they take a torn operation. A record is programmed
// with its signature erased, and signed and then linked only in later operations, so what a
// crash keeps of its body is either a hole that walks step over by its size, or programmed
// bytes where start-up then finds free space to begin; the writer never programs over bytes
// that do not read erased (it reclaims instead), so they never corrupt a later record. An erase
// only ever clears an area that start-up does not use: the other area of a store of two holds
// the committed image until the erased area is programmed, after the erase's flush, and later
// committed.
//
// Where the file is still replaced whole. An erase of a store of one area (a reclaim or a
// format) is not written in place: between its erase and the end of its copy-back the area
// holds none of its variables, and a crash there would lose them all, where replacing the file
// whole (image/image_file.h) never loses any. A session whose command may still decide not to
// keep what it did (a write refused for what it dropped) treats every erase so, since a drop
// only ever comes from a reclaim. From such an erase on, nothing more goes in place until the
// next save replaces the file whole (Resume()). The same holds from the first change after the
// file at the image's path stopped being the file opened (another program replaced it): the
// save then keeps this command's result beside it.
//
// Threading: a WriteThrough belongs to its session's thread, as the part does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "efi/types.h"
#include "host/flash_part.h"

// Where in-place writes go: the image file, or a recorder in tests. Offsets are the file's.
class InPlaceTarget {
public:
  // Writes all of `bytes` at `offset`; false, with the reason in *error, on failure.
  virtual bool WriteAt(std::uint64_t offset, std::span<const UINT8> bytes, std::string *error) = 0;
  // Flushes what was written to the disk (its data: the file's size never changes).
  virtual bool Flush(std::string *error) = 0;
  // True while the target is still the image the command opened.
  virtual bool StillTheImage() const = 0;

protected:
  ~InPlaceTarget() = default;
};

enum class EraseInPlace {
  Always, // a store of two areas whose command keeps everything it does
  Never,  // a store of one area, or a command that may refuse its result
};

class WriteThrough final : public FlashChangeSink {
public:
  // Writes the changes of `part` to `target`, the part's byte 0 being the target's byte
  // `fileOffset`. The part and the target must hold the same bytes there when it begins. It sets
  // itself as the part's change sink and unsets itself when destroyed.
  WriteThrough(FlashPart &part, InPlaceTarget &target, std::uint64_t fileOffset,
               EraseInPlace erases);
  ~WriteThrough();
  WriteThrough(const WriteThrough &) = delete;
  WriteThrough &operator=(const WriteThrough &) = delete;

  void Changed(bool erase, UINT64 offset, UINT64 length) override;

  // True when the target holds every change since it began or since Resume(): the file is the
  // image the part holds, and a save has nothing to write.
  bool Holds() const { return !deferred_ && error_.empty(); }
  // The reason the last in-place write or flush failed (empty when none did). After a failure
  // the target holds what a power cut at the failed operation would leave, and nothing more is
  // written in place until Resume().
  const std::string &Error() const { return error_; }
  // Flushes the last write to the disk. False (Error() says why) when that or an earlier write
  // or flush failed.
  bool Finish();
  // True when something was written in place since it began or since Resume().
  bool Wrote() const { return wrote_; }
  // A save found the target holding every change: the next change asks again whether the
  // target is still the image.
  void Saved() { checked_ = false; }
  // The target was replaced whole with the part's contents: in-place writes go on from here.
  void Resume();

private:
  // Whether a program of `bytes` at `offset` (of the part) is the link to the record whose
  // signature the write before it programmed: the signed record's distance from the record
  // whose Next field it fills.
  bool LinksTheRecordJustSigned(UINT64 offset, std::span<const UINT8> bytes) const;

  FlashPart &part_;
  InPlaceTarget &target_;
  std::uint64_t fileOffset_;
  EraseInPlace erases_;
  bool deferred_ = false;
  bool checked_ = false; // the target was found to be the image since the last save
  bool wrote_ = false;
  bool unflushed_ = false;         // the last write is not flushed yet
  std::optional<UINT64> signedAt_; // the last write signed the record at this offset
  std::string error_;
};
