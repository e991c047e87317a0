// UEFI device paths and load options in their text forms.
#include "host/device_path.h"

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
// The end type has two subtypes that matter here: one closes an instance and lets another follow,
// the other closes the whole path.
constexpr std::uint8_t kEnd = 0x7F;
constexpr std::uint8_t kEndInstance = 0x01;
constexpr std::uint8_t kEndEntire = 0xFF;
constexpr size_t kNodeHeader = 4;

// Text beyond 127 characters is cut off by snprintf, so this serves short pieces with a bounded
// length. Parts whose length comes from the data, such as hex dumps, URIs and file names, are
// joined as std::string instead.
std::string Format(const char *form, auto... values) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, form, values...);
  return buffer;
}

std::string Hex(const std::uint8_t *p, size_t n) {
  return HexString(p, n);
}

// A GUID as device-path text writes it: registry format, lower case.
std::string LowerGuid(const std::uint8_t *p) {
  // The bytes are copied into a GUID object because a node can lie at any address, where a cast
  // pointer could be misaligned.
  EFI_GUID guid;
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
  // The output is cleared first and filled as units are read, so on failure it holds what came
  // before the missing terminator, and `bytes` is left unset. DecodeLoadOption keeps such a
  // partial description.
  out->clear();
  // Testing i + 1 keeps both bytes of a unit inside the data and, unlike size - 1, cannot wrap
  // when the size is 0. With size 3 the unit at 0 is read and the odd last byte is not.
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

// Each group is read high byte first, so FE 80 gives "fe80". Leading zeros are dropped, but runs
// of zero groups are written out and never shortened to "::".
std::string Ipv6(const std::uint8_t *p) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += Format(i == 0 ? "%x" : ":%x", (p[2 * i] << 8) | p[2 * i + 1]);
  }
  return text;
}

// 6 and 17 are the IP protocol numbers of TCP and UDP; another value is shown in hex.
std::string Protocol(std::uint16_t protocol) {
  if (protocol == 6) {
    return "TCP";
  }
  if (protocol == 17) {
    return "UDP";
  }
  return Format("0x%x", protocol);
}

// What one known node needs: its exact length, or its least length when variable.
struct NodeShape {
  std::uint8_t type;
  std::uint8_t subType;
  const char *name;
  std::uint16_t length; // header included
  bool variable;        // length is the least
};

// These lengths are what lets KnownNodeText index its data without checks of its own. MAC needs 37
// bytes, so after the 4-byte header d[32] is the last one; IPv4 needs at least 19, which makes
// d[14] readable. A length lowered here would let those reads leave the node.
constexpr NodeShape kShapes[] = {
    {kHardware, 0x01, "Pci", 6, false},    {kHardware, 0x04, "VenHw", 20, true},
    {kAcpi, 0x01, "Acpi", 12, false},      {kMessaging, 0x02, "SCSI", 8, false},
    {kMessaging, 0x05, "USB", 6, false},   {kMessaging, 0x0A, "VenMsg", 20, true},
    {kMessaging, 0x0B, "MAC", 37, false},  {kMessaging, 0x0C, "IPv4", 19, true},
    {kMessaging, 0x0D, "IPv6", 43, true},  {kMessaging, 0x12, "Sata", 10, false},
    {kMessaging, 0x17, "NVMe", 16, false}, {kMessaging, 0x18, "Uri", 4, true},
    {kMedia, 0x01, "HD", 42, false},       {kMedia, 0x02, "CDROM", 24, false},
    {kMedia, 0x03, "VenMedia", 20, true},  {kMedia, 0x04, "File", 4, true},
    {kMedia, 0x06, "FvFile", 20, false},   {kMedia, 0x07, "Fv", 20, false},
};

// A null result is no error: the caller then writes the generic Path form.
const NodeShape *ShapeOf(std::uint8_t type, std::uint8_t subType) {
  for (const NodeShape &shape : kShapes) {
    if (shape.type == type && shape.subType == subType) {
      return &shape;
    }
  }
  return nullptr;
}

// The text of one node whose length its shape accepts; `d` is the node's data after the
// header, `n` its size. False, with the reason, for a node whose contents break its format.
bool KnownNodeText(const NodeShape &shape, const std::uint8_t *d, size_t n, std::string *text,
                   std::string *why) {
  const std::string name = shape.name;
  // Type and subtype are packed into one key, type in the high byte, so File (4, 4) is 0x0404.
  switch ((shape.type << 8) | shape.subType) {
  // The function byte comes before the device byte in the node, but the text puts the device
  // first: data 02 1F becomes Pci(0x1f,0x2).
  case (kHardware << 8) | 0x01:
    *text = Format("Pci(0x%x,0x%x)", d[1], d[0]);
    return true;
  case (kHardware << 8) | 0x04:
  case (kMessaging << 8) | 0x0A:
  case (kMedia << 8) | 0x03:
    *text = name + "(" + LowerGuid(d);
    // The first 16 bytes are the GUID; the comma and hex appear only when vendor data follows it.
    if (n > 16) {
      *text += ',';
      *text += Hex(d + 16, n - 16);
    }
    *text += ')';
    return true;
  case (kAcpi << 8) | 0x01: {
    const std::uint32_t hid = ReadU32(d);
    const std::uint32_t uid = ReadU32(d + 4);
    // The low half marks the identifier as a PNP one and the high half is the product, so
    // 0x050141D0 is shown as PNP0501. Two products, the PCI and PCI Express roots, have text forms
    // of their own.
    if ((hid & 0xFFFF) == 0x41D0) { // an EISA PNP identifier
      const unsigned product = hid >> 16;
      if (product == 0x0A03) {
        *text = Format("PciRoot(0x%x)", uid);
      } else if (product == 0x0A08) {
        *text = Format("PcieRoot(0x%x)", uid);
      } else {
        *text = Format("Acpi(PNP%04X,0x%x)", product, uid);
      }
    } else {
      *text = Format("Acpi(0x%08x,0x%x)", hid, uid);
    }
    return true;
  }
  case (kMessaging << 8) | 0x02:
    *text = Format("SCSI(%u,%u)", ReadU16(d), ReadU16(d + 2));
    return true;
  case (kMessaging << 8) | 0x05:
    *text = Format("USB(%u,%u)", d[0], d[1]);
    return true;
  case (kMessaging << 8) | 0x0B: {
    // The address field takes 32 bytes whatever the interface, with the interface type behind it.
    // For types 0 and 1 the address is 6 bytes long and the rest is padding, so only 6 are shown.
    const std::uint8_t ifType = d[32];
    *text = "MAC(" + Hex(d, ifType <= 1 ? 6 : 32) + Format(",%u)", ifType);
    return true;
  }
  case (kMessaging << 8) | 0x0C: {
    // Local address, remote address, local port, remote port, protocol, static, and from
    // the longer form on, gateway and subnet mask.
    *text = "IPv4(" + Ipv4(d + 4) + "," + Protocol(ReadU16(d + 12)) + "," +
            (d[14] != 0 ? "Static" : "DHCP") + "," + Ipv4(d);
    // Gateway and mask take 8 bytes from offset 15, hence 23. A node with some bytes beyond the
    // short form but fewer than 23 is written in the short form.
    if (n >= 23) {
      // Appended piece by piece: g++ 12 at -O3 sees a false overlap in `"," + std::string`.
      for (const std::string &piece : {Ipv4(d + 15), Ipv4(d + 19)}) {
        *text += ',';
        *text += piece;
      }
    }
    *text += ")";
    return true;
  }
  case (kMessaging << 8) | 0x0D: {
    static const char *const kOrigins[] = {"Static", "StatelessAutoConfigure",
                                           "StatefulAutoConfigure"};
    // This is the last byte that the least length of 43 guarantees. The prefix length at d[39] and
    // the gateway at d[40] to d[55] are therefore read only when at least 56 bytes are present.
    const std::uint8_t origin = d[38];
    *text = "IPv6(" + Ipv6(d + 16) + "," + Protocol(ReadU16(d + 36)) + "," +
            (origin < 3 ? kOrigins[origin] : Format("0x%x", origin)) + "," + Ipv6(d);
    if (n >= 56) {
      *text += ',';
      *text += Ipv6(d + 40);
      *text += Format(",%u", d[39]);
    }
    *text += ")";
    return true;
  }
  case (kMessaging << 8) | 0x12:
    *text = Format("Sata(%u,%u,%u)", ReadU16(d), ReadU16(d + 2), ReadU16(d + 4));
    return true;
  case (kMessaging << 8) | 0x17: {
    *text = Format("NVMe(0x%x,", ReadU32(d));
    for (int i = 0; i < 8; ++i) {
      *text += Format(i == 0 ? "%02X" : "-%02X", d[4 + i]);
    }
    *text += ")";
    return true;
  }
  case (kMessaging << 8) | 0x18:
    // Only printable ASCII passes, which keeps control bytes such as an escape out of the output.
    // An empty node passes as well and gives "Uri()".
    for (size_t i = 0; i < n; ++i) {
      if (d[i] < 0x20 || d[i] > 0x7E) {
        *why = Format("Uri holds the byte 0x%02x, not a URI character", d[i]);
        return false;
      }
    }
    *text = "Uri(" + std::string(reinterpret_cast<const char *>(d), n) + ")";
    return true;
  case (kMedia << 8) | 0x01: {
    const std::uint32_t number = ReadU32(d);
    const std::uint64_t start = ReadU64(d + 4);
    const std::uint64_t size = ReadU64(d + 12);
    const std::uint8_t format = d[36];
    const std::uint8_t sigType = d[37];
    std::string signature;
    // The signature field is 16 bytes wide in both forms: an MBR signature uses its first 4 bytes,
    // a GPT one is a GUID that fills it. For other types the type number and a 0 are written.
    if (sigType == 1) {
      signature = Format("MBR,0x%08x", ReadU32(d + 20));
    } else if (sigType == 2) {
      signature = "GPT," + LowerGuid(d + 20);
    } else {
      signature = Format("%u,0", sigType);
    }
    (void)format;
    *text = Format("HD(%u,", number) + signature +
            Format(",0x%llx,0x%llx)", static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(size));
    return true;
  }
  case (kMedia << 8) | 0x02:
    *text = Format("CDROM(%u,0x%llx,0x%llx)", ReadU32(d),
                   static_cast<unsigned long long>(ReadU64(d + 4)),
                   static_cast<unsigned long long>(ReadU64(d + 12)));
    return true;
  case (kMedia << 8) | 0x04: {
    std::u16string path;
    size_t used = 0;
    // The name ends at the first terminator, and whole units behind it are ignored. An empty node
    // fails too, since it has no room for a terminator.
    if (n % 2 != 0 || !Ucs2String(d, n, &path, &used)) {
      *why = "File path name has no UCS-2 terminator inside the node";
      return false;
    }
    *text = "File(" + Ucs2ToUtf8(path) + ")";
    return true;
  }
  case (kMedia << 8) | 0x06:
    *text = "FvFile(" + LowerGuid(d) + ")";
    return true;
  case (kMedia << 8) | 0x07:
    *text = "Fv(" + LowerGuid(d) + ")";
    return true;
  }
  *text = name;
  // Each shape in the table has a case above, so only a shape added without one gets here, and it
  // is shown by its bare name.
  return true;
}

} // namespace

std::string DecodeError::Text() const {
  return "at byte " + std::to_string(offset) + ": " + what;
}

// Walks the nodes until the end-of-path node or the first fault. `at` never passes the size,
// because a node's length is checked against what is left before it is added.
DevicePathText DevicePathToText(std::span<const std::uint8_t> bytes, std::uint64_t base) {
  DevicePathText out;
  size_t at = 0;
  bool nodeBefore = false; // a node of the current instance was written
  // Returns a copy of `out` with the text gathered so far, so a caller still gets the nodes before
  // the fault. The offset is moved by `base`: byte 6 of a path that starts at byte 40 is reported
  // as 46.
  const auto fail = [&](size_t offset, std::string what) {
    out.error = DecodeError{base + offset, std::move(what)};
    return out;
  };
  for (;;) {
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
    // Without this check a length of 0 would keep the loop on the same node forever, and a length
    // of 1 to 3 would make the data size below wrap around.
    if (length < kNodeHeader) {
      return fail(at, Format("node (type 0x%02x, subtype 0x%02x) has length %u, below the "
                             "4-byte header",
                             type, subType, length));
    }
    if (length > bytes.size() - at) {
      return fail(at, Format("node (type 0x%02x, subtype 0x%02x) has length %u, past the "
                             "path's end (%zu bytes left)",
                             type, subType, length, bytes.size() - at));
    }
    const std::uint8_t *data = node + kNodeHeader;
    const size_t size = length - kNodeHeader;
    // A node of the end type with another subtype is not an end: it falls through to the generic
    // form below.
    if (type == kEnd && (subType == kEndEntire || subType == kEndInstance)) {
      if (length != kNodeHeader) {
        return fail(at, Format("end node has length %u, not 4", length));
      }
      if (subType == kEndEntire) {
        if (at + length != bytes.size()) {
          return fail(at + length,
                      Format("%zu bytes follow the end-of-path node", bytes.size() - at - length));
        }
        return out;
      }
      // The comma starts the next instance, and clearing the flag keeps its first node from
      // getting a slash as well.
      out.text += ",";
      nodeBefore = false;
      at += length;
      continue;
    }
    std::string text;
    if (const NodeShape *shape = ShapeOf(type, subType)) {
      // A fixed shape must match exactly, since a longer node would hold bytes that the text does
      // not show; a variable shape sets only the lower bound.
      if (shape->variable ? length < shape->length : length != shape->length) {
        return fail(at, Format("%s node has length %u, %s %u", shape->name, length,
                               shape->variable ? "below its least" : "not its", shape->length));
      }
      std::string why;
      // The text goes to a local first and joins the path only on success, so a node with bad
      // contents leaves nothing half written.
      if (!KnownNodeText(*shape, data, size, &text, &why)) {
        return fail(at, why);
      }
    } else {
      text = Format("Path(%u,%u,", type, subType) + Hex(data, size) + ")";
    }
    out.text += (nodeBefore ? "/" : "") + text;
    nodeBefore = true;
    at += length;
  }
}

// The description's length is not stored, so it has to be read to its terminator before the path
// can be found. On an early return the fields read so far are kept, the path stays empty and the
// optional data size stays 0.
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
  const size_t pathStart = 6 + used;
  // The subtraction cannot wrap, as the description was found inside the bytes. With "A" the path
  // starts at 6 + 4 = 10; in a 12-byte option 2 bytes are left, so a length of 9 is refused at
  // byte 4, where the length field lies.
  if (option.filePathLength > bytes.size() - pathStart) {
    option.error = DecodeError{
        4, Format("FilePathListLength %u runs past the option's end (%zu bytes after the "
                  "description)",
                  option.filePathLength, bytes.size() - pathStart)};
    return option;
  }
  // Passing the start of the path as base makes its error offsets count from the start of the
  // option. A bad path is recorded in path.error alone, and the optional data size is still set,
  // because it depends on the length field and not on the nodes.
  option.path = DevicePathToText(bytes.subspan(pathStart, option.filePathLength), pathStart);
  option.optionalDataSize = bytes.size() - pathStart - option.filePathLength;
  return option;
}

std::string LoadOptionCategory(std::uint32_t attributes) {
  // Other attribute bits are masked out: 0x109 leaves 0x100, which is "app". A value with no name
  // here keeps its place in the word, so it prints as 0x200 and not as 2.
  const std::uint32_t category = attributes & LOAD_OPTION_CATEGORY;
  if (category == 0) {
    return "boot";
  }
  if (category == LOAD_OPTION_CATEGORY_APP) {
    return "app";
  }
  return Format("0x%x", category);
}
