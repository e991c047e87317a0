// The bytes of a flash part: a vector, or a private mapping of a file.
#include "host/held_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

// Keeps data_ and size_ pointing at bytes owned by vector_ or by a file mapping, with mapped_
// telling Release which one to give up. A mapping has its own descriptor, from which MapAgain can
// map another part. This constructor needs vector_ declared before data_ and size_, since they are
// read from it once it is filled.
HeldBytes::HeldBytes(std::vector<std::uint8_t> bytes)
    : vector_(std::move(bytes)), data_(vector_.data()), size_(vector_.size()) {}

bool HeldBytes::MapPrivate(int fd, std::size_t size, HeldBytes *held, std::string *error) {
  return MapPrivate(fd, 0, size, held, error);
}

bool HeldBytes::MapPrivate(int fd, std::size_t offset, std::size_t size, HeldBytes *held,
                           std::string *error) {
  held->Release();
  // mmap refuses a length of zero, so an empty range succeeds with nothing held.
  if (size == 0) {
    return true;
  }
  // With a duplicate, the caller may close its own descriptor while the mapping lives on.
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    *error = std::strerror(errno);
    return false;
  }
  void *at =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, kept, static_cast<off_t>(offset));
  if (at == MAP_FAILED) {
    *error = std::strerror(errno);
    ::close(kept);
    return false;
  }
  held->data_ = static_cast<std::uint8_t *>(at);
  held->size_ = size;
  held->mapped_ = true;
  held->fd_ = kept;
  held->offset_ = offset;
  return true;
}

bool HeldBytes::MapAgain(std::size_t offset, std::size_t length, HeldBytes *held) const {
  const long page = ::sysconf(_SC_PAGESIZE);
  // The page test is on the position in the file, not in this mapping. Testing offset > size_
  // first keeps size_ - offset from wrapping.
  if (!mapped_ || page <= 0 || (offset_ + offset) % static_cast<std::size_t>(page) != 0 ||
      offset > size_ || length > size_ - offset) {
    return false;
  }
  std::string ignored;
  // A length of zero maps nothing yet succeeds in MapPrivate; Mapped() turns that into false.
  return MapPrivate(fd_, offset_ + offset, length, held, &ignored) && held->Mapped();
}

void HeldBytes::ForgetReadPages() {
  if (mapped_) {
    ::madvise(data_, size_, MADV_DONTNEED);
  }
}

HeldBytes::~HeldBytes() {
  Release();
}

HeldBytes::HeldBytes(HeldBytes &&other) noexcept {
  *this = std::move(other);
}

HeldBytes &HeldBytes::operator=(HeldBytes &&other) noexcept {
  if (this != &other) {
    Release();
    // A moved vector keeps its buffer, so data_ stays valid for a vector's bytes too.
    vector_ = std::move(other.vector_);
    // Emptying other keeps its destructor from unmapping and closing what now belongs here.
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = std::exchange(other.offset_, 0);
    other.vector_.clear();
  }
  return *this;
}

void HeldBytes::Release() {
  if (mapped_) {
    ::munmap(data_, size_);
    ::close(fd_);
  }
  fd_ = -1;
  offset_ = 0;
  vector_ = {};
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}
