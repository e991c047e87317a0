// Tests of the emulated port bus and its device models: the Super I/O chip's configuration
// mode and registers, the RTC CMOS, the log, and the port functions with and without a bus;
// and of the board item service model.
#include "host/port_bus.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "host/emulated_board_service.h"
#include "host/emulated_firmware.h"
#include "platform/port_access.h"

namespace {

// Drives the emulated devices through the free port functions and then checks the outcome through
// the models' own accessors. The port tests build a PortBus first, because its construction binds
// it as the target of PortWrite8 and PortRead8, which take no bus argument. The board service
// tests use no ports: they call the function pointers of the table the model hands out, then
// compare its stored items and recorded calls. The last one follows that table into and out of an
// emulated SMM configuration table.
constexpr UINT16 kIndex = SuperIoChip::kIndexPort;
constexpr UINT16 kData = SuperIoChip::kDataPort;

// Reads register `index` of `device` through the chip's ports.
UINT8 ReadThroughPorts(UINT8 device, UINT8 index) {
  // Register 0x07 selects the device, so a call inside configuration mode leaves `device` selected
  // and the index at `index` for whatever follows.
  PortWrite8(kIndex, 0x07);
  PortWrite8(kData, device);
  PortWrite8(kIndex, index);
  return PortRead8(kData);
}

TEST(SuperIoChip, TwoEnterKeysInARowOpenConfigurationModeAndTheExitKeyClosesIt) {
  PortBus bus;
  const PortBus::Binding bound(&bus);
  SuperIoChip &chip = bus.SuperIo();
  chip.SetRegister(0x0B, 0xE6, 0x5A);
  EXPECT_EQ(ReadThroughPorts(0x0B, 0xE6), 0xFF) << "outside configuration mode";

  // A key broken by another index write does not count.
  for (UINT8 value : {0x87, 0x07, 0x87}) {
    PortWrite8(kIndex, value);
  }
  EXPECT_FALSE(chip.InConfigurationMode());
  PortWrite8(kIndex, 0x87);
  EXPECT_TRUE(chip.InConfigurationMode());
  EXPECT_EQ(ReadThroughPorts(0x0B, 0xE6), 0x5A);
  EXPECT_EQ(ReadThroughPorts(0x0B, 0x07), 0x0B) << "register 0x07 reads the device selected";

  // Inside configuration mode 0x87 is an index like any other; 0xAA leaves.
  PortWrite8(kIndex, 0x87);
  PortWrite8(kIndex, 0x87);
  EXPECT_TRUE(chip.InConfigurationMode());
  PortWrite8(kIndex, 0xAA);
  EXPECT_FALSE(chip.InConfigurationMode());
  PortWrite8(kData, 0x33);
  EXPECT_EQ(chip.Register(0x0B, 0x87), 0x00) << "data writes outside the mode go nowhere";
}

TEST(SuperIoChip, DeviceRegistersBelongToTheSelectedDeviceAndLowRegistersToTheChip) {
  PortBus bus;
  const PortBus::Binding bound(&bus);
  SuperIoChip &chip = bus.SuperIo();
  chip.SetConfigurationMode(true);
  auto write = [](UINT8 device, UINT8 index, UINT8 value) {
    PortWrite8(kIndex, 0x07);
    PortWrite8(kData, device);
    PortWrite8(kIndex, index);
    PortWrite8(kData, value);
  };
  write(0x08, 0x30, 0x01);
  write(0x0D, 0x30, 0x02);
  write(0x08, 0x20, 0x77);
  EXPECT_EQ(chip.Register(0x08, 0x30), 0x01);
  EXPECT_EQ(chip.Register(0x0D, 0x30), 0x02);
  EXPECT_EQ(chip.Register(0x0D, 0x20), 0x77) << "a chip register, whatever the device";
  EXPECT_EQ(chip.SelectedDevice(), 0x08);
  EXPECT_EQ(ReadThroughPorts(0x0D, 0x30), 0x02);
}

TEST(SuperIoChip, AChipThatIsNotPresentAnswersEveryReadWithFFAndKeepsNothing) {
  PortBus bus;
  const PortBus::Binding bound(&bus);
  SuperIoChip &chip = bus.SuperIo();
  chip.SetPresent(false);
  PortWrite8(kIndex, 0x87);
  PortWrite8(kIndex, 0x87);
  EXPECT_FALSE(chip.InConfigurationMode());
  chip.SetConfigurationMode(true);
  EXPECT_EQ(ReadThroughPorts(0x07, 0x07), 0xFF);
  EXPECT_EQ(chip.SelectedDevice(), 0x00);
}

TEST(RtcCmos, TheIndexPortLatchesSevenBitsAndTheDataPortReachesThatRegister) {
  PortBus bus;
  const PortBus::Binding bound(&bus);
  RtcCmos &cmos = bus.Cmos();
  cmos.SetRegister(0x78, 0x5C);
  PortWrite8(RtcCmos::kIndexPort, 0x78);
  EXPECT_EQ(PortRead8(RtcCmos::kDataPort), 0x5C);
  EXPECT_EQ(PortRead8(RtcCmos::kDataPort), 0x5C) << "the index stays latched";
  EXPECT_FALSE(cmos.NmiMasked());

  // Bit 7 is the NMI mask: 0xF8 reaches register 0x78.
  PortWrite8(RtcCmos::kIndexPort, 0xF8);
  EXPECT_EQ(cmos.Index(), 0x78);
  EXPECT_TRUE(cmos.NmiMasked());
  PortWrite8(RtcCmos::kDataPort, 0x11);
  EXPECT_EQ(cmos.Register(0x78), 0x11);
  EXPECT_EQ(PortRead8(RtcCmos::kIndexPort), 0xFF) << "the index port is write-only";

  PortWrite8(RtcCmos::kIndexPort, 0x7F);
  PortWrite8(RtcCmos::kDataPort, 0x22);
  EXPECT_EQ(cmos.Register(0x7F), 0x22);
  EXPECT_EQ(cmos.Register(0x00), 0x00);
  EXPECT_THROW(cmos.Register(0x80), std::out_of_range);
  EXPECT_THROW(cmos.SetRegister(0x80, 0), std::out_of_range);
}

TEST(PortBus, LogsEveryAccessWithTheValueReadOrWrittenAndNoDeviceAnswersFF) {
  PortBus bus;
  const PortBus::Binding bound(&bus);
  bus.Cmos().SetRegister(0x10, 0x42);
  PortWrite8(PortBus::kDelayPort, 0x55);
  PortWrite8(RtcCmos::kIndexPort, 0x10);
  const UINT8 cmos = PortRead8(RtcCmos::kDataPort);
  const UINT8 delay = PortRead8(PortBus::kDelayPort);
  const UINT8 nothing = PortRead8(0x80);
  EXPECT_EQ(cmos, 0x42);
  EXPECT_EQ(delay, 0xFF);
  EXPECT_EQ(nothing, 0xFF);
  const std::vector<PortAccess> expected = {PortWrite(0xED, 0x55), PortWrite(0x70, 0x10),
                                            PortRead(0x71, 0x42), PortRead(0xED, 0xFF),
                                            PortRead(0x80, 0xFF)};
  EXPECT_EQ(bus.Log(), expected);
  std::ostringstream text;
  text << bus.Log()[0] << ", " << bus.Log()[2];
  EXPECT_EQ(text.str(), "W ED 55, R 71 42");
  bus.ClearLog();
  EXPECT_TRUE(bus.Log().empty());
  bus.SetLogging(false);
  PortWrite8(RtcCmos::kIndexPort, 0x11);
  EXPECT_TRUE(bus.Log().empty());
  EXPECT_EQ(bus.Cmos().Index(), 0x11) << "the devices still see every access";
}

TEST(PortBus, ThePortFunctionsReachTheBoundBusAndWithoutOneReadFF) {
  {
    PortBus first;
    PortBus second;
    EXPECT_EQ(PortBus::Current(), nullptr) << "constructing binds nothing";
    first.Cmos().SetRegister(0, 1);
    second.Cmos().SetRegister(0, 2);
    const PortBus::Binding bindFirst(&first);
    {
      const PortBus::Binding bindSecond(&second);
      PortWrite8(RtcCmos::kIndexPort, 0);
      EXPECT_EQ(PortRead8(RtcCmos::kDataPort), 2);
    }
    EXPECT_EQ(PortBus::Current(), &first) << "the inner binding puts the outer one back";
    EXPECT_EQ(PortRead8(RtcCmos::kDataPort), 1);
    EXPECT_EQ(first.Log().size(), 1u);
    EXPECT_EQ(second.Log().size(), 2u);
  }
  EXPECT_EQ(PortBus::Current(), nullptr);
  PortWrite8(RtcCmos::kIndexPort, 0);
  EXPECT_EQ(PortRead8(RtcCmos::kDataPort), 0xFF);
}

// ---- Board item service model --------------------------------------------------------------

using Call = EmulatedBoardService::Call;
using Kind = EmulatedBoardService::CallKind;

TEST(EmulatedBoardService, ServesItemsKeepsWrittenValuesAndRecordsEveryCall) {
  EmulatedBoardService board;
  const BOARD_ITEM_SERVICE &service = *board.Table();
  board.SetItem(7, {1, 2});
  const UINT64 seven = 7;
  const UINT64 eight = 8;
  void *value = nullptr;
  UINT64 size = 0;
  ASSERT_EQ(service.ReadItem(&seven, &value, &size), EFI_SUCCESS);
  ASSERT_EQ(size, 2u);
  EXPECT_EQ(static_cast<const UINT8 *>(value)[1], 2);
  EXPECT_EQ(service.ReadItem(&eight, &value, &size), EFI_NOT_FOUND);
  const UINT8 data[] = {9, 9, 9};
  EXPECT_EQ(service.WriteItem(&eight, data, sizeof data), EFI_SUCCESS);
  EXPECT_EQ(board.Item(8), (std::vector<UINT8>{9, 9, 9}));
  // The failed read of item 8 is recorded too. Read entries carry no data, write entries the bytes
  // passed in.
  const std::vector<Call> calls = {
      {Kind::Read, 7, {}}, {Kind::Read, 8, {}}, {Kind::Write, 8, {9, 9, 9}}};
  EXPECT_EQ(board.Calls(), calls);
}

TEST(EmulatedBoardService, AnswersAnyStatusForOneItemOrForAll) {
  EmulatedBoardService board;
  const BOARD_ITEM_SERVICE &service = *board.Table();
  board.SetItem(1, {1});
  board.SetItem(2, {2});
  // Without an item number an answer covers all items, and one for a single item wins over it:
  // reads fail with EFI_DEVICE_ERROR except for item 2.
  board.Answer(Kind::Write, EFI_WRITE_PROTECTED, 1);
  board.Answer(Kind::Read, EFI_DEVICE_ERROR);
  board.Answer(Kind::Read, EFI_SUCCESS, 2);
  const UINT64 one = 1;
  const UINT64 two = 2;
  const UINT8 data = 5;
  void *value = nullptr;
  UINT64 size = 0;
  EXPECT_EQ(service.WriteItem(&one, &data, 1), EFI_WRITE_PROTECTED);
  EXPECT_EQ(board.Item(1), std::vector<UINT8>{1}) << "a forced answer changes nothing";
  EXPECT_EQ(service.WriteItem(&two, &data, 1), EFI_SUCCESS);
  EXPECT_EQ(service.ReadItem(&one, &value, &size), EFI_DEVICE_ERROR);
  EXPECT_EQ(service.ReadItem(&two, &value, &size), EFI_SUCCESS);
  EXPECT_EQ(value, nullptr) << "a forced answer hands out nothing";
  board.ClearAnswers();
  EXPECT_EQ(service.ReadItem(&one, &value, &size), EFI_SUCCESS);
  // Forced answers are recorded like served ones: two writes and three reads.
  EXPECT_EQ(board.Calls().size(), 5u);
}

TEST(EmulatedBoardService, InstallAndRemoveGoThroughTheSmmConfigurationTable) {
  EmulatedFirmware firmware;
  EmulatedBoardService board;
  auto find = [&]() -> void * {
    const EFI_SMM_SYSTEM_TABLE2 *smst = firmware.Smst();
    // The entry count is read afresh on each call, so the lookup sees entries added or removed
    // since the last one.
    for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
      if (smst->SmmConfigurationTable[i].VendorGuid == BOARD_ITEM_SERVICE_GUID) {
        return smst->SmmConfigurationTable[i].VendorTable;
      }
    }
    return nullptr;
  };
  EXPECT_EQ(find(), nullptr);
  ASSERT_EQ(board.Install(firmware), EFI_SUCCESS);
  EXPECT_EQ(find(), board.Table());
  ASSERT_EQ(board.Install(firmware), EFI_SUCCESS) << "installing again replaces the entry";
  // One removal has to undo both installs. A duplicate entry would still be found below, and the
  // second Remove would not report EFI_NOT_FOUND.
  ASSERT_EQ(board.Remove(firmware), EFI_SUCCESS);
  EXPECT_EQ(find(), nullptr);
  EXPECT_EQ(board.Remove(firmware), EFI_NOT_FOUND);
}

} // namespace
