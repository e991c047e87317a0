// HeldBytes: the bytes a flash part holds, either in a vector or in a private (copy-on-write)
// mapping of a file, behind one contiguous range of bytes.
//
// A private mapping costs what is used: a page nobody reads stays on disk, a page that is
// only read is the page cache's, and only a page that is written becomes the process's own
// copy; the file itself is never changed through it. A reading command maps a large image
// this way instead of reading it whole. The file must not shrink while it is mapped (a page
// past its new end would fault): the image files that are mapped are held under their lock,
// which every writer of this tool respects.
//
// Threads: a HeldBytes is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class HeldBytes {
public:
  HeldBytes() = default;
  // Holds these bytes (a vector, moved in).
  HeldBytes(std::vector<std::uint8_t> bytes); // NOLINT(google-explicit-constructor)
  // A private mapping of the first `size` bytes of the open file `fd` (readable and
  // writable in memory, the file untouched). False, with errno's reason in *error, when it
  // cannot be mapped; an empty file holds nothing and is not mapped.
  static bool MapPrivate(int fd, std::size_t size, HeldBytes *held, std::string *error);
  // The same of [offset, offset + size) (offset at a page).
  static bool MapPrivate(int fd, std::size_t offset, std::size_t size, HeldBytes *held,
                         std::string *error);
  ~HeldBytes();
  HeldBytes(HeldBytes &&other) noexcept;
  HeldBytes &operator=(HeldBytes &&other) noexcept;
  HeldBytes(const HeldBytes &) = delete;
  HeldBytes &operator=(const HeldBytes &) = delete;

  std::uint8_t *data() { return data_; }
  const std::uint8_t *data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t *begin() { return data_; }
  std::uint8_t *end() { return data_ + size_; }
  const std::uint8_t *begin() const { return data_; }
  const std::uint8_t *end() const { return data_ + size_; }
  std::uint8_t &operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t &operator[](std::size_t i) const { return data_[i]; }
  // True when the bytes are a mapping of a file.
  bool Mapped() const { return mapped_; }
  // Another private mapping of the same file, of its bytes [offset, offset + length): the
  // file's bytes there, not these (whatever was written to them). False when these bytes are
  // not a mapping, the range is not inside them, offset is not at a page, or the mapping fails.
  bool MapAgain(std::size_t offset, std::size_t length, HeldBytes *held) const;
  // Gives back the pages a mapping has only been read through (they are the page cache's, and
  // a later read maps them again): for a mapping none of whose bytes was written, whose pages
  // would otherwise stay counted to the process. Only for such a mapping: a written page would
  // be dropped and read back from the file.
  void ForgetReadPages();

private:
  void Release();

  std::vector<std::uint8_t> vector_;
  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  int fd_ = -1;            // the mapped file, kept open for MapAgain
  std::size_t offset_ = 0; // where in it the mapping begins
};
