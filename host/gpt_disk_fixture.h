// A small GPT disk image made in memory for tests: 64 sectors, the primary header at LBA 1,
// 8 partition entries of 128 bytes at LBA 2, partitions 1 ("EFI system", LBA 34-47) and 3
// ("root", LBA 48-62) in use, both CRCs right unless a test damages the bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi/le.h"
#include "efi/types.h"
#include "host/gpt_disk.h"

namespace gpt_fixture {

using Bytes = std::vector<std::uint8_t>;

inline constexpr EFI_GUID kEsp = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr EFI_GUID kPart1 = {
    0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
inline constexpr EFI_GUID kPart3 = {
    0x0A0B0C0D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// The disk with sectors of `sector` bytes. `damage` changes its bytes, before the CRCs are
// computed when `beforeCrc`.
inline Bytes Disk(std::uint32_t sector, const std::function<void(Bytes &)> &damage = nullptr,
                  bool beforeCrc = false) {
  Bytes disk(64 * sector, 0);
  std::uint8_t *header = disk.data() + sector;
  std::uint8_t *entries = disk.data() + 2 * sector;
  std::memcpy(header, "EFI PART", 8);
  WriteU32(header + 8, 0x00010000);
  WriteU32(header + 12, 92);
  WriteU64(header + 24, 1);
  WriteU64(header + 72, 2);
  WriteU32(header + 80, 8);
  WriteU32(header + 84, 128);
  const auto entry = [&](int index, const EFI_GUID &unique, std::uint64_t first, std::uint64_t last,
                         const std::u16string &name) {
    std::uint8_t *e = entries + 128 * index;
    std::memcpy(e, &kEsp, 16);
    std::memcpy(e + 16, &unique, 16);
    WriteU64(e + 32, first);
    WriteU64(e + 40, last);
    for (size_t i = 0; i < name.size(); ++i) {
      WriteU16(e + 56 + 2 * i, name[i]);
    }
  };
  entry(0, kPart1, 34, 47, u"EFI system");
  entry(2, kPart3, 48, 62, u"root");
  if (damage && beforeCrc) {
    damage(disk);
  }
  WriteU32(header + 88, Crc32(entries, 8 * 128));
  WriteU32(header + 16, Crc32(header, 92));
  if (damage && !beforeCrc) {
    damage(disk);
  }
  return disk;
}

} // namespace gpt_fixture
