// The Super I/O bracket: the exact port accesses of both sequences against the chip model,
// the register values they leave, the configuration mode restored as found, values written
// back computed from the values just read, and one bracketed SetVariable through the SMI
// interface with its full port log.
#include "services/sio_bracket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/board_variables.h"
#include "host/port_bus.h"
#include "platform/smm_ready_to_lock.h"
#include "tests/driver_machine.h"
#include "tests/status_check.h"

namespace {

using Log = std::vector<PortAccess>;

// The expected accesses, spelled out port by port.
void Select(Log &log, UINT8 device, UINT8 reg) {
  log.push_back(PortWrite(0x2E, 0x07));
  log.push_back(PortWrite(0x2F, device));
  log.push_back(PortWrite(0x2E, reg));
}
void Reads(Log &log, UINT8 device, UINT8 reg, UINT8 value) {
  Select(log, device, reg);
  log.push_back(PortRead(0x2F, value));
}
void Writes(Log &log, UINT8 device, UINT8 reg, UINT8 value) {
  Select(log, device, reg);
  log.push_back(PortWrite(0x2F, value));
}
void ProbeAndEnter(Log &log, UINT8 probed) {
  log.push_back(PortWrite(0x2E, 0x07));
  log.push_back(PortWrite(0x2F, 0x0B));
  log.push_back(PortWrite(0x2E, 0x07));
  log.push_back(PortRead(0x2F, probed));
  log.push_back(PortWrite(0x2E, 0x87));
  log.push_back(PortWrite(0x2E, 0x87));
}

// Register values the tests start the chip from: every bit the sequences change is visible.
void Seed(SuperIoChip &chip) {
  chip.SetRegister(0x0B, 0xE6, 0x12);
  chip.SetRegister(0x0D, 0xF0, 0x34);
  chip.SetRegister(0x08, 0x30, 0x00);
  chip.SetRegister(0x08, 0xF5, 0xFF);
  chip.SetRegister(0x08, 0xF6, 0x5A);
  chip.SetRegister(0x08, 0xF7, 0xFF);
}

// The opening sequence over a seeded chip; `probed` is what the probe reads (0xFF when the
// chip was outside configuration mode, which the sequence then leaves at its end).
Log OpenLog(UINT8 probed) {
  Log log;
  ProbeAndEnter(log, probed);
  Reads(log, 0x0B, 0xE6, 0x12);
  Writes(log, 0x0B, 0xE6, 0x52);
  Reads(log, 0x0D, 0xF0, 0x34);
  Writes(log, 0x0D, 0xF0, 0xB4);
  Reads(log, 0x08, 0x30, 0x00);
  Writes(log, 0x08, 0x30, 0x01);
  Reads(log, 0x08, 0xF5, 0xFF);
  Writes(log, 0x08, 0xF5, 0xFD);
  Reads(log, 0x08, 0xF6, 0x5A);
  Writes(log, 0x08, 0xF6, 0x00);
  Reads(log, 0x08, 0xF7, 0xFF);
  Writes(log, 0x08, 0xF7, 0xEF);
  Reads(log, 0x08, 0xF5, 0xFD); // read again: the value step 6 left
  Writes(log, 0x08, 0xF5, 0xF5);
  Reads(log, 0x08, 0xF6, 0x00);
  Writes(log, 0x08, 0xF6, 0x0F);
  if (probed == 0xFF) {
    log.push_back(PortWrite(0x2E, 0xAA));
  }
  return log;
}

// The closing sequence over the chip as the opening one left it.
Log CloseLog(UINT8 probed) {
  Log log;
  for (int i = 0; i < 5; ++i) {
    for (UINT8 byte : {0x55, 0xAA, 0x55, 0xAA}) {
      log.push_back(PortWrite(0xED, byte));
    }
  }
  ProbeAndEnter(log, probed);
  Reads(log, 0x0B, 0xE6, 0x52);
  Writes(log, 0x0B, 0xE6, 0x12);
  Reads(log, 0x08, 0x30, 0x01);
  Writes(log, 0x08, 0x30, 0x01);
  Writes(log, 0x08, 0xF6, 0x00);
  Reads(log, 0x08, 0xF7, 0xEF);
  Writes(log, 0x08, 0xF7, 0xEF);
  Reads(log, 0x08, 0x30, 0x01);
  Writes(log, 0x08, 0x30, 0x00);
  if (probed == 0xFF) {
    log.push_back(PortWrite(0x2E, 0xAA));
  }
  return log;
}

struct ModeCase {
  const char *Name;
  bool InConfigurationMode;
  UINT8 Probed;
};
void PrintTo(const ModeCase &c, std::ostream *out) {
  *out << c.Name;
}
class SioBracketModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SioBracketModes, EachSequenceMakesItsAccessesAndLeavesTheModeAsFound) {
  const ModeCase &c = GetParam();
  PortBus bus;
  const PortBus::Binding bound(&bus);
  SuperIoChip &chip = bus.SuperIo();
  Seed(chip);
  chip.SetConfigurationMode(c.InConfigurationMode);

  SioBracketOpen();
  const Log open = OpenLog(c.Probed);
  EXPECT_EQ(bus.Log(), open);
  // The probe (3 writes, 1 read), 2 entry writes, 16 register accesses of 4 port operations,
  // and the exit only when the chip was outside configuration mode.
  EXPECT_EQ(bus.Log().size(), 3u + 1 + 2 + 16 * 4 + (c.InConfigurationMode ? 0 : 1));
  EXPECT_EQ(chip.InConfigurationMode(), c.InConfigurationMode);
  // Inside the bracket.
  EXPECT_EQ(chip.Register(0x0B, 0xE6), 0x52);
  EXPECT_EQ(chip.Register(0x0D, 0xF0), 0xB4);
  EXPECT_EQ(chip.Register(0x08, 0x30), 0x01);
  EXPECT_EQ(chip.Register(0x08, 0xF5), 0xF5);
  EXPECT_EQ(chip.Register(0x08, 0xF6), 0x0F);
  EXPECT_EQ(chip.Register(0x08, 0xF7), 0xEF);

  bus.ClearLog();
  SioBracketClose();
  EXPECT_EQ(bus.Log(), CloseLog(c.Probed));
  EXPECT_EQ(chip.InConfigurationMode(), c.InConfigurationMode);
  EXPECT_EQ(chip.Register(0x0B, 0xE6), 0x12) << "bit 0x40 is set only inside the bracket";
  EXPECT_EQ(chip.Register(0x0D, 0xF0), 0xB4) << "bit 0x80 stays set";
  EXPECT_EQ(chip.Register(0x08, 0x30), 0x00);
  EXPECT_EQ(chip.Register(0x08, 0xF5), 0xF5);
  EXPECT_EQ(chip.Register(0x08, 0xF6), 0x00);
  EXPECT_EQ(chip.Register(0x08, 0xF7), 0xEF);
}

INSTANTIATE_TEST_SUITE_P(, SioBracketModes,
                         ::testing::Values(ModeCase{"ChipOutsideConfigurationMode", false, 0xFF},
                                           ModeCase{"ChipInConfigurationMode", true, 0x0B}),
                         [](const auto &param) { return std::string(param.param.Name); });

TEST(SioBracket, WithNoChipEveryReadIsFFAndTheValuesWrittenBackAreComputedFromIt) {
  PortBus bus;
  const PortBus::Binding bound(&bus);
  bus.SuperIo().SetPresent(false);
  SioBracketOpen();
  Log expected;
  ProbeAndEnter(expected, 0xFF);
  const struct {
    UINT8 Device, Register, Written;
  } steps[] = {{0x0B, 0xE6, 0xFF}, {0x0D, 0xF0, 0xFF}, {0x08, 0x30, 0xFF}, {0x08, 0xF5, 0xFD},
               {0x08, 0xF6, 0x00}, {0x08, 0xF7, 0xEF}, {0x08, 0xF5, 0xF7}, {0x08, 0xF6, 0x0F}};
  for (const auto &step : steps) {
    Reads(expected, step.Device, step.Register, 0xFF);
    Writes(expected, step.Device, step.Register, step.Written);
  }
  expected.push_back(PortWrite(0x2E, 0xAA));
  EXPECT_EQ(bus.Log(), expected);
}

// ---- Through the SMI interface ------------------------------------------------------------

using testkit::DriverMachine;
using testkit::kTestVendor;

TEST(SioBracket, OneSetVariableThroughTheSmiInterfaceMakesExactlyTheBracketsAccesses) {
  DriverMachine machine(testkit::AreaImage({}));
  ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
  SuperIoChip &chip = machine.Ports().SuperIo();
  Seed(chip);
  machine.Ports().ClearLog();

  ASSERT_STATUS(testkit::SmiSet(machine, u"Fan", kTestVendor, 0x07, {1, 2}), EFI_SUCCESS);
  Log expected = OpenLog(0xFF);
  const Log close = CloseLog(0xFF);
  expected.insert(expected.end(), close.begin(), close.end());
  EXPECT_EQ(machine.Ports().Log(), expected);
  EXPECT_EQ(machine.Ports().Log().size(), 71u + 63u);
  EXPECT_FALSE(chip.InConfigurationMode());
  EXPECT_EQ(chip.Register(0x0B, 0xE6) & 0x40, 0);
  EXPECT_EQ(chip.Register(0x0D, 0xF0) & 0x80, 0x80);

  // Bit 0x80 of device 0x0D stays set through later requests.
  ASSERT_STATUS(testkit::SmiSet(machine, u"Fan", kTestVendor, 0x07, {3}), EFI_SUCCESS);
  EXPECT_EQ(chip.Register(0x0D, 0xF0), 0xB4);
  EXPECT_EQ(chip.Register(0x0B, 0xE6), 0x12);
}

TEST(SioBracket, BracketsEveryRequestThatPassedTheChecksWhateverItsOutcome) {
  DriverMachine machine(testkit::AreaImage({}));
  ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
  ASSERT_STATUS(machine.SendStatus(testkit::smi::LockRequest(u"Locked")), EFI_SUCCESS);
  testkit::Bytes control(31, 0);
  control[0] = 1;
  ASSERT_STATUS(
      testkit::SmiSet(machine, SiBoardItemControl.Name, SiBoardItemControl.Guid, 0x07, control),
      EFI_SUCCESS);
  machine.Firmware().InstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
  const Log bracket = [] {
    Log log;
    ProbeAndEnter(log, 0xFF);
    return log;
  }();
  struct Case {
    const char *What;
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    testkit::Bytes Data;
    EFI_STATUS Status;
    bool Bracketed;
  };
  const Case cases[] = {
      {"a write that is stored", u"Fan", kTestVendor, 0x07, {1}, EFI_SUCCESS, true},
      {"a deletion of a variable that does not exist",
       u"Absent",
       kTestVendor,
       0x07,
       {},
       EFI_NOT_FOUND,
       true},
      {"a write the BootFlow hook takes and drops",
       BootFlow.Name,
       BootFlow.Guid,
       0x07,
       {6, 0, 0, 0},
       EFI_SUCCESS,
       true},
      {"attributes the checks refuse",
       u"Fan",
       kTestVendor,
       0x04,
       {1},
       EFI_INVALID_PARAMETER,
       false},
      {"a variable of the lock list",
       u"Locked",
       kTestVendor,
       0x07,
       {1},
       EFI_WRITE_PROTECTED,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    machine.Ports().ClearLog();
    EXPECT_STATUS(testkit::SmiSet(machine, c.Name, c.Guid, c.Attributes, c.Data), c.Status);
    const Log &log = machine.Ports().Log();
    if (!c.Bracketed) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    // Both sequences, once each: two probes and entries, 20 delay-port writes in between.
    std::size_t probes = 0;
    std::size_t delays = 0;
    for (std::size_t i = 0; i + bracket.size() <= log.size(); ++i) {
      probes += std::equal(bracket.begin(), bracket.end(), log.begin() + i);
    }
    for (const PortAccess &access : log) {
      delays += access.Port == PortBus::kDelayPort;
    }
    EXPECT_EQ(probes, 2u);
    EXPECT_EQ(delays, 20u);
    EXPECT_EQ(log.back(), PortWrite(0x2E, 0xAA));
  }
}

} // namespace
