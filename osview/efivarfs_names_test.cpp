// efivarfs file names both ways, the strict UTF-16 conversions under them, file contents,
// the errno of each refusal, and which files start without the immutable flag.
#include "osview/efivarfs_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "efi/guids.h"

namespace {

// Feeds known inputs to the efivarfs helper functions and compares the names, bytes, errno values
// and yes-or-no answers they return, with no driver or OS view behind them. The larger tests loop
// over a table of cases, so a new rule needs little more than a new row. Joined, Option and Text
// build the byte images for the contents table. Several answers depend on the GUID as well as the
// name, which is why some names are tried under both EFI_GLOBAL_VARIABLE and kVendor.
constexpr EFI_GUID kVendor = {
    0x3C1A5E0D, 0x7B2F, 0x4E91, {0x8A, 0x46, 0x21, 0x5D, 0x90, 0xC3, 0x7E, 0x12}};

TEST(EfivarfsNames, FileNamesSpellTheGuidInLowerCaseAndParseBack) {
  struct Case {
    std::u16string name;
    const char *file;
  };
  // Each row is checked in both directions, so its file name must be in the exact form the
  // formatter gives, with the GUID in lower case.
  const Case cases[] = {
      {u"Boot0001", "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      {u"caf\u00e9", "caf\xc3\xa9-8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      // A surrogate pair is one character above U+FFFF, four bytes of UTF-8.
      {u"k\xd83d\xde00", "k\xf0\x9f\x98\x80-8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      // A name that itself ends like a GUID: only the last 37 characters are the GUID.
      {u"A-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12",
       "A-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12-8be4df61-93ca-11d2-aa0d-00e098032b8c"},
  };
  for (const Case &c : cases) {
    const EfivarfsId id{c.name, EFI_GLOBAL_VARIABLE};
    EXPECT_EQ(EfivarfsFileName(id), c.file);
    const auto parsed = ParseEfivarfsFileName(c.file);
    // ASSERT ends the test here when parsing fails, because the next check dereferences the
    // optional.
    ASSERT_TRUE(parsed.has_value()) << c.file;
    EXPECT_EQ(*parsed, id) << c.file;
  }
  // Upper-case GUIDs are read too (a file written by hand), as the same variable.
  EXPECT_EQ(ParseEfivarfsFileName("Timeout-8BE4DF61-93CA-11D2-AA0D-00E098032B8C"),
            (EfivarfsId{u"Timeout", EFI_GLOBAL_VARIABLE}));
}

TEST(EfivarfsNames, NamesThatCannotBeFileNamesAreRefusedNeverChanged) {
  std::string why;
  // A slash would split the name into two path components, so the id is refused, and the reason
  // has to show the character.
  EXPECT_FALSE(EfivarfsFileName({u"a/b", kVendor}, &why));
  EXPECT_NE(why.find('/'), std::string::npos) << why;
  EXPECT_FALSE(EfivarfsFileName({u"x\xd800", kVendor}, &why)); // an unpaired high surrogate
  EXPECT_NE(why.find("UTF-16"), std::string::npos) << why;
  EXPECT_FALSE(EfivarfsFileName({u"\xdc00y", kVendor}, &why)); // a lone low surrogate
  // The GUID part costs 37 bytes, a hyphen and 36 characters, so 219 one-byte characters give 219
  // + 37 = 256 and 218 give 255, a length that is still accepted.
  EXPECT_FALSE(EfivarfsFileName({std::u16string(219, u'n'), kVendor}, &why)); // 256 bytes
  EXPECT_TRUE(EfivarfsFileName({std::u16string(218, u'n'), kVendor}));        // 255 bytes
}

TEST(EfivarfsNames, FileNamesThatNameNoVariableAreNotParsed) {
  // The first five rows break the shape: no GUID at all, an empty name part, an underscore for the
  // hyphen, a last digit that is not hex, and braces around the GUID. The other three have a good
  // GUID and a name part that strict UTF-8 decoding refuses.
  for (const char *file : {"Timeout", "-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                           "Timeout_8be4df61-93ca-11d2-aa0d-00e098032b8c",
                           "Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8g",
                           "Timeout-{8be4df61-93ca-11d2-aa0d-00e098032b8c}",
                           "T\xff-8be4df61-93ca-11d2-aa0d-00e098032b8c",         // not UTF-8
                           "T\xed\xa0\x80-8be4df61-93ca-11d2-aa0d-00e098032b8c", // a surrogate
                           "T\xc0\xaf-8be4df61-93ca-11d2-aa0d-00e098032b8c"}) {  // overlong
    EXPECT_FALSE(ParseEfivarfsFileName(file)) << file;
  }
}

TEST(EfivarfsNames, ContentsAreTheAttributeWordThenTheData) {
  const UINT8 data[] = {0x05, 0x00};
  // The attribute word is stored low byte first: 0x07 becomes 07 00 00 00, and the two data bytes
  // follow unchanged.
  EXPECT_EQ(EfivarfsContents(0x07, data), (std::vector<UINT8>{0x07, 0, 0, 0, 0x05, 0x00}));
  EXPECT_EQ(EfivarfsContents(0x80000027, {}), (std::vector<UINT8>{0x27, 0, 0, 0x80}));
}

TEST(EfivarfsNames, RefusalsBecomeTheErrnoOfLinuxEfivarfs) {
  struct Case {
    EFI_STATUS status;
    int error;
  };
  const Case cases[] = {{EFI_SUCCESS, 0},
                        {EFI_INVALID_PARAMETER, EINVAL},
                        {EFI_OUT_OF_RESOURCES, ENOSPC},
                        {EFI_DEVICE_ERROR, EIO},
                        {EFI_WRITE_PROTECTED, EROFS},
                        {EFI_SECURITY_VIOLATION, EACCES},
                        {EFI_NOT_FOUND, ENOENT},
                        {EFI_ABORTED, EINTR},
                        {EFI_UNSUPPORTED, EINVAL},
                        {EFI_ACCESS_DENIED, EINVAL}};
  for (const Case &c : cases) {
    EXPECT_EQ(EfivarfsErrno(c.status), c.error) << std::hex << c.status;
    // A write answers the same, but for Not Found (a delete of nothing), which is EIO.
    EXPECT_EQ(EfivarfsWriteErrno(c.status), c.status == EFI_NOT_FOUND ? EIO : c.error)
        << std::hex << c.status;
  }
}

TEST(EfivarfsNames, AFileNameStandsForTheFileWithTheGuidInLowerCase) {
  EXPECT_EQ(CanonicalEfivarfsFileName("Timeout-8BE4DF61-93cA-11D2-AA0D-00E098032B8C"),
            "Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(CanonicalEfivarfsFileName("TIMEOUT-8be4df61-93ca-11d2-aa0d-00e098032b8c"),
            "TIMEOUT-8be4df61-93ca-11d2-aa0d-00e098032b8c")
      << "the name part keeps its case";
  // A name without a GUID part has no canonical form. EfivarfsTree::Key relies on the empty result
  // to use such a name as it stands.
  EXPECT_FALSE(CanonicalEfivarfsFileName(".fuse_hidden0000000200000001"));
}

// Concatenates the parts in order with nothing between them, so a test can leave out or reorder
// pieces to build malformed data.
std::vector<UINT8> Joined(std::initializer_list<std::vector<UINT8>> parts) {
  std::vector<UINT8> out;
  for (const std::vector<UINT8> &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// An EFI_LOAD_OPTION: active, `description`, the file path list `paths` (its length as the
// FilePathListLength unless `claimed` says otherwise), then `optional` data.
std::vector<UINT8> Option(const std::vector<UINT8> &description, const std::vector<UINT8> &paths,
                          std::optional<UINT16> claimed = std::nullopt,
                          const std::vector<UINT8> &optional = {}) {
  // A claimed length replaces the true one in the header only; the bytes of the path list are
  // still written in full, which is how a header that disagrees with its contents is made.
  const UINT16 length = claimed ? *claimed : static_cast<UINT16>(paths.size());
  // Six header bytes come first: the attributes 1 as a 32-bit number and the path list length as a
  // 16-bit one, both low byte first. A list of 22 bytes gives 01 00 00 00 16 00.
  return Joined({{1, 0, 0, 0, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)},
                 description,
                 paths,
                 optional});
}

// Takes a string_view so that a caller can give an explicit length and keep a NUL inside or at the
// end of the bytes.
std::vector<UINT8> Text(std::string_view text) {
  return std::vector<UINT8>(text.begin(), text.end());
}

TEST(EfivarfsNames, StandardVariablesMustHoldTheirShapeBeforeTheyAreWritten) {
  const std::vector<UINT8> end = {0x7F, 0xFF, 0x04, 0x00};
  // PciRoot(0)/Pci(0x1f,0x2)-shaped nodes: an ACPI node and a PCI node before the end.
  const std::vector<UINT8> acpi = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
  const std::vector<UINT8> pci = {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F};
  const std::vector<UINT8> path = Joined({acpi, pci, end});
  const std::vector<UINT8> debian = {'d', 0, 'e', 0, 'b', 0, 0, 0}; // u"deb" and its NUL
  // 36 bytes in all: 6 of header, 8 of description and 12 + 6 + 4 = 22 of path list. Claiming 40
  // for the list therefore points past the end of the option.
  const std::vector<UINT8> option = Option(debian, path);
  struct Case {
    const char *what;
    std::u16string name;
    std::vector<UINT8> data;
    bool valid;
  };
  // Rows with unfit data marked valid show that no rule covers the name, as with SysPrep0001 and
  // Boot00G1. Boot0001X works the other way: its data is the option accepted for Boot0001, so the
  // refusal comes from the name. Empty data passes for BootOrder but not for Timeout or ConIn.
  const Case cases[] = {
      // Option orders: 16-bit numbers.
      {"an order of two options", u"BootOrder", {0x01, 0x00, 0x02, 0x00}, true},
      {"an order of an odd size", u"BootOrder", {0x01, 0x00, 0x02}, false},
      {"an empty order (a delete)", u"BootOrder", {}, true},
      {"a driver order of an odd size", u"DriverOrder", {0x01}, false},
      // One 16-bit number.
      {"a timeout", u"Timeout", {0x05, 0x00}, true},
      {"a one-byte timeout", u"Timeout", {0x05}, false},
      {"a four-byte timeout", u"Timeout", {0x05, 0, 0, 0}, false},
      {"a timeout with no data (a delete by write)", u"Timeout", {}, false},
      {"a three-byte BootNext", u"BootNext", {0x01, 0x00, 0x00}, false},
      {"BootCurrent, which has no rule", u"BootCurrent", {0x01}, true},
      // Load options.
      {"a well-formed boot option", u"Boot0001", option, true},
      {"a well-formed driver option", u"Driver00A0", option, true},
      {"an option numbered in lower-case hex", u"Boot00ab", Text("not an option"), false},
      {"text in place of an option", u"Boot0001", Text("load option"), false},
      {"an option of 7 bytes", u"Boot0001", {1, 0, 0, 0, 4, 0, 0}, false},
      {"a description without its terminator", u"Boot0001",
       Joined({{1, 0, 0, 0, 4, 0}, {'d', 0, 'e', 0}}), false},
      {"a path list longer than the option", u"Boot0001", Option(debian, path, 40), false},
      {"a path list without an end node", u"Boot0001", Option(debian, Joined({acpi, pci})), false},
      {"a path node shorter than its header", u"Boot0001", Option(debian, {0x01, 0x01, 0x02, 0x00}),
       false},
      {"optional data after the path list", u"Boot0001", Option(debian, path, {}, Text("args")),
       true},
      {"an end node of type 0xFF", u"Boot0001", Option(debian, {0xFF, 0xFF, 0x04, 0x00}), true},
      {"more after the four hex digits", u"Boot0001X", option, false},
      {"Boot and no hex digits", u"BootOptionSupport", Text("x"), true},
      {"Boot and a digit that is not hex", u"Boot00G1", Text("x"), true},
      {"a malformed driver option", u"Driver0002", {1, 2, 3}, false},
      {"SysPrep####, which has no rule", u"SysPrep0001", Text("x"), true},
      // Console device paths.
      {"a console path", u"ConOut", path, true},
      {"an empty console path", u"ConIn", {}, false},
      {"a console path without an end node", u"ConInDev", Joined({acpi, pci}), false},
      {"a console node longer than the path", u"ErrOut", {0x01, 0x01, 0x40, 0x00}, false},
      {"bytes after the end node", u"ErrOutDev", Joined({end, {0xAA, 0xBB}}), true},
      {"a three-byte path", u"ConOutDev", {0x7F, 0xFF, 0x04}, false},
      // Language strings: ASCII up to a NUL.
      {"a language", u"Lang", Text(std::string_view("eng\0", 4)), true},
      {"a language without its NUL", u"Lang", Text("eng"), false},
      {"a language that is not ASCII", u"PlatformLang", Text(std::string_view("fr\xc3\xa9\0", 5)),
       false},
      {"bytes after the NUL", u"PlatformLang", Text(std::string_view("en-US\0\xff", 7)), true},
      // No rule.
      {"OsIndications", u"OsIndications", {0x01}, true},
      {"a vendor's variable", u"Fan", {0x01}, true},
  };
  for (const Case &c : cases) {
    std::string why;
    EXPECT_EQ(EfivarfsValidContents({c.name, EFI_GLOBAL_VARIABLE}, c.data, &why), c.valid)
        << c.what;
    // A reason must be given exactly when the contents are refused; text left behind on success
    // fails the test as well.
    EXPECT_EQ(why.empty(), c.valid) << c.what << ": " << why;
  }
  // The rules are EFI_GLOBAL_VARIABLE's: a vendor's BootOrder holds anything.
  EXPECT_TRUE(EfivarfsValidContents({u"BootOrder", kVendor}, std::vector<UINT8>{0x01}));
  EXPECT_TRUE(EfivarfsValidContents({u"Boot0001", kVendor}, Text("x")));
}

TEST(EfivarfsNames, OnlyTheBootManagerVariablesStartRemovable) {
  for (const char16_t *name : {u"BootOrder", u"Boot0001", u"BootNext", u"Timeout", u"DriverOrder",
                               u"ConOut", u"Lang", u"PlatformLang", u"OsIndications"}) {
    EXPECT_TRUE(EfivarfsRemovable({name, EFI_GLOBAL_VARIABLE})) << Utf16ToUtf8(name).value();
  }
  // Timeou and TimeoutX are one character short of and beyond a removable name, so matching by
  // prefix in either direction would fail here.
  for (const char16_t *name : {u"PK", u"KEK", u"SecureBoot", u"SetupMode", u"LangCodes", u"Timeou",
                               u"TimeoutX", u"ConOutDevX"}) {
    EXPECT_FALSE(EfivarfsRemovable({name, EFI_GLOBAL_VARIABLE})) << Utf16ToUtf8(name).value();
  }
  EXPECT_FALSE(EfivarfsRemovable({u"BootOrder", kVendor}));
  const EFI_GUID crash = {
      0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};
  // A GUID other than EFI_GLOBAL_VARIABLE can have removable files as well, so the answer has to
  // come from the pair of GUID and name.
  EXPECT_TRUE(EfivarfsRemovable({u"dump-type0-1", crash}));
}

} // namespace
