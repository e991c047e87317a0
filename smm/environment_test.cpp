// Tests of the firmware environment: both start-up stages over the emulated firmware, the
// null-means-absent rules, the configuration-table lookups, the HOB list and status codes.
#include "smm/environment.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "driver/driver_state.h"
#include "efi/le.h"
#include "host/emulated_firmware.h"
#include "platform/hob.h"
#include "tests/environment_boot.h"
#include "tests/status_check.h"

namespace {

// The tests build an emulated firmware, run one or both start-up stages against it and compare
// what the driver recorded with the pointers the emulator exposes. Options are fixed when the
// firmware is constructed; extra tables, HOBs and forced errors are added afterwards, before the
// call that should notice them. The record and the block pool live in the bound driver state, not
// in the fixture, so a second boot inside one test needs ResetDriverState first, or fields left by
// the first boot would count as already set.
constexpr EFI_GUID TEST_TABLE_GUID = {
    0x0B1C2D3E, 0x4F50, 0x6172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFA}};

class EnvironmentTest : public ::testing::Test {
protected:
  // Resetting before as well as after keeps a test independent of whatever ran earlier in the same
  // process.
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }

  // Replaces any earlier firmware but neither resets the driver state nor runs a stage. The record
  // may still point into the old firmware's tables, so a test that starts twice resets in between.
  void Start(const EmulatedFirmwareOptions &options = {}) {
    firmware = std::make_unique<EmulatedFirmware>(options);
  }
  void FirstStage() { EnvironmentFirstStage(firmware->ImageHandle(), firmware->SystemTable()); }
  EFI_STATUS SecondStage() {
    return EnvironmentSecondStage(firmware->ImageHandle(), firmware->SystemTable());
  }
  EnvironmentRecord &Env() { return Environment(); }

  // Null until Start runs. The fixture outlives TearDown, so the driver state is reset while the
  // firmware it points into still exists.
  std::unique_ptr<EmulatedFirmware> firmware;
};

TEST_F(EnvironmentTest, FirstStageFindsTablesSmramAndPlatformProtocols) {
  Start();
  FirstStage();
  EnvironmentRecord &env = Env();
  EXPECT_EQ(env.SystemTable, firmware->SystemTable());
  EXPECT_EQ(env.BootServices, firmware->BootServices());
  EXPECT_EQ(env.SmmBase2, firmware->SmmBase2());
  EXPECT_EQ(env.Smst, firmware->Smst());
  EXPECT_EQ(env.BufferValidation, firmware->BufferValidation());
  EXPECT_EQ(env.DxeServices, firmware->DxeServices());
  // The rest is the second stage's.
  EXPECT_EQ(env.RuntimeServicesInUse, nullptr);
  EXPECT_EQ(env.StatusCode, nullptr);

  ASSERT_EQ(env.SmramRangeCount, 1u);
  ASSERT_NE(env.SmramRanges, nullptr);
  // The map is a copy held in SMRAM, not a pointer to a table owned by the firmware.
  EXPECT_TRUE(firmware->InSmram(env.SmramRanges, sizeof(EFI_SMRAM_DESCRIPTOR)));
  EXPECT_EQ(env.SmramRanges[0].CpuStart, reinterpret_cast<std::uintptr_t>(firmware->SmramBase()));
  EXPECT_EQ(env.SmramRanges[0].PhysicalSize, firmware->SmramSize());

  // The block pool is created here too: the map and the pool are all the SMRAM taken.
  EXPECT_NE(MemoryState().BlockPool, nullptr);
  EXPECT_EQ(firmware->LiveSmramAllocations(), 2u);
}

TEST_F(EnvironmentTest, SecondStagePrefersTheSmmRuntimeServicesAndFindsStatusCode) {
  Start();
  FirstStage();
  EXPECT_STATUS(SecondStage(), EFI_SUCCESS);
  EXPECT_EQ(Env().RuntimeServicesInUse, firmware->SmmRuntimeServices());
  EXPECT_EQ(Env().StatusCode, firmware->StatusCodeProtocol());
}

// The second stage fills the tables, the base protocol and the SMST by itself when the first stage
// has not run. The SMRAM map and the block pool are left out of the checks because they are
// first-stage work.
TEST_F(EnvironmentTest, SecondStageAloneCompletesTheRecord) {
  Start();
  EXPECT_STATUS(SecondStage(), EFI_SUCCESS);
  EXPECT_EQ(Env().SystemTable, firmware->SystemTable());
  EXPECT_EQ(Env().BootServices, firmware->BootServices());
  EXPECT_EQ(Env().SmmBase2, firmware->SmmBase2());
  EXPECT_EQ(Env().Smst, firmware->Smst());
  EXPECT_EQ(Env().RuntimeServicesInUse, firmware->SmmRuntimeServices());
  EXPECT_EQ(Env().StatusCode, firmware->StatusCodeProtocol());
}

TEST_F(EnvironmentTest, SecondStageKeepsFieldsAlreadySet) {
  Start();
  FirstStage();
  // Only the addresses of these two locals matter. The record may still hold one of them when the
  // test body ends, and TearDown drops it.
  EFI_SMM_STATUS_CODE_PROTOCOL otherStatusCode{};
  EFI_RUNTIME_SERVICES otherRuntime{};
  Env().StatusCode = &otherStatusCode;
  Env().RuntimeServicesInUse = &otherRuntime;
  EXPECT_STATUS(SecondStage(), EFI_SUCCESS);
  EXPECT_EQ(Env().StatusCode, &otherStatusCode);
  // An SMM runtime services table, when listed, is the one in use whatever was set before.
  EXPECT_EQ(Env().RuntimeServicesInUse, firmware->SmmRuntimeServices());
}

// What the record holds when a piece of the firmware is missing.
TEST_F(EnvironmentTest, MissingPiecesStayNull) {
  // One missing piece per case: configure switches it off before the firmware is built, and check
  // sees the record after both stages together with the second stage's status.
  struct Case {
    const char *name;
    std::function<void(EmulatedFirmwareOptions &)> configure;
    std::function<void(EmulatedFirmware &, EFI_STATUS secondStage)> check;
  };
  const Case cases[] = {
      {"no SMM runtime services table",
       [](EmulatedFirmwareOptions &o) { o.InstallSmmRuntimeServices = false; },
       [](EmulatedFirmware &fw, EFI_STATUS s) {
         EXPECT_STATUS(s, EFI_SUCCESS);
         // With no SMM table to prefer, the system table's runtime services chosen earlier in the
         // stage stay in use.
         EXPECT_EQ(Environment().RuntimeServicesInUse, fw.RuntimeServices());
       }},
      {"no status-code protocol", [](EmulatedFirmwareOptions &o) { o.InstallStatusCode = false; },
       [](EmulatedFirmware &, EFI_STATUS s) {
         EXPECT_STATUS(s, EFI_SUCCESS);
         EXPECT_EQ(Environment().StatusCode, nullptr);
       }},
      {"no buffer validation",
       [](EmulatedFirmwareOptions &o) { o.InstallBufferValidation = false; },
       [](EmulatedFirmware &, EFI_STATUS) { EXPECT_EQ(Environment().BufferValidation, nullptr); }},
      {"no DXE services", [](EmulatedFirmwareOptions &o) { o.InstallDxeServices = false; },
       [](EmulatedFirmware &, EFI_STATUS) { EXPECT_EQ(Environment().DxeServices, nullptr); }},
      {"no SMM access protocol", [](EmulatedFirmwareOptions &o) { o.InstallSmmAccess2 = false; },
       [](EmulatedFirmware &, EFI_STATUS s) {
         EXPECT_STATUS(s, EFI_SUCCESS);
         EXPECT_EQ(Environment().SmramRanges, nullptr);
         EXPECT_EQ(Environment().SmramRangeCount, 0u);
         // The pool needs only the SMST, so a missing SMRAM map does not prevent it.
         EXPECT_NE(MemoryState().BlockPool, nullptr);
       }},
      {"no SMM base protocol", [](EmulatedFirmwareOptions &o) { o.InstallSmmBase2 = false; },
       [](EmulatedFirmware &fw, EFI_STATUS s) {
         EXPECT_STATUS(s, EFI_NOT_FOUND);
         EXPECT_EQ(Environment().SmmBase2, nullptr);
         // The SMST is reached through the base protocol. Without it there is no SMRAM allocator,
         // which is why the map and the pool are absent too and the count of live SMRAM
         // allocations below is 0.
         EXPECT_EQ(Environment().Smst, nullptr);
         EXPECT_EQ(Environment().SmramRanges, nullptr);
         EXPECT_EQ(Environment().BufferValidation, nullptr);
         EXPECT_EQ(MemoryState().BlockPool, nullptr);
         // Set even though the stage fails: the system table's runtime services are recorded
         // before the base protocol is looked up.
         EXPECT_EQ(Environment().RuntimeServicesInUse, fw.RuntimeServices());
         EXPECT_EQ(fw.LiveSmramAllocations(), 0u);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case has to clear the record left by the one
    // before it.
    ResetDriverState();
    EmulatedFirmwareOptions options;
    c.configure(options);
    Start(options);
    FirstStage();
    const EFI_STATUS status = SecondStage();
    c.check(*firmware, status);
  }
}

TEST_F(EnvironmentTest, NullSmmRuntimeServicesEntryLeavesTheSystemTablesInUse) {
  // Also when a real table follows it: the first entry of the GUID is the one looked at.
  EmulatedFirmwareOptions options;
  // The built-in table is switched off so that the null entry added below is the first one with
  // this GUID.
  options.InstallSmmRuntimeServices = false;
  Start(options);
  EFI_RUNTIME_SERVICES later{};
  firmware->AddSmmConfigurationTable(SmmRuntimeServicesTableGuid, nullptr);
  firmware->AddSmmConfigurationTable(SmmRuntimeServicesTableGuid, &later);
  FirstStage();
  EXPECT_STATUS(SecondStage(), EFI_SUCCESS);
  EXPECT_EQ(Env().RuntimeServicesInUse, firmware->RuntimeServices());
}

TEST_F(EnvironmentTest, OutsideSmmTheSecondStageStopsEarly) {
  EmulatedFirmwareOptions options;
  // The SMM runtime table and the status-code protocol are still installed. The stage succeeds
  // without using them because it ends once it learns that it is not running in SMM.
  options.InSmm = false;
  Start(options);
  FirstStage();
  EXPECT_STATUS(SecondStage(), EFI_SUCCESS);
  EXPECT_EQ(Env().RuntimeServicesInUse, firmware->RuntimeServices());
  EXPECT_EQ(Env().StatusCode, nullptr);
}

TEST_F(EnvironmentTest, SecondStageReturnsLookupErrors) {
  Start();
  // The first stage is not run here, so the SMST field is still null when the second stage has to
  // locate it and meets the forced error.
  firmware->ForceStatus(FirmwareService::GetSmstLocation, EFI_DEVICE_ERROR);
  EXPECT_STATUS(SecondStage(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Env().Smst, nullptr);
  EXPECT_EQ(Env().StatusCode, nullptr);
  EXPECT_EQ(Env().RuntimeServicesInUse, firmware->RuntimeServices());

  ResetDriverState();
  Start();
  // This error strikes one step earlier, at the base protocol, and has to come back unchanged
  // rather than as EFI_NOT_FOUND.
  firmware->ForceStatus(FirmwareService::LocateProtocol, EFI_ACCESS_DENIED);
  EXPECT_STATUS(SecondStage(), EFI_ACCESS_DENIED);
  EXPECT_EQ(Env().SmmBase2, nullptr);
}

TEST_F(EnvironmentTest, ThreeDescriptorsGiveThreeSmramRanges) {
  EmulatedFirmwareOptions options;
  options.SmramRangeCount = 3;
  Start(options);
  // A size of 0 with no buffer asks for the space needed: three descriptors of four 8-byte fields,
  // 3 * 32 = 96 bytes.
  UINTN size = 0;
  EXPECT_STATUS(firmware->SmmAccess2()->GetCapabilities(firmware->SmmAccess2(), &size, nullptr),
                EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 96u);
  FirstStage();
  ASSERT_EQ(Env().SmramRangeCount, 3u);
  // The three ranges must be adjacent and in order: each starts where the one before it ended, and
  // their sizes add up to the whole of SMRAM.
  UINT64 next = reinterpret_cast<std::uintptr_t>(firmware->SmramBase());
  UINT64 total = 0;
  for (UINTN i = 0; i < 3; ++i) {
    EXPECT_EQ(Env().SmramRanges[i].CpuStart, next);
    next += Env().SmramRanges[i].PhysicalSize;
    total += Env().SmramRanges[i].PhysicalSize;
  }
  EXPECT_EQ(total, firmware->SmramSize());
}

TEST_F(EnvironmentTest, UnreadableSmramMapLeavesNoRangesAndNoBuffer) {
  Start();
  firmware->ForceStatus(FirmwareService::GetCapabilities, EFI_DEVICE_ERROR);
  FirstStage();
  EXPECT_EQ(Env().SmramRanges, nullptr);
  EXPECT_EQ(Env().SmramRangeCount, 0u);
  EXPECT_EQ(firmware->LiveSmramAllocations(), 1u); // the block pool only
  EXPECT_EQ(firmware->InvalidFrees(), 0u);

  // Without SMRAM for the map, the pool is still created from the next allocation.
  ResetDriverState();
  Start();
  // Fails the next SMRAM allocation, which is the map's because the map is read before the pool is
  // created.
  firmware->FailSmramAllocation(1);
  FirstStage();
  EXPECT_EQ(Env().SmramRanges, nullptr);
  EXPECT_NE(MemoryState().BlockPool, nullptr);
}

TEST_F(EnvironmentTest, ConfigurationTableLookupsTakeTheFirstOfDuplicates) {
  Start();
  int first = 1;
  int second = 2;
  // The two tables list the same pointers in opposite order, so a lookup in the wrong table or one
  // that takes the last match gives the wrong address.
  firmware->AddConfigurationTable(TEST_TABLE_GUID, &first);
  firmware->AddConfigurationTable(TEST_TABLE_GUID, &second);
  firmware->AddSmmConfigurationTable(TEST_TABLE_GUID, &second);
  firmware->AddSmmConfigurationTable(TEST_TABLE_GUID, &first);

  // Nothing is found before the stages have recorded the tables.
  void *table = &first;
  EXPECT_STATUS(FindSystemConfigurationTable(TEST_TABLE_GUID, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(FindSmmConfigurationTable(TEST_TABLE_GUID), nullptr);

  FirstStage();
  EXPECT_STATUS(FindSystemConfigurationTable(TEST_TABLE_GUID, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &first);
  EXPECT_EQ(FindSmmConfigurationTable(TEST_TABLE_GUID), &second);

  const EFI_GUID absent = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  table = &first;
  EXPECT_STATUS(FindSystemConfigurationTable(absent, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(FindSmmConfigurationTable(absent), nullptr);
}

TEST_F(EnvironmentTest, DxeServicesAreTheFirstListedTable) {
  EmulatedFirmwareOptions options;
  // With the built-in table left in, neither of the two added below would be known to be the
  // first.
  options.InstallDxeServices = false;
  Start(options);
  EFI_DXE_SERVICES first{};
  EFI_DXE_SERVICES second{};
  firmware->AddConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID, &first);
  firmware->AddConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID, &second);
  FirstStage();
  EXPECT_EQ(Env().DxeServices, &first);
}

TEST_F(EnvironmentTest, ReportStatusCodeNeedsTheProtocol) {
  Start();
  EXPECT_STATUS(ReportStatusCode(EFI_PROGRESS_CODE, 0x03108001), EFI_NOT_FOUND);
  FirstStage();
  // The first stage does not look for the protocol, so reporting still fails and nothing reaches
  // the firmware.
  EXPECT_STATUS(ReportStatusCode(EFI_PROGRESS_CODE, 0x03108001), EFI_NOT_FOUND);
  EXPECT_TRUE(firmware->StatusCodes().empty());

  ASSERT_STATUS(SecondStage(), EFI_SUCCESS);
  EXPECT_STATUS(ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00051008), EFI_SUCCESS);
  ASSERT_EQ(firmware->StatusCodes().size(), 1u);
  const auto &record = firmware->StatusCodes()[0];
  // EFI_ERROR_CODE is 0x2 and EFI_ERROR_MAJOR is 0x80000000, so both parts of the type have to
  // arrive combined.
  EXPECT_EQ(record.Type, 0x80000002u);
  EXPECT_EQ(record.Value, 0x00051008u);
  EXPECT_EQ(record.Instance, 0u);
  EXPECT_FALSE(record.CallerId.has_value());
  EXPECT_FALSE(record.HasData);

  // Once the protocol is found, its own error is handed to the caller instead of being turned into
  // EFI_NOT_FOUND.
  firmware->ForceStatus(FirmwareService::ReportStatusCode, EFI_DEVICE_ERROR);
  EXPECT_STATUS(ReportStatusCode(EFI_PROGRESS_CODE, 0x03108002), EFI_DEVICE_ERROR);
}

TEST_F(EnvironmentTest, ReportStatusCodeWithoutProtocolReportsNothing) {
  EmulatedFirmwareOptions options;
  options.InstallStatusCode = false;
  Start(options);
  // A missing status-code protocol does not make the boot fail; only later reports notice it.
  ASSERT_STATUS(testkit::BootEnvironment(*firmware), EFI_SUCCESS);
  EXPECT_STATUS(ReportStatusCode(EFI_PROGRESS_CODE, 0x03108001), EFI_NOT_FOUND);
  EXPECT_TRUE(firmware->StatusCodes().empty());
}

TEST_F(EnvironmentTest, GetHobListFindsTheListOfTheSystemTable) {
  Start();
  EXPECT_EQ(GetHobList(), nullptr); // before the first stage
  const UINT8 data[] = {1, 2, 3, 4, 5};
  firmware->AddGuidHob(TEST_TABLE_GUID, data);
  FirstStage();
  const UINT8 *hobs = GetHobList();
  ASSERT_NE(hobs, nullptr);
  EXPECT_EQ(hobs, firmware->HobList());
  EXPECT_EQ(HobType(hobs), EFI_HOB_TYPE_HANDOFF);
  // HOBs lie back to back, so adding the hand-off HOB's length gives the next one, here the GUID
  // HOB added above.
  const UINT8 *guidHob = hobs + HobLength(hobs);
  EXPECT_EQ(HobType(guidHob), EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_TRUE(GuidEqual(HobGuidName(guidHob), &TEST_TABLE_GUID));
  // Index 4 is the last of the five bytes, which shows that the payload came through to its end.
  EXPECT_EQ(HobGuidData(guidHob)[4], 5);

  // The same firmware is booted again without its list. The reset makes the first stage build the
  // record anew.
  ResetDriverState();
  firmware->RemoveHobList();
  FirstStage();
  EXPECT_EQ(GetHobList(), nullptr);
}

} // namespace
