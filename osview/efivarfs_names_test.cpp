// efivarfs file names both ways, the strict UTF-16 conversions under them, file contents,
// the errno of each refusal, and which files start without the immutable flag.
#include "osview/efivarfs_names.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "efi/guids.h"

namespace {

// Calls the naming functions directly with literal inputs, without a store or a driver, so the
// tests share only this constant and can run in any order. Most of them loop over a table of
// cases. Expected names and bytes are literals too, not results of the code under test. kVendor
// differs from both GUIDs that EfivarfsRemovable knows, which makes it the case where no name is
// removable.
constexpr EFI_GUID kVendor = {
    0x3C1A5E0D, 0x7B2F, 0x4E91, {0x8A, 0x46, 0x21, 0x5D, 0x90, 0xC3, 0x7E, 0x12}};

TEST(EfivarfsNames, FileNamesSpellTheGuidInLowerCaseAndParseBack) {
  struct Case {
    std::u16string name;
    const char *file;
  };
  // A hex escape takes in every hex digit that follows it, so each one here must be ended by a
  // dash, a backslash or the closing quote.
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
    // ASSERT and not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.file;
    EXPECT_EQ(*parsed, id) << c.file;
  }
  // Upper-case GUIDs are read too (a file written by hand), as the same variable.
  EXPECT_EQ(ParseEfivarfsFileName("Timeout-8BE4DF61-93CA-11D2-AA0D-00E098032B8C"),
            (EfivarfsId{u"Timeout", EFI_GLOBAL_VARIABLE}));
}

TEST(EfivarfsNames, NamesThatCannotBeFileNamesAreRefusedNeverChanged) {
  std::string why;
  EXPECT_FALSE(EfivarfsFileName({u"a/b", kVendor}, &why));
  EXPECT_NE(why.find('/'), std::string::npos) << why;
  EXPECT_FALSE(EfivarfsFileName({u"x\xd800", kVendor}, &why)); // an unpaired high surrogate
  EXPECT_NE(why.find("UTF-16"), std::string::npos) << why;
  EXPECT_FALSE(EfivarfsFileName({u"\xdc00y", kVendor}, &why)); // a lone low surrogate
  // The dash and GUID add 37 bytes: 219 + 37 = 256 is one too many, 218 + 37 = 255 just fits.
  EXPECT_FALSE(EfivarfsFileName({std::u16string(219, u'n'), kVendor}, &why)); // 256 bytes
  EXPECT_TRUE(EfivarfsFileName({std::u16string(218, u'n'), kVendor}));        // 255 bytes
}

TEST(EfivarfsNames, FileNamesThatNameNoVariableAreNotParsed) {
  // The entries fail for different reasons: "Timeout" is shorter than 38 characters, a bare dash
  // and GUID make 37, '_' stands where the dash must, and 'g' is no hex digit. Braces make the
  // GUID text 38 long, so the character 37 from the end is '8' and not a dash.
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
  EXPECT_EQ(EfivarfsContents(0x07, data), (std::vector<UINT8>{0x07, 0, 0, 0, 0x05, 0x00}));
  // Bit 31 lands in the last byte, which shows the byte order. Bits outside
  // EFIVARFS_ATTRIBUTE_MASK are kept, since EfivarfsTree::Write applies that mask and
  // EfivarfsContents does not.
  EXPECT_EQ(EfivarfsContents(0x80000027, {}), (std::vector<UINT8>{0x27, 0, 0, 0x80}));
}

TEST(EfivarfsNames, RefusalsBecomeTheErrnoOfLinuxEfivarfs) {
  struct Case {
    EFI_STATUS status;
    int error;
  };
  // The last two rows reach the default case: EFI_ACCESS_DENIED gives EINVAL, while EACCES comes
  // only from EFI_SECURITY_VIOLATION.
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
  }
}

TEST(EfivarfsNames, OnlyTheBootManagerVariablesStartRemovable) {
  for (const char16_t *name : {u"BootOrder", u"Boot0001", u"BootNext", u"Timeout", u"DriverOrder",
                               u"ConOut", u"Lang", u"PlatformLang", u"OsIndications"}) {
    EXPECT_TRUE(EfivarfsRemovable({name, EFI_GLOBAL_VARIABLE})) << Utf16ToUtf8(name).value();
  }
  // Timeou, TimeoutX and LangCodes pin the exact match: a pattern without '*' accepts neither a
  // shorter nor a longer name.
  for (const char16_t *name : {u"PK", u"KEK", u"SecureBoot", u"SetupMode", u"LangCodes", u"Timeou",
                               u"TimeoutX", u"ConOutDevX"}) {
    EXPECT_FALSE(EfivarfsRemovable({name, EFI_GLOBAL_VARIABLE})) << Utf16ToUtf8(name).value();
  }
  EXPECT_FALSE(EfivarfsRemovable({u"BootOrder", kVendor}));
  const EFI_GUID crash = {
      0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};
  EXPECT_TRUE(EfivarfsRemovable({u"dump-type0-1", crash}));
}

} // namespace
