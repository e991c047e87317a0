// Device paths and load options in their text forms: one table of nodes and their text, the
// malformed paths and options with the byte each is wrong at, and efibootmgr's text of the
// same bytes.
#include "host/device_path.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "efi/le.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The length field is worked out from the data, header included, so each node built here agrees
// with its own size. Tests that need a wrong length overwrite it afterwards.
Bytes Node(std::uint8_t type, std::uint8_t subType, const Bytes &data) {
  Bytes node = {type, subType, 0, 0};
  WriteU16(node.data() + 2, static_cast<std::uint16_t>(4 + data.size()));
  node.insert(node.end(), data.begin(), data.end());
  return node;
}

Bytes End() {
  return Node(0x7F, 0xFF, {});
}

// Takes the left side by value and appends to it, so a chain of + lays the fields out in the order
// they are written.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Low byte first, as the structures store integers. U32 and U64 build on this by putting the lower
// half first.
Bytes U16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
Bytes U32(std::uint32_t v) {
  return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16));
}
Bytes U64(std::uint64_t v) {
  return U32(static_cast<std::uint32_t>(v)) + U32(static_cast<std::uint32_t>(v >> 32));
}
Bytes Zero(size_t n) {
  return Bytes(n, 0);
}
// The terminator is always added; a test for a missing one has to spell out its bytes by hand.
Bytes Ucs2(const std::u16string &text) {
  Bytes out;
  for (char16_t c : text) {
    out = out + U16(c);
  }
  return out + U16(0);
}
// 12345678-1234-5678-9ABC-DEF012345678 in EFI_GUID byte order.
Bytes Guid() {
  // The first three fields are stored low byte first, so the bytes begin 78 56 34 12, while the
  // last eight stand in the order they are written.
  return U32(0x12345678) + U16(0x1234) + U16(0x5678) +
         Bytes{0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78};
}
constexpr const char *kGuidText = "12345678-1234-5678-9abc-def012345678";

struct NodeCase {
  const char *name;
  Bytes node;
  std::string text;
  // False keeps a row out of the comparison with efibootmgr; its text is then checked only against
  // the table.
  bool efibootmgrAgrees; // efibootmgr (efivar) writes the same text for this node
};

// The test against efibootmgr takes row 0 as the root of its disk path, so PciRoot has to stay
// first.
std::vector<NodeCase> NodeCases() {
  const Bytes ip4Local = {192, 168, 1, 2};
  const Bytes ip4Remote = {10, 0, 0, 1};
  Bytes ip6Local;
  Bytes ip6Remote;
  // Only bytes 0, 1 and 15 are set, which gives fe80:0:0:0:0:0:0:1 and 2001:0:0:0:0:0:0:2. The
  // zero groups between show that they are not shortened.
  for (std::uint8_t i = 0; i < 16; ++i) {
    ip6Local.push_back(i == 0 ? 0xFE : i == 1 ? 0x80 : i == 15 ? 1 : 0);
    ip6Remote.push_back(i == 0 ? 0x20 : i == 1 ? 0x01 : i == 15 ? 2 : 0);
  }
  return {
      {"PciRoot", Node(2, 1, U32(0x0A0341D0) + U32(0)), "PciRoot(0x0)", true},
      {"PcieRoot", Node(2, 1, U32(0x0A0841D0) + U32(1)), "PcieRoot(0x1)", true},
      {"Acpi with another PNP id", Node(2, 1, U32(0x050141D0) + U32(2)), "Acpi(PNP0501,0x2)",
       false},
      {"Acpi with a non-PNP id", Node(2, 1, U32(0x12345678) + U32(0)), "Acpi(0x12345678,0x0)",
       false},
      {"Pci", Node(1, 1, {0x2, 0x1F}), "Pci(0x1f,0x2)", true},
      {"USB", Node(3, 5, {3, 0}), "USB(3,0)", true},
      {"Sata", Node(3, 18, U16(1) + U16(0xFFFF) + U16(0)), "Sata(1,65535,0)", true},
      {"NVMe", Node(3, 23, U32(1) + Bytes{0, 1, 2, 3, 4, 5, 6, 0xAB}),
       "NVMe(0x1,00-01-02-03-04-05-06-AB)", true},
      {"SCSI", Node(3, 2, U16(1) + U16(2)), "SCSI(1,2)", true},
      {"MAC", Node(3, 11, Bytes{0, 0x1B, 0x21, 0xA, 0xB, 0xC} + Zero(26) + Bytes{1}),
       "MAC(001b210a0b0c,1)", true},
      {"IPv4, short form", Node(3, 12, ip4Local + ip4Remote + U16(0) + U16(80) + U16(6) + Bytes{1}),
       "IPv4(10.0.0.1,TCP,Static,192.168.1.2)", false},
      {"IPv4, with gateway and mask",
       Node(3, 12,
            ip4Local + ip4Remote + U16(0) + U16(69) + U16(17) + Bytes{0} + Bytes{192, 168, 1, 1} +
                Bytes{255, 255, 255, 0}),
       "IPv4(10.0.0.1,UDP,DHCP,192.168.1.2,192.168.1.1,255.255.255.0)", false},
      {"IPv6",
       Node(3, 13, ip6Local + ip6Remote + U16(0) + U16(80) + U16(6) + Bytes{1, 64} + Zero(16)),
       "IPv6(2001:0:0:0:0:0:0:2,TCP,StatelessAutoConfigure,fe80:0:0:0:0:0:0:1,"
       "0:0:0:0:0:0:0:0,64)",
       false},
      {"Uri", Node(3, 24, {'h', 't', 't', 'p', ':', '/', '/', 'x', '/', 'a'}), "Uri(http://x/a)",
       true},
      {"HD, GPT", Node(4, 1, U32(1) + U64(0x800) + U64(0x100000) + Guid() + Bytes{2, 2}),
       std::string("HD(1,GPT,") + kGuidText + ",0x800,0x100000)", true},
      {"HD, MBR",
       Node(4, 1, U32(2) + U64(0x800) + U64(0x1000) + U32(0xDEADBEEF) + Zero(12) + Bytes{1, 1}),
       "HD(2,MBR,0xdeadbeef,0x800,0x1000)", true},
      {"CDROM", Node(4, 2, U32(1) + U64(0x10) + U64(0x20)), "CDROM(1,0x10,0x20)", true},
      {"File", Node(4, 4, Ucs2(u"\\EFI\\BOOT\\BOOTX64.EFI")), "File(\\EFI\\BOOT\\BOOTX64.EFI)",
       true},
      {"FvFile", Node(4, 6, Guid()), std::string("FvFile(") + kGuidText + ")", true},
      // efivar writes FvVol(); the UEFI text form is Fv().
      {"Fv", Node(4, 7, Guid()), std::string("Fv(") + kGuidText + ")", false},
      {"VenHw with data", Node(1, 4, Guid() + Bytes{1, 2}),
       std::string("VenHw(") + kGuidText + ",0102)", true},
      {"VenMsg", Node(3, 10, Guid()), std::string("VenMsg(") + kGuidText + ")", true},
      {"VenMedia with data", Node(4, 3, Guid() + Bytes{0xAB}),
       std::string("VenMedia(") + kGuidText + ",ab)", true},
      {"an unknown node", Node(0x99, 3, {1, 2}), "Path(153,3,0102)", false},
      {"a known type, unknown subtype", Node(1, 0x7E, {0xFF}), "Path(1,126,ff)", false},
  };
}

TEST(DevicePathText, EachNodeHasItsText) {
  for (const NodeCase &c : NodeCases()) {
    const DevicePathText path = DevicePathToText(c.node + End());
    // The streamed message is evaluated only when the expectation fails, that is when an error is
    // present, so dereferencing it there is valid.
    EXPECT_FALSE(path.error) << c.name << ": " << path.error->Text();
    EXPECT_EQ(path.text, c.text) << c.name;
  }
}

// A second instance after the end-instance node shows both separators, and that no slash follows
// the comma.
TEST(DevicePathText, NodesJoinWithSlashesAndInstancesWithCommas) {
  const Bytes pciRoot = Node(2, 1, U32(0x0A0341D0) + U32(0));
  const Bytes pci = Node(1, 1, {0, 0x14});
  const Bytes usb = Node(3, 5, {1, 0});
  const Bytes endInstance = Node(0x7F, 0x01, {});
  const DevicePathText path = DevicePathToText(pciRoot + pci + usb + endInstance + pciRoot + End());
  EXPECT_FALSE(path.error);
  EXPECT_EQ(path.text, "PciRoot(0x0)/Pci(0x14,0x0)/USB(1,0),PciRoot(0x0)");
}

TEST(DevicePathText, MalformedPathsSayWhatAndWhere) {
  const Bytes pci = Node(1, 1, {0x2, 0x1F}); // 6 bytes
  Bytes shortLength = pci + Node(3, 5, {3, 0});
  // The second node starts at byte 6 and its length field 2 bytes further on. A length of 3 is one
  // below the header size; the 200 written the same way further down exceeds the 6 bytes left.
  WriteU16(shortLength.data() + 6 + 2, 3);
  Bytes pastEnd = pci + Node(3, 5, {3, 0});
  WriteU16(pastEnd.data() + 6 + 2, 200);
  const struct {
    const char *name;
    Bytes bytes;
    // Nearly all faults are reported at the first byte of the bad node, so 6 after one Pci node.
    // Trailing bytes are reported where they begin: 6 + 4 = 10.
    std::uint64_t offset;
    std::string what; // part of the message
    std::string text; // decoded before the fault
  } cases[] = {
      {"no end node", pci, 6, "without an end-of-path node", "Pci(0x1f,0x2)"},
      {"a partial header", pci + Bytes{0x7F, 0xFF}, 6, "too few for a node header",
       "Pci(0x1f,0x2)"},
      {"a length below the header", shortLength, 6, "length 3, below the 4-byte header",
       "Pci(0x1f,0x2)"},
      {"a length past the end", pastEnd, 6, "length 200, past the path's end (6 bytes left)",
       "Pci(0x1f,0x2)"},
      {"a Pci node of the wrong length", Node(1, 1, {0x2, 0x1F, 0}) + End(), 0,
       "Pci node has length 7, not its 6", ""},
      {"a File name without terminator", Node(4, 4, {'a', 0, 'b', 0}) + End(), 0,
       "no UCS-2 terminator", ""},
      {"bytes after the end", pci + End() + Bytes{0xAA}, 10, "1 bytes follow", "Pci(0x1f,0x2)"},
      {"an end node with data", Node(0x7F, 0xFF, {0}), 0, "end node has length 5", ""},
      {"a Uri with a control byte", Node(3, 24, {'a', 0x1B}) + End(), 0, "byte 0x1b", ""},
  };
  for (const auto &c : cases) {
    const DevicePathText path = DevicePathToText(c.bytes, 0);
    // An assertion and not an expectation, because the error is dereferenced in the lines below.
    ASSERT_TRUE(path.error) << c.name;
    EXPECT_EQ(path.error->offset, c.offset) << c.name;
    EXPECT_NE(path.error->what.find(c.what), std::string::npos)
        << c.name << ": " << path.error->what;
    // The text must hold the nodes before the fault and nothing of the faulty one.
    EXPECT_EQ(path.text, c.text) << c.name;
  }
  // Offsets count from the structure the path lies in.
  EXPECT_EQ(DevicePathToText(pci, 40).error->offset, 46u);
}

// The length field counts the path only. Optional data has no length of its own: it is whatever
// follows the path.
Bytes LoadOptionBytes(std::uint32_t attributes, const std::u16string &description,
                      const Bytes &path, const Bytes &optional) {
  return U32(attributes) + U16(static_cast<std::uint16_t>(path.size())) + Ucs2(description) + path +
         optional;
}

TEST(LoadOption, FieldsOfAWellFormedOption) {
  const Bytes path = Node(4, 4, Ucs2(u"\\a.efi")) + End();
  const LoadOption option = DecodeLoadOption(
      LoadOptionBytes(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN | LOAD_OPTION_CATEGORY_APP, u"Shell",
                      path, {1, 2, 3}));
  EXPECT_FALSE(option.error);
  // 0x109 is active (0x1), hidden (0x8) and the app category (0x100) together.
  EXPECT_EQ(option.attributes, 0x109u);
  EXPECT_EQ(option.description, u"Shell");
  EXPECT_EQ(option.path.text, "File(\\a.efi)");
  EXPECT_EQ(option.optionalDataSize, 3u);
  EXPECT_EQ(LoadOptionCategory(option.attributes), "app");
  EXPECT_EQ(LoadOptionCategory(0), "boot");
  EXPECT_EQ(LoadOptionCategory(0x200), "0x200");
}

TEST(LoadOption, MalformedOptionsSayWhatAndWhere) {
  const Bytes path = Node(1, 1, {0, 1}) + End();
  Bytes longList = LoadOptionBytes(1, u"X", path, {});
  // The path takes 6 + 4 = 10 bytes and no optional data follows, so a length of 11 is too long by
  // just one byte.
  WriteU16(longList.data() + 4, static_cast<std::uint16_t>(path.size() + 1));
  // After 'X' comes a single byte, which is half a unit: the search has to stop there without
  // reading on, and report the description's start at byte 6.
  Bytes noTerminator = U32(1) + U16(0) + Bytes{'X', 0, 'Y'};
  const struct {
    const char *name;
    Bytes bytes;
    std::uint64_t offset;
    std::string what;
  } cases[] = {
      {"too short", {1, 0, 0}, 0, "too few for the attributes"},
      {"a description without terminator", noTerminator, 6, "no UCS-2 terminator"},
      {"a list length past the end", longList, 4, "runs past the option's end"},
  };
  for (const auto &c : cases) {
    const LoadOption option = DecodeLoadOption(c.bytes);
    ASSERT_TRUE(option.error) << c.name;
    EXPECT_EQ(option.error->offset, c.offset) << c.name;
    EXPECT_NE(option.error->what.find(c.what), std::string::npos) << c.name;
  }
  // A damaged path inside a well-formed option is reported at its byte within the option.
  const Bytes option = LoadOptionBytes(1, u"X", Node(1, 1, {0, 1}), {});
  // The path lacks its end node, but the option's own fields agree with each other, so the fault
  // belongs in path.error and option.error stays empty.
  const LoadOption decoded = DecodeLoadOption(option);
  EXPECT_FALSE(decoded.error);
  ASSERT_TRUE(decoded.path.error);
  EXPECT_EQ(decoded.path.error->offset, 10u + 6u); // 6 + "X\0" (4 bytes) = 10, then Pci
}

// efibootmgr reads the variables of a directory named by EFIVARFS_PATH (files Name-guid
// holding the attribute word and the data) and prints each Boot#### with its device path.
TEST(DevicePathText, EfibootmgrWritesTheSameText) {
  // The shell looks the tool up on PATH. A missing tool fails the test and does not skip it, so
  // the comparison cannot drop out unnoticed.
  if (std::system("command -v efibootmgr >/dev/null 2>&1") != 0) {
    FAIL() << "efibootmgr is not on PATH: install the Debian package efibootmgr (.ci/run "
              "installs it when it is missing)";
  }
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  // What an earlier process with the same id may have left is removed before the directory is
  // made.
  const fs::path dir =
      fs::temp_directory_path() / ("device_path_efivars_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string global = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
  const auto write = [&](const std::string &name, const Bytes &data) {
    std::ofstream out(dir / (name + "-" + global), std::ios::binary);
    // The attribute word comes before the data in each file, so it is added here and the callers
    // pass the data alone.
    const Bytes file = U32(7) + data;
    out.write(reinterpret_cast<const char *>(file.data()),
              static_cast<std::streamsize>(file.size()));
  };
  std::vector<std::string> expected;
  Bytes order;
  // Raised only for rows that are written, so the options are numbered from Boot0000 without gaps.
  unsigned number = 0;
  for (const NodeCase &c : NodeCases()) {
    if (!c.efibootmgrAgrees) {
      continue;
    }
    const Bytes path = c.node + End();
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04X", number);
    write(name, LoadOptionBytes(LOAD_OPTION_ACTIVE, u"N", path, {}));
    order = order + U16(static_cast<std::uint16_t>(number));
    // The expected line is built from this decoder's text, so the check compares the two programs
    // directly. The star marks an active option, which is why each one is written with
    // LOAD_OPTION_ACTIVE.
    expected.push_back(std::string(name) + "* N\t" + DevicePathToText(path).text);
    ++number;
  }
  // A path of several nodes, as firmware stores a disk's boot option.
  const Bytes disk = NodeCases()[0].node + Node(1, 1, {0x2, 0x1F}) +
                     Node(3, 18, U16(0) + U16(0xFFFF) + U16(0)) +
                     Node(4, 1, U32(1) + U64(0x800) + U64(0x100000) + Guid() + Bytes{2, 2}) +
                     Node(4, 4, Ucs2(u"\\EFI\\debian\\shimx64.efi")) + End();
  // 0x100 lies well above the numbers the loop hands out, so this option cannot overwrite one of
  // theirs.
  write("Boot0100", LoadOptionBytes(LOAD_OPTION_ACTIVE, u"N", disk, {}));
  order = order + U16(0x100);
  expected.push_back("Boot0100* N\t" + DevicePathToText(disk).text);
  // Written last, since the list is complete only after each option has added its number.
  write("BootOrder", order);

  // The file names are appended to the path as it stands, so it ends in a slash. Error output is
  // merged in so that a failure message shows what the tool complained about.
  const std::string command = "EFIVARFS_PATH=" + dir.string() + "/ efibootmgr -v 2>&1";
  FILE *pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // A line longer than the buffer arrives in several pieces, which appending puts together again.
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  ::pclose(pipe);
  // The output is already in memory, so the directory can go before the checks and is not left
  // behind when one of them fails.
  fs::remove_all(dir);
  for (const std::string &line : expected) {
    // The newline in the search makes the path text end the line; without it, a longer text from
    // efibootmgr that only starts the same way would pass.
    EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << "\nefibootmgr:\n" << output;
  }
}

} // namespace
