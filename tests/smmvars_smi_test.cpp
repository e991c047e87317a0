// smmvars smi: scripted sessions of communication buffers and SMM-side calls against the
// driver booted over an image, run as a program.
#include <sys/resource.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_variables.h"
#include "efi/le.h"
#include "host/text.h"
#include "machine/smi_requests.h"
#include "tests/smmvars_cli_fixture.h"

namespace cli_test {
namespace {

using smi_request::Bytes;

// The optional is dereferenced as the program starts, before a test can report anything, so
// kVendor must be text that ParseGuid accepts.
const EFI_GUID kVendorGuid = *ParseGuid(kVendor);

// Expected answers are compared with the tool's output as whole strings, so the digits here must
// have the same letter case as those the tool prints.
std::string Hex(const Bytes &bytes) {
  return HexString(bytes.data(), bytes.size());
}

// getline drops each newline and yields nothing after a final one, so the size of the result is
// the number of answers. An empty line in the middle still counts, which keeps the indexes in step
// with the script.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A GetVariable request for NAME under the vendor GUID with `room` bytes of data.
Bytes GetRequest(std::u16string_view name, UINT64 room) {
  // A get carries no attributes and no data of its own. The room goes in as the explicit size,
  // which is how a request can ask for more bytes than it supplies.
  return smi_request::VariableRequest(SMI_GET_VARIABLE, smi_request::Name(name), 0, {}, room,
                                      kVendorGuid);
}
// Its reply when the variable holds `data` with `attributes`.
Bytes GetReply(std::u16string_view name, UINT32 attributes, const Bytes &data) {
  // The reply is built as a request and then given a status, because the driver answers in the
  // same buffer and the name and GUID must come back as sent. The scripts ask for exactly the 2
  // bytes Boot holds, so the data fills the requested room.
  Bytes reply = smi_request::VariableRequest(SMI_GET_VARIABLE, smi_request::Name(name), attributes,
                                             data, std::nullopt, kVendorGuid);
  smi_request::PutU64(reply, SMI_STATUS, EFI_SUCCESS);
  return reply;
}
// Unlike a get, no explicit size is given here, since the data itself is what the request carries.
Bytes SetRequest(std::u16string_view name, UINT32 attributes, const Bytes &data) {
  return smi_request::VariableRequest(SMI_SET_VARIABLE, smi_request::Name(name), attributes, data,
                                      std::nullopt, kVendorGuid);
}
Bytes LockRequest(std::u16string_view name) {
  return smi_request::NameRequest(SMI_LOCK_VARIABLE, smi_request::Name(name), kVendorGuid);
}
// The status word a reply carries, as the tool printed it.
EFI_STATUS StatusOfBuffer(const std::string &line, std::size_t skipped = 0) {
  // The status is a little-endian 64-bit word at the start of the request, hence 16 hex digits.
  // For instance "0200000000000080" reads as 0x8000000000000002, which is EFI_INVALID_PARAMETER.
  // `skipped` counts bytes, so it is doubled to step over digits.
  const std::optional<std::string> hex = JsonValue(line, "buffer");
  EXPECT_TRUE(hex.has_value()) << line;
  const std::optional<std::string> bytes = ParseHex(hex.value_or("").substr(2 * skipped, 16));
  EXPECT_TRUE(bytes.has_value() && bytes->size() == 8) << line;
  // EFI_SUCCESS is only a filler for an unreadable line. The expectation above has already failed
  // the test by then, so the filler cannot turn a bad answer into a pass.
  return bytes && bytes->size() == 8 ? ReadU64(reinterpret_cast<const UINT8 *>(bytes->data()))
                                     : EFI_SUCCESS;
}

// Shared by the parameterised scripts and the single tests below. Each test builds its own image,
// runs one or more sessions on it, and may then inspect the file with ValueOf or ReadBytes.
class SmmvarsSmi : public SmmvarsCli {
protected:
  // A one-area image holding Boot = 0102 (NV,BS) under the vendor GUID.
  fs::path Image() const {
    const fs::path image = Path("store.img");
    // The size matters to the power-cut test further down, which makes an erased image of the same
    // 0x10000 bytes by hand.
    Ok({"create", image.string(), "--size", "0x10000"});
    Set(image, "Boot", "0102");
    return image;
  }
};

// One session: the lines fed to standard input and the answers expected for them. Each script line
// produces exactly one answer, errors included, so both vectors must have the same length.
// Attributes appear as numbers in answers: NV is 1, BS is 2 and RT is 4, so NV,BS,RT reads back as
// 7, BS,RT as 6 and NV,BS as 3.
struct ScriptCase {
  const char *name;
  std::vector<std::string> script;
  std::vector<std::string> answers; // after the boot line
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScriptCase. Without it a failing case would be described by a dump of the object's bytes.
void PrintTo(const ScriptCase &c, std::ostream *out) {
  *out << c.name;
}

class SmmvarsSmiScripts : public SmmvarsSmi, public ::testing::WithParamInterface<ScriptCase> {};

// Runs the whole script in one process, so state set by an early line is visible to later ones.
// Comparing complete vectors catches a missing, extra or reordered answer as well as a wrong one.
TEST_P(SmmvarsSmiScripts, EachLineIsAnsweredInOrder) {
  const ScriptCase &c = GetParam();
  std::string input;
  for (const std::string &line : c.script) {
    input += line + "\n";
  }
  const Result r = Run({"smi", Image().string()}, input);
  EXPECT_EQ(r.exit, 0) << r.err;
  // The tool reports the boot before it answers any line, so that line is put in front here rather
  // than repeated in every case.
  std::vector<std::string> expected = {"{\"boot\": \"Success\"}"};
  expected.insert(expected.end(), c.answers.begin(), c.answers.end());
  EXPECT_EQ(Lines(r.out), expected) << r.err;
}

// Built from kVendorGuid during static initialisation, which follows declaration order within a
// source file, so it must stay below that constant.
const std::string kGetBoot = "buffer " + Hex(GetRequest(u"Boot", 2));
// The leading space lets this be appended straight to a command word such as "smm-get".
const std::string kSmmName = std::string(" Boot ") + kVendor;
// Also starts with a space. The value is 14 hex digits, or 7 bytes, which is the size the CMOS
// case asks for when it reads the page back.
const std::string kSetupPage =
    " SecureBootSetup 7B59104A-C00D-4158-87FF-F04D6396A915 NV,BS 00010100040404";

// The suite has no prefix, and the lambda at the end turns each case's name into its test name, so
// names must be unique and alphanumeric. Where a case has several lines, their order is part of
// the test: the CMOS case sets register 0x77 first and expects the write to stay refused, then
// sets 0x78 and expects it to pass. In the short unaligned case 11 bytes are sent and 5 are
// skipped, leaving 6. The malformed case ends with a valid get to show that the session survived.
INSTANTIATE_TEST_SUITE_P(
    , SmmvarsSmiScripts,
    ::testing::Values(
        ScriptCase{"GetVariableBuffer",
                   {kGetBoot},
                   {"{\"buffer\": \"" + Hex(GetReply(u"Boot", 3, {1, 2})) + "\"}"}},
        // At offset 3 the request starts 5 bytes in, at the next multiple of 8; those bytes
        // stay as they are.
        ScriptCase{"UnalignedBuffer",
                   {"buffer eeeeeeeeee" + Hex(GetRequest(u"Boot", 2)) + " 3"},
                   {"{\"buffer\": \"eeeeeeeeee" + Hex(GetReply(u"Boot", 3, {1, 2})) + "\"}"}},
        // Fewer than 8 bytes once aligned: the buffer is left untouched.
        ScriptCase{"UnalignedBufferTooShort",
                   {"buffer eeeeeeeeee03000000000000 3"},
                   {"{\"buffer\": \"eeeeeeeeee03000000000000\"}"}},
        // A size that does not match the request is refused in the buffer's status word.
        ScriptCase{
            "BufferSizeShorterThanTheRequest",
            {kGetBoot + " 0 48"},
            {"{\"buffer\": \"0200000000000080" + Hex(GetRequest(u"Boot", 2)).substr(16) + "\"}"}},
        // Inside SMRAM the platform's validation refuses the buffer: nothing is written.
        ScriptCase{"SmramBuffer",
                   {"smram-buffer " + Hex(GetRequest(u"Boot", 2))},
                   {"{\"buffer\": \"" + Hex(GetRequest(u"Boot", 2)) + "\"}"}},
        ScriptCase{
            "SmmSetThenGetThroughTheSmmProtocol",
            {"smm-set Fan " + std::string(kVendor) + " NV,BS,RT aabbcc",
             "smm-get Fan " + std::string(kVendor) + " 16", "smm-get" + kSmmName + " 1",
             "smm-get Nope " + std::string(kVendor) + " 4"},
            {"{\"status\": \"Success\"}",
             "{\"status\": \"Success\", \"attributes\": 7, \"size\": 3, \"data\": \"aabbcc\"}",
             "{\"status\": \"Buffer Too Small\", \"size\": 2}", "{\"status\": \"Not Found\"}"}},
        // A session is one boot: a volatile variable lives until it ends (set refuses one,
        // as no image holds it).
        ScriptCase{"VolatileWritesLastTheSession",
                   {"smm-set Fan " + std::string(kVendor) + " BS,RT 0a",
                    "smm-get Fan " + std::string(kVendor) + " 4"},
                   {"{\"status\": \"Success\"}",
                    "{\"status\": \"Success\", \"attributes\": 6, \"size\": 1, \"data\": \"0a\"}"}},
        // The setup page may be written only while register 0x78 of the RTC CMOS has bit 0x04
        // set (no user is present, nothing is at runtime): the register the line names is set.
        ScriptCase{"CmosRegisterReachesTheDriver",
                   {"smm-set" + kSetupPage, "cmos 0x77 0x04", "smm-set" + kSetupPage,
                    "cmos 0x78 0x04", "smm-set" + kSetupPage,
                    "smm-get SecureBootSetup 7B59104A-C00D-4158-87FF-F04D6396A915 7"},
                   {"{\"status\": \"Write Protected\"}", "{\"status\": \"Success\"}",
                    "{\"status\": \"Write Protected\"}", "{\"status\": \"Success\"}",
                    "{\"status\": \"Success\"}",
                    "{\"status\": \"Success\", \"attributes\": 3, \"size\": 7, \"data\": "
                    "\"00010100040404\"}"}},
        ScriptCase{"RuntimeAccessOverride",
                   {"runtime-access-override 1", "runtime-access-override 0"},
                   {"{\"status\": \"Success\"}", "{\"status\": \"Success\"}"}},
        // Every malformed line gets an error and the session goes on.
        ScriptCase{
            "MalformedLines",
            {"bogus",
             "",
             "buffer",
             "buffer 0g",
             "buffer 00 8",
             "buffer 00 0 0x2000000",
             "smram-buffer",
             "ready-to-lock now",
             "runtime-access-override 2",
             "smm-set Fan " + std::string(kVendor) + " NV,BS",
             "smm-set Fan " + std::string(kVendor) + " XX 00",
             "smm-get Boot not-a-guid 4",
             "smm-get" + kSmmName + " many",
             "board-item",
             "board-item 0x7g 00",
             "board-item 1 0",
             "board-service",
             "board-service on",
             "cmos 0x78",
             "cmos 0x80 1",
             "cmos 0x78 0x100",
             kGetBoot},
            {"{\"error\": \"unknown command 'bogus': buffer, smram-buffer, ready-to-lock, "
             "runtime-access-override, smm-set, smm-get, board-item, board-service, cmos, "
             "flash-stats\"}",
             "{\"error\": \"empty line\"}",
             "{\"error\": \"buffer takes HEX [OFFSET [SIZE]]\"}",
             "{\"error\": \"buffer: HEX must be hex digits, two per byte\"}",
             "{\"error\": \"buffer: OFFSET must be 0 to 7, got '8'\"}",
             "{\"error\": \"buffer: SIZE must be a number up to 0x1000000, got '0x2000000'\"}",
             "{\"error\": \"smram-buffer takes HEX\"}",
             "{\"error\": \"ready-to-lock takes no argument\"}",
             "{\"error\": \"runtime-access-override takes 0 or 1\"}",
             "{\"error\": \"smm-set takes NAME GUID ATTRS HEX\"}",
             "{\"error\": \"smm-set: ATTRS must be a number or names such as NV,BS,RT, got 'XX'\"}",
             "{\"error\": \"smm-get: GUID must be in registry format, got 'not-a-guid'\"}",
             "{\"error\": \"smm-get: SIZE must be a number up to 0x1000000, got 'many'\"}",
             "{\"error\": \"board-item takes ID HEX\"}",
             "{\"error\": \"board-item: ID must be a number, got '0x7g'\"}",
             "{\"error\": \"board-item: HEX must be hex digits, two per byte\"}",
             "{\"error\": \"board-service takes off\"}",
             "{\"error\": \"board-service takes off\"}",
             "{\"error\": \"cmos takes REGISTER VALUE\"}",
             "{\"error\": \"cmos: REGISTER must be a number up to 0x7F, got '0x80'\"}",
             "{\"error\": \"cmos: VALUE must be a number up to 0xFF, got '0x100'\"}",
             "{\"buffer\": \"" + Hex(GetReply(u"Boot", 3, {1, 2})) + "\"}"}}),
    [](const auto &param) { return std::string(param.param.name); });

// Boot is locked before ready-to-lock and Other only after it, so the two writes at the end tell a
// lock that took effect from one that was refused.
TEST_F(SmmvarsSmi, AfterReadyToLockALockRequestIsRefusedAndEarlierLocksHold) {
  const fs::path image = Image();
  const std::string input = "buffer " + Hex(LockRequest(u"Boot")) + "\nready-to-lock\nbuffer " +
                            Hex(LockRequest(u"Other")) + "\nbuffer " +
                            Hex(SetRequest(u"Boot", 3, {9})) + "\nbuffer " +
                            Hex(SetRequest(u"Other", 3, {9})) + "\n";
  const Result r = Run({"smi", image.string()}, input);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  // The boot line plus five answers. This is an ASSERT because the indexing below would run past
  // the vector if an answer were missing.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(StatusOfBuffer(lines[1]), EFI_SUCCESS);
  EXPECT_EQ(lines[2], "{\"status\": \"Success\"}");
  EXPECT_EQ(StatusOfBuffer(lines[3]), EFI_ACCESS_DENIED);
  // Boot's lock was accepted earlier and still holds, so the write is refused by the variable's
  // protection.
  EXPECT_EQ(StatusOfBuffer(lines[4]), EFI_WRITE_PROTECTED);
  // The late lock on Other left no trace, so an ordinary write creates the variable.
  EXPECT_EQ(StatusOfBuffer(lines[5]), EFI_SUCCESS);
  // Reading the image after the session checks that the statuses match what was really stored.
  EXPECT_EQ(ValueOf(image, "Boot"), "0102");
  EXPECT_EQ(ValueOf(image, "Other"), "09");
}

// Takes the counters three times: after the boot, after a write and after a read. The answers at
// indexes 1, 3 and 5 are the counters, with the buffer replies between them.
TEST_F(SmmvarsSmi, FlashStatsAnswerTheSessionsTotalsSoFar) {
  const fs::path image = Image();
  const std::string input = "flash-stats\nbuffer " + Hex(SetRequest(u"Stats", 3, {1, 2, 3})) +
                            "\nflash-stats\nbuffer " + Hex(GetRequest(u"Stats", 3)) +
                            "\nflash-stats\nflash-stats now\n";
  const Result r = Run({"smi", image.string()}, input);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  // The totals include whatever start-up programmed, so the boot's figures serve as a baseline
  // instead of assuming zero.
  const std::uint64_t bootOps = JsonNumber(lines[1], "program_ops");
  const std::uint64_t bootBytes = JsonNumber(lines[1], "bytes_programmed");
  EXPECT_EQ(StatusOfBuffer(lines[2]), EFI_SUCCESS);
  // The write programmed its record; the read after it programmed nothing.
  EXPECT_GT(JsonNumber(lines[3], "program_ops"), bootOps);
  // Only a lower bound, 9 bytes above the baseline, because the record's exact overhead is not
  // what is being tested.
  EXPECT_GE(JsonNumber(lines[3], "bytes_programmed"), bootBytes + 3 + 6);
  // Comparing the whole line shows that the read changed none of the reported figures, not just
  // the two picked out above.
  EXPECT_EQ(lines[5], lines[3]);
  // JsonValue returns the text of the field, hence the quoted zero. It covers the session from its
  // boot on.
  EXPECT_EQ(JsonValue(lines[3], "erase_ops"), "0");
  EXPECT_EQ(lines[6], "{\"error\": \"flash-stats takes no argument\"}");
}

TEST_F(SmmvarsSmi, BoardItemsShowInReadsWhileTheBoardServiceIsInstalled) {
  // "Setup" reaching offset 0xC48, where item 0x8000000100007009 lies.
  Bytes setup(0xC49, 0x11);
  // The size is always explicit, since a get sends no data yet needs room for all 0xC49 bytes,
  // while a set passes the length of its data.
  auto request = [](UINT64 code, UINT32 attributes, const Bytes &data, UINT64 size) {
    return smi_request::VariableRequest(code, smi_request::Name(u"Setup"), attributes, data, size,
                                        SetupGuid);
  };
  // The array is 0xC49 bytes long, so offset 0xC48 is its last byte and the only one expected to
  // differ: 0x11 is stored and 0xB3 is shown.
  Bytes shown = setup;
  shown[0xC48] = 0xB3;
  auto reply = [&](const Bytes &data) {
    Bytes r = request(SMI_GET_VARIABLE, 7, data, data.size());
    smi_request::PutU64(r, SMI_STATUS, EFI_SUCCESS);
    return "{\"buffer\": \"" + Hex(r) + "\"}";
  };
  const std::string get = "buffer " + Hex(request(SMI_GET_VARIABLE, 0, {}, setup.size()));
  // Setup is stored once and then read three times: with a one-byte item, with a two-byte item and
  // with the service off. Because the stored 0x11 comes back in the later reads, the item must
  // alter only the reply and not the variable.
  const std::string input = "buffer " + Hex(request(SMI_SET_VARIABLE, 7, setup, setup.size())) +
                            "\nboard-item 0x8000000100007009 b3\n" + get +
                            "\nboard-item 0x8000000100007009 b4b4\n" + get +
                            "\nboard-service off\n" + get + "\nboard-service off\n";
  const Result r = Run({"smi", Image().string()}, input);
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(StatusOfBuffer(lines[1]), EFI_SUCCESS);
  EXPECT_EQ(lines[2], "{\"status\": \"Success\"}");
  EXPECT_EQ(lines[3], reply(shown));
  EXPECT_EQ(lines[4], "{\"status\": \"Success\"}") << "updated in place";
  EXPECT_EQ(lines[5], reply(setup)) << "a value of the wrong size leaves the stored byte";
  EXPECT_EQ(lines[6], "{\"status\": \"Success\"}");
  EXPECT_EQ(lines[7], reply(setup));
  EXPECT_EQ(lines[8], "{\"status\": \"Not Found\"}") << "nothing left to remove";
}

// Runs the same script twice on the same damaged file. The refused run has to come first, because
// the repair rewrites the image.
TEST_F(SmmvarsSmi, ADamagedImageIsRefusedUnlessRepairIsGiven) {
  // Zeroed first block: start-up would format an area that is not erased.
  const fs::path image = Image();
  std::vector<std::uint8_t> bytes = ReadBytes(image);
  std::fill(bytes.begin(), bytes.begin() + 0x1000, 0);
  WriteBytes(image, bytes);
  const std::string script = "smm-get" + kSmmName + " 4\n";
  const Result refused = Run({"smi", image.string()}, script);
  // Exit status 2 marks a refusal to start the session, unlike the 1 that a failed boot gives in
  // the erased-image test below.
  EXPECT_EQ(refused.exit, 2);
  EXPECT_NE(refused.err.find("--repair"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadBytes(image), bytes) << "nothing was changed";
  const Result repaired = Run({"smi", image.string(), "--repair"}, script);
  EXPECT_EQ(repaired.exit, 0) << repaired.err;
  // Only the boot line is checked, since the point is that the driver starts on the repaired
  // store, not what Boot then holds.
  EXPECT_EQ(Lines(repaired.out).front(), "{\"boot\": \"Success\"}");
  EXPECT_NE(ReadBytes(image), bytes) << "formatted";
}

// The same script runs read-only and then writable on one image. The read-only run must come
// first, as both are compared with the bytes taken at the start.
TEST_F(SmmvarsSmi, ReadOnlyLeavesTheImageAsItWasAndAWriteSessionSavesIt) {
  const fs::path image = Image();
  const std::vector<std::uint8_t> before = ReadBytes(image);
  const std::string script =
      "smm-set Boot " + std::string(kVendor) + " NV,BS 0303\nsmm-get" + kSmmName + " 4\n";
  const Result ro = Run({"smi", image.string(), "--read-only"}, script);
  EXPECT_EQ(ro.exit, 0) << ro.err;
  // The session sees its own write even though the file will not keep it, so read-only applies to
  // saving the image and not to the commands.
  EXPECT_EQ(Lines(ro.out).back(),
            "{\"status\": \"Success\", \"attributes\": 3, \"size\": 2, \"data\": \"0303\"}");
  EXPECT_EQ(ReadBytes(image), before);

  const Result rw = Run({"smi", image.string()}, script);
  EXPECT_EQ(rw.exit, 0) << rw.err;
  EXPECT_NE(ReadBytes(image), before);
  EXPECT_EQ(ValueOf(image, "Boot"), "0303");
}

// The boot succeeds here, so start-up on a valid image needs no flash operation and the cut at
// operation 1 lands in the first smm-set.
TEST_F(SmmvarsSmi, APowerCutStopsTheFlashAndEveryLaterLineIsStillAnswered) {
  const fs::path image = Image();
  const std::string script = "smm-set Boot " + std::string(kVendor) + " NV,BS 0303\nsmm-set Fan " +
                             std::string(kVendor) + " NV,BS 01\nsmm-get" + kSmmName + " 4\n";
  const Result r = Run({"smi", image.string(), "--power-cut-after", "1"}, script);
  // The exit status stays 0 although both writes fail: failures of single lines are reported in
  // their answers, not by the process.
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "{\"boot\": \"Success\"}");
  // Only the absence of success is required, which leaves the driver free to choose the error it
  // reports for a dead flash.
  EXPECT_NE(lines[1], "{\"status\": \"Success\"}");
  EXPECT_NE(lines[2], "{\"status\": \"Success\"}");
  EXPECT_EQ(JsonValue(lines[3], "status"), "Success") << lines[3];
  EXPECT_NE(r.err.find("power lost during flash operation 1"), std::string::npos) << r.err;
  // The reboot serves the old contents; the write never completed.
  EXPECT_EQ(ValueOf(image, "Boot"), "0102");
  // ValueOf returns the status text for a variable that does not exist, so this shows that Fan was
  // not created.
  EXPECT_EQ(ValueOf(image, "Fan"), "Not Found");
}

TEST_F(SmmvarsSmi, ThePowerCutCountsTheStartUpsFlashOperations) {
  // An erased image is formatted by start-up: the first erase is cut, the boot fails, the
  // lines are still answered, and the exit status says the boot failed.
  const fs::path image = Path("erased.img");
  // 0xFF in every byte is the erased state of NOR flash, so there is no store for the driver to
  // find.
  WriteBytes(image, std::vector<std::uint8_t>(0x10000, 0xFF));
  const Result r = Run({"smi", image.string(), "--power-cut-after", "1"},
                       "smm-get" + kSmmName + " 4\n" + kGetBoot + "\n");
  EXPECT_EQ(r.exit, 1);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_NE(lines[0], "{\"boot\": \"Success\"}");
  // Together with the line above, this requires a boot status to be reported and to be something
  // other than success.
  EXPECT_NE(JsonValue(lines[0], "boot"), std::nullopt) << lines[0];
  EXPECT_NE(JsonValue(lines[1], "error"), std::nullopt) << lines[1];
  // With no driver running, the buffer comes back exactly as it was sent, so its status word is
  // still the request's own.
  EXPECT_EQ(lines[2], "{\"buffer\": \"" + Hex(GetRequest(u"Boot", 2)) + "\"}");
  EXPECT_NE(r.err.find("the driver did not start"), std::string::npos) << r.err;
}

// A line longer than any request is answered with an error as it is read, never kept whole
// or split into words, and a long bad word is quoted by its first characters only; the lines
// after them are answered as usual.
TEST_F(SmmvarsSmi, HugeLinesAndWordsAreRefusedWithoutBeingKept) {
  const fs::path image = Image();
  // 100 MiB, or 104857600 bytes, is well over the 33554496-byte limit quoted in the answer, so
  // this line is rejected by length alone. The 1 MiB words below fit under the limit; they are
  // read and fail as words instead.
  const std::size_t hugeLine = 100u << 20;
  const std::size_t longWord = 1u << 20;
  const std::string input = std::string(hugeLine, 'A') + "\n" + std::string(longWord, 'B') + "\n" +
                            "buffer 00 " + std::string(longWord, '9') + "\n" + kGetBoot + "\n";
  const Result r = Run({"smi", image.string()}, input);
  // Messages are cut to 500 characters so that a failure does not print megabytes of echoed input.
  EXPECT_EQ(r.exit, 0) << r.err.substr(0, 500);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out.substr(0, 500);
  EXPECT_EQ(lines[1], "{\"error\": \"line 1 holds " + std::to_string(hugeLine) +
                          " bytes, more than the longest request (33554496 bytes); it was not "
                          "read\"}");
  // The word is quoted by its first 32 characters and its full length, which keeps the answer
  // short however long the input is.
  EXPECT_EQ(lines[2], "{\"error\": \"unknown command '" + std::string(32, 'B') + "...' (" +
                          std::to_string(longWord) +
                          " bytes): buffer, smram-buffer, ready-to-lock, runtime-access-override, "
                          "smm-set, smm-get, board-item, board-service, cmos, flash-stats\"}");
  EXPECT_EQ(lines[3], "{\"error\": \"buffer: OFFSET must be 0 to 7, got '" + std::string(32, '9') +
                          "...' (" + std::to_string(longWord) + " bytes)\"}");
  EXPECT_EQ(lines[4], "{\"buffer\": \"" + Hex(GetReply(u"Boot", 3, {1, 2})) + "\"}");
  // A bound, far above what the session needs, against reading the line whole: kept and
  // split into words, it took gigabytes.
  struct rusage usage {};
  // RUSAGE_CHILDREN covers all children this process has waited for, and its peak is that of the
  // largest one, not a sum. Tool runs from earlier tests in the same process therefore count too.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  // Linux gives ru_maxrss in KiB, so 512 << 10 is 524288 KiB, or 512 MiB.
  EXPECT_LT(usage.ru_maxrss, 512L << 10) << "peak resident size of a tool run, in KiB";
}

} // namespace
} // namespace cli_test
