// UEFI device paths and load options in their text forms, both ways.
//
// One table describes every node the tool names: its type and subtype, its text name, its
// length, and its fields in the order the text lists them, each with the byte it starts at
// and how it is written. The decoder and the encoder both walk that table, so that the text
// of a node's bytes reads back as the same bytes.
#include "host/device_path.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "efi/le.h"
#include "efi/types.h"
#include "host/text.h"

namespace {

// Device path node types.
constexpr std::uint8_t kHardware = 0x01;
constexpr std::uint8_t kAcpi = 0x02;
constexpr std::uint8_t kMessaging = 0x03;
constexpr std::uint8_t kMedia = 0x04;
constexpr std::uint8_t kBbs = 0x05;
constexpr std::uint8_t kEnd = 0x7F;
// Ends one instance of a multi-instance path; another instance follows. The text form writes it as
// a comma.
constexpr std::uint8_t kEndInstance = 0x01;
// Ends the whole path, so no byte may follow it.
constexpr std::uint8_t kEndEntire = 0xFF;
// Type, subtype and a 16-bit little-endian length that counts these four bytes too. Field offsets
// in the table below count from the byte after this header.
constexpr size_t kNodeHeader = 4;

// The vendor GUIDs of the messaging and RAM disk nodes that have names of their own.
constexpr EFI_GUID kPcAnsiGuid = {
    0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kVt100Guid = {
    0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kVt100PlusGuid = {
    0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
constexpr EFI_GUID kVtUtf8Guid = {
    0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
constexpr EFI_GUID kUartFlowControlGuid = {
    0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
constexpr EFI_GUID kDebugPortGuid = {
    0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};
constexpr EFI_GUID kVirtualDiskGuid = {
    0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
constexpr EFI_GUID kVirtualCdGuid = {
    0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
constexpr EFI_GUID kPersistentVirtualDiskGuid = {
    0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
constexpr EFI_GUID kPersistentVirtualCdGuid = {
    0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

// How a field is written. Each takes one comma-separated argument of the text unless said.
enum class Kind : std::uint8_t {
  // Fills the unused slots of Form::fields; FieldCount stops at the first one.
  None,
  Hex8, // 0x%x
  Hex16,
  Hex32,
  Hex64,
  Dec8, // %u
  Dec16,
  Dec32,
  Dec64,
  Guid,        // 16 bytes, registry format in lower case
  Ipv4,        // 4 bytes, dotted
  Ipv6,        // 16 bytes, eight groups
  Protocol,    // UINT16: TCP, UDP or a number
  Ipv4Type,    // UINT8: Static or DHCP
  Ipv6Origin,  // UINT8: Static, StatelessAutoConfigure, StatefulAutoConfigure or a number
  Mac,         // 32 bytes and the interface type after them: two arguments
  EisaId,      // UINT32: PNPxxxx for an EISA PNP identifier, else the number
  HdSignature, // the signature, MBR type and signature type of HD: two arguments
  Eui,         // 8 bytes as 00-01-02-03-04-05-06-07
  Bytes64,     // 8 bytes in their order as 0x0001020304050607
  Parity,      // UINT8: D N E O M S
  StopBits,    // UINT8: D 1 1.5 2
  FlowControl, // UINT32: None Hardware XonXoff
  BbsType,     // UINT16: Floppy HD CDROM PCMCIA USB Network or a number
  Hex8Wide,    // UINT8 as 0x%02x
  // Tails: the rest of the node from the field's byte on, as many arguments as are left.
  HexTail,    // hex digits, left out when there are none
  Hex32List,  // UINT32 values
  Ucs2Z,      // UCS-2 up to its terminator
  Ucs2Quoted, // UCS-2 without terminator, in double quotes
  UriText,    // printable ASCII without terminator
  AsciiZ,     // printable ASCII up to its terminator
};

// The bytes a fixed field takes in the node. Tails and None give 0, because a tail's size comes
// from what is left of the node. The encoder also uses this as the widest number it accepts for a
// numeric field, so a wrong size here would change both directions.
size_t KindSize(Kind kind) {
  switch (kind) {
  case Kind::Hex8:
  case Kind::Dec8:
  case Kind::Ipv4Type:
  case Kind::Ipv6Origin:
  case Kind::Parity:
  case Kind::StopBits:
  case Kind::Hex8Wide:
    return 1;
  case Kind::Hex16:
  case Kind::Dec16:
  case Kind::Protocol:
  case Kind::BbsType:
    return 2;
  case Kind::Hex32:
  case Kind::Dec32:
  case Kind::EisaId:
  case Kind::FlowControl:
  case Kind::Ipv4:
    return 4;
  case Kind::Hex64:
  case Kind::Dec64:
  case Kind::Eui:
  case Kind::Bytes64:
    return 8;
  case Kind::Guid:
  case Kind::Ipv6:
    return 16;
  case Kind::Mac:
    // 32 address bytes and the interface type byte after them.
    return 33;
  case Kind::HdSignature:
    // 16 signature bytes, the partition format byte and the signature type byte.
    return 18;
  default:
    return 0;
  }
}

// Relies on the order of the enumerators: the tails stand together at the end of Kind, starting
// with HexTail. A new fixed kind has to be added before HexTail, a new tail after it.
bool IsTail(Kind kind) {
  return kind >= Kind::HexTail;
}

// How many comma-separated arguments a fixed field uses. The encoder adds these up to check a
// node's argument count before it writes anything. A tail is counted separately there.
size_t KindArguments(Kind kind) {
  return kind == Kind::Mac || kind == Kind::HdSignature ? 2 : 1;
}

struct Field {
  Kind kind = Kind::None;
  std::uint8_t offset = 0; // from the end of the node header
};

// Larger than any index into Form::fields, so a comparison of a field index with optionalFrom
// treats every field as present when the form has no long variant.
constexpr std::uint8_t kNoOptional = 0xFF;

// One text form of a node. A form with a match (a GUID, or a value of up to 4 bytes, at a
// byte of the data) names a particular case of its type and subtype: it is taken only when
// the match holds and the node has the form's length. The form without a match is the
// general one, whose length check applies to every node of that type and subtype.
struct Form {
  std::uint8_t type;
  std::uint8_t subType;
  const char *name;
  std::uint16_t length; // header included; the least when `variable`
  bool variable;
  Field fields[6];
  std::uint8_t optionalFrom = kNoOptional; // fields from here on only in the long form
  std::uint16_t longLength = 0;            // the long form's length
  const EFI_GUID *matchGuid = nullptr;
  // Counted from the end of the node header, like Field::offset.
  std::uint8_t matchOffset = 0;
  std::uint8_t matchSize = 0; // of matchValue, when no GUID
  // Compared with matchSize bytes read as a little-endian number, and written back in the same way
  // by the encoder.
  std::uint32_t matchValue = 0;
};

using K = Kind;

// The forms that name a particular case of a node by a value or GUID in its data.
constexpr Form AcpiNamed(const char *name, std::uint32_t hid) {
  // The identifier in the first four data bytes selects the name and is left out of the arguments;
  // the text shows the value at offset 4. The data D0 41 03 0A 00 00 00 00 reads as 0x0A0341D0 and
  // 0, which gives PciRoot(0x0).
  return {kAcpi, 0x01, name, 12, false, {{K::Hex32, 4}}, kNoOptional, 0, nullptr, 0, 4, hid};
}
constexpr Form TerminalNamed(const char *name, const EFI_GUID *guid) {
  // The length 20 is the header and a GUID, with nothing to show, so the text is the name with
  // empty parentheses. A node with the same GUID and more data does not match and is written as
  // VenMsg with the extra bytes in hex.
  return {kMessaging, 0x0A, name, 20, false, {}, kNoOptional, 0, guid};
}
// A USB class by its class byte, or (with the subclass) by the two bytes from the class on.
constexpr Form UsbNamed(const char *name, std::uint8_t usbClass) {
  // The class byte at offset 4 is implied by the name, so the arguments skip it and go on at
  // offset 5.
  return {kMessaging,  0x0F,  name,
          11,          false, {{K::Hex16, 0}, {K::Hex16, 2}, {K::Hex8, 5}, {K::Hex8, 6}},
          kNoOptional, 0,     nullptr,
          4,           1,     usbClass};
}
constexpr Form UsbNamedSubClass(const char *name, std::uint8_t subClass) {
  // Matches two bytes at offset 4: class 0xFE in the low byte and the subclass in the high byte.
  // Subclass 1 gives the value 0x01FE, which is stored as FE 01. Both bytes are implied by the
  // name and missing from the arguments.
  return {
      kMessaging,  0x0F, name,    11, false, {{K::Hex16, 0}, {K::Hex16, 2}, {K::Hex8, 6}},
      kNoOptional, 0,    nullptr, 4,  2,     0xFEu | (static_cast<std::uint32_t>(subClass) << 8)};
}
constexpr Form RamDiskNamed(const char *name, const EFI_GUID *guid) {
  // The type GUID at offset 16 selects the name. The general RamDisk form shows that GUID as its
  // last argument instead.
  return {kMedia,      0x09, name, 38, false, {{K::Hex64, 0}, {K::Hex64, 8}, {K::Dec16, 32}},
          kNoOptional, 0,    guid, 16};
}

// In the order the decoder tries them: the particular forms of a type and subtype before its
// general one.
const Form kForms[] = {
    // Hardware.
    {kHardware, 0x01, "Pci", 6, false, {{K::Hex8, 1}, {K::Hex8, 0}}},
    {kHardware, 0x02, "PcCard", 5, false, {{K::Hex8, 0}}},
    {kHardware, 0x03, "MemoryMapped", 24, false, {{K::Dec32, 0}, {K::Hex64, 4}, {K::Hex64, 12}}},
    {kHardware, 0x04, "VenHw", 20, true, {{K::Guid, 0}, {K::HexTail, 16}}},
    {kHardware, 0x05, "Ctrl", 8, false, {{K::Hex32, 0}}},
    {kHardware, 0x06, "BMC", 13, false, {{K::Dec8, 0}, {K::Hex64, 1}}},
    // ACPI.
    AcpiNamed("PciRoot", 0x0A0341D0),
    AcpiNamed("PcieRoot", 0x0A0841D0),
    AcpiNamed("Floppy", 0x060441D0),
    AcpiNamed("Keyboard", 0x030141D0),
    AcpiNamed("Serial", 0x050141D0),
    AcpiNamed("ParallelPort", 0x040141D0),
    {kAcpi, 0x01, "Acpi", 12, false, {{K::EisaId, 0}, {K::Hex32, 4}}},
    {kAcpi, 0x03, "AcpiAdr", 8, true, {{K::Hex32List, 0}}},
    // Messaging.
    {kMessaging, 0x01, "Ata", 8, false, {{K::Dec8, 0}, {K::Dec8, 1}, {K::Dec16, 2}}},
    {kMessaging, 0x02, "SCSI", 8, false, {{K::Dec16, 0}, {K::Dec16, 2}}},
    {kMessaging, 0x03, "Fibre", 24, false, {{K::Hex64, 4}, {K::Hex64, 12}}},
    {kMessaging, 0x04, "I1394", 16, false, {{K::Hex64, 4}}},
    {kMessaging, 0x05, "USB", 6, false, {{K::Dec8, 0}, {K::Dec8, 1}}},
    {kMessaging, 0x06, "I2O", 8, false, {{K::Dec32, 0}}},
    {kMessaging,
     0x09,
     "Infiniband",
     48,
     false,
     {{K::Hex32, 0}, {K::Guid, 4}, {K::Hex64, 20}, {K::Hex64, 28}, {K::Hex64, 36}}},
    TerminalNamed("VenPcAnsi", &kPcAnsiGuid),
    TerminalNamed("VenVt100", &kVt100Guid),
    TerminalNamed("VenVt100Plus", &kVt100PlusGuid),
    TerminalNamed("VenUtf8", &kVtUtf8Guid),
    {kMessaging,
     0x0A,
     "UartFlowCtrl",
     24,
     false,
     {{K::FlowControl, 16}},
     kNoOptional,
     0,
     &kUartFlowControlGuid},
    TerminalNamed("DebugPort", &kDebugPortGuid),
    {kMessaging, 0x0A, "VenMsg", 20, true, {{K::Guid, 0}, {K::HexTail, 16}}},
    {kMessaging, 0x0B, "MAC", 37, false, {{K::Mac, 0}}},
    // Remote address, protocol, static or not, local address; from the longer form on the
    // gateway and the subnet mask. The ports are not part of the text.
    {kMessaging,
     0x0C,
     "IPv4",
     19,
     true,
     {{K::Ipv4, 4},
      {K::Protocol, 12},
      {K::Ipv4Type, 14},
      {K::Ipv4, 0},
      {K::Ipv4, 15},
      {K::Ipv4, 19}},
     4,
     27},
    {kMessaging,
     0x0D,
     "IPv6",
     43,
     true,
     {{K::Ipv6, 16},
      {K::Protocol, 36},
      {K::Ipv6Origin, 38},
      {K::Ipv6, 0},
      {K::Ipv6, 40},
      {K::Dec8, 39}},
     4,
     60},
    {kMessaging,
     0x0E,
     "Uart",
     19,
     false,
     {{K::Dec64, 4}, {K::Dec8, 12}, {K::Parity, 13}, {K::StopBits, 14}}},
    UsbNamed("UsbAudio", 0x01),
    UsbNamed("UsbCDCControl", 0x02),
    UsbNamed("UsbHID", 0x03),
    UsbNamed("UsbImage", 0x06),
    UsbNamed("UsbPrinter", 0x07),
    UsbNamed("UsbMassStorage", 0x08),
    UsbNamed("UsbHub", 0x09),
    UsbNamed("UsbCDCData", 0x0A),
    UsbNamed("UsbSmartCard", 0x0B),
    UsbNamed("UsbVideo", 0x0E),
    UsbNamed("UsbDiagnostic", 0xDC),
    UsbNamed("UsbWireless", 0xE0),
    UsbNamedSubClass("UsbDeviceFirmwareUpdate", 1),
    UsbNamedSubClass("UsbIrdaBridge", 2),
    UsbNamedSubClass("UsbTestAndMeasurement", 3),
    {kMessaging,
     0x0F,
     "UsbClass",
     11,
     false,
     {{K::Hex16, 0}, {K::Hex16, 2}, {K::Hex8, 4}, {K::Hex8, 5}, {K::Hex8, 6}}},
    {kMessaging,
     0x10,
     "UsbWwid",
     10,
     true,
     {{K::Hex16, 2}, {K::Hex16, 4}, {K::Hex16, 0}, {K::Ucs2Quoted, 6}}},
    {kMessaging, 0x11, "Unit", 5, false, {{K::Dec8, 0}}},
    {kMessaging, 0x12, "Sata", 10, false, {{K::Dec16, 0}, {K::Dec16, 2}, {K::Dec16, 4}}},
    {kMessaging, 0x14, "Vlan", 6, false, {{K::Dec16, 0}}},
    {kMessaging, 0x15, "FibreEx", 24, false, {{K::Bytes64, 4}, {K::Bytes64, 12}}},
    {kMessaging, 0x17, "NVMe", 16, false, {{K::Hex32, 0}, {K::Eui, 4}}},
    {kMessaging, 0x18, "Uri", 4, true, {{K::UriText, 0}}},
    {kMessaging, 0x19, "UFS", 6, false, {{K::Dec8, 0}, {K::Hex8Wide, 1}}},
    {kMessaging, 0x1A, "SD", 5, false, {{K::Dec8, 0}}},
    {kMessaging, 0x1D, "eMMC", 5, false, {{K::Dec8, 0}}},
    // Media.
    {kMedia,
     0x01,
     "HD",
     42,
     false,
     {{K::Dec32, 0}, {K::HdSignature, 20}, {K::Hex64, 4}, {K::Hex64, 12}}},
    {kMedia, 0x02, "CDROM", 24, false, {{K::Dec32, 0}, {K::Hex64, 4}, {K::Hex64, 12}}},
    {kMedia, 0x03, "VenMedia", 20, true, {{K::Guid, 0}, {K::HexTail, 16}}},
    {kMedia, 0x04, "File", 4, true, {{K::Ucs2Z, 0}}},
    {kMedia, 0x05, "Media", 20, false, {{K::Guid, 0}}},
    {kMedia, 0x06, "FvFile", 20, false, {{K::Guid, 0}}},
    {kMedia, 0x07, "Fv", 20, false, {{K::Guid, 0}}},
    {kMedia, 0x08, "Offset", 24, false, {{K::Hex64, 4}, {K::Hex64, 12}}},
    RamDiskNamed("VirtualDisk", &kVirtualDiskGuid),
    RamDiskNamed("VirtualCD", &kVirtualCdGuid),
    RamDiskNamed("PersistentVirtualDisk", &kPersistentVirtualDiskGuid),
    RamDiskNamed("PersistentVirtualCD", &kPersistentVirtualCdGuid),
    {kMedia,
     0x09,
     "RamDisk",
     38,
     false,
     {{K::Hex64, 0}, {K::Hex64, 8}, {K::Dec16, 32}, {K::Guid, 16}}},
    // Legacy BIOS boot (BBS).
    {kBbs, 0x01, "BBS", 9, true, {{K::BbsType, 0}, {K::AsciiZ, 4}, {K::Hex16, 2}}},
};

// Other names the encoder takes for a form, as other tools write them.
struct Alias {
  // Consulted by the encoder alone; the decoder writes the names in kForms.
  const char *alias;
  // Must be spelled exactly as in kForms, since the lookup goes on with this name.
  const char *name;
};
const Alias kAliases[] = {{"FvVol", "Fv"}, {"UartFlowControl", "UartFlowCtrl"}, {"Scsi", "SCSI"}};

// The fields in use come first in the array. The size check comes before the read, so a form that
// fills all six slots, such as IPv4, ends the loop without reading past them.
size_t FieldCount(const Form &form) {
  size_t n = 0;
  while (n < std::size(form.fields) && form.fields[n].kind != Kind::None) {
    ++n;
  }
  return n;
}

// Whether a form applies to node data of n bytes. The type and subtype are compared by the caller.
// A GUID form compares the length first, so that memcmp runs on data that is long enough to hold
// the GUID.
bool Matches(const Form &form, const std::uint8_t *d, size_t n) {
  if (form.matchGuid != nullptr) {
    return form.length - kNodeHeader == n &&
           std::memcmp(d + form.matchOffset, form.matchGuid, sizeof(EFI_GUID)) == 0;
  }
  // The general form has no match to test and takes what the particular forms before it in the
  // table left over.
  if (form.matchSize == 0) {
    return true;
  }
  std::uint32_t value = 0;
  // These bytes are read before the length is compared below. The read stays inside the node
  // because the callers have already held the node against its general form, which fixes 8 data
  // bytes for Acpi and 7 for UsbClass.
  for (size_t i = 0; i < form.matchSize; ++i) {
    value |= static_cast<std::uint32_t>(d[form.matchOffset + i]) << (8 * i);
  }
  return form.length - kNodeHeader == n && value == form.matchValue;
}

bool IsGeneral(const Form &form) {
  return form.matchGuid == nullptr && form.matchSize == 0;
}

// Finds the form whose length rule holds for each node of this type and subtype. A null result
// means that the table does not know the pair; the callers then skip the length check and the node
// is shown as Path(...) with raw bytes.
const Form *GeneralForm(std::uint8_t type, std::uint8_t subType) {
  for (const Form &form : kForms) {
    if (form.type == type && form.subType == subType && IsGeneral(form)) {
      return &form;
    }
  }
  return nullptr;
}

// The result is cut off at 127 characters. Use it for short pieces; text whose length depends on
// the data, such as hex dumps and path names, is joined with std::string operations instead.
std::string Format(const char *form, auto... values) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, form, values...);
  return buffer;
}

// A GUID as device-path text writes it: registry format, lower case.
std::string LowerGuid(const std::uint8_t *p) {
  EFI_GUID guid;
  // Copied out because the GUID can lie at any byte of the data, with no alignment for EFI_GUID.
  std::memcpy(&guid, p, sizeof guid);
  std::string text = GuidToString(guid);
  for (char &c : text) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// A NUL-terminated UCS-2 string of at most `size` bytes; false when no terminator lies inside.
bool Ucs2String(const std::uint8_t *p, size_t size, std::u16string *out, size_t *bytes) {
  // On success *bytes includes the terminator: for 41 00 00 00 the string is "A" and *bytes is 4.
  // On failure *bytes is left alone, and *out holds the characters read so far.
  out->clear();
  // Needs two bytes for each step, so a single odd byte at the end is not read and cannot serve as
  // a terminator.
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(ReadU16(p + i));
    if (c == 0) {
      *bytes = i + 2;
      return true;
    }
    out->push_back(c);
  }
  return false;
}

std::string Ipv4(const std::uint8_t *p) {
  return Format("%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
}

// The groups are stored high byte first, unlike the little-endian numbers elsewhere in a node.
// Zero groups are written out and not shortened, so the loopback address reads 0:0:0:0:0:0:0:1.
// The encoder accepts both spellings.
std::string Ipv6(const std::uint8_t *p) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += Format(i == 0 ? "%x" : ":%x", (p[2 * i] << 8) | p[2 * i + 1]);
  }
  return text;
}

// Assembles the number byte by byte, which needs no alignment and does not depend on the host's
// byte order. The size may be 0 to 8; 0 gives 0. The bytes D0 41 give 0x41D0.
std::uint64_t ReadLe(const std::uint8_t *p, size_t size) {
  std::uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  return value;
}

// Keeps the low `size` bytes of the value and drops the rest without notice, so the caller has to
// check the range first. The field writers do this by passing the same size to Number.
void WriteLe(std::uint8_t *p, size_t size, std::uint64_t value) {
  for (size_t i = 0; i < size; ++i) {
    p[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// The words some fields are written as, by value.
struct Word {
  // The number stored in the node. Both directions use the same table, so a word added to it is
  // both written and understood.
  std::uint32_t value;
  const char *text;
};
constexpr Word kProtocols[] = {{6, "TCP"}, {17, "UDP"}};
constexpr Word kIpv4Types[] = {{0, "DHCP"}, {1, "Static"}};
constexpr Word kIpv6Origins[] = {
    {0, "Static"}, {1, "StatelessAutoConfigure"}, {2, "StatefulAutoConfigure"}};
constexpr Word kParities[] = {{0, "D"}, {1, "N"}, {2, "E"}, {3, "O"}, {4, "M"}, {5, "S"}};
constexpr Word kStopBits[] = {{0, "D"}, {1, "1"}, {2, "1.5"}, {3, "2"}};
constexpr Word kFlowControls[] = {{0, "None"}, {1, "Hardware"}, {2, "XonXoff"}};
constexpr Word kBbsTypes[] = {{1, "Floppy"}, {2, "HD"},  {3, "CDROM"},
                              {4, "PCMCIA"}, {5, "USB"}, {6, "Network"}};

// The word table of a kind, or an empty span for a kind that has no words.
std::span<const Word> WordsOf(Kind kind) {
  switch (kind) {
  case Kind::Protocol:
    return kProtocols;
  case Kind::Ipv4Type:
    return kIpv4Types;
  case Kind::Ipv6Origin:
    return kIpv6Origins;
  case Kind::Parity:
    return kParities;
  case Kind::StopBits:
    return kStopBits;
  case Kind::FlowControl:
    return kFlowControls;
  case Kind::BbsType:
    return kBbsTypes;
  default:
    return {};
  }
}

// A field's text; `d` is the node's data, `n` its size (the field lies inside it). False, with
// the reason, for contents that break the node's format.
bool FieldText(const Form &form, const Field &field, const std::uint8_t *d, size_t n,
               std::string *text, std::string *why) {
  const std::uint8_t *p = d + field.offset;
  const size_t rest = n - field.offset;
  // Read up front for the numeric and word kinds. Kinds wider than 8 bytes do not fit in the
  // result and tails have size 0; both get 0 here and read their bytes themselves.
  const std::uint64_t value = ReadLe(p, KindSize(field.kind) > 8 ? 0 : KindSize(field.kind));
  switch (field.kind) {
  case Kind::Hex8:
  case Kind::Hex16:
  case Kind::Hex32:
  case Kind::Hex64:
    *text = Format("0x%llx", static_cast<unsigned long long>(value));
    return true;
  case Kind::Dec8:
  case Kind::Dec16:
  case Kind::Dec32:
  case Kind::Dec64:
    *text = Format("%llu", static_cast<unsigned long long>(value));
    return true;
  case Kind::Hex8Wide:
    *text = Format("0x%02x", static_cast<unsigned>(value));
    return true;
  case Kind::Guid:
    *text = LowerGuid(p);
    return true;
  case Kind::Ipv4:
    *text = Ipv4(p);
    return true;
  case Kind::Ipv6:
    *text = Ipv6(p);
    return true;
  case Kind::Protocol:
  case Kind::Ipv4Type:
  case Kind::Ipv6Origin:
  case Kind::Parity:
  case Kind::StopBits:
  case Kind::FlowControl:
  case Kind::BbsType: {
    // A value without a word is written as a hex number, which the encoder also accepts. Protocol
    // 17 gives UDP, while protocol 1 gives 0x1.
    for (const Word &word : WordsOf(field.kind)) {
      if (word.value == value) {
        *text = word.text;
        return true;
      }
    }
    *text = Format("0x%llx", static_cast<unsigned long long>(value));
    return true;
  }
  case Kind::Mac: {
    // An Ethernet address (interface type 0 or 1) takes 6 of the 32 bytes; bytes after them
    // that are not zero are shown too, so that the text keeps every byte.
    const std::uint8_t ifType = p[32];
    // With interface type 1 and zeros from byte 6 on, the text is 12 hex digits and ",1". With a
    // nonzero byte among those 26, or another interface type, it is 64 digits and the type.
    const bool sixBytes =
        ifType <= 1 && std::all_of(p + 6, p + 32, [](std::uint8_t b) { return b == 0; });
    *text = HexString(p, sixBytes ? 6 : 32) + Format(",%u", ifType);
    return true;
  }
  case Kind::EisaId:
    // The low 16 bits 0x41D0 are the packed letters PNP and the high 16 bits are the product
    // number: 0x0A0541D0 becomes PNP0A05. Other vendors are shown as the whole number.
    if ((value & 0xFFFF) == 0x41D0) {
      *text = Format("PNP%04X", static_cast<unsigned>(value >> 16));
    } else {
      *text = Format("0x%08x", static_cast<unsigned>(value));
    }
    return true;
  case Kind::HdSignature: {
    // The signature type is the last of the field's 18 bytes. It decides how the first 16 are
    // read: type 1 uses the first four as a number, type 2 uses all of them as a GUID. For another
    // type the text gives the type and a 0.
    const std::uint8_t sigType = p[17];
    if (sigType == 1) {
      *text = Format("MBR,0x%08x", ReadU32(p));
    } else if (sigType == 2) {
      *text = "GPT," + LowerGuid(p);
    } else {
      *text = Format("%u,0", sigType);
    }
    return true;
  }
  case Kind::Eui:
    text->clear();
    for (int i = 0; i < 8; ++i) {
      *text += Format(i == 0 ? "%02X" : "-%02X", p[i]);
    }
    return true;
  // Shown in the order the bytes are stored, not as a little-endian number: 00 01 02 03 04 05 06
  // 07 gives 0x0001020304050607.
  case Kind::Bytes64:
    *text = "0x" + HexString(p, 8);
    return true;
  case Kind::HexTail:
    *text = HexString(p, rest);
    return true;
  case Kind::Hex32List:
    // Checked first so that the loop can read four bytes at each step without passing the node's
    // end.
    if (rest % 4 != 0) {
      *why = Format("%s holds %zu bytes, not a whole number of 4-byte values", form.name, rest);
      return false;
    }
    text->clear();
    for (size_t i = 0; i < rest; i += 4) {
      *text += Format(i == 0 ? "0x%x" : ",0x%x", ReadU32(p + i));
    }
    return true;
  case Kind::Ucs2Z: {
    std::u16string chars;
    size_t used = 0;
    // An odd size is refused even if a terminator comes earlier, because the node would then not
    // consist of whole characters.
    if (rest % 2 != 0 || !Ucs2String(p, rest, &chars, &used)) {
      *why = std::string(form.name) + " path name has no UCS-2 terminator inside the node";
      return false;
    }
    *text = Ucs2ToUtf8(chars);
    return true;
  }
  case Kind::Ucs2Quoted: {
    // This string has no terminator; the node's length alone ends it, so the size has to be even.
    if (rest % 2 != 0) {
      *why =
          Format("%s serial number holds %zu bytes, not whole UCS-2 characters", form.name, rest);
      return false;
    }
    std::u16string chars;
    for (size_t i = 0; i < rest; i += 2) {
      chars.push_back(static_cast<char16_t>(ReadU16(p + i)));
    }
    *text = "\"" + Ucs2ToUtf8(chars) + "\"";
    return true;
  }
  case Kind::UriText:
  case Kind::AsciiZ: {
    text->clear();
    for (size_t i = 0; i < rest; ++i) {
      // Tested before the range check below, which would otherwise reject the terminator as an
      // unprintable byte.
      if (p[i] == 0 && field.kind == Kind::AsciiZ) {
        return true;
      }
      if (p[i] < 0x20 || p[i] > 0x7E) {
        *why = Format("%s holds the byte 0x%02x, not a %s character", form.name, p[i],
                      field.kind == Kind::UriText ? "URI" : "printable");
        return false;
      }
      text->push_back(static_cast<char>(p[i]));
    }
    // Reaching this point means that the loop ran through the whole node without meeting a zero
    // byte. For a URI that is the normal end.
    if (field.kind == Kind::AsciiZ) {
      *why = std::string(form.name) + " description has no terminator inside the node";
      return false;
    }
    return true;
  }
  case Kind::None:
    break;
  }
  return true;
}

// The text of a node whose length its general form accepts.
bool NodeText(std::uint8_t type, std::uint8_t subType, const std::uint8_t *d, size_t n,
              std::string *text, std::string *why) {
  // The first form that matches wins, so a general form placed before its particular ones in the
  // table would hide them. The caller must have checked the node's length, as the fields are read
  // without further bounds checks.
  for (const Form &form : kForms) {
    if (form.type != type || form.subType != subType || !Matches(form, d, n)) {
      continue;
    }
    const size_t count = FieldCount(form);
    // The node's whole length is compared, header included. An IPv4 node of 19 bytes shows four
    // arguments and one of 27 bytes shows six; lengths in between show four, because the later
    // fields would not fit.
    const bool longForm = form.optionalFrom != kNoOptional && n + kNodeHeader >= form.longLength;
    *text = std::string(form.name) + "(";
    bool first = true;
    for (size_t i = 0; i < count; ++i) {
      if (i >= form.optionalFrom && !longForm) {
        break;
      }
      std::string piece;
      if (!FieldText(form, form.fields[i], d, n, &piece, why)) {
        return false;
      }
      // Without this, a vendor node that has no data after its GUID would end in a stray comma.
      if (form.fields[i].kind == Kind::HexTail && piece.empty()) {
        continue;
      }
      if (!first) {
        *text += ',';
      }
      *text += piece;
      first = false;
    }
    *text += ')';
    return true;
  }
  *text = Format("Path(%u,%u,", type, subType) + HexString(d, n) + ")";
  return true;
}

} // namespace

// The wording that both directions and the variable decoder share, for instance "at byte 2: ...".
std::string DecodeError::Text() const {
  return "at byte " + std::to_string(offset) + ": " + what;
}

// Walks the nodes from header to header until the end-of-path node. `base` is the position of the
// path in the data around it and is added to error offsets only. On an error the text of the nodes
// before it is kept, so the caller can show how far the path was readable.
DevicePathText DevicePathToText(std::span<const std::uint8_t> bytes, std::uint64_t base) {
  DevicePathText out;
  size_t at = 0;
  bool nodeBefore = false; // a node of the current instance was written
  // Records the error and returns a copy of `out` with the text gathered so far.
  const auto fail = [&](size_t offset, std::string what) {
    out.error = DecodeError{base + offset, std::move(what)};
    return out;
  };
  for (;;) {
    // Also taken by empty input, which reports the missing end node at byte 0 of the path. The
    // loop keeps `at` at or below the size, so the subtractions below cannot wrap.
    if (at == bytes.size()) {
      return fail(at, "the path ends without an end-of-path node");
    }
    if (bytes.size() - at < kNodeHeader) {
      return fail(at, Format("%zu bytes left, too few for a node header", bytes.size() - at));
    }
    const std::uint8_t *node = bytes.data() + at;
    const std::uint8_t type = node[0];
    const std::uint8_t subType = node[1];
    const std::uint16_t length = ReadU16(node + 2);
    // A length below 4 would make the data size below wrap around, and a length of 0 would keep
    // the loop on the same node for ever.
    if (length < kNodeHeader) {
      return fail(at, Format("node (type 0x%02x, subtype 0x%02x) has length %u, below the "
                             "4-byte header",
                             type, subType, length));
    }
    // Keeps the data of this node and the start of the next one inside the path.
    if (length > bytes.size() - at) {
      return fail(at, Format("node (type 0x%02x, subtype 0x%02x) has length %u, past the "
                             "path's end (%zu bytes left)",
                             type, subType, length, bytes.size() - at));
    }
    const std::uint8_t *data = node + kNodeHeader;
    const size_t size = length - kNodeHeader;
    // A node of the end type with another subtype is not treated as an end; it goes through the
    // general route and appears as Path(127,...).
    if (type == kEnd && (subType == kEndEntire || subType == kEndInstance)) {
      if (length != kNodeHeader) {
        return fail(at, Format("end node has length %u, not 4", length));
      }
      if (subType == kEndEntire) {
        // An end node before the last byte is an error at the first byte after it. The text is
        // complete by then and is returned along with the error.
        if (at + length != bytes.size()) {
          return fail(at + length,
                      Format("%zu bytes follow the end-of-path node", bytes.size() - at - length));
        }
        return out;
      }
      // The comma separates the instances; clearing nodeBefore stops the next node from putting a
      // '/' after it.
      out.text += ",";
      nodeBefore = false;
      at += length;
      continue;
    }
    // This length check is what allows FieldText to read fixed fields directly. A Pci node must
    // have length 6 exactly, while VenHw may have 20 or more, the 20 being the header and its
    // GUID.
    if (const Form *form = GeneralForm(type, subType)) {
      if (form->variable ? length < form->length : length != form->length) {
        return fail(at, Format("%s node has length %u, %s %u", form->name, length,
                               form->variable ? "below its least" : "not its", form->length));
      }
    }
    std::string text;
    std::string why;
    // Can still fail on contents, such as a path name without a terminator. The error then points
    // at the start of the node, not at the byte inside it.
    if (!NodeText(type, subType, data, size, &text, &why)) {
      return fail(at, why);
    }
    out.text += (nodeBefore ? "/" : "") + text;
    nodeBefore = true;
    at += length;
  }
}

// Reads the fixed 6 bytes, the terminated description, the device path and what remains as
// optional data. It stops at the first fault and leaves the members decoded before it filled in. A
// fault inside the path is kept in option.path and does not stop the optional data size from being
// set.
LoadOption DecodeLoadOption(std::span<const std::uint8_t> bytes) {
  LoadOption option;
  if (bytes.size() < 6) {
    option.error = DecodeError{0, Format("%zu bytes, too few for the attributes and the file "
                                         "path list length (6)",
                                         bytes.size())};
    return option;
  }
  option.attributes = ReadU32(bytes.data());
  option.filePathLength = ReadU16(bytes.data() + 4);
  size_t used = 0;
  if (!Ucs2String(bytes.data() + 6, bytes.size() - 6, &option.description, &used)) {
    option.error = DecodeError{6, "the description has no UCS-2 terminator"};
    return option;
  }
  // The terminator is included in `used`, so this is the first byte of the path and lies at or
  // before the end of the data.
  const size_t pathStart = 6 + used;
  // For a length of 9 and the description "A", the path starts at byte 10; with 12 bytes in all
  // just 2 are left, so the error names byte 4, where the length field is. The check also keeps
  // the subspan and the subtraction below in range.
  if (option.filePathLength > bytes.size() - pathStart) {
    option.error = DecodeError{
        4, Format("FilePathListLength %u runs past the option's end (%zu bytes after the "
                  "description)",
                  option.filePathLength, bytes.size() - pathStart)};
    return option;
  }
  // Passing pathStart as the base makes errors in the path count from the start of the option.
  option.path = DevicePathToText(bytes.subspan(pathStart, option.filePathLength), pathStart);
  option.optionalDataSize = bytes.size() - pathStart - option.filePathLength;
  return option;
}

// Masks the category out of the other attribute bits first. Values other than boot and app are
// shown as the masked number, without shifting it down.
std::string LoadOptionCategory(std::uint32_t attributes) {
  const std::uint32_t category = attributes & LOAD_OPTION_CATEGORY;
  if (category == 0) {
    return "boot";
  }
  if (category == LOAD_OPTION_CATEGORY_APP) {
    return "app";
  }
  return Format("0x%x", category);
}

// ---- Text to bytes ------------------------------------------------------------------------

namespace {

struct Argument {
  std::string_view text;
  // Kept so that an error can point at the argument and not just at its node.
  size_t at; // in the whole path text
};

// The unsigned number of `text`: 0x hexadecimal or decimal, at most `size` bytes wide.
std::optional<std::uint64_t> Number(std::string_view text, size_t size) {
  int base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and is refused at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0) {
      return std::nullopt;
    }
    // The largest value that fits in `size` bytes. Eight bytes need their own case because a shift
    // by 64 bits is undefined.
    const std::uint64_t limit =
        size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
    // Tests for overflow before multiplying. With a one-byte limit of 255, "255" passes at its
    // last digit, as 25 is not above (255-5)/10 = 25; "256" fails, as 25 is above (255-6)/10 = 24.
    if (value > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

bool ParseIpv4(std::string_view text, std::uint8_t *out) {
  for (int i = 0; i < 4; ++i) {
    // The first three parts end at a dot and the last one takes all the rest. A fifth part would
    // leave a dot inside that rest, which is refused as a non-digit or for its length.
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) {
      return false;
    }
    const std::string_view part = text.substr(0, dot);
    const auto value = Number(part, 1);
    // Number would also take hexadecimal, so a part such as "0x1" has to be refused here.
    if (!value || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return text.empty();
}

// Eight groups of up to four hex digits separated by ':', or fewer with one "::".
bool ParseIpv6(std::string_view text, std::uint8_t *out) {
  // Reads the groups of one side of the address. An empty side is accepted, because "::1" has
  // nothing before the gap and "fe80::" has nothing after it.
  const auto groups = [](std::string_view part, std::vector<std::uint16_t> *values) {
    if (part.empty()) {
      return true;
    }
    for (;;) {
      const size_t colon = part.find(':');
      const std::string_view group = part.substr(0, colon);
      // An empty group also catches a second "::", since the split below is made at the first one
      // and the other stays in the right-hand part.
      if (group.empty() || group.size() > 4 ||
          group.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return false;
      }
      // The group is known to be one to four hex digits here, so the number fits in two bytes and
      // the optional has a value.
      values->push_back(static_cast<std::uint16_t>(*Number("0x" + std::string(group), 2)));
      if (colon == std::string_view::npos) {
        return true;
      }
      part.remove_prefix(colon + 1);
    }
  };
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!groups(text, &head) || head.size() != 8) {
      return false;
    }
  } else if (!groups(text.substr(0, gap), &head) || !groups(text.substr(gap + 2), &tail) ||
             head.size() + tail.size() > 7) {
    return false;
  }
  // Fills the gap with zeros. For "fe80::1" the head and the tail hold one group each: the head
  // grows to 7 groups and the tail makes it 8. Without a gap the tail is empty and the size is
  // already 8. The limit of 7 above means that "::" stands for at least one group.
  head.resize(8 - tail.size(), 0);
  head.insert(head.end(), tail.begin(), tail.end());
  for (int i = 0; i < 8; ++i) {
    // The high byte goes first, matching the order in which Ipv6 reads the groups.
    out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  return true;
}

// Ignores the case of ASCII letters and leaves other bytes as they are, independent of the locale.
bool SameWord(std::string_view a, const char *b) {
  if (a.size() != std::strlen(b)) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Writes the arguments of one node into its data. The caller sizes the data for the fixed part and
// fills it with zeros beforehand; fixed fields are stored at their offsets, and a tail is appended
// at the end. It holds references to the form, the data and the reason, so it must not outlive
// them.
class NodeWriter {
public:
  NodeWriter(const Form &form, std::vector<std::uint8_t> *data, std::string *why)
      : form_(form), data_(*data), why_(*why) {}

  // Writes one field from its arguments.
  bool Write(const Field &field, std::span<const Argument> args, std::string_view joined) {
    // Worked out anew on each call because a tail may have moved the vector's storage. BBS needs
    // this: its value at offset 2 is written after the description has been appended.
    std::uint8_t *p = data_.data() + field.offset;
    const std::string_view a = args.empty() ? std::string_view() : args[0].text;
    const size_t size = KindSize(field.kind);
    switch (field.kind) {
    case Kind::Hex8:
    case Kind::Hex16:
    case Kind::Hex32:
    case Kind::Hex64:
    case Kind::Dec8:
    case Kind::Dec16:
    case Kind::Dec32:
    case Kind::Dec64:
    case Kind::Hex8Wide: {
      // Both notations are accepted for both groups of kinds, so Pci(31,0) and Pci(0x1f,0x0) give
      // the same bytes.
      const auto value = Number(a, size);
      if (!value) {
        return Bad(a, Format("a number of at most %zu bits", 8 * size));
      }
      WriteLe(p, size, *value);
      return true;
    }
    case Kind::Guid: {
      const auto guid = ParseGuid(a);
      if (!guid) {
        return Bad(a, "a GUID in registry format");
      }
      std::memcpy(p, &*guid, sizeof *guid);
      return true;
    }
    case Kind::Ipv4:
      // Bad returns false, so a failed parse records its reason and fails in one expression. Bytes
      // stored before the failure do not matter, as the caller drops the node's data.
      return ParseIpv4(a, p) || Bad(a, "an IPv4 address");
    case Kind::Ipv6:
      return ParseIpv6(a, p) || Bad(a, "an IPv6 address");
    case Kind::Protocol:
    case Kind::Ipv4Type:
    case Kind::Ipv6Origin:
    case Kind::Parity:
    case Kind::StopBits:
    case Kind::FlowControl:
    case Kind::BbsType: {
      // Words are tried before numbers, and for stop bits the order matters: "2" is the word for
      // value 3, while value 2 is written "1.5". A plain number reading of "2" would store the
      // wrong setting; "0x2" matches no word and is taken as the number.
      for (const Word &word : WordsOf(field.kind)) {
        if (SameWord(a, word.text)) {
          WriteLe(p, size, word.value);
          return true;
        }
      }
      const auto value = Number(a, size);
      if (!value || a.empty() || a[0] < '0' || a[0] > '9') {
        std::string words;
        for (const Word &word : WordsOf(field.kind)) {
          words += std::string(words.empty() ? "" : ", ") + word.text;
        }
        return Bad(a, "one of " + words + " or a number");
      }
      WriteLe(p, size, *value);
      return true;
    }
    case Kind::Mac: {
      const auto bytes = ParseHex(a);
      if (!bytes || bytes->empty() || bytes->size() > 32) {
        return Bad(a, "a MAC address of 1 to 32 bytes in hex");
      }
      // An address shorter than 32 bytes leaves the rest at the zeros the data was filled with,
      // which is what lets the decoder show 6 bytes again.
      std::memcpy(p, bytes->data(), bytes->size());
      const auto ifType = Number(args[1].text, 1);
      if (!ifType) {
        return Bad(args[1].text, "an interface type (0-255)", args[1].at);
      }
      p[32] = static_cast<std::uint8_t>(*ifType);
      return true;
    }
    case Kind::EisaId: {
      // PNP0A05 becomes 0x0A0541D0, the reverse of the decoder's split. If the four characters are
      // not hex digits, the code goes on to the number check, which refuses the 'P' and reports
      // both accepted forms.
      if (a.size() == 7 && SameWord(a.substr(0, 3), "PNP")) {
        const auto product = Number("0x" + std::string(a.substr(3)), 2);
        if (product) {
          WriteLe(p, 4, (*product << 16) | 0x41D0);
          return true;
        }
      }
      const auto value = Number(a, 4);
      if (!value) {
        return Bad(a, "PNPxxxx or a 32-bit number");
      }
      WriteLe(p, 4, *value);
      return true;
    }
    case Kind::HdSignature: {
      // The second argument exists because KindArguments gives 2 for this kind and EncodeNode has
      // compared the argument count with that.
      const std::string_view signature = args[1].text;
      if (SameWord(a, "MBR")) {
        const auto value = Number(signature, 4);
        if (!value) {
          return Bad(signature, "an MBR disk signature (32 bits)", args[1].at);
        }
        // An MBR signature takes the first 4 of the 16 signature bytes; the other 12 stay zero.
        // The two bytes after the signature are the partition format and the signature type.
        WriteLe(p, 4, *value);
        p[16] = 1;
        p[17] = 1;
        return true;
      }
      if (SameWord(a, "GPT")) {
        const auto guid = ParseGuid(signature);
        if (!guid) {
          return Bad(signature, "a partition GUID", args[1].at);
        }
        std::memcpy(p, &*guid, sizeof *guid);
        p[16] = 2;
        p[17] = 2;
        return true;
      }
      const auto type = Number(a, 1);
      // The counterpart of the decoder's text for other types, which is the type and a 0. A
      // signature that is not a number compares unequal to 0 and is refused too.
      if (!type || Number(signature, 8) != std::uint64_t{0}) {
        return Bad(a, "MBR or GPT and a signature, or a signature type and 0");
      }
      // Types 1 and 2 carry their partition format as MBR and GPT do.
      p[16] = *type == 1 || *type == 2 ? static_cast<std::uint8_t>(*type) : 0;
      p[17] = static_cast<std::uint8_t>(*type);
      return true;
    }
    case Kind::Eui:
      for (int i = 0; i < 8; ++i) {
        // Eight pairs of digits and seven dashes make 23 characters. The length is tested first so
        // that the index of the dash stays inside the text; the last pair has no dash after it.
        const auto byte = a.size() == 23 && (i == 7 || a[3 * i + 2] == '-')
                              ? ParseHex(a.substr(3 * i, 2))
                              : std::nullopt;
        if (!byte) {
          return Bad(a, "eight hex bytes joined by '-'");
        }
        p[i] = static_cast<std::uint8_t>((*byte)[0]);
      }
      return true;
    case Kind::Bytes64: {
      const auto value = Number(a, 8);
      // The 'x' is required because a decimal number would not show the byte order that this kind
      // keeps.
      if (!value || a.size() < 2 || a[1] != 'x') {
        return Bad(a, "0x and up to 16 hex digits");
      }
      for (int i = 0; i < 8; ++i) {
        // Stores the highest byte first, so 0x0001020304050607 becomes 00 01 02 03 04 05 06 07.
        // Shorter numbers get leading zero bytes.
        p[i] = static_cast<std::uint8_t>(*value >> (8 * (7 - i)));
      }
      return true;
    }
    case Kind::HexTail: {
      const auto bytes = ParseHex(joined);
      if (!bytes) {
        return Bad(joined, "hex digits, two per byte");
      }
      data_.insert(data_.end(), bytes->begin(), bytes->end());
      return true;
    }
    case Kind::Hex32List:
      // The argument count check does not catch this, since a form with a tail alone needs no
      // fixed arguments.
      if (args.empty()) {
        return Bad(joined, "at least one value");
      }
      for (const Argument &arg : args) {
        const auto value = Number(arg.text, 4);
        if (!value) {
          return Bad(arg.text, "a 32-bit number", arg.at);
        }
        // Grows the data first and then writes into the new last four bytes.
        data_.resize(data_.size() + 4);
        WriteLe(data_.data() + data_.size() - 4, 4, *value);
      }
      return true;
    case Kind::Ucs2Z:
    case Kind::Ucs2Quoted: {
      std::string_view chars = joined;
      if (field.kind == Kind::Ucs2Quoted) {
        // The size test keeps a single quote character from counting as both the opening and the
        // closing one.
        if (chars.size() < 2 || chars.front() != '"' || chars.back() != '"') {
          return Bad(joined, "text in double quotes");
        }
        chars = chars.substr(1, chars.size() - 2);
      }
      const auto wide = Utf8ToUcs2(chars);
      // A NUL inside a terminated name would end it early when the bytes are read back.
      if (!wide || wide->find(u'\0') != std::u16string::npos) {
        return Bad(joined, "UTF-8 text of characters up to U+FFFF, without NUL");
      }
      for (char16_t c : *wide) {
        data_.push_back(static_cast<std::uint8_t>(c));
        data_.push_back(static_cast<std::uint8_t>(c >> 8));
      }
      if (field.kind == Kind::Ucs2Z) {
        data_.push_back(0);
        data_.push_back(0);
      }
      return true;
    }
    case Kind::UriText:
    case Kind::AsciiZ:
      // Works on the joined text and not on single arguments, so commas in a URI or a description
      // are kept as characters.
      for (char c : joined) {
        // Bytes from 0x80 up are refused whether char is signed or not: they are either negative
        // or above 0x7E.
        if (c < 0x20 || c > 0x7E) {
          return Bad(joined, "printable ASCII");
        }
        data_.push_back(static_cast<std::uint8_t>(c));
      }
      if (field.kind == Kind::AsciiZ) {
        data_.push_back(0);
      }
      return true;
    case Kind::None:
      break;
    }
    return true;
  }

  size_t failedAt = SIZE_MAX; // the text position of the argument that failed

  // Without a position of its own, an error is placed by EncodeNode at the field's first argument.
  // Kinds with two arguments pass the second one's position when that is the one at fault.
  bool Bad(std::string_view arg, const std::string &wanted, size_t at = SIZE_MAX) {
    why_ = std::string(form_.name) + ": '" + std::string(arg) + "' is not " + wanted;
    failedAt = at;
    return false;
  }

private:
  const Form &form_;
  std::vector<std::uint8_t> &data_;
  std::string &why_;
};

// Replaces an alias with the form's own name and then searches the table. Unlike the words inside
// a node, names must match in case; the alias "Scsi" exists for that reason.
const Form *FormNamed(std::string_view name) {
  for (const Alias &alias : kAliases) {
    if (name == alias.alias) {
      name = alias.name;
    }
  }
  for (const Form &form : kForms) {
    if (name == form.name) {
      return &form;
    }
  }
  return nullptr;
}

// Splits the text between a node's parentheses at its commas.
std::vector<Argument> Arguments(std::string_view inner, size_t at) {
  std::vector<Argument> args;
  // Empty parentheses mean no arguments, not one empty argument. Forms without fields, such as
  // VenVt100(), depend on this.
  if (inner.empty()) {
    return args;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = inner.find(',', start);
    args.push_back(
        {inner.substr(start, comma == std::string_view::npos ? comma : comma - start), at + start});
    if (comma == std::string_view::npos) {
      return args;
    }
    start = comma + 1;
  }
}

// The length field has 16 bits, so the caller must keep the data at or below 0xFFFF - 4 bytes. An
// empty `data` gives a bare header, which is how the end nodes are written.
void AppendNode(std::vector<std::uint8_t> *out, std::uint8_t type, std::uint8_t subType,
                const std::vector<std::uint8_t> &data) {
  const size_t length = kNodeHeader + data.size();
  out->push_back(type);
  out->push_back(subType);
  out->push_back(static_cast<std::uint8_t>(length));
  out->push_back(static_cast<std::uint8_t>(length >> 8));
  out->insert(out->end(), data.begin(), data.end());
}

// One node's text, `at` its position in the whole path: appended to *out, or the problem.
std::optional<DecodeError> EncodeNode(std::string_view text, size_t at,
                                      std::vector<std::uint8_t> *out) {
  const size_t open = text.find('(');
  // The text must not be empty, as back() is called on it; TextToDevicePath rejects empty nodes
  // before it gets here.
  if (open == std::string_view::npos || open == 0 || text.back() != ')') {
    return DecodeError{at, "'" + std::string(text) + "' is not a node: NAME(ARGUMENTS)"};
  }
  const std::string_view name = text.substr(0, open);
  const std::string_view inner = text.substr(open + 1, text.size() - open - 2);
  const size_t innerAt = at + open + 1;
  const std::vector<Argument> args = Arguments(inner, innerAt);
  std::vector<std::uint8_t> data;
  // The raw form that the decoder writes for nodes outside the table. Type and subtype are
  // numbers, and the data in hex may be left out.
  if (name == "Path") {
    const auto type = args.size() >= 2 ? Number(args[0].text, 1) : std::nullopt;
    const auto subType = args.size() >= 2 ? Number(args[1].text, 1) : std::nullopt;
    const auto bytes =
        args.size() <= 3 ? ParseHex(args.size() == 3 ? args[2].text : "") : std::nullopt;
    if (!type || !subType || !bytes) {
      return DecodeError{at, "Path takes a type, a subtype and the node's data in hex"};
    }
    data.assign(bytes->begin(), bytes->end());
    // Read out once checked (value_or: g++ 12 at -O3 takes the checked optional for unset).
    const auto typeByte = static_cast<std::uint8_t>(type.value_or(0));
    const auto subTypeByte = static_cast<std::uint8_t>(subType.value_or(0));
    // End nodes come from the separators and the end of the text. One written here would cut the
    // path short when it is read back.
    if (typeByte == kEnd || data.size() > 0xFFFF - kNodeHeader) {
      return DecodeError{at, typeByte == kEnd ? "Path cannot write an end node"
                                              : "Path holds more data than a node's length field"};
    }
    // A node of a known form must hold what that form holds, so that its bytes read back.
    const size_t length = kNodeHeader + data.size();
    if (const Form *form = GeneralForm(typeByte, subTypeByte)) {
      if (form->variable ? length < form->length : length != form->length) {
        return DecodeError{at, Format("Path(%u,%u) is a %s node, whose length is %s%u, not %zu",
                                      typeByte, subTypeByte, form->name,
                                      form->variable ? "at least " : "", form->length, length)};
      }
    }
    std::string shown;
    std::string why;
    // Run for its checks on the contents; the text it produces is not used. It relies on the
    // length check just above.
    if (!NodeText(typeByte, subTypeByte, data.data(), data.size(), &shown, &why)) {
      return DecodeError{at, "Path: " + why};
    }
    AppendNode(out, typeByte, subTypeByte, data);
    return std::nullopt;
  }
  const Form *form = FormNamed(name);
  if (form == nullptr) {
    return DecodeError{at, "no device path node is named '" + std::string(name) + "'"};
  }
  const size_t count = FieldCount(*form);
  size_t shortArgs = 0;
  size_t fixedArgs = 0;
  bool hasTail = false;
  // Adds up the arguments of the fixed fields twice: all of them, and those of the short form. For
  // IPv4 this gives 6 and 4. A form without a long variant gets the same number in both.
  for (size_t i = 0; i < count; ++i) {
    const Kind kind = form->fields[i].kind;
    if (IsTail(kind)) {
      hasTail = true;
      continue;
    }
    fixedArgs += KindArguments(kind);
    if (i < form->optionalFrom) {
      shortArgs += KindArguments(kind);
    }
  }
  // Any count other than the short one is treated as the long form, so a wrong count such as 5 is
  // compared with 6 below and reported as "4 or 6".
  const bool longForm = form->optionalFrom != kNoOptional && args.size() != shortArgs;
  const size_t wanted = form->optionalFrom != kNoOptional && !longForm ? shortArgs : fixedArgs;
  if (hasTail ? args.size() < wanted : args.size() != wanted) {
    std::string takes = std::to_string(wanted) + (hasTail ? " or more" : "");
    if (form->optionalFrom != kNoOptional) {
      takes = std::to_string(shortArgs) + " or " + std::to_string(fixedArgs);
    }
    return DecodeError{at, std::string(form->name) + " takes " + takes + " values, got " +
                               std::to_string(args.size())};
  }
  // What the fixed fields do not need belongs to the tail, even when the tail stands in the
  // middle. BBS has 2 fixed arguments; a description with one comma in it makes 4 in all, so the
  // tail takes 2 of them.
  const size_t restCount = args.size() - wanted;
  // The fixed fields' bytes; a tail is written after them.
  size_t fixedSize = (longForm ? form->longLength : form->length) - kNodeHeader;
  for (size_t i = 0; i < count; ++i) {
    if (IsTail(form->fields[i].kind)) {
      // The data then starts with the part before the tail, and the tail is appended to it. For
      // BBS this is 4 bytes, although the form's least length is 9: the terminator that makes up
      // the fifth data byte comes with the tail.
      fixedSize = form->fields[i].offset;
    }
  }
  // Bytes that no argument covers stay zero, for example the ports of an IPv4 node.
  data.assign(fixedSize, 0);
  // Puts back the value that the name stands for, since the arguments leave it out. UsbHub, for
  // instance, stores 0x09 at offset 4.
  if (form->matchGuid != nullptr) {
    std::memcpy(data.data() + form->matchOffset, form->matchGuid, sizeof(EFI_GUID));
  } else if (form->matchSize != 0) {
    WriteLe(data.data() + form->matchOffset, form->matchSize, form->matchValue);
  }
  std::string why;
  NodeWriter writer(*form, &data, &why);
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i >= form->optionalFrom && !longForm) {
      break;
    }
    const Field &field = form->fields[i];
    const size_t take = IsTail(field.kind) ? restCount : KindArguments(field.kind);
    // Stays inside the arguments, because the count was checked above and the tail takes exactly
    // the surplus.
    const std::span<const Argument> mine(args.data() + next, take);
    std::string_view joined;
    if (take > 0) {
      // Cuts the field's arguments out of the original text as one piece, commas included.
      // Positions are kept relative to the whole path, so innerAt is taken off again.
      const size_t from = mine.front().at - innerAt;
      const size_t to = mine.back().at - innerAt + mine.back().text.size();
      joined = inner.substr(from, to - from);
    }
    if (!writer.Write(field, mine, joined)) {
      return DecodeError{
          writer.failedAt != SIZE_MAX ? writer.failedAt : (take > 0 ? mine.front().at : at), why};
    }
    next += take;
  }
  // Checked after writing, as the size of a tail is not known before. AppendNode would otherwise
  // cut the length to 16 bits.
  if (data.size() > 0xFFFF - kNodeHeader) {
    return DecodeError{at, std::string(form->name) + " holds more than a node's length field"};
  }
  AppendNode(out, form->type, form->subType, data);
  return std::nullopt;
}

} // namespace

// Lists the table's names in table order. The raw form Path and the aliases are accepted by the
// encoder but are not part of this list.
std::vector<std::string> DevicePathNodeNames() {
  std::vector<std::string> names;
  for (const Form &form : kForms) {
    names.push_back(form.name);
  }
  return names;
}

// Splits the text into nodes and appends each one's bytes. Nodes end at '/' or ',' outside
// parentheses, so File(a/b,c) stays one node. On an error the bytes of the nodes before it remain
// in the result, without an end-of-path node.
DevicePathBytes TextToDevicePath(std::string_view text) {
  DevicePathBytes out;
  size_t start = 0;
  int depth = 0;
  // Runs one step past the last character, so that the end of the text closes the last node just
  // as a separator does.
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '\0';
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) {
        out.error = DecodeError{i, "a ')' without its '('"};
        return out;
      }
    }
    const bool end = i == text.size();
    if (!end && !(depth == 0 && (c == '/' || c == ','))) {
      continue;
    }
    if (end && depth != 0) {
      out.error = DecodeError{i, "the text ends inside a node's parentheses"};
      return out;
    }
    // Empty text is a valid path without nodes and gives the end node alone: 7F FF 04 00.
    if (end && start == 0 && text.empty()) {
      break;
    }
    // Catches a leading separator, two in a row and one at the very end, since in each case no
    // character lies between them.
    if (i == start) {
      out.error = DecodeError{i, "an empty node"};
      return out;
    }
    if (auto error = EncodeNode(text.substr(start, i - start), start, &out.bytes)) {
      out.error = std::move(error);
      return out;
    }
    // Written after the node that the comma closes, so "A(1),B(2)" has the end-of-instance node
    // between the two.
    if (c == ',') {
      AppendNode(&out.bytes, kEnd, kEndInstance, {});
    }
    start = i + 1;
  }
  AppendNode(&out.bytes, kEnd, kEndEntire, {});
  return out;
}

// Builds the layout that DecodeLoadOption reads: attributes, path length, description with
// terminator, path, optional data. The path is copied as given and must already hold its end node.
std::optional<std::vector<std::uint8_t>> LoadOptionBytes(std::uint32_t attributes,
                                                         std::u16string_view description,
                                                         std::span<const std::uint8_t> path,
                                                         std::span<const std::uint8_t> optional) {
  // The path's size goes into a 16-bit field, so a longer path cannot be expressed and gives no
  // result.
  if (path.size() > 0xFFFF) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(6);
  WriteLe(out.data(), 4, attributes);
  WriteLe(out.data() + 4, 2, path.size());
  for (char16_t c : description) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  // The optional data has no length field. It is whatever follows the path, so it has to come
  // last.
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), optional.begin(), optional.end());
  return out;
}
