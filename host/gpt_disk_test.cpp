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
#include "host/gpt_disk_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using gpt_fixture::Disk;

// Runs ReadGptDisk on real files: a test builds an image in memory with Disk, Write puts it in a
// temporary file, and the result or the reason for refusal is checked. The file is named by
// process and test, so a test that writes several images overwrites one path and TearDown has a
// single file to remove.
class GptDiskTest : public ::testing::Test {
protected:
  std::string Write(const Bytes &bytes) {
    const fs::path path = fs::temp_directory_path() /
                          ("gpt_disk_" + std::to_string(::getpid()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before its path is returned.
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
    // True lets the CRCs cover the damage, so that the checks behind them are reached; false
    // leaves the CRCs stale, so that they are what fails.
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
  // The offsets in the cases assume 512-byte sectors: the header at 512 and the entries at 1024.
  for (const auto &c : cases) {
    std::string error;
    EXPECT_FALSE(ReadGptDisk(Write(Disk(512, c.damage, c.beforeCrc)), &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  std::string error;
  // 700 bytes end inside LBA 1 even with 512-byte sectors, so both header reads come up short.
  EXPECT_FALSE(ReadGptDisk(Write(Bytes(700, 0)), &error));
  EXPECT_FALSE(ReadGptDisk("/nonexistent/disk.img", &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// The fixture computes its CRCs with the same Crc32 that the reader checks them with, so the disk
// tests would not notice a wrong algorithm; this outside value does.
TEST(Crc32, KnownValue) {
  // The check value of CRC-32/ISO-HDLC.
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
}

} // namespace
