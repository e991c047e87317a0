// GPT disk images: the primary header and the partition entry array.
#include "host/gpt_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "efi/le.h"
#include "host/text.h"

namespace {

// Turns a disk image into a list of its partitions, and a partition into boot entry text.
// ReadGptDisk finds the sector size by looking for the signature, then reads the header and the
// entry array through File. Fields that set a size or an offset are bounded before they are used,
// and the first check that fails puts its reason in *error and returns nothing.
constexpr std::uint64_t kMaxEntryBytes = 1 << 20;
constexpr std::uint32_t kEntryLeast = 128;
constexpr std::uint32_t kHeaderLeast = 92;

class File {
public:
  explicit File(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  bool Open() const { return fd_ >= 0; }
  // Exactly `size` bytes at `offset`, or false.
  bool Read(std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t> *out) const {
    out->assign(size, 0);
    std::uint64_t done = 0;
    while (done < size) {
      const ssize_t n =
          ::pread(fd_, out->data() + done, size - done, static_cast<off_t>(offset + done));
      // pread may give fewer bytes than asked, so the loop goes on from done. Zero means the file
      // ended first, which fails like an error.
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  }

private:
  int fd_;
};

EFI_GUID GuidAt(const std::uint8_t *p) {
  EFI_GUID guid;
  std::memcpy(&guid, p, sizeof guid);
  return guid;
}

} // namespace

std::uint32_t Crc32(const void *data, size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  const auto *p = static_cast<const std::uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) {
      // 0 - 1 wraps to all ones and 0 - 0 stays zero, so the polynomial is applied just when the
      // bit shifted out is 1.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

std::optional<GptDisk> ReadGptDisk(const std::string &path, std::string *error) {
  const File file(path);
  if (!file.Open()) {
    *error = "cannot open it: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  std::vector<std::uint8_t> header;
  std::uint32_t sectorSize = 0;
  for (std::uint32_t size : {512u, 4096u}) {
    // LBA 1 starts one sector in, so the size is also the offset. With 4096-byte sectors, offset
    // 512 is still inside LBA 0 and the second try finds the header.
    if (file.Read(size, size, &header) && std::memcmp(header.data(), "EFI PART", 8) == 0) {
      sectorSize = size;
      break;
    }
  }
  if (sectorSize == 0) {
    *error = "no GPT header (\"EFI PART\") at LBA 1 of 512- or 4096-byte sectors";
    return std::nullopt;
  }
  const std::uint32_t headerSize = ReadU32(header.data() + 12);
  if (headerSize < kHeaderLeast || headerSize > sectorSize) {
    *error = "the GPT header gives its size as " + std::to_string(headerSize) + ", not " +
             std::to_string(kHeaderLeast) + " to " + std::to_string(sectorSize) + " bytes";
    return std::nullopt;
  }
  const std::uint32_t headerCrc = ReadU32(header.data() + 16);
  std::vector<std::uint8_t> check(header.begin(), header.begin() + headerSize);
  // The CRC is defined with its own field as zero; the copy leaves header whole for the reads
  // below.
  std::memset(check.data() + 16, 0, 4);
  if (Crc32(check.data(), check.size()) != headerCrc) {
    *error = "the GPT header's CRC does not match its bytes";
    return std::nullopt;
  }
  const std::uint64_t entryLba = ReadU64(header.data() + 72);
  const std::uint32_t entryCount = ReadU32(header.data() + 80);
  const std::uint32_t entrySize = ReadU32(header.data() + 84);
  // The product is taken in 64 bits, since 0x2000000 entries of 128 bytes would wrap to 0 in 32.
  // 8192 such entries make exactly 1 MiB and pass.
  if (entrySize < kEntryLeast || entrySize % 8 != 0 ||
      static_cast<std::uint64_t>(entryCount) * entrySize > kMaxEntryBytes) {
    *error = "the GPT header gives " + std::to_string(entryCount) + " entries of " +
             std::to_string(entrySize) +
             " bytes (entries of at least 128 bytes, a multiple of "
             "8, at most 1 MiB in all)";
    return std::nullopt;
  }
  // Keeps entryLba * sectorSize from wrapping round to a small offset; with 512-byte sectors the
  // largest LBA let through is 2^55 - 2.
  if (entryLba > (UINT64_MAX / sectorSize) - 1) {
    *error = "the partition entries lie past any file's end";
    return std::nullopt;
  }
  std::vector<std::uint8_t> entries;
  const std::uint64_t entryBytes = static_cast<std::uint64_t>(entryCount) * entrySize;
  if (!file.Read(entryLba * sectorSize, entryBytes, &entries)) {
    *error =
        "the partition entries at LBA " + std::to_string(entryLba) + " lie past the file's end";
    return std::nullopt;
  }
  if (Crc32(entries.data(), entries.size()) != ReadU32(header.data() + 88)) {
    *error = "the partition entry array's CRC does not match its bytes";
    return std::nullopt;
  }
  GptDisk disk;
  disk.sectorSize = sectorSize;
  disk.diskGuid = GuidAt(header.data() + 56);
  for (std::uint32_t i = 0; i < entryCount; ++i) {
    const std::uint8_t *entry = entries.data() + static_cast<size_t>(i) * entrySize;
    GptPartition partition;
    partition.typeGuid = GuidAt(entry);
    static const std::uint8_t kUnused[16] = {};
    // An all-zero type GUID marks a free entry. It is skipped but still counted, so entries 0 and
    // 2 become partitions 1 and 3.
    if (std::memcmp(entry, kUnused, 16) == 0) {
      continue;
    }
    partition.number = i + 1;
    partition.uniqueGuid = GuidAt(entry + 16);
    partition.firstLba = ReadU64(entry + 32);
    partition.lastLba = ReadU64(entry + 40);
    // Equal values are a partition of one block. HardDriveNodeText subtracts the two and relies on
    // this order.
    if (partition.lastLba < partition.firstLba) {
      *error = "partition " + std::to_string(partition.number) + " ends (LBA " +
               std::to_string(partition.lastLba) + ") before it starts (LBA " +
               std::to_string(partition.firstLba) + ")";
      return std::nullopt;
    }
    // The name has bytes 56 to 127, at most 36 code units, with no terminator when full.
    // kEntryLeast keeps these reads inside the entry.
    for (size_t at = 56; at + 1 < 128; at += 2) {
      const char16_t c = static_cast<char16_t>(ReadU16(entry + at));
      if (c == 0) {
        break;
      }
      partition.name.push_back(c);
    }
    disk.partitions.push_back(std::move(partition));
  }
  return disk;
}

std::string HardDriveNodeText(const GptPartition &partition) {
  std::string guid = GuidToString(partition.uniqueGuid);
  for (char &c : guid) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  char range[64];
  // Both ends count, hence the + 1: LBA 48 to 62 gives 0x30 and 0xf.
  std::snprintf(range, sizeof range, ",0x%llx,0x%llx)",
                static_cast<unsigned long long>(partition.firstLba),
                static_cast<unsigned long long>(partition.lastLba - partition.firstLba + 1));
  return "HD(" + std::to_string(partition.number) + ",GPT," + guid + range;
}
