// The smi script (script/smi_script.h) run on a booted machine by itself, without the tool:
// its answers, and what its requests did to the driver, read back through the machine.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/json_values.h"
#include "host/text.h"
#include "script/smi_script.h"
#include "tests/driver_machine.h"
#include "tests/status_check.h"

namespace {

using testkit::Bytes;
using testkit::kTestVendor;
namespace smi = testkit::smi;

const std::string kVendor = GuidToString(kTestVendor);

std::string Hex(const Bytes &bytes) {
  return HexString(bytes.data(), bytes.size());
}

// The reply to a GetVariable request for `name` that finds `data` with `attributes`.
Bytes GetReply(std::u16string_view name, UINT32 attributes, const Bytes &data) {
  Bytes reply = smi::VariableRequest(SMI_GET_VARIABLE, smi::Name(name), attributes, data);
  smi::PutU64(reply, SMI_STATUS, EFI_SUCCESS);
  return reply;
}

// The lines, each followed by a newline, as Run writes them.
std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) {
    text += line + "\n";
  }
  return text;
}

// A machine booted over a committed area holding Boot = 01 02, and a script over it.
class SmiScriptTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_STATUS(machine_.Boot(), EFI_SUCCESS); }

  // The script run over `input` as a file: what it wrote, and how many lines it read.
  std::string RunOver(const std::string &input, std::uint64_t *lines = nullptr) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::tmpfile(), &std::fclose);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) {
      return "";
    }
    EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), file.get()), input.size());
    std::fflush(file.get());
    std::rewind(file.get());
    std::ostringstream out;
    const std::uint64_t read = script_.Run(fileno(file.get()), out);
    if (lines != nullptr) {
      *lines = read;
    }
    return out.str();
  }

  DriverMachine machine_{testkit::AreaImage({{u"Boot", "\x01\x02"}})};
  SmiScript script_{machine_};
};

TEST_F(SmiScriptTest, AGoodScriptIsAnsweredLineByLineAndReachesTheDriver) {
  const std::string fan = " Fan " + kVendor;
  std::uint64_t read = 0;
  const std::string out = RunOver("smm-set" + fan + " NV,BS,RT aabbcc\r\n" + "buffer " +
                                      Hex(smi::GetRequest(u"Fan", 3)) + "\n" + "smm-get" + fan +
                                      " 16\n" + "smm-get" + fan + " 1\n" + "flash-stats",
                                  &read);
  EXPECT_EQ(read, 5u);
  // The write reached the flash, and the totals are the part's own.
  const FlashCounters counters = machine_.Part().Counters();
  EXPECT_GT(counters.ProgramOperations, 0u);
  EXPECT_EQ(out, Joined({"{\"status\": \"Success\"}",
                         "{\"buffer\": \"" + Hex(GetReply(u"Fan", 7, {0xAA, 0xBB, 0xCC})) + "\"}",
                         "{\"status\": \"Success\", \"attributes\": 7, \"size\": 3, \"data\": "
                         "\"aabbcc\"}",
                         "{\"status\": \"Buffer Too Small\", \"size\": 3}",
                         JsonText({{"flash", FlashJson(counters)}})}));
  // Read back through the machine itself, not through the script.
  const testkit::SmiReply fanNow = testkit::SmiGet(machine_, u"Fan");
  EXPECT_STATUS(fanNow.Status, EFI_SUCCESS);
  EXPECT_EQ(fanNow.Data, Bytes({0xAA, 0xBB, 0xCC}));
}

// Each line would change the store if it were sent: a malformed one is answered with its error
// and nothing reaches the driver or the flash; the line after it is answered as usual.
TEST_F(SmiScriptTest, AMalformedLineIsAnsweredWithItsErrorAndNeverSent) {
  const std::string setFan = Hex(smi::SetRequest(u"Fan", "x"));
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"smm-set Fan " + kVendor + " NV,BS 0g", "smm-set: HEX must be hex digits, two per byte"},
      {"smm-set Fan " + kVendor + " NV,XX 00",
       "smm-set: ATTRS must be a number or names such as NV,BS,RT, got 'NV,XX'"},
      {"smm-set Fan " + kVendor.substr(1) + " NV,BS 00",
       "smm-set: GUID must be in registry format, got '" + kVendor.substr(1, 32) + "...' (35 " +
           "bytes)"},
      {"smm-set Fan " + kVendor + " NV,BS", "smm-set takes NAME GUID ATTRS HEX"},
      {"buffer " + setFan + " 8", "buffer: OFFSET must be 0 to 7, got '8'"},
      {"buffer " + setFan + "0", "buffer: HEX must be hex digits, two per byte"},
      {"buffer " + setFan + " 0 0x1000001",
       "buffer: SIZE must be a number up to 0x1000000, got '0x1000001'"},
      {"smram-buffer " + setFan + " 0", "smram-buffer takes HEX"},
      {"set Fan", "unknown command 'set': buffer, smram-buffer, ready-to-lock, "
                  "runtime-access-override, smm-set, smm-get, board-item, board-service, cmos, "
                  "flash-stats"},
  };
  const std::string getBoot = "buffer " + Hex(smi::GetRequest(u"Boot", 2));
  const std::string bootReply = "{\"buffer\": \"" + Hex(GetReply(u"Boot", 7, {0x01, 0x02})) + "\"}";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const UINT64 programmed = machine_.Part().Counters().ProgramOperations;
    EXPECT_EQ(script_.Answer(c.line), "{\"error\": \"" + c.error + "\"}");
    EXPECT_EQ(machine_.Part().Counters().ProgramOperations, programmed);
    EXPECT_STATUS(testkit::SmiGet(machine_, u"Fan").Status, EFI_NOT_FOUND);
    EXPECT_EQ(RunOver(c.line + "\n" + getBoot + "\n"),
              Joined({"{\"error\": \"" + c.error + "\"}", bootReply}));
  }
}

// A well-formed request the driver refuses: the script answers with the driver's status, in
// the buffer's status word or as the call's status, and the store is left as it was.
TEST_F(SmiScriptTest, ARequestTheDriverRefusesIsAnsweredWithItsStatus) {
  const Bytes lockBoot = smi::LockRequest(u"Boot");
  Bytes refusedLock = lockBoot;
  smi::PutU64(refusedLock, SMI_STATUS, EFI_ACCESS_DENIED);
  const std::string out = RunOver(
      // Runtime access without boot-services access.
      "smm-set Fan " + kVendor + " NV,RT 00\n" +
      // A lock after ready-to-lock.
      "ready-to-lock\nbuffer " + Hex(lockBoot) + "\n" +
      // Inside SMRAM the buffer is refused before the handler reads it: nothing is written.
      "smram-buffer " + Hex(smi::SetRequest(u"Fan", "x")) + "\n");
  EXPECT_EQ(out, Joined({"{\"status\": \"Invalid Parameter\"}", "{\"status\": \"Success\"}",
                         "{\"buffer\": \"" + Hex(refusedLock) + "\"}",
                         "{\"buffer\": \"" + Hex(smi::SetRequest(u"Fan", "x")) + "\"}"}));
  EXPECT_STATUS(testkit::SmiGet(machine_, u"Fan").Status, EFI_NOT_FOUND);
  EXPECT_STATUS(testkit::SmiSet(machine_, u"Boot", kTestVendor, smi::kNv, {0x03}), EFI_SUCCESS);
}

} // namespace
