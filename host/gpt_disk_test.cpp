// GPT disk images: the partitions of a well-formed disk of either sector size, and each
// damaged header or entry array refused with its reason.
#include "host/gpt_disk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "efi/le.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr EFI_GUID kEsp = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr EFI_GUID kPart1 = {
    0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
constexpr EFI_GUID kPart3 = {
    0x0A0B0C0D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// A disk of 64 sectors: the header at LBA 1, 8 entries of 128 bytes at LBA 2, partitions 1
// and 3 in use. `damage` changes the bytes before the CRCs are computed when `beforeCrc`.
Bytes Disk(std::uint32_t sector, const std::function<void(Bytes &)> &damage = nullptr,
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

class GptDiskTest : public ::testing::Test {
protected:
  std::string Write(const Bytes &bytes) {
    const fs::path path = fs::temp_directory_path() /
                          ("gpt_disk_" + std::to_string(::getpid()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    path_ = path;
    return path.string();
  }
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
};

TEST_F(GptDiskTest, PartitionsOfEitherSectorSize) {
  for (std::uint32_t sector : {512u, 4096u}) {
    std::string error;
    const auto disk = ReadGptDisk(Write(Disk(sector)), &error);
    ASSERT_TRUE(disk) << sector << ": " << error;
    EXPECT_EQ(disk->sectorSize, sector);
    ASSERT_EQ(disk->partitions.size(), 2u);
    EXPECT_EQ(disk->partitions[0].number, 1u);
    EXPECT_EQ(disk->partitions[0].name, u"EFI system");
    EXPECT_EQ(disk->partitions[1].number, 3u);
    EXPECT_EQ(disk->partitions[1].firstLba, 48u);
    EXPECT_EQ(disk->partitions[1].lastLba, 62u);
    EXPECT_EQ(HardDriveNodeText(disk->partitions[1]),
              "HD(3,GPT,0a0b0c0d-1111-2222-3333-444455556666,0x30,0xf)");
  }
}

TEST_F(GptDiskTest, DamagedDisksAreRefusedWithTheirReason) {
  const struct {
    const char *name;
    std::function<void(Bytes &)> damage;
    bool beforeCrc;
    const char *reason;
  } cases[] = {
      {"no signature", [](Bytes &d) { d[512] = 'X'; }, true, "no GPT header"},
      {"a changed header byte", [](Bytes &d) { d[512 + 40]++; }, false, "header's CRC"},
      {"a changed entry byte", [](Bytes &d) { d[1024 + 60]++; }, false, "entry array's CRC"},
      {"a header larger than its sector", [](Bytes &d) { WriteU32(d.data() + 512 + 12, 513); },
       true, "gives its size as 513"},
      {"a huge entry array", [](Bytes &d) { WriteU32(d.data() + 512 + 80, 0x100000); }, true,
       "at most 1 MiB"},
      {"entries past the end", [](Bytes &d) { WriteU64(d.data() + 512 + 72, 1000); }, true,
       "past the file's end"},
      {"entries past any file", [](Bytes &d) { WriteU64(d.data() + 512 + 72, ~0ull); }, true,
       "past any file's end"},
      {"a partition that ends before it starts",
       [](Bytes &d) { WriteU64(d.data() + 1024 + 40, 10); }, true, "ends (LBA 10) before"},
  };
  for (const auto &c : cases) {
    std::string error;
    EXPECT_FALSE(ReadGptDisk(Write(Disk(512, c.damage, c.beforeCrc)), &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  std::string error;
  EXPECT_FALSE(ReadGptDisk(Write(Bytes(700, 0)), &error));
  EXPECT_FALSE(ReadGptDisk("/nonexistent/disk.img", &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(Crc32, KnownValue) {
  // The check value of CRC-32/ISO-HDLC.
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
}

} // namespace
