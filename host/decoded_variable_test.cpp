// The everyday global variables decoded: one table of variables, their data, the text line
// and the JSON object; malformed data says what is wrong and where.
#include "host/decoded_variable.h"

#include <gtest/gtest.h>

#include <vector>

#include "efi/guids.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs one table through DecodeVariable and compares both output forms. The load option bytes
// trace as follows: attributes in bytes 0-3, path list length 16 in bytes 4-5, the description "A"
// with its terminator in bytes 6-9, a 12-byte ACPI node, a 4-byte end node, then 0xAA 0xBB. The 12
// and 4 make up the 16, which leaves 2 bytes as optional data.
TEST(DecodedVariable, EachVariableHasItsFields) {
  // Boot0001: active, "A", PciRoot(0x0), 2 bytes of optional data.
  const Bytes boot = {1,    0,    0, 0,    16, 0, 'A', 0, 0,    0,    2, 1, 12,   0,
                      0xD0, 0x41, 3, 0x0A, 0,  0, 0,   0, 0x7F, 0xFF, 4, 0, 0xAA, 0xBB};
  // A row holds the input name and bytes and the two expected outputs. The malformed rows still
  // expect a decoding, because a fault is reported inside the result and not by an empty optional.
  const struct {
    std::u16string name;
    Bytes data;
    std::string line;
    // An empty string here means that the row checks the text line alone.
    std::string json;
  } cases[] = {
      {u"Boot0001", boot,
       "load option: active, shown, category boot, \"A\", PciRoot(0x0), optional data 2 bytes",
       "{\"kind\": \"load option\", \"active\": true, \"hidden\": false, \"force_reconnect\": "
       "false, \"category\": \"boot\", \"description\": \"A\", \"device_path\": "
       "\"PciRoot(0x0)\", \"optional_data_size\": 2}"},
      // A description beyond ASCII: its characters, escaped, not the bytes of their UTF-8.
      {u"Boot0002",
       {1, 0, 0,  0, 16,   0,    'C', 0,    'a', 0, 'f', 0, 0xE9, 0,    0, 0,
        2, 1, 12, 0, 0xD0, 0x41, 3,   0x0A, 0,   0, 0,   0, 0x7F, 0xFF, 4, 0},
       "load option: active, shown, category boot, \"Caf\xC3\xA9\", PciRoot(0x0), optional data "
       "0 bytes",
       "{\"kind\": \"load option\", \"active\": true, \"hidden\": false, \"force_reconnect\": "
       "false, \"category\": \"boot\", \"description\": \"Caf\\u00e9\", \"device_path\": "
       "\"PciRoot(0x0)\", \"optional_data_size\": 0}"},
      {u"BootOrder",
       {1, 0, 0x0A, 0},
       "option order: Boot0001,Boot000A",
       "{\"kind\": \"option order\", \"options\": [\"Boot0001\", \"Boot000A\"]}"},
      {u"DriverOrder",
       {2, 0},
       "option order: Driver0002",
       "{\"kind\": \"option order\", \"options\": [\"Driver0002\"]}"},
      {u"BootNext",
       {3, 0},
       "option number: Boot0003",
       "{\"kind\": \"option number\", \"option\": \"Boot0003\"}"},
      {u"Timeout", {5, 0}, "timeout: 5 seconds", "{\"kind\": \"timeout\", \"seconds\": 5}"},
      {u"PlatformLang",
       {'e', 'n', '-', 'U', 'S', 0},
       "language: en-US",
       "{\"kind\": \"language\", \"language\": \"en-US\"}"},
      {u"LangCodes",
       {'e', 'n', 'g', 'f', 'r', 'a'},
       "language codes: eng,fra",
       "{\"kind\": \"language codes\", \"languages\": [\"eng\", \"fra\"]}"},
      {u"PlatformLangCodes",
       {'e', 'n', '-', 'U', 'S', ';', 'f', 'r', 0},
       "language codes: en-US,fr",
       "{\"kind\": \"language codes\", \"languages\": [\"en-US\", \"fr\"]}"},
      {u"ConOut",
       {1, 1, 6, 0, 0, 0x1F, 0x7F, 0xFF, 4, 0},
       "device path: Pci(0x1f,0x0)",
       "{\"kind\": \"device path\", \"device_path\": \"Pci(0x1f,0x0)\"}"},
      {u"OsIndicationsSupported",
       {0x41, 0, 0, 0, 0, 0, 0, 0x80},
       "os indications: 0x8000000000000041, BOOT_TO_FW_UI,START_PLATFORM_RECOVERY,"
       "0x8000000000000000",
       "{\"kind\": \"os indications\", \"value\": 9223372036854775873, \"bits\": "
       "[\"BOOT_TO_FW_UI\", \"START_PLATFORM_RECOVERY\", \"0x8000000000000000\"]}"},
      {u"SecureBoot",
       {1},
       "secure boot state: 1 (on)",
       "{\"kind\": \"secure boot state\", \"value\": 1}"},
      // Key0001: Ctrl+Alt and F12 (scan code 0x16) and 'a', starting Boot0003.
      {u"Key0001",
       {0x00, 0x06, 0x00, 0x80, 0x78, 0x56, 0x34, 0x12, 3, 0, 0x16, 0, 0, 0, 0, 0, 'a', 0},
       "key option: Boot0003, crc 0x12345678, keys ctrl+alt+scan 0x16+U+0061",
       "{\"kind\": \"key option\", \"option\": \"Boot0003\", \"crc\": \"0x12345678\", "
       "\"modifiers\": [\"ctrl\", \"alt\"], \"keys\": [\"scan 0x16\", \"U+0061\"]}"},
      {u"Driver0001",
       {1, 0, 0, 0, 12, 0, 'D', 0, 0, 0, 4, 4, 8, 0, 'a', 0, 0, 0, 0x7F, 0xFF, 4, 0},
       "load option: active, shown, category boot, \"D\", File(a), optional data 0 bytes",
       ""},
      // Malformed data: decoded as far as it goes, with the fault and its byte.
      {u"BootOrder",
       {1, 0, 2},
       "option order: Boot0001, malformed at byte 2: an odd size: the "
       "last byte is half an option number",
       "{\"kind\": \"option order\", \"options\": [\"Boot0001\"], \"error\": \"at byte 2: an odd "
       "size: the last byte is half an option number\"}"},
      {u"Boot0002",
       {1, 0, 0, 0, 9, 0, 'A', 0, 0, 0, 2, 1},
       "load option: active, shown, category boot, malformed at byte 4: FilePathListLength 9 "
       "runs past the option's end (2 bytes after the description)",
       ""},
      {u"Key0002",
       {0, 0, 0, 0x40, 0, 0, 0, 0, 1, 0},
       "key option: Boot0001, crc 0x0, no keys, malformed at byte 10: 10 bytes, not the 14 of 1 "
       "keys",
       ""},
      {u"Timeout", {5}, "timeout: malformed at byte 0: 1 bytes, not the 2 of a timeout", ""},
      {u"Lang",
       {'e', 0x01},
       "language: e, malformed at byte 1: the byte 0x01 is not a language "
       "code character",
       ""},
  };
  // The Key0001 row shows how packed data is read: its first four bytes are 0x80000600 in
  // little-endian order, where 0x600 gives ctrl and alt and the top two bits give 2 keys. Key0002
  // has 0x40000000, so 1 key is promised; 10 bytes of header and 4 per key make 14, but the data
  // ends at 10.
  for (const auto &c : cases) {
    const auto decoded = DecodeVariable(c.name, EFI_GLOBAL_VARIABLE, c.data);
    // A fatal assertion, since the lines below dereference the optional.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Line(), c.line);
    if (!c.json.empty()) {
      // Compares the serialized text, so the order of the members and the escaping are checked
      // along with the values.
      EXPECT_EQ(JsonText(decoded->ToJson()), c.json);
    }
  }
}

// Checks which names and GUIDs give a decoding at all. A name needs a known prefix followed by
// exactly four upper-case hex digits, and the GUID must be the global one.
TEST(DecodedVariable, OnlyKnownGlobalVariablesAreDecoded) {
  const EFI_GUID vendor = {
      0x3C1A5E0D, 0x7B2F, 0x4E91, {0x8A, 0x46, 0x21, 0x5D, 0x90, 0xC3, 0x7E, 0x12}};
  // The name and the two bytes would decode as a timeout under the global GUID, so the GUID alone
  // causes the refusal.
  EXPECT_FALSE(DecodeVariable(u"Timeout", vendor, Bytes{5, 0}));
  // 'x' is not a hex digit.
  EXPECT_FALSE(DecodeVariable(u"Bootx001", EFI_GLOBAL_VARIABLE, Bytes{}));
  // Three digits are one too few.
  EXPECT_FALSE(DecodeVariable(u"Boot001", EFI_GLOBAL_VARIABLE, Bytes{}));
  EXPECT_FALSE(DecodeVariable(u"Boot000a", EFI_GLOBAL_VARIABLE, Bytes{})); // hex is upper case
  // Empty data is malformed for a load option, yet the result has a value: the name decides
  // whether there is a decoding, the data decides what it says.
  EXPECT_TRUE(DecodeVariable(u"PlatformRecovery0000", EFI_GLOBAL_VARIABLE, Bytes{}));
  EXPECT_TRUE(DecodeVariable(u"SysPrep00FF", EFI_GLOBAL_VARIABLE, Bytes{}));
}

} // namespace
