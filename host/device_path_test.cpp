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
#include <set>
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
  bool efibootmgrAgrees;          // efibootmgr (efivar) writes the same text for this node
  bool textHoldsEveryByte = true; // false: the text leaves out fields (the IP ports)
};

std::vector<NodeCase> NodeCases() {
  const Bytes ip4Local = {192, 168, 1, 2};
  const Bytes ip4Remote = {10, 0, 0, 1};
  Bytes ip6Local;
  Bytes ip6Remote;
  for (std::uint8_t i = 0; i < 16; ++i) {
    ip6Local.push_back(i == 0 ? 0xFE : i == 1 ? 0x80 : i == 15 ? 1 : 0);
    ip6Remote.push_back(i == 0 ? 0x20 : i == 1 ? 0x01 : i == 15 ? 2 : 0);
  }
  std::vector<NodeCase> cases = {
      {"PciRoot", Node(2, 1, U32(0x0A0341D0) + U32(0)), "PciRoot(0x0)", true},
      {"PcieRoot", Node(2, 1, U32(0x0A0841D0) + U32(1)), "PcieRoot(0x1)", true},
      {"Serial (ACPI PNP0501)", Node(2, 1, U32(0x050141D0) + U32(2)), "Serial(0x2)", true},
      {"Keyboard", Node(2, 1, U32(0x030141D0) + U32(0)), "Keyboard(0x0)", true},
      {"Floppy", Node(2, 1, U32(0x060441D0) + U32(1)), "Floppy(0x1)", true},
      // efivar writes Acpi(0x040141d0,0x0).
      {"ParallelPort", Node(2, 1, U32(0x040141D0) + U32(0)), "ParallelPort(0x0)", false},
      {"Acpi with another PNP id", Node(2, 1, U32(0x0C0941D0) + U32(2)), "Acpi(PNP0C09,0x2)",
       false},
      {"AcpiAdr", Node(2, 3, U32(0x80010100) + U32(2)), "AcpiAdr(0x80010100,0x2)", true},
      {"PcCard", Node(1, 2, {3}), "PcCard(0x3)", true},
      {"MemoryMapped", Node(1, 3, U32(11) + U64(0x1000) + U64(0x1FFF)),
       "MemoryMapped(11,0x1000,0x1fff)", true},
      {"Ctrl", Node(1, 5, U32(1)), "Ctrl(0x1)", true},
      {"BMC", Node(1, 6, Bytes{1} + U64(0xFED40000)), "BMC(1,0xfed40000)", true},
      {"Ata", Node(3, 1, Bytes{1, 0} + U16(0)), "Ata(1,0,0)", true},
      // efivar leaves out the 0x of both numbers.
      {"Fibre", Node(3, 3, U32(0) + U64(0x1122334455667788) + U64(1)),
       "Fibre(0x1122334455667788,0x1)", false},
      {"I1394", Node(3, 4, U32(0) + U64(0x1122334455667788)), "I1394(0x1122334455667788)", true},
      {"I2O", Node(3, 6, U32(5)), "I2O(5)", true},
      // efivar writes the GUID's bytes as one number.
      {"Infiniband", Node(3, 9, U32(1) + Guid() + U64(1) + U64(2) + U64(3)),
       std::string("Infiniband(0x1,") + kGuidText + ",0x1,0x2,0x3)", false},
      {"VenPcAnsi",
       Node(3, 10,
            Bytes{0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2, 0x11, 0x9A, 0x0C, 0x00, 0x90, 0x27,
                  0x3F, 0xC1, 0x4D}),
       "VenPcAnsi()", true},
      {"VenVt100",
       Node(3, 10,
            Bytes{0x65, 0x60, 0xA6, 0xDF, 0x19, 0xB4, 0xD3, 0x11, 0x9A, 0x2D, 0x00, 0x90, 0x27,
                  0x3F, 0xC1, 0x4D}),
       "VenVt100()", true},
      {"VenVt100Plus",
       Node(3, 10,
            Bytes{0x0B, 0xC7, 0xAE, 0x7B, 0xE0, 0x57, 0x76, 0x4C, 0x8E, 0x87, 0x2F, 0x9E, 0x28,
                  0x08, 0x83, 0x43}),
       "VenVt100Plus()", true},
      {"VenUtf8",
       Node(3, 10,
            Bytes{0xD6, 0xA0, 0x15, 0xAD, 0xEC, 0x8B, 0xCF, 0x4A, 0xA0, 0x73, 0xD0, 0x1D, 0xE7,
                  0x7E, 0x2D, 0x88}),
       "VenUtf8()", true},
      // efivar names it UartFlowControl().
      {"UartFlowCtrl",
       Node(3, 10,
            Bytes{0x9D, 0x9A, 0x49, 0x37, 0x2F, 0x54, 0x89, 0x4C, 0xA0, 0x26, 0x35, 0xDA, 0x14,
                  0x20, 0x94, 0xE4} +
                U32(1)),
       "UartFlowCtrl(Hardware)", false},
      {"DebugPort",
       Node(3, 10,
            Bytes{0xD2, 0xE8, 0xA4, 0xEB, 0x58, 0x38, 0xEC, 0x41, 0xA2, 0x81, 0x26, 0x47, 0xBA,
                  0x96, 0x60, 0xD0}),
       "DebugPort()", true},
      {"Uart", Node(3, 14, U32(0) + U64(115200) + Bytes{8, 1, 1}), "Uart(115200,8,N,1)", true},
      {"Uart, defaults", Node(3, 14, U32(0) + U64(0) + Bytes{0, 0, 0}), "Uart(0,0,D,D)", false},
      // efivar leaves the class out.
      {"UsbClass", Node(3, 15, U16(0x1234) + U16(0x5678) + Bytes{0x20, 1, 2}),
       "UsbClass(0x1234,0x5678,0x20,0x1,0x2)", false},
      // efivar writes the subclass and protocol in decimal.
      {"UsbMassStorage", Node(3, 15, U16(0xFFFF) + U16(0xFFFF) + Bytes{8, 6, 0x50}),
       "UsbMassStorage(0xffff,0xffff,0x6,0x50)", false},
      {"UsbDeviceFirmwareUpdate", Node(3, 15, U16(1) + U16(2) + Bytes{0xFE, 1, 0}),
       "UsbDeviceFirmwareUpdate(0x1,0x2,0x0)", false},
      // efivar leaves out the 0x and the quotes.
      {"UsbWwid", Node(3, 16, U16(0) + U16(0x1234) + U16(0x5678) + Bytes{'A', 0, 'B', 0}),
       "UsbWwid(0x1234,0x5678,0x0,\"AB\")", false},
      {"Unit", Node(3, 17, {2}), "Unit(2)", true},
      {"Vlan", Node(3, 20, U16(100)), "Vlan(100)", true},
      // efivar writes Fibre() for it.
      {"FibreEx",
       Node(3, 21, U32(0) + Bytes{0, 1, 2, 3, 4, 5, 6, 7} + Bytes{8, 9, 10, 11, 12, 13, 14, 15}),
       "FibreEx(0x0001020304050607,0x08090a0b0c0d0e0f)", false},
      {"UFS", Node(3, 25, {1, 2}), "UFS(1,0x02)", true},
      {"SD", Node(3, 26, {1}), "SD(1)", true},
      {"eMMC", Node(3, 29, {0}), "eMMC(0)", true},
      {"Media", Node(4, 5, Guid()), std::string("Media(") + kGuidText + ")", true},
      {"Offset", Node(4, 8, U32(0) + U64(0x10) + U64(0x20)), "Offset(0x10,0x20)", true},
      {"VirtualDisk",
       Node(4, 9,
            U64(0x1000) + U64(0x2000) +
                Bytes{0x5A, 0x53, 0xAB, 0x77, 0xFC, 0x45, 0x4B, 0x62, 0x55, 0x60, 0xF7, 0xB2, 0x81,
                      0xD1, 0xF9, 0x6E} +
                U16(0)),
       "VirtualDisk(0x1000,0x2000,0)", true},
      {"RamDisk of another type", Node(4, 9, U64(0x1000) + U64(0x2000) + Guid() + U16(1)),
       std::string("RamDisk(0x1000,0x2000,1,") + kGuidText + ")", false},
      {"BBS", Node(5, 1, U16(2) + U16(0) + Bytes{'D', 'i', 's', 'k', 0}), "BBS(HD,Disk,0x0)", true},
      {"MAC with more than 6 bytes of an Ethernet address",
       Node(3, 11, Bytes{0, 0x1B, 0x21, 0xA, 0xB, 0xC, 0xD} + Zero(25) + Bytes{1}),
       "MAC(001b210a0b0c0d00000000000000000000000000000000000000000000000000,1)", false},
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
       "IPv4(10.0.0.1,TCP,Static,192.168.1.2)", false, false},
      {"IPv4, with gateway and mask",
       Node(3, 12,
            ip4Local + ip4Remote + U16(0) + U16(69) + U16(17) + Bytes{0} + Bytes{192, 168, 1, 1} +
                Bytes{255, 255, 255, 0}),
       "IPv4(10.0.0.1,UDP,DHCP,192.168.1.2,192.168.1.1,255.255.255.0)", false, false},
      {"IPv6",
       Node(3, 13, ip6Local + ip6Remote + U16(0) + U16(80) + U16(6) + Bytes{1, 64} + Zero(16)),
       "IPv6(2001:0:0:0:0:0:0:2,TCP,StatelessAutoConfigure,fe80:0:0:0:0:0:0:1,"
       "0:0:0:0:0:0:0:0,64)",
       false, false},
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
  // The USB classes with names of their own (efivar writes their subclass and protocol in
  // decimal), and the RAM disk types.
  const struct {
    std::uint8_t usbClass;
    std::uint8_t subClass;
    const char *name;
  } usbClasses[] = {{1, 0, "UsbAudio"},
                    {2, 0, "UsbCDCControl"},
                    {3, 0, "UsbHID"},
                    {6, 0, "UsbImage"},
                    {7, 0, "UsbPrinter"},
                    {9, 0, "UsbHub"},
                    {10, 0, "UsbCDCData"},
                    {11, 0, "UsbSmartCard"},
                    {14, 0, "UsbVideo"},
                    {0xDC, 0, "UsbDiagnostic"},
                    {0xE0, 0, "UsbWireless"},
                    {0xFE, 2, "UsbIrdaBridge"},
                    {0xFE, 3, "UsbTestAndMeasurement"}};
  for (const auto &usb : usbClasses) {
    const bool fe = usb.usbClass == 0xFE;
    cases.push_back({usb.name,
                     Node(3, 15,
                          U16(0x46D) + U16(0xC52B) +
                              Bytes{usb.usbClass, fe ? usb.subClass : std::uint8_t{1}, 2}),
                     std::string(usb.name) + (fe ? "(0x46d,0xc52b,0x2)" : "(0x46d,0xc52b,0x1,0x2)"),
                     false});
  }
  const struct {
    Bytes guid;
    const char *name;
  } ramDisks[] = {
      {U32(0x3D5ABD30) + U16(0x4175) + U16(0x87CE) +
           Bytes{0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB},
       "VirtualCD"},
      {U32(0x5CEA02C9) + U16(0x4D07) + U16(0x69D3) +
           Bytes{0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9},
       "PersistentVirtualDisk"},
      {U32(0x08018188) + U16(0x42CD) + U16(0xBB48) +
           Bytes{0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D},
       "PersistentVirtualCD"},
  };
  for (const auto &disk : ramDisks) {
    cases.push_back({disk.name, Node(4, 9, U64(0x10000) + U64(0x1FFFF) + disk.guid + U16(3)),
                     std::string(disk.name) + "(0x10000,0x1ffff,3)", false});
  }
  return cases;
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

// The text of every node reads back as the node's bytes (or, where the text leaves fields
// out, as bytes whose text is the same), and every node the decoder names has a case here.
TEST(DevicePathText, EachNodeTextReadsBackAsItsBytes) {
  std::set<std::string> covered;
  for (const NodeCase &c : NodeCases()) {
    const DevicePathBytes encoded = TextToDevicePath(c.text);
    ASSERT_FALSE(encoded.error) << c.name << ": " << encoded.error->Text();
    if (c.textHoldsEveryByte) {
      EXPECT_EQ(encoded.bytes, c.node + End()) << c.name;
    }
    EXPECT_EQ(DevicePathToText(encoded.bytes).text, c.text) << c.name;
    covered.insert(c.text.substr(0, c.text.find('(')));
  }
  for (const std::string &name : DevicePathNodeNames()) {
    EXPECT_TRUE(covered.count(name)) << name << " has no case in the node table";
  }
}

TEST(DevicePathText, TextOfSeveralInstancesAndOtherToolsNames) {
  const std::string text = "PciRoot(0x0)/Pci(0x1f,0x2)/Sata(0,65535,0)/"
                           "HD(1,GPT," +
                           std::string(kGuidText) +
                           ",0x800,0x100000)/File(\\EFI\\a,b (1).efi),VenPcAnsi()";
  const DevicePathBytes encoded = TextToDevicePath(text);
  ASSERT_FALSE(encoded.error) << encoded.error->Text();
  EXPECT_EQ(DevicePathToText(encoded.bytes).text, text);
  // efibootmgr's names for Fv() and UartFlowCtrl(), and the other spellings it takes.
  const struct {
    const char *text;
    const char *canonical;
  } aliases[] = {
      {"FvVol(12345678-1234-5678-9ABC-DEF012345678)", "Fv(12345678-1234-5678-9abc-def012345678)"},
      {"UartFlowControl(XonXoff)", "UartFlowCtrl(XonXoff)"},
      {"Acpi(PNP0A03,0)", "PciRoot(0x0)"},
      {"VenMsg(e0c14753-f9be-11d2-9a0c-0090273fc14d)", "VenPcAnsi()"},
      {"IPv6(2001:db8::1,TCP,Static,::)", "IPv6(2001:db8:0:0:0:0:0:1,TCP,Static,0:0:0:0:0:0:0:0)"},
      {"Path(1,1,021f)", "Pci(0x1f,0x2)"},
      {"", ""},
  };
  for (const auto &a : aliases) {
    const DevicePathBytes other = TextToDevicePath(a.text);
    ASSERT_FALSE(other.error) << a.text << ": " << other.error->Text();
    EXPECT_EQ(DevicePathToText(other.bytes).text, a.canonical) << a.text;
  }
}

TEST(DevicePathText, MalformedTextSaysWhatAndWhere) {
  const struct {
    const char *text;
    size_t at;
    const char *what;
  } cases[] = {
      {"Pci(0x1f)", 0, "Pci takes 2 values, got 1"},
      {"Pci(0x1f,0x2,3)", 0, "takes 2 values, got 3"},
      {"Pci(0x100,0)", 4, "'0x100' is not a number of at most 8 bits"},
      {"PciRoot(0x0)/Bogus(1)", 13, "no device path node is named 'Bogus'"},
      {"PciRoot(0x0)//Pci(0,0)", 13, "an empty node"},
      {"File(\\a", 7, "ends inside a node's parentheses"},
      {"Pci(0,0))", 8, "a ')' without its '('"},
      {"Pci 0,0", 0, "is not a node"},
      // A generic node of a known form must hold what the form holds, or it would not read
      // back (a PcCard node is 5 bytes long; Pci's data is its function and device).
      {"Pci(0,0)/Path(01,002)", 9, "Path(1,2) is a PcCard node, whose length is 5, not 4"},
      {"HD(1,GPT,nope,0x800,0x1000)", 9, "'nope' is not a partition GUID"},
      {"IPv4(10.0.0.256,TCP,Static,0.0.0.0)", 5, "is not an IPv4 address"},
      {"IPv4(10.0.0.1,TCP,Static)", 0, "IPv4 takes 4 or 6 values, got 3"},
      {"Uart(115200,8,Q,1)", 14, "one of D, N, E, O, M, S or a number"},
      {"NVMe(0x1,00-01-02)", 9, "eight hex bytes"},
      {"Uri(http://x/\x7f)", 4, "is not printable ASCII"},
      {"Uri(http://x/(a),b)", 0, nullptr}, // commas and parentheses inside a node are its own
      {"UsbWwid(1,2,3,AB)", 14, "text in double quotes"},
      {"Path(127,255,)", 0, "cannot write an end node"},
      {"VenHw(12345678-1234-5678-9abc-def012345678,0g)", 43, "hex digits"},
  };
  for (const auto &c : cases) {
    const DevicePathBytes encoded = TextToDevicePath(c.text);
    if (c.what == nullptr) {
      EXPECT_FALSE(encoded.error) << c.text;
      continue;
    }
    ASSERT_TRUE(encoded.error) << c.text;
    EXPECT_EQ(encoded.error->offset, c.at) << c.text << ": " << encoded.error->what;
    EXPECT_NE(encoded.error->what.find(c.what), std::string::npos)
        << c.text << ": " << encoded.error->what;
  }
}

TEST(LoadOption, BytesReadBackAsTheOption) {
  const DevicePathBytes path = TextToDevicePath("HD(1,MBR,0x1234,0x800,0x1000)/File(\\x.efi)");
  ASSERT_FALSE(path.error);
  const auto bytes = LoadOptionBytes(LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, u"Ubuntu",
                                     path.bytes, Bytes{0xAA, 0xBB});
  ASSERT_TRUE(bytes);
  const LoadOption option = DecodeLoadOption(*bytes);
  EXPECT_FALSE(option.error);
  EXPECT_EQ(option.attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP);
  EXPECT_EQ(option.description, u"Ubuntu");
  EXPECT_EQ(option.filePathLength, path.bytes.size());
  EXPECT_EQ(option.path.text, "HD(1,MBR,0x00001234,0x800,0x1000)/File(\\x.efi)");
  EXPECT_EQ(option.optionalDataSize, 2u);
  EXPECT_FALSE(LoadOptionBytes(1, u"", Bytes(0x10000), {}));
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
