// ValidateVariableParameters over a table of requests, and the name rules behind it.
#include "services/attribute_policy.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "driver/driver_state.h"
#include "efi/guids.h"
#include "services/service_state.h"
#include "tests/status_check.h"
#include "tests/store_image_builder.h"

namespace {

// Case rows store the address of these GUIDs, so they sit at namespace scope, where they outlive
// each table that points to them.
constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kSecDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr EFI_GUID kHwErr = EFI_HARDWARE_ERROR_VARIABLE;
constexpr EFI_GUID kVendor = testkit::kTestVendor;

// One request plus the driver mode it runs in. The last two members have defaults, so a row that
// stops at `expected` runs before runtime with the runtime-access rule on.
struct Case {
  const char *what;
  const CHAR16 *name;
  const EFI_GUID *guid;
  UINT32 attributes;
  // Independent of `withData`, so a row can claim one byte and still pass a null pointer. With
  // data, keep it at 4 or less, the size of the buffer in Run.
  UINT64 dataSize;
  bool withData; // pass a data pointer, else null
  EFI_STATUS expected;
  UINT8 runtimeMode = 0;
  // Decides a result just where `runtimeMode` is 1: there 0x03 is refused with the rule on and
  // accepted with it off.
  UINT8 enforceRuntimeAccess = 1;
};

constexpr EFI_STATUS OK = EFI_SUCCESS;
constexpr EFI_STATUS BAD = EFI_INVALID_PARAMETER;

// Run leaves the mode of its last row in the shared Services() state, so the driver state is reset
// both before and after each test.
class ValidateVariableParametersTest : public ::testing::Test {
protected:
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }

  // Feeds the rows of the half-open range [begin, end) to ValidateVariableParameters one by one;
  // `what` goes into the failure message to tell which row broke.
  static void Run(const Case *begin, const Case *end) {
    const UINT8 data[4] = {1, 2, 3, 4};
    for (const Case *c = begin; c != end; ++c) {
      // Both mode fields are written for each row, so no row inherits the mode of the one before
      // it and rows can be reordered freely.
      Services().RuntimeMode = c->runtimeMode;
      Services().EnforceRuntimeAccess = c->enforceRuntimeAccess;
      EXPECT_STATUS(ValidateVariableParameters(c->name, c->guid, c->attributes, c->dataSize,
                                               c->withData ? data : nullptr),
                    c->expected)
          << c->what;
    }
  }
};

// Apart from one BootOrder row, these use a vendor GUID or none, so no table can be the cause of a
// refusal. BootOrder with 0x87 differs from its accepted word 0x07 by bit 0x80 alone. The rows
// with size 0 and 0x80 or 0x04 show that these bit checks come before the deletion shortcut. 0x77
// is all of 0x7F except the hardware error bit 0x08.
TEST_F(ValidateVariableParametersTest, ArgumentAndAttributeBitChecks) {
  const Case cases[] = {
      {"null name", nullptr, &kVendor, 0x07, 4, true, BAD},
      {"empty name", u"", &kVendor, 0x07, 4, true, BAD},
      {"null GUID", u"Setup", nullptr, 0x07, 4, true, BAD},
      {"bit 0x80 alone", u"Setup", &kVendor, 0x80, 4, true, BAD},
      {"bit 0x80 with a valid global word", u"BootOrder", &kGlobal, 0x87, 4, true, BAD},
      {"bit 0x80 on a deletion", u"Setup", &kVendor, 0x80, 0, false, BAD},
      {"high bit", u"Setup", &kVendor, 0x80000007, 4, true, BAD},
      {"runtime without boot-service access", u"Setup", &kVendor, 0x04, 4, true, BAD},
      {"non-volatile runtime without boot-service access", u"Setup", &kVendor, 0x05, 4, true, BAD},
      {"runtime without boot-service access, no data", u"Setup", &kVendor, 0x04, 0, false, BAD},
      {"size without data", u"Setup", &kVendor, 0x06, 1, false, BAD},
      {"size without data on a deletion word", u"Setup", &kVendor, 0x00, 1, false, BAD},
      {"vendor variable, all known bits but hw error", u"Setup", &kVendor, 0x77, 4, true, OK},
      {"vendor variable 0x07", u"Setup", &kVendor, 0x07, 4, true, OK},
      {"vendor variable 0x03", u"Setup", &kVendor, 0x03, 4, true, OK},
  };
  Run(std::begin(cases), std::end(cases));
}

// A request counts as a deletion when the boot-service bit 0x02 is clear, even with data, or when
// the size is 0 without append. "Setup" is not in the global table, so its acceptance with 0x00 or
// 0x41 proves the table was skipped. With 0x47 and size 0 it is refused: appending nothing deletes
// nothing, so the table applies.
TEST_F(ValidateVariableParametersTest, DeletionsSkipTheTables) {
  const Case cases[] = {
      {"BootOrder 0x03 size 0", u"BootOrder", &kGlobal, 0x03, 0, false, OK},
      {"BootOrder 0x03 with data", u"BootOrder", &kGlobal, 0x03, 4, true, BAD},
      {"unlisted global name, size 0", u"Setup", &kGlobal, 0x07, 0, false, OK},
      {"unlisted global name with data", u"Setup", &kGlobal, 0x07, 4, true, BAD},
      {"attributes 0 with data", u"Setup", &kGlobal, 0x00, 4, true, OK},
      {"boot-service access clear, with data", u"Setup", &kGlobal, 0x01, 4, true, OK},
      {"append without boot-service access", u"Setup", &kGlobal, 0x41, 4, true, OK},
      {"append of nothing is no deletion", u"Setup", &kGlobal, 0x47, 0, false, BAD},
      {"unlisted security database, size 0", u"dbq", &kSecDb, 0x27, 0, false, OK},
      {"bad hw error name, size 0", u"Report", &kHwErr, 0x0F, 0, false, OK},
  };
  Run(std::begin(cases), std::end(cases));
}

// The word must equal the table's after 0x40 is masked off: 0x47 becomes 0x07 and fits BootOrder,
// while 0x27 keeps the extra 0x20 and fails. Names must match in case and over their whole length,
// hence the shorter and longer variants of BootOrder. The first and last entries guard the ends of
// the table walk.
TEST_F(ValidateVariableParametersTest, GlobalVariablesNeedTheirExactAttributes) {
  const Case cases[] = {
      {"BootOrder 0x07", u"BootOrder", &kGlobal, 0x07, 4, true, OK},
      {"BootOrder 0x47 (append aside)", u"BootOrder", &kGlobal, 0x47, 4, true, OK},
      {"BootOrder 0x03", u"BootOrder", &kGlobal, 0x03, 4, true, BAD},
      {"BootOrder 0x06", u"BootOrder", &kGlobal, 0x06, 4, true, BAD},
      {"BootOrder 0x27", u"BootOrder", &kGlobal, 0x27, 4, true, BAD},
      {"bootorder (case)", u"bootorder", &kGlobal, 0x07, 4, true, BAD},
      {"BootOrde (prefix)", u"BootOrde", &kGlobal, 0x07, 4, true, BAD},
      {"BootOrderX (longer)", u"BootOrderX", &kGlobal, 0x07, 4, true, BAD},
      {"LangCodes 0x06 (first entry)", u"LangCodes", &kGlobal, 0x06, 4, true, OK},
      {"LangCodes 0x07", u"LangCodes", &kGlobal, 0x07, 4, true, BAD},
      {"Lang 0x07", u"Lang", &kGlobal, 0x07, 4, true, OK},
      {"DeployedMode 0x06 (last entry)", u"DeployedMode", &kGlobal, 0x06, 4, true, OK},
      {"KEK 0x27", u"KEK", &kGlobal, 0x27, 4, true, OK},
      {"KEK 0x67", u"KEK", &kGlobal, 0x67, 4, true, OK},
      {"KEK 0x37", u"KEK", &kGlobal, 0x37, 4, true, BAD},
      {"KEK 0x07", u"KEK", &kGlobal, 0x07, 4, true, BAD},
      {"PK 0x27", u"PK", &kGlobal, 0x27, 4, true, OK},
      {"OsRecoveryOrder 0x27", u"OsRecoveryOrder", &kGlobal, 0x27, 4, true, OK},
      {"dbDefault 0x06", u"dbDefault", &kGlobal, 0x06, 4, true, OK},
      {"HwErrRecSupport 0x07", u"HwErrRecSupport", &kGlobal, 0x07, 4, true, OK},
      {"Setup (unlisted)", u"Setup", &kGlobal, 0x07, 4, true, BAD},
      {"db under the global GUID", u"db", &kGlobal, 0x27, 4, true, BAD},
      {"hw error bit on a global name", u"BootOrder", &kGlobal, 0x0F, 4, true, BAD},
  };
  Run(std::begin(cases), std::end(cases));
}

// Patterns are matched on length first: "Boot****" has 8 characters, so "Boot00001" with 9 and
// "Boot001" with 7 both fail. Digits may be of either case, but the prefix may not change case. A
// matching name must still carry the pattern's word, which is 0x06 for PlatformRecovery and 0x07
// for the others.
TEST_F(ValidateVariableParametersTest, NumberedGlobalVariables) {
  const Case cases[] = {
      {"Boot000A", u"Boot000A", &kGlobal, 0x07, 4, true, OK},
      {"Boot000a (lower-case digit)", u"Boot000a", &kGlobal, 0x07, 4, true, OK},
      {"BootFFFF", u"BootFFFF", &kGlobal, 0x07, 4, true, OK},
      {"Boot0000 with append", u"Boot0000", &kGlobal, 0x47, 4, true, OK},
      {"Boot000G", u"Boot000G", &kGlobal, 0x07, 4, true, BAD},
      {"Boot000g", u"Boot000g", &kGlobal, 0x07, 4, true, BAD},
      {"Boot00001 (five digits)", u"Boot00001", &kGlobal, 0x07, 4, true, BAD},
      {"Boot001 (three digits)", u"Boot001", &kGlobal, 0x07, 4, true, BAD},
      {"Boot (no digits)", u"Boot", &kGlobal, 0x07, 4, true, BAD},
      {"Boot**** (the pattern itself)", u"Boot****", &kGlobal, 0x07, 4, true, BAD},
      {"Boot 001 (space)", u"Boot 001", &kGlobal, 0x07, 4, true, BAD},
      {"boot0001 (case)", u"boot0001", &kGlobal, 0x07, 4, true, BAD},
      {"Boot0001 0x06", u"Boot0001", &kGlobal, 0x06, 4, true, BAD},
      {"Driver12aB", u"Driver12aB", &kGlobal, 0x07, 4, true, OK},
      {"Key0000", u"Key0000", &kGlobal, 0x07, 4, true, OK},
      {"SysPrep9999", u"SysPrep9999", &kGlobal, 0x07, 4, true, OK},
      {"PlatformRecovery0000 0x06", u"PlatformRecovery0000", &kGlobal, 0x06, 4, true, OK},
      {"PlatformRecovery0000 0x07", u"PlatformRecovery0000", &kGlobal, 0x07, 4, true, BAD},
      {"Boot0001 under a vendor GUID is just a vendor variable", u"Boot0001", &kVendor, 0x06, 4,
       true, OK},
  };
  Run(std::begin(cases), std::end(cases));
}

// KEK carries 0x27, the right word for this GUID, so its refusal rests on the name alone.
// dbDefault fails with both 0x27 and its global word 0x06, which shows that the global table is
// not consulted here.
TEST_F(ValidateVariableParametersTest, SecurityDatabases) {
  const Case cases[] = {
      {"db 0x27", u"db", &kSecDb, 0x27, 4, true, OK},
      {"db 0x67", u"db", &kSecDb, 0x67, 4, true, OK},
      {"db 0x07", u"db", &kSecDb, 0x07, 4, true, BAD},
      {"db 0x37", u"db", &kSecDb, 0x37, 4, true, BAD},
      {"dbx 0x27", u"dbx", &kSecDb, 0x27, 4, true, OK},
      {"dbt 0x27", u"dbt", &kSecDb, 0x27, 4, true, OK},
      {"dbr 0x27", u"dbr", &kSecDb, 0x27, 4, true, OK},
      {"DB (case)", u"DB", &kSecDb, 0x27, 4, true, BAD},
      {"dbDefault", u"dbDefault", &kSecDb, 0x27, 4, true, BAD},
      {"dbDefault with its global attributes", u"dbDefault", &kSecDb, 0x06, 4, true, BAD},
      {"KEK under the database GUID", u"KEK", &kSecDb, 0x27, 4, true, BAD},
  };
  Run(std::begin(cases), std::end(cases));
}

// Bit 0x08 triggers the record rules, not the GUID: "Report" passes under the hardware error GUID
// with 0x07 and fails with 0x0F. Once the bit is set, both the GUID and the 12-character name, 8
// of prefix and 4 digits, must fit.
TEST_F(ValidateVariableParametersTest, HardwareErrorRecords) {
  const Case cases[] = {
      {"HwErrRec000f", u"HwErrRec000f", &kHwErr, 0x0F, 4, true, OK},
      {"HwErrRecABCD", u"HwErrRecABCD", &kHwErr, 0x0F, 4, true, OK},
      {"HwErrRec0001 with append", u"HwErrRec0001", &kHwErr, 0x4F, 4, true, OK},
      {"HwErrRec0001 under a vendor GUID", u"HwErrRec0001", &kVendor, 0x0F, 4, true, BAD},
      {"HwErrRec0001 under the global GUID", u"HwErrRec0001", &kGlobal, 0x0F, 4, true, BAD},
      {"hwerrrec0001 (case)", u"hwerrrec0001", &kHwErr, 0x0F, 4, true, BAD},
      {"HwErrRec001 (11 characters)", u"HwErrRec001", &kHwErr, 0x0F, 4, true, BAD},
      {"HwErrRec00001 (13 characters)", u"HwErrRec00001", &kHwErr, 0x0F, 4, true, BAD},
      {"HwErrRec000G", u"HwErrRec000G", &kHwErr, 0x0F, 4, true, BAD},
      {"HwErrRex0001 (prefix)", u"HwErrRex0001", &kHwErr, 0x0F, 4, true, BAD},
      {"Report without the hw error bit", u"Report", &kHwErr, 0x07, 4, true, OK},
      {"Report with the hw error bit", u"Report", &kHwErr, 0x0F, 4, true, BAD},
  };
  Run(std::begin(cases), std::end(cases));
}

// At runtime a nonzero word needs the non-volatile bit 0x01 whatever the rule setting, and the
// runtime bit 0x04 while EnforceRuntimeAccess is 1. Deletions of size 0 are held to this too, but
// a word of 0 passes. BootCurrent is refused with its own table word 0x06, because that word lacks
// 0x01.
TEST_F(ValidateVariableParametersTest, RuntimeModeNeedsNonVolatileAndRuntimeAccess) {
  const Case cases[] = {
      {"0x06 at runtime", u"Setup", &kVendor, 0x06, 4, true, BAD, 1, 1},
      {"0x06 at runtime, rule off", u"Setup", &kVendor, 0x06, 4, true, BAD, 1, 0},
      {"0x06 deletion at runtime (step precedes deletions)", u"Setup", &kVendor, 0x06, 0, false,
       BAD, 1, 1},
      {"0x03 at runtime, rule on", u"Setup", &kVendor, 0x03, 4, true, BAD, 1, 1},
      {"0x03 deletion at runtime, rule on", u"Setup", &kVendor, 0x03, 0, false, BAD, 1, 1},
      {"0x03 at runtime, rule off", u"Setup", &kVendor, 0x03, 4, true, OK, 1, 0},
      {"0x07 at runtime", u"Setup", &kVendor, 0x07, 4, true, OK, 1, 1},
      {"0 at runtime", u"Setup", &kVendor, 0x00, 0, false, OK, 1, 1},
      {"0 with data at runtime", u"Setup", &kVendor, 0x00, 4, true, OK, 1, 1},
      {"BootOrder 0x07 at runtime", u"BootOrder", &kGlobal, 0x07, 4, true, OK, 1, 1},
      {"BootCurrent 0x06 at runtime", u"BootCurrent", &kGlobal, 0x06, 4, true, BAD, 1, 1},
      {"0x06 before runtime", u"Setup", &kVendor, 0x06, 4, true, OK, 0, 1},
      {"0x03 before runtime", u"Setup", &kVendor, 0x03, 4, true, OK, 0, 1},
  };
  Run(std::begin(cases), std::end(cases));
}

// Every entry of the three tables, as a request: its name (a pattern's "****" as four hex
// digits) under its GUID is accepted with its own attribute word, with append aside, and
// refused with the non-volatile bit flipped. The tables end with a null name, and no name is
// listed twice, so table order cannot hide an entry.
TEST_F(ValidateVariableParametersTest, EveryTableEntryIsAcceptedWithItsOwnAttributesOnly) {
  // `size` counts the null entry, `names` does not. `names` is written by hand, so adding or
  // removing a table entry means changing the number below as well.
  struct Table {
    const VariableAttributeEntry *entries;
    std::size_t size;
    const EFI_GUID *guid;
    std::size_t names; // the names the policy accepts under `guid` through this table
  };
  const UINT8 data[4] = {1, 2, 3, 4};
  // No mode is set here, so the requests depend on the reset in SetUp: at runtime the entries with
  // 0x06 would be refused.
  for (const Table &table :
       {Table{GlobalVariableTable, std::size(GlobalVariableTable), &kGlobal, 35},
        Table{NumberedVariableTable, std::size(NumberedVariableTable), &kGlobal, 5},
        Table{SecurityDatabaseTable, std::size(SecurityDatabaseTable), &kSecDb, 4}}) {
    // Must stop the test on failure, since the loops below end only at a null name and would
    // otherwise run off the array.
    ASSERT_EQ(table.entries[table.size - 1].Name, nullptr) << "the table ends with a null name";
    std::size_t accepted = 0;
    for (const VariableAttributeEntry *e = table.entries; e->Name != nullptr; ++e) {
      std::u16string name(e->Name);
      // Turns "Boot****" into "Boot00aF", with digits of both cases; the pattern text itself would
      // be refused because '*' is no hexadecimal digit.
      if (name.size() > 4 && name.ends_with(u"****")) {
        name.replace(name.size() - 4, 4, u"00aF");
      }
      // Narrows each character for the failure messages, which is lossless while the table names
      // stay ASCII.
      const std::string what(name.begin(), name.end());
      EXPECT_STATUS(ValidateVariableParameters(name.c_str(), table.guid, e->Attributes, 4, data),
                    OK)
          << what;
      EXPECT_STATUS(ValidateVariableParameters(name.c_str(), table.guid,
                                               e->Attributes | EFI_VARIABLE_APPEND_WRITE, 4, data),
                    OK)
          << what << " with append";
      // 0x07 becomes 0x06, 0x06 becomes 0x07 and 0x27 becomes 0x26. Bit 0x02 stays set and data is
      // present, so the request is no deletion and the table has to refuse it.
      EXPECT_STATUS(
          ValidateVariableParameters(name.c_str(), table.guid, e->Attributes ^ 0x01, 4, data), BAD)
          << what << " with the non-volatile bit flipped";
      // Compares each pair once, as strings, because comparing the pointers would not compare the
      // text. Patterns are compared as written, "****" included.
      for (const VariableAttributeEntry *later = e + 1; later->Name != nullptr; ++later) {
        EXPECT_NE(std::u16string(e->Name), std::u16string(later->Name)) << "listed twice";
      }
      ++accepted;
    }
    // Catches a null name in the middle of a table, which would end the walk early and hide the
    // entries behind it.
    EXPECT_EQ(accepted, table.names);
  }
}

TEST(NameRules, NumberedPatternsAndHardwareErrorNames) {
  EXPECT_TRUE(MatchNumberedPattern(u"Key****", u"Key12Ef"));
  EXPECT_FALSE(MatchNumberedPattern(u"Key****", u"Kez1234"));
  EXPECT_FALSE(MatchNumberedPattern(u"Key****", u"Key123"));
  // Length and digits both fit here; the refusal comes from the pattern having no prefix before
  // its four digits.
  EXPECT_FALSE(MatchNumberedPattern(u"****", u"1234")) << "four characters or fewer never match";
  EXPECT_TRUE(IsHardwareErrorRecordName(u"HwErrRec09aF"));
  EXPECT_FALSE(IsHardwareErrorRecordName(u"HwErrRec"));
  EXPECT_FALSE(IsHardwareErrorRecordName(u"HWErrRec0000"));
  // The first and last character of each accepted range.
  for (CHAR16 c : std::u16string(u"09AFaf")) {
    EXPECT_TRUE(IsHexDigit(c)) << static_cast<int>(c);
  }
  // The direct neighbours of the three ranges, then the pattern's '*' and U+0660, a digit in
  // Unicode but outside ASCII. Keep the \x escape last, as it would swallow a hexadecimal digit
  // placed after it.
  for (CHAR16 c : std::u16string(u"/:@G`g*\x0660")) {
    // Cast so that the message shows the character's code, since a narrow stream does not print a
    // char16_t as text.
    EXPECT_FALSE(IsHexDigit(c)) << static_cast<int>(c);
  }
}

} // namespace
