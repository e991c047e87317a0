// smmvars boot run as a program: entries added from device-path text and from a GPT disk
// image, the order, BootNext and Timeout written, an entry deleted, each checked in the
// variables' bytes; and every refusal leaves the image as it was.
#include <cstring>

#include "host/gpt_disk_fixture.h"
#include "tests/smmvars_cli_fixture.h"

namespace cli_test {
namespace {

// The data of a global variable as hex, or the status text.
class SmmvarsBoot : public SmmvarsCli {
protected:
  void SetUp() override {
    SmmvarsCli::SetUp();
    image_ = Path("vars.img");
    Ok({"create", image_.string(), "--backup"});
  }
  std::string Global(const std::string &name) const { return ValueOf(image_, name, kGlobal); }
  Result Boot(std::vector<std::string> args) const {
    args.insert(args.begin(), {"boot", image_.string()});
    return Run(args);
  }
  fs::path image_;
};

// "Disk" at PciRoot(0x0)/Pci(0x1f,0x2): the load option's bytes as firmware lays them out.
const std::string kDiskPath = "PciRoot(0x0)/Pci(0x1f,0x2)";
const std::string kDiskOption = "01000000"                 // LOAD_OPTION_ACTIVE
                                "1600"                     // FilePathListLength 22
                                "4400690073006b000000"     // "Disk"
                                "02010c00d041030a00000000" // PciRoot(0x0)
                                "01010600021f"             // Pci(0x1f,0x2)
                                "7fff0400";                // end of the path

TEST_F(SmmvarsBoot, EntriesChangeAsEfibootmgrChangesThem) {
  Result r = Boot({"add", "--label", "Disk", "--path", kDiskPath});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(Global("Boot0000"), kDiskOption);
  EXPECT_EQ(Global("BootOrder"), "0000");
  EXPECT_NE(r.out.find("Boot0000* Disk\tPciRoot(0x0)/Pci(0x1f,0x2)\n"), std::string::npos) << r.out;
  // An inactive entry with optional data, put first.
  r = Boot({"add", "--label", "Shell", "--path",
            "Fv(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/"
            "FvFile(7c04a583-9e3e-4f1c-ad65-e05268d0b4d1)",
            "--optional-data", "41420001", "--first", "--inactive"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(Global("BootOrder"), "01000000");
  EXPECT_EQ(Global("Boot0001").substr(0, 8), "00000000") << "not active";
  EXPECT_EQ(Global("Boot0001").substr(Global("Boot0001").size() - 8), "41420001");
  EXPECT_EQ(Ok({"boot", image_.string(), "timeout", "7"}).exit, 0);
  EXPECT_EQ(Global("Timeout"), "0700");
  Ok({"boot", image_.string(), "next", "Boot0001"});
  EXPECT_EQ(Global("BootNext"), "0100");
  Ok({"boot", image_.string(), "order", "0000,0001"});
  EXPECT_EQ(Global("BootOrder"), "00000100");
  const Result list = Ok({"boot", image_.string(), "list"});
  EXPECT_EQ(list.out, "BootNext: 0001\n"
                      "Timeout: 7 seconds\n"
                      "BootOrder: 0000,0001\n"
                      "Boot0000* Disk\tPciRoot(0x0)/Pci(0x1f,0x2)\n"
                      "Boot0001  Shell\tFv(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/"
                      "FvFile(7c04a583-9e3e-4f1c-ad65-e05268d0b4d1)AB..\n");
  const Result json = Ok({"boot", image_.string(), "--json"});
  EXPECT_NE(json.out.find("\"boot_order\": [\"0000\", \"0001\"]"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"optional_data\": \"41420001\""), std::string::npos) << json.out;
  // The lowest free number is taken again once deleted; deleting takes it out of the order.
  Ok({"boot", image_.string(), "delete", "0000"});
  EXPECT_EQ(Global("Boot0000"), "Not Found");
  EXPECT_EQ(Global("BootOrder"), "0100");
  Ok({"boot", image_.string(), "add", "--label", "Disk", "--path", kDiskPath});
  EXPECT_EQ(Global("Boot0000"), kDiskOption);
  EXPECT_EQ(Global("BootOrder"), "01000000");
  Ok({"boot", image_.string(), "next", "--delete"});
  Ok({"boot", image_.string(), "timeout", "--delete"});
  EXPECT_EQ(Global("BootNext"), "Not Found");
  EXPECT_EQ(Global("Timeout"), "Not Found");
}

TEST_F(SmmvarsBoot, AnEntryFromAGptDiskImage) {
  WriteBytes(Path("disk.img"), gpt_fixture::Disk(512));
  const Result r = Boot({"add", "--label", "debian", "--disk", Path("disk.img").string(), "--part",
                         "3", "--loader", "/EFI/debian/shimx64.efi"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  // Partition 3: LBA 48 to 62, its unique GUID; the loader's slashes written as backslashes.
  EXPECT_NE(r.out.find("Boot0000* debian\tHD(3,GPT,0a0b0c0d-1111-2222-3333-444455556666,0x30,0xf)"
                       "/File(\\EFI\\debian\\shimx64.efi)\n"),
            std::string::npos)
      << r.out;
  // The decoded line of get shows the same path, with its backslashes as they are.
  EXPECT_NE(Ok({"get", image_.string(), "Boot0000"}).out.find("/File(\\EFI\\debian\\shimx64.efi)"),
            std::string::npos);
}

// On a store filled to the last bytes, an entry has room only when a reclaim's emergency
// pass drops other variables: boot refuses that as set does, saving nothing and naming them,
// and makes it only with --allow-drop.
TEST_F(SmmvarsBoot, AnAddThatWouldDropVariablesIsRefused) {
  const fs::path small = Path("small.img");
  Ok({"create", small.string(), "--size", "0x1000", "--backup"});
  Set(small, "Fill", std::string(2 * 3300, '0'), "NV,BS,RT");
  // The largest second variable the store takes.
  size_t low = 0;
  size_t high = 1024;
  while (high - low > 1) {
    const size_t mid = (low + high) / 2;
    const fs::path trial = Path("trial.img");
    fs::copy_file(small, trial, fs::copy_options::overwrite_existing);
    const Result r = Run({"set", trial.string(), "Last", "--guid", kVendor, "--attributes",
                          "NV,BS,RT", "--data", std::string(2 * mid, '0')});
    (r.exit == 0 ? low : high) = mid;
  }
  ASSERT_GT(low, 0u);
  Set(small, "Last", std::string(2 * low, '0'), "NV,BS,RT");
  const std::vector<std::uint8_t> before = ReadBytes(small);
  const Result refused =
      Run({"boot", small.string(), "add", "--label", "Disk", "--path", kDiskPath});
  EXPECT_EQ(refused.exit, 2) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("only by dropping other variables"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("  Fill\n"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadBytes(small), before);
  const Result allowed =
      Run({"boot", small.string(), "add", "--label", "Disk", "--path", kDiskPath, "--allow-drop"});
  EXPECT_EQ(allowed.exit, 0) << allowed.out << allowed.err;
  EXPECT_NE(allowed.err.find("to make room the store dropped"), std::string::npos) << allowed.err;
  EXPECT_EQ(ValueOf(small, "Boot0000", kGlobal), kDiskOption);
}

TEST_F(SmmvarsBoot, RefusalsChangeNothing) {
  WriteBytes(Path("disk.img"), gpt_fixture::Disk(512));
  WriteBytes(Path("bad.img"),
             gpt_fixture::Disk(512, [](std::vector<std::uint8_t> &d) { d[600]++; }));
  Ok({"boot", image_.string(), "add", "--label", "Disk", "--path", kDiskPath});
  Ok({"boot", image_.string(), "timeout", "3"});
  const std::vector<std::uint8_t> before = ReadBytes(image_);
  const struct {
    std::vector<std::string> args;
    int exit;
    const char *message;
  } cases[] = {
      {{"add", "--label", "X", "--path", "PciRoot(0x0)/Bogus(1)"},
       1,
       "no device path node is named 'Bogus'"},
      {{"add", "--label", "X", "--path", "Pci(0x1f)"}, 1, "Pci takes 2 values, got 1"},
      {{"add", "--label", "X", "--disk", Path("disk.img").string(), "--part", "2", "--loader", "a"},
       1,
       "has no partition 2"},
      {{"add", "--label", "X", "--disk", Path("bad.img").string(), "--part", "1", "--loader", "a"},
       1,
       "header's CRC"},
      {{"add", "--path", kDiskPath}, 2, "needs --label"},
      {{"add", "--label", "X", "--path", kDiskPath, "--disk", "d"}, 2, "needs --path"},
      {{"add", "--label", "X", "--disk", "d", "--part", "1"}, 2, "together"},
      {{"add", "--label", "X", "--path", kDiskPath, "--optional-data", "4"}, 2, "hex digits"},
      {{"order", "0000,0005"}, 1, "there is no Boot0005"},
      {{"order", "0000,0000"}, 1, "0000 is given twice"},
      {{"order", "0000,zz"}, 2, "no list of entry numbers"},
      {{"next", "0009"}, 1, "there is no Boot0009"},
      {{"next", "0000", "--delete"}, 2, "takes no value with --delete"},
      {{"delete", "0003"}, 1, "there is no Boot0003"},
      {{"delete"}, 2, "needs an entry's number"},
      {{"timeout", "70000"}, 2, "from 0 to 65535"},
      {{"list", "--first"}, 2, "'boot list' does not take --first"},
      {{"reboot"}, 2, "takes list, add, delete, order, next or timeout"},
  };
  for (const auto &c : cases) {
    const Result r = Boot(c.args);
    EXPECT_EQ(r.exit, c.exit) << Shown(c.args) << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << Shown(c.args) << "\n" << r.err;
    EXPECT_EQ(ReadBytes(image_), before) << Shown(c.args);
  }
  // JSON carries the status and the reason.
  const Result json = Boot({"order", "0007", "--json"});
  EXPECT_EQ(json.exit, 1);
  EXPECT_EQ(JsonValue(json.out, "status"), "Not Found") << json.out;
  EXPECT_EQ(JsonValue(json.out, "reason"), "there is no Boot0007") << json.out;
}

} // namespace
} // namespace cli_test
