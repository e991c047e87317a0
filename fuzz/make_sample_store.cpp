// Writes a sample main store image built record by record: both name forms, both GUID
// forms, an update chain, a deleted and a torn record, ExtHeaders with an authenticated
// stamp and a checksum, and a nested "StdDefaults" image.
//
//   make_sample_store OUT [--size BYTES]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "efi/guids.h"
#include "store/record.h"
#include "tests/store_image_builder.h"

using testkit::Bytes;
using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

// Used in both GUID forms: through its index from AddGuid, and whole in the FullGuidForm record.
constexpr EFI_GUID kVendor = {
    0x3C1A5E0D, 0x7B2F, 0x4E91, {0x8A, 0x46, 0x21, 0x5D, 0x90, 0xC3, 0x7E, 0x12}};

// Puts the low byte first whatever the host's byte order: 10 becomes 0A 00.
Bytes Le16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// Follows the UEFI load option layout: 32-bit attributes, 16-bit device path length, description,
// device path. The length 4 counts the end node alone, so it must change if other nodes are added.
Bytes BootOption(std::u16string_view description) {
  Bytes option = {0x01, 0x00, 0x00, 0x00, 0x04, 0x00}; // active, empty device path length 4
  const Bytes text = testkit::Ucs2Bytes(description);
  option.insert(option.end(), text.begin(), text.end());
  option.insert(option.end(), {0x7F, 0xFF, 0x04, 0x00}); // end of device path
  return option;
}

Bytes DefaultsImage() {
  // The value 5 is stored as 05 00, so the string is built from an iterator range; building it
  // from a C string would stop at the zero byte.
  const Bytes timeout = Le16(5);
  return testkit::DefaultsImage(
      {{u"Timeout", std::string(timeout.begin(), timeout.end()), NVAR_RUNTIME, EFI_GLOBAL_VARIABLE},
       {u"FanMode", "quiet", 0, kVendor}});
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--size")) {
    std::fprintf(stderr, "usage: make_sample_store OUT [--size BYTES]\n");
    return 2;
  }
  // Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0, so 4096 and 0x1000 ask
  // for the same size. The default is 64 KiB.
  const std::size_t size = argc == 4 ? std::strtoull(argv[3], nullptr, 0) : 0x10000;
  StoreImage image = testkit::MainStoreImage(size);
  // Registered before the appends because the records name their GUID by the index returned here.
  const std::uint8_t global = image.AddGuid(EFI_GLOBAL_VARIABLE);
  const std::uint8_t vendor = image.AddGuid(kVendor);
  const std::uint8_t defaults = image.AddGuid(DefaultsImageGuid);

  image.Append(RecordBuilder::Full(u"Lang", global).Flags(NVAR_RUNTIME).Data("eng"));
  // The explicit length 6 keeps the NUL after the five letters as part of the value.
  image.Append(RecordBuilder::Full(u"PlatformLang", global)
                   .Flags(NVAR_RUNTIME)
                   .Data(std::string("en-US\0", 6)));
  const std::size_t timeout =
      image.Append(RecordBuilder::Full(u"Timeout", global).Flags(NVAR_RUNTIME).Data(Le16(10)));
  image.Append(RecordBuilder::Full(u"OldSetting", vendor).Data("stale").Deleted());
  // The single entry 0 refers to Boot0000, the record appended next.
  image.Append(RecordBuilder::Full(u"BootOrder", global).Flags(NVAR_RUNTIME).Data(Le16(0)));
  image.Append(RecordBuilder::Full(u"Boot0000", global)
                   .Ucs2Name()
                   .Flags(NVAR_RUNTIME)
                   .Data(BootOption(u"UEFI Shell")));
  const std::size_t update1 = image.Append(RecordBuilder::DataOnly().Data(Le16(3)));
  // Link takes the offsets of both records, so it has to follow both appends. The data-only record
  // carries no name and belongs to Timeout through this link.
  image.Link(timeout, update1);
  image.Append(RecordBuilder::FullGuid(u"FullGuidForm", kVendor).Data("guid in record"));
  image.Append(RecordBuilder::Full(u"\u0424\u0430\u0439\u043b", vendor).Data("wide name"));
  image.Append(RecordBuilder::Full(u"db", vendor)
                   .Flags(NVAR_RUNTIME)
                   .Data("signature list")
                   .Auth(0x20, 0x5F5E100));
  image.Append(RecordBuilder::Full(u"Checked", vendor).Data("intact").Ext(0, {0x42}, true));
  image.Append(RecordBuilder::Full(u"StdDefaults", defaults).Data(DefaultsImage()));
  const std::size_t update2 = image.Append(RecordBuilder::DataOnly().Data(Le16(1)));
  // Joined to the previous update, not to Timeout itself, so the chain runs 10, 3, 1 with
  // unrelated records lying between its members.
  image.Link(update1, update2);
  image.Append(RecordBuilder::Full(u"Interrupted", vendor).Data("never committed").Torn());

  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char *>(image.bytes().data()),
            static_cast<std::streamsize>(image.bytes().size()));
  if (!out) {
    std::fprintf(stderr, "make_sample_store: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
