// Start-up through the driver's entry point on the emulated machine: what it publishes, the
// import of the sibling's stores, what each failure leaves published, SMRAM exhaustion at each
// of its allocations, mirroring after every accepted write, ready-to-lock, the runtime-access
// override, and power cuts at each flash operation of start-up. Requests travel as SMI
// communication buffers or through the published protocols, never by direct calls.
#include "driver/driver_entry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_state.h"
#include "driver/smi_buffer.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "host/emulated_firmware.h"
#include "host/emulated_sibling.h"
#include "host/flash_part.h"
#include "platform/runtime_access_override.h"
#include "platform/sibling_driver.h"
#include "platform/smm_ready_to_lock.h"
#include "platform/smm_variable.h"
#include "platform/store_hob.h"
#include "platform/store_maintenance.h"
#include "services/mirroring.h"
#include "services/service_state.h"
#include "smm/environment.h"
#include "smm/memory.h"
#include "store/record.h"
#include "store/store_init.h"
#include "store/store_setup.h"
#include "store/store_view.h"
#include "tests/driver_machine.h"
#include "tests/smi_requests.h"
#include "tests/status_check.h"
#include "tests/store_image_builder.h"

using testkit::Bytes;
using testkit::DriverBoot;
using testkit::DriverMachine;
using testkit::kTestVendor;
using testkit::TestVariable;
using namespace testkit::smi;

namespace {

constexpr UINT64 kArea = DriverMachine::kArea;
constexpr UINT32 kBsRt = 0x06;

using testkit::AreaImage;

// The data of a variable read through the SMI interface, or "<status text>" on an error.
std::string SmiRead(DriverMachine &machine, std::u16string_view name,
                    UINT32 *attributes = nullptr) {
  const testkit::SmiReply reply = testkit::SmiGet(machine, name);
  if (reply.Status != EFI_SUCCESS) {
    return "<" + testkit::StatusText(reply.Status) + ">";
  }
  if (attributes != nullptr) {
    *attributes = reply.Attributes;
  }
  return std::string(reply.Data.begin(), reply.Data.end());
}

template <typename T>
T *SmmProtocol(DriverMachine &machine, const EFI_GUID &guid) {
  return static_cast<T *>(machine.Firmware().FindSmmProtocol(guid));
}

// The SMM configuration table entry of that GUID, or null.
void *SmmTable(DriverMachine &machine, const EFI_GUID &guid) {
  return machine.SmmConfigurationTable(guid);
}

// What start-up has published, as other code finds it.
struct Published {
  bool Handler = false;
  bool Protocols = false; // the two variable protocols and the store maintenance protocol
  bool RuntimeSlots = false;
  bool Table = false;
  bool Notification = false; // found out by signalling ready-to-lock
  bool operator==(const Published &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Published &p) {
  return out << "{handler " << p.Handler << ", protocols " << p.Protocols << ", runtime slots "
             << p.RuntimeSlots << ", table " << p.Table << ", notification " << p.Notification
             << "}";
}
constexpr Published kNothing{};
constexpr Published kEverything{true, true, true, true, true};

// Reads what is published; signals ready-to-lock to see whether the notification runs.
Published Observe(DriverMachine &machine) {
  EmulatedFirmware &fw = machine.Firmware();
  Published p;
  for (const auto &record : fw.SmiHandlers()) {
    p.Handler |= record.HandlerType && *record.HandlerType == PRIVATE_VARIABLE_PROTOCOL_GUID;
  }
  const bool smmVariable = fw.FindSmmProtocol(EFI_SMM_VARIABLE_PROTOCOL_GUID) != nullptr;
  const bool privateVariable = fw.FindSmmProtocol(PRIVATE_VARIABLE_PROTOCOL_GUID) != nullptr;
  const bool maintenance = fw.FindSmmProtocol(STORE_MAINTENANCE_PROTOCOL_GUID) != nullptr;
  EXPECT_TRUE(smmVariable == privateVariable && privateVariable == maintenance)
      << "the three protocols are installed together";
  p.Protocols = smmVariable && privateVariable && maintenance;
  // The stubs of the firmware answer Unsupported; the driver's GetVariable, Not Found.
  UINTN size = 0;
  p.RuntimeSlots = fw.SmmRuntimeServices()->GetVariable(u"Absent", &kTestVendor, nullptr, &size,
                                                        nullptr) == EFI_NOT_FOUND;
  p.Table = SmmTable(machine, RUNTIME_ACCESS_OVERRIDE_TABLE_GUID) != nullptr;
  const UINT8 before = Services().ReadyToLock;
  fw.InstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
  p.Notification = before == 0 && Services().ReadyToLock == 1;
  return p;
}

// ---- A good start-up ----------------------------------------------------------------------

TEST(DriverEntry, PublishesTheServicesAndServesRequestsThroughTheSmiHandler) {
  DriverMachine machine(AreaImage({{u"Alpha", "alpha"}}));
  const DriverMachine::CallScope bound(&machine);
  ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
  EmulatedFirmware &fw = machine.Firmware();
  EmulatedSibling &sibling = machine.Sibling();

  EXPECT_TRUE(sibling.MailboxDeleted());
  EXPECT_EQ(sibling.ReadyCalls(), 1u);
  EXPECT_NE(Environment().SmramRanges, nullptr) << "kept after a good start-up";
  EXPECT_EQ(Services().ReadyToLock, 0);
  EXPECT_EQ(fw.SmmConfigurationTableSize(RUNTIME_ACCESS_OVERRIDE_TABLE_GUID), UINTN{8});

  // The SMM runtime services slots and both protocols reach the same store.
  EFI_RUNTIME_SERVICES *runtime = fw.SmmRuntimeServices();
  char buffer[16] = {};
  UINTN size = sizeof(buffer);
  ASSERT_STATUS(runtime->GetVariable(u"Alpha", &kTestVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "alpha");
  auto *smm = SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(machine, EFI_SMM_VARIABLE_PROTOCOL_GUID);
  auto *priv = SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(machine, PRIVATE_VARIABLE_PROTOCOL_GUID);
  ASSERT_NE(smm, nullptr);
  ASSERT_NE(priv, nullptr);
  // The firmware holds the machine's stand-ins; what the driver published behind them:
  const EFI_SMM_VARIABLE_PROTOCOL *smmPublished =
      machine.PublishedVariableProtocol(EFI_SMM_VARIABLE_PROTOCOL_GUID);
  const EFI_SMM_VARIABLE_PROTOCOL *privPublished =
      machine.PublishedVariableProtocol(PRIVATE_VARIABLE_PROTOCOL_GUID);
  ASSERT_NE(smmPublished, nullptr);
  ASSERT_NE(privPublished, nullptr);
  EXPECT_NE(smm, smmPublished);
  EXPECT_EQ(smmPublished->SmmGetVariable, privPublished->SmmGetVariable);
  EXPECT_NE(smmPublished->SmmSetVariable, privPublished->SmmSetVariable)
      << "they differ in SetVariable only";
  EXPECT_EQ(machine.PublishedRuntimeSlots().SmmSetVariable, privPublished->SmmSetVariable);
  ASSERT_STATUS(smm->SmmSetVariable(u"Beta", &kTestVendor, kNv, 4, "beta"), EFI_SUCCESS);

  // Outside SMM: communication buffers at any alignment.
  for (unsigned misalignment = 0; misalignment < 8; ++misalignment) {
    EFI_STATUS smi = EFI_NOT_FOUND;
    const Bytes reply = machine.Send(SetRequest(u"Gamma", "gamma" + std::to_string(misalignment)),
                                     misalignment, &smi);
    EXPECT_STATUS(smi, EFI_SUCCESS);
    EXPECT_STATUS(StatusOf(reply), EFI_SUCCESS);
  }
  EXPECT_EQ(SmiRead(machine, u"Gamma"), "gamma7");
  EXPECT_EQ(SmiRead(machine, u"Beta"), "beta");
  EXPECT_EQ(SmiRead(machine, u"Alpha"), "alpha");

  // The maintenance protocol is the store's.
  auto *maintenance =
      SmmProtocol<STORE_MAINTENANCE_PROTOCOL>(machine, STORE_MAINTENANCE_PROTOCOL_GUID);
  ASSERT_NE(maintenance, nullptr);
  EXPECT_STATUS(maintenance->MergeStoreImage(maintenance, nullptr, 0, false),
                EFI_INVALID_PARAMETER);
}

// Each machine boots a driver of its own: two live in one process at once, each answering
// from its own stores and writing its own flash, whichever booted last.
TEST(DriverEntry, TwoMachinesInOneProcessEachKeepTheirOwnDriver) {
  DriverMachine a(AreaImage({{u"Alpha", "a"}}));
  ASSERT_STATUS(a.Boot(), EFI_SUCCESS);
  auto b = std::make_unique<DriverMachine>(AreaImage({{u"Beta", "b"}}));
  ASSERT_STATUS(b->Boot(), EFI_SUCCESS);

  EXPECT_EQ(SmiRead(a, u"Alpha"), "a");
  EXPECT_EQ(SmiRead(a, u"Beta"), "<Not Found>");
  EXPECT_EQ(SmiRead(*b, u"Beta"), "b");
  EXPECT_EQ(SmiRead(*b, u"Alpha"), "<Not Found>");
  const Bytes flashB(b->Part().Contents().begin(), b->Part().Contents().end());
  ASSERT_STATUS(a.SendStatus(SetRequest(u"Alpha", "changed")), EFI_SUCCESS);
  EXPECT_EQ(SmiRead(*b, u"Alpha"), "<Not Found>");
  EXPECT_EQ(Bytes(b->Part().Contents().begin(), b->Part().Contents().end()), flashB);
  EXPECT_TRUE(a.CopiesMatchStores());
  EXPECT_TRUE(b->CopiesMatchStores());

  // One machine gone, the other goes on; a protocol member it published, called directly,
  // runs on it.
  b.reset();
  EXPECT_EQ(SmiRead(a, u"Alpha"), "changed");
  auto *smm = SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(a, EFI_SMM_VARIABLE_PROTOCOL_GUID);
  ASSERT_NE(smm, nullptr);
  EXPECT_STATUS(smm->SmmSetVariable(u"Gamma", &kTestVendor, kNv, 1, "g"), EFI_SUCCESS);
  EXPECT_EQ(SmiRead(a, u"Gamma"), "g");
}

// A pointer taken from machine A's firmware reaches A's driver and flash whatever was built or
// bound since: another machine only constructed, booted too, or bound on the calling thread.
// The write survives A's reboot, the other machine's flash is untouched, and the caller's
// binding is as it was after the call.
TEST(DriverEntry, EntryPointsTakenFromAMachineReachItWhateverIsBuiltOrBoundSince) {
  enum class Other { Constructed, Booted, BoundOnThisThread };
  for (const Other other : {Other::Constructed, Other::Booted, Other::BoundOnThisThread}) {
    SCOPED_TRACE(static_cast<int>(other));
    DriverMachine a(AreaImage({{u"Alpha", "a"}}));
    ASSERT_STATUS(a.Boot(), EFI_SUCCESS);
    auto *smm = SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(a, EFI_SMM_VARIABLE_PROTOCOL_GUID);
    ASSERT_NE(smm, nullptr);
    EFI_RUNTIME_SERVICES *runtime = a.Firmware().SmmRuntimeServices();

    DriverMachine b(AreaImage({{u"Beta", "b"}}));
    if (other != Other::Constructed) {
      ASSERT_STATUS(b.Boot(), EFI_SUCCESS);
    }
    std::optional<DriverMachine::CallScope> bound;
    if (other == Other::BoundOnThisThread) {
      bound.emplace(&b);
    }
    const Bytes flashB(b.Part().Contents().begin(), b.Part().Contents().end());

    EXPECT_STATUS(smm->SmmSetVariable(u"Gamma", &kTestVendor, kNv, 5, "gamma"), EFI_SUCCESS);
    char data[16] = {};
    UINTN size = sizeof(data);
    EXPECT_STATUS(runtime->GetVariable(u"Alpha", &kTestVendor, nullptr, &size, data), EFI_SUCCESS);
    EXPECT_EQ(std::string(data, size), "a");
    EXPECT_EQ(b.Bound(), other == Other::BoundOnThisThread) << "the caller's binding is kept";
    EXPECT_FALSE(a.Bound());
    EXPECT_EQ(Bytes(b.Part().Contents().begin(), b.Part().Contents().end()), flashB);

    bound.reset();
    ASSERT_STATUS(a.Boot(), EFI_SUCCESS);
    EXPECT_EQ(SmiRead(a, u"Gamma"), "gamma") << "the write is on A's flash";
    if (other != Other::Constructed) {
      EXPECT_EQ(SmiRead(b, u"Gamma"), "<Not Found>");
    }
  }
}

// Two machines, each driven by a thread of its own through SMIs and through the protocol its
// firmware holds: every answer is the machine's own, and each flash holds only its writes.
TEST(DriverEntry, TwoMachinesOnTwoThreadsNeverSeeEachOther) {
  constexpr int kRounds = 300;
  struct Run {
    std::unique_ptr<DriverMachine> machine;
    std::string tag;
    std::vector<std::string> wrong;
  };
  std::array<Run, 2> runs{
      Run{std::make_unique<DriverMachine>(AreaImage({{u"Own", "first"}})), "first", {}},
      Run{std::make_unique<DriverMachine>(AreaImage({{u"Own", "second"}})), "second", {}}};
  for (Run &run : runs) {
    ASSERT_STATUS(run.machine->Boot(), EFI_SUCCESS);
  }
  auto drive = [](Run &run) {
    DriverMachine &machine = *run.machine;
    auto *smm = SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(machine, EFI_SMM_VARIABLE_PROTOCOL_GUID);
    for (int i = 0; i < kRounds; ++i) {
      const std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i % 8));
      const std::string value = run.tag + "-" + std::to_string(i);
      if (i % 2 == 0) {
        const EFI_STATUS status = machine.SendStatus(SetRequest(name, value));
        if (status != EFI_SUCCESS) {
          run.wrong.push_back("SMI set " + std::to_string(i) + ": " + testkit::StatusText(status));
        }
      } else {
        const EFI_STATUS status =
            smm->SmmSetVariable(name.c_str(), &kTestVendor, kNv, value.size(), value.data());
        if (status != EFI_SUCCESS) {
          run.wrong.push_back("set " + std::to_string(i) + ": " + testkit::StatusText(status));
        }
      }
      char data[32] = {};
      UINTN size = sizeof(data);
      const EFI_STATUS read = smm->SmmGetVariable(name.c_str(), &kTestVendor, nullptr, &size, data);
      if (read != EFI_SUCCESS || std::string(data, size) != value) {
        run.wrong.push_back("read " + std::to_string(i) + ": " + testkit::StatusText(read) + " " +
                            std::string(data, read == EFI_SUCCESS ? size : 0));
      }
      const std::string own = SmiRead(machine, u"Own");
      if (own != run.tag) {
        run.wrong.push_back("Own " + std::to_string(i) + ": " + own);
      }
    }
  };
  std::thread first(drive, std::ref(runs[0]));
  std::thread second(drive, std::ref(runs[1]));
  first.join();
  second.join();

  for (Run &run : runs) {
    SCOPED_TRACE(run.tag);
    EXPECT_EQ(run.wrong, std::vector<std::string>{});
    ASSERT_STATUS(run.machine->Boot(), EFI_SUCCESS);
    for (int i = kRounds - 8; i < kRounds; ++i) {
      const std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i % 8));
      EXPECT_EQ(SmiRead(*run.machine, name), run.tag + "-" + std::to_string(i));
    }
    EXPECT_TRUE(run.machine->CopiesMatchStores());
  }
}

TEST(DriverEntry, ImportsTheSiblingsVolatileStoreAndItsMainStoreOnlyWhenTheMainStoreIsMemoryOnly) {
  const Bytes volatileCopy =
      testkit::ImageOf({{u"Vol", "from-sibling", NVAR_RUNTIME}}, VOLATILE_STORE_LENGTH).bytes();
  const Bytes siblingMain = AreaImage({{u"Kept", "sibling-main"}});
  struct Case {
    UINT32 Config;
    std::string Flashed;
    std::string SiblingMain;
  };
  const Case cases[] = {
      {0, "flash", "<Not Found>"},
      {STORE_CONFIG_MEMORY_ONLY, "<Not Found>", "sibling-main"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("StoreConfig " + std::to_string(c.Config));
    DriverMachine machine(AreaImage({{u"Flashed", "flash"}}));
    const DriverMachine::CallScope bound(&machine);
    ASSERT_STATUS(
        machine.Boot(
            {.StoreConfig = c.Config, .SiblingMain = siblingMain, .SiblingVolatile = volatileCopy}),
        EFI_SUCCESS);
    UINT32 attributes = 0;
    EXPECT_EQ(SmiRead(machine, u"Vol", &attributes), "from-sibling");
    EXPECT_EQ(attributes, kBsRt);
    EXPECT_EQ(SmiRead(machine, u"Flashed"), c.Flashed);
    EXPECT_EQ(SmiRead(machine, u"Kept"), c.SiblingMain);
  }
}

// Without a store HOB the main store lives in memory only, records from its first byte: the
// sibling's copy is the store.
TEST(DriverEntry, WithoutAStoreHobTheSiblingsMainCopyBecomesTheMainStore) {
  const testkit::StoreImage copy =
      testkit::ImageOf({{u"FromSibling", "s", NVAR_RUNTIME}}, STORE_SIZE_WITHOUT_HOB);
  DriverMachine machine(AreaImage({}));
  const DriverMachine::CallScope bound(&machine);
  ASSERT_STATUS(machine.Boot({.StoreHob = false, .SiblingMain = copy.bytes()}), EFI_SUCCESS);
  EXPECT_EQ(SmiRead(machine, u"FromSibling"), "s");
  ASSERT_STATUS(machine.SendStatus(SetRequest(u"New", "n")), EFI_SUCCESS);
  EXPECT_TRUE(machine.CopiesMatchStores());
  EXPECT_EQ(machine.Part().Counters().EraseProgramOperations, 0u) << "nothing goes to flash";
}

// ---- Failures ---------------------------------------------------------------------------

struct FailureCase {
  const char *Name;
  std::function<void(DriverMachine &)> Arrange;
  EFI_STATUS Status;
  Published After;
  bool MailboxDeleted = true;
  bool SmramReturned = false; // nothing but the block pool left in SMRAM
  UINT32 StoreConfig = 0;
  bool StoreHob = true;
};

void SetMailbox(DriverMachine &m, std::size_t size) {
  m.Sibling().Mailbox()->resize(size, 0);
}
void SetMailboxField(DriverMachine &m, UINT64 offset, UINT64 value) {
  WriteU64(m.Sibling().Mailbox()->data() + offset, value);
}
UINT64 Address(const void *p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

const FailureCase kFailures[] = {
    {"StoreSetUp", [](DriverMachine &m) { m.Firmware().AddGuidHob(STORE_HOB_GUID, Bytes(4, 0)); },
     EFI_INVALID_PARAMETER, kNothing, false, true, 0, false},
    {"MailboxMissing", [](DriverMachine &m) { m.Sibling().Mailbox().reset(); }, EFI_NOT_FOUND,
     kNothing, false, true},
    {"MailboxLarger", [](DriverMachine &m) { SetMailbox(m, 32); }, EFI_BUFFER_TOO_SMALL, kNothing,
     false, true},
    {"MailboxShorter", [](DriverMachine &m) { SetMailbox(m, 23); }, EFI_INVALID_PARAMETER, kNothing,
     false, true},
    {"NoContext", [](DriverMachine &m) { SetMailboxField(m, MAILBOX_SIBLING_CONTEXT, 0); },
     EFI_INVALID_PARAMETER, kNothing, false, true},
    {"NoReadyFunction", [](DriverMachine &m) { SetMailboxField(m, MAILBOX_SIBLING_READY, 0); },
     EFI_INVALID_PARAMETER, kNothing, false, true},
    // Called from SMM, a ready function inside SMRAM would run with the driver's privileges.
    {"ReadyFunctionInSmram",
     [](DriverMachine &m) {
       SetMailboxField(m, MAILBOX_SIBLING_READY, Address(m.Firmware().SmramBase() + 0x100));
     },
     EFI_SECURITY_VIOLATION, kNothing, false, true},
    {"StatusBytesInSmram",
     [](DriverMachine &m) {
       SetMailboxField(m, MAILBOX_SIBLING_STATUS, Address(m.Firmware().SmramBase()));
     },
     EFI_SECURITY_VIOLATION, kNothing, false, true},
    {"ContextInSmram",
     [](DriverMachine &m) {
       SetMailboxField(m, MAILBOX_SIBLING_CONTEXT,
                       Address(m.Firmware().SmramBase() + m.Firmware().SmramSize() - 0x2E0 - 8));
     },
     EFI_SECURITY_VIOLATION, kNothing, false, true},
    {"VolatileCopyOverlapsSmram",
     [](DriverMachine &m) {
       WriteU64(m.Sibling().VolatileDescriptor() + SIBLING_DESCRIPTOR_BEGIN,
                Address(m.Firmware().SmramBase()) - 0x100);
     },
     EFI_SECURITY_VIOLATION, kNothing, false, true},
    {"MainCopyWraps",
     [](DriverMachine &m) {
       WriteU64(m.Sibling().MainDescriptor() + SIBLING_DESCRIPTOR_BEGIN, ~UINT64{0} - 0x10);
     },
     EFI_INVALID_PARAMETER, kNothing, false, true},
    {"VolatileSizeDiffers",
     [](DriverMachine &m) {
       WriteU64(m.Sibling().VolatileDescriptor() + SIBLING_DESCRIPTOR_LENGTH,
                VOLATILE_STORE_LENGTH / 2);
     },
     EFI_INVALID_PARAMETER, kNothing, true, true},
    {"MainSizeDiffersWhenImported",
     [](DriverMachine &m) {
       WriteU64(m.Sibling().MainDescriptor() + SIBLING_DESCRIPTOR_LENGTH, kArea / 2);
     },
     EFI_INVALID_PARAMETER, kNothing, true, true, STORE_CONFIG_MEMORY_ONLY},
    {"MainHeaderSizeDiffersWhenImported",
     [](DriverMachine &m) {
       WriteU32(m.Sibling().MainDescriptor() + SIBLING_DESCRIPTOR_HEADER_SIZE, 0);
     },
     EFI_INVALID_PARAMETER, kNothing, true, true, STORE_CONFIG_MEMORY_ONLY},
    {"MainSizeDiffersWithoutImport",
     [](DriverMachine &m) {
       WriteU64(m.Sibling().MainDescriptor() + SIBLING_DESCRIPTOR_LENGTH, kArea / 2);
     },
     EFI_SUCCESS, kEverything},
    {"HandlerRegistration",
     [](DriverMachine &m) {
       m.Firmware().ForceStatus(FirmwareService::SmiHandlerRegister, EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES, kNothing, true, true},
    {"SiblingReady",
     [](DriverMachine &m) { m.Sibling().SetReadyStatus(EFI_DEVICE_ERROR); },
     EFI_DEVICE_ERROR,
     {.Handler = true}},
    {"MailboxDeletion", [](DriverMachine &m) { m.Sibling().SetDeleteStatus(EFI_DEVICE_ERROR); },
     EFI_SUCCESS, kEverything},
    {"NotificationRegistration",
     [](DriverMachine &m) {
       m.Firmware().ForceStatus(FirmwareService::SmmRegisterProtocolNotify, EFI_OUT_OF_RESOURCES);
     },
     EFI_SUCCESS,
     {true, true, true, true, false}},
    {"ProtocolInstallation",
     [](DriverMachine &m) {
       m.Firmware().ForceStatus(FirmwareService::SmmInstallProtocolInterface, EFI_OUT_OF_RESOURCES);
     },
     EFI_SUCCESS,
     {true, false, true, true, true}},
    {"ConfigurationTable",
     [](DriverMachine &m) {
       m.Firmware().ForceStatus(FirmwareService::SmmInstallConfigurationTable,
                                EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES,
     {true, true, true, false, true}},
};

void PrintTo(const FailureCase &c, std::ostream *out) {
  *out << c.Name;
}

class DriverEntryFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DriverEntryFailure, LeavesPublishedOnlyWhatItsStepAllows) {
  const FailureCase &c = GetParam();
  DriverMachine machine(AreaImage({{u"Alpha", "alpha"}}));
  const DriverMachine::CallScope bound(&machine);
  const EFI_STATUS status = machine.Boot(
      {.StoreHob = c.StoreHob,
       .StoreConfig = c.StoreConfig,
       .SiblingMain = c.StoreConfig != 0 ? std::optional<Bytes>(AreaImage({})) : std::nullopt,
       .BeforeEntry = c.Arrange});
  EXPECT_STATUS(status, c.Status);
  EmulatedFirmware &fw = machine.Firmware();
  EXPECT_EQ(machine.Sibling().MailboxDeleted(), c.MailboxDeleted);
  EXPECT_EQ(Environment().SmramRanges == nullptr, EFI_ERROR(status) && !c.After.Handler)
      << "the SMRAM map is freed on an error, unless the SMI handler still uses it";
  if (c.SmramReturned) {
    EXPECT_EQ(StoreEngine().MainStore, nullptr);
    EXPECT_EQ(Services().LockList, nullptr);
    EXPECT_EQ(fw.LiveSmramAllocations(), 1u) << "only the block pool is left";
    EXPECT_TRUE(fw.FindSmramAllocation(MemoryState().BlockPool).has_value());
  }
  if (c.After.Handler) {
    // The handler serves whatever start-up left behind: here a complete store.
    EXPECT_STATUS(machine.SendStatus(SetRequest(u"Late", "late")), EFI_SUCCESS);
    EXPECT_EQ(SmiRead(machine, u"Late"), "late");
    EXPECT_EQ(SmiRead(machine, u"Alpha"), "alpha");
  }
  EXPECT_EQ(fw.InvalidFrees(), 0u) << "every SMRAM copy went back to SMRAM";
  EXPECT_EQ(Observe(machine), c.After);
}

INSTANTIATE_TEST_SUITE_P(EachStep, DriverEntryFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &param) {
                           return std::string(param.param.Name);
                         });

// The sibling may send requests from its ready function on: they are served.
TEST(DriverEntry, RequestsFromTheSiblingsReadyFunctionAreServed) {
  DriverMachine machine(AreaImage({}));
  const DriverMachine::CallScope bound(&machine);
  EFI_STATUS during = EFI_NOT_STARTED;
  ASSERT_STATUS(machine.Boot({.BeforeEntry =
                                  [&](DriverMachine &m) {
                                    m.Sibling().OnReady = [&] {
                                      during = m.SendStatus(SetRequest(u"Early", "early"));
                                    };
                                  }}),
                EFI_SUCCESS);
  EXPECT_STATUS(during, EFI_SUCCESS);
  EXPECT_EQ(SmiRead(machine, u"Early"), "early");
  EXPECT_TRUE(machine.CopiesMatchStores());
}

// SMRAM runs out at each allocation of start-up in turn: start-up either completes (the
// allocation was one it can do without) and serves requests, or ends with a clear status,
// nothing published and no SMRAM kept but the block pool.
TEST(DriverEntry, SmramExhaustionAtEachAllocation) {
  const Bytes area = AreaImage({{u"Alpha", "alpha"}});
  DriverMachine probe(area);
  std::uint64_t calls = 0;
  ASSERT_STATUS(
      probe.Boot(
          {.BeforeEntry = [&](DriverMachine &m) { calls = m.Firmware().SmramAllocationCalls(); }}),
      EFI_SUCCESS);
  calls = probe.Firmware().SmramAllocationCalls() - calls;
  ASSERT_GE(calls, 5u);

  int failed = 0;
  for (std::uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    DriverMachine machine(area);
    const DriverMachine::CallScope bound(&machine);
    const EFI_STATUS status = machine.Boot(
        {.BeforeEntry = [&](DriverMachine &m) { m.Firmware().FailSmramAllocation(n); }});
    EmulatedFirmware &fw = machine.Firmware();
    if (EFI_ERROR(status)) {
      EXPECT_EQ(fw.InvalidFrees(), 0u);
      ++failed;
      EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_NOT_FOUND)
          << testkit::StatusText(status);
      const std::size_t pool = MemoryState().BlockPool != nullptr ? 1 : 0;
      EXPECT_EQ(fw.LiveSmramAllocations(), pool) << "SMRAM kept after a failed start-up";
      EXPECT_EQ(Observe(machine), kNothing);
      if (n == calls) {
        // The last allocation of start-up is the lock list's, after the mailbox was read.
        EXPECT_STATUS(status, EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(machine.Sibling().MailboxDeleted());
      }
      continue;
    }
    EXPECT_STATUS(machine.SendStatus(SetRequest(u"Beta", "beta")), EFI_SUCCESS);
    EXPECT_EQ(SmiRead(machine, u"Alpha"), "alpha");
    EXPECT_EQ(SmiRead(machine, u"Beta"), "beta");
    EXPECT_TRUE(machine.CopiesMatchStores());
    EXPECT_EQ(fw.InvalidFrees(), 0u) << "every copy of a request went back to SMRAM";
    EXPECT_EQ(Observe(machine), kEverything);
  }
  EXPECT_GE(failed, 4) << "the SMRAM map, scratch pool, store images and lock list are needed";
}

// ---- After start-up -----------------------------------------------------------------------

TEST(DriverEntry, EveryAcceptedWriteLeavesTheSiblingsCopiesEqualToTheStores) {
  DriverMachine machine(AreaImage({{u"Alpha", "alpha"}}, {{u"Alpha", "default"}}));
  const DriverMachine::CallScope bound(&machine);
  ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
  UINT8 *status = machine.Sibling().Status();
  auto *smm = SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(machine, EFI_SMM_VARIABLE_PROTOCOL_GUID);
  auto *maintenance =
      SmmProtocol<STORE_MAINTENANCE_PROTOCOL>(machine, STORE_MAINTENANCE_PROTOCOL_GUID);
  ASSERT_NE(smm, nullptr);
  ASSERT_NE(maintenance, nullptr);

  struct Step {
    const char *What;
    std::function<EFI_STATUS()> Write;
    UINT8 Updated; // the ImagesUpdated bits it sets
  };
  const std::string big(3000, 'x');
  const Step steps[] = {
      {"nv create", [&] { return machine.SendStatus(SetRequest(u"Beta", "beta")); },
       IMAGES_UPDATED_MAIN},
      {"nv update", [&] { return machine.SendStatus(SetRequest(u"Alpha", "changed")); },
       IMAGES_UPDATED_MAIN},
      {"volatile", [&] { return machine.SendStatus(SetRequest(u"Vol", "v", kBsRt)); },
       IMAGES_UPDATED_VOLATILE},
      {"delete", [&] { return machine.SendStatus(SetRequest(u"Beta", "", kNv)); },
       IMAGES_UPDATED_MAIN | IMAGES_UPDATED_VOLATILE},
      {"smm protocol", [&] { return smm->SmmSetVariable(u"Smm", &kTestVendor, kNv, 3, "smm"); },
       IMAGES_UPDATED_MAIN},
      {"reclaiming writes",
       [&] {
         EFI_STATUS s = EFI_SUCCESS;
         for (int i = 0; i < 40 && !EFI_ERROR(s); ++i) {
           s = machine.SendStatus(SetRequest(u"Big", big + std::to_string(i)));
         }
         return s;
       },
       IMAGES_UPDATED_MAIN},
      {"main store rebuilt",
       [&] {
         Bytes image(StoreEngine().MainStore->Begin,
                     StoreEngine().MainStore->Begin + StoreEngine().MainStore->Length);
         return maintenance->MergeStoreImage(maintenance, image.data(), image.size(), true);
       },
       IMAGES_UPDATED_MAIN | IMAGES_UPDATED_VOLATILE},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.What);
    status[1] = 0;
    ASSERT_STATUS(step.Write(), EFI_SUCCESS);
    EXPECT_EQ(status[1], step.Updated);
    EXPECT_TRUE(machine.CopiesMatchStores());
  }
  // A refused write mirrors nothing.
  status[1] = 0;
  EXPECT_STATUS(machine.SendStatus(SetRequest(u"Bad", "x", 0x04)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(status[1], 0);

  // The sibling asks to stop: later writes leave its copies alone.
  status[0] = 1;
  const std::span<const UINT8> copy = machine.Sibling().MainCopy();
  const Bytes before(copy.begin(), copy.end());
  ASSERT_STATUS(machine.SendStatus(SetRequest(u"After", "after")), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), before.begin(), before.end()));
  EXPECT_EQ(Services().MirrorOff, 1);
}

// Another processor may rewrite a communication buffer while the handler works on it. The
// first SMRAM allocation of a command is the copy of its name, which the handler makes after it
// has copied the request header into SMRAM and checked the sizes there: the platform's
// SmmAllocatePool is wrapped so that, at that moment, it rewrites the buffer's size fields, and
// records the sizes it is asked for.
struct LateRewrite {
  static inline EFI_SMM_ALLOCATE_POOL Original = nullptr;
  static inline UINT8 *Request = nullptr; // while set, the first allocation rewrites it
  static inline std::vector<std::pair<UINT64, UINT64>> Fields; // offset, value
  static inline std::vector<UINTN> Sizes;

  static EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    if (Request != nullptr) {
      if (Sizes.empty()) {
        for (const auto &[offset, value] : Fields) {
          WriteU64(Request + offset, value);
        }
      }
      Sizes.push_back(size);
    }
    return Original(type, size, buffer);
  }

  // Raises the variable SMI over `request` (in a buffer that ends its heap block, so that
  // AddressSanitizer sees any access past it) with `fields` rewritten once the header is in
  // SMRAM. The request bytes as they stand afterwards.
  static Bytes Send(DriverMachine &machine, const Bytes &request,
                    std::vector<std::pair<UINT64, UINT64>> fields) {
    EFI_SMM_SYSTEM_TABLE2 *smst = machine.Firmware().Smst();
    Original = smst->SmmAllocatePool;
    smst->SmmAllocatePool = Allocate;
    CommBuffer buffer(request, 0);
    UINTN size = buffer.Size();
    Fields = std::move(fields);
    Sizes.clear();
    Request = buffer.Start();
    EXPECT_STATUS(machine.RaiseVariableSmi(buffer.Start(), &size), EFI_SUCCESS);
    Request = nullptr;
    smst->SmmAllocatePool = Original;
    return buffer.Request();
  }
};

TEST(DriverEntry, SizeFieldsRewrittenAfterTheHeaderCopyAreNeverUsed) {
  DriverMachine machine(AreaImage({{u"Item", "stored"}}));
  const DriverMachine::CallScope bound(&machine);
  ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
  // Each request fits its buffer as sent. The rewritten sizes would fail the header checks,
  // and a handler that read them again would take the data from the wrong place or write the
  // answer past the buffer's end.
  struct Case {
    const char *What;
    Bytes Request;
    std::vector<std::pair<UINT64, UINT64>> Fields;
    EFI_STATUS Status;
    std::vector<UINTN> Copies; // the SMRAM copies the command makes: name, then data
    UINT64 SizeField;          // offset of the size the answer writes back
    UINT64 SizeAnswered;
  };
  const UINT64 item = Name(u"Item").size();
  const Case cases[] = {
      {"GetVariable with 2 bytes of room for 6",
       GetRequest(u"Item", 2),
       {{VARIABLE_REQUEST_NAME_SIZE, 0}, {VARIABLE_REQUEST_DATA_SIZE, 0x10000}},
       EFI_BUFFER_TOO_SMALL,
       {item},
       VARIABLE_REQUEST_DATA_SIZE,
       6},
      {"GetNextVariableName with 6 bytes of room for 10",
       NextNameRequest(u"", 6, kTestVendor),
       {{NAME_REQUEST_NAME_SIZE, 0x10000}},
       EFI_BUFFER_TOO_SMALL,
       {6},
       NAME_REQUEST_NAME_SIZE,
       item},
      {"SetVariable",
       SetRequest(u"Item", "new!"),
       {{VARIABLE_REQUEST_NAME_SIZE, 2}, {VARIABLE_REQUEST_DATA_SIZE, 0x10000}},
       EFI_SUCCESS,
       {item, 4},
       VARIABLE_REQUEST_DATA_SIZE,
       0x10000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    const Bytes reply = LateRewrite::Send(machine, c.Request, c.Fields);
    EXPECT_STATUS(StatusOf(reply), c.Status);
    ASSERT_GE(LateRewrite::Sizes.size(), c.Copies.size());
    EXPECT_EQ(std::vector<UINTN>(LateRewrite::Sizes.begin(),
                                 LateRewrite::Sizes.begin() +
                                     static_cast<std::ptrdiff_t>(c.Copies.size())),
              c.Copies)
        << "the copies are as long as the header in SMRAM says";
    EXPECT_EQ(ReadU64(reply.data() + c.SizeField), c.SizeAnswered);
    // Past the header, the name and the room (or the data) are as sent.
    const UINT64 header = c.SizeField == NAME_REQUEST_NAME_SIZE ? NAME_REQUEST_HEADER_SIZE
                                                                : VARIABLE_REQUEST_HEADER_SIZE;
    EXPECT_EQ(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(header), reply.end()),
              Bytes(c.Request.begin() + static_cast<std::ptrdiff_t>(header), c.Request.end()));
  }
  EXPECT_EQ(SmiRead(machine, u"Item"), "new!") << "the data the header copy delimits";
  EXPECT_TRUE(machine.CopiesMatchStores());
}

TEST(DriverEntry, ReadyToLockFreezesTheLockListAndLocksItsVariablesForTheSmiInterfaceOnly) {
  DriverMachine machine(AreaImage({{u"Locked", "old"}}));
  const DriverMachine::CallScope bound(&machine);
  ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
  ASSERT_STATUS(machine.SendStatus(LockRequest(u"Locked")), EFI_SUCCESS);
  ASSERT_STATUS(machine.SendStatus(SetRequest(u"Locked", "before")), EFI_SUCCESS)
      << "locks apply from ready-to-lock on";

  machine.Firmware().InstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
  EXPECT_EQ(Services().ReadyToLock, 1);
  EXPECT_STATUS(machine.SendStatus(LockRequest(u"Other")), EFI_ACCESS_DENIED);
  EXPECT_STATUS(machine.SendStatus(SetRequest(u"Locked", "after")), EFI_WRITE_PROTECTED);
  EXPECT_STATUS(machine.SendStatus(SetRequest(u"Other", "free")), EFI_SUCCESS);
  auto *smm = SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(machine, EFI_SMM_VARIABLE_PROTOCOL_GUID);
  auto *priv = SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(machine, PRIVATE_VARIABLE_PROTOCOL_GUID);
  EXPECT_STATUS(priv->SmmSetVariable(u"Locked", &kTestVendor, kNv, 1, "p"), EFI_WRITE_PROTECTED);
  EXPECT_STATUS(smm->SmmSetVariable(u"Locked", &kTestVendor, kNv, 3, "smm"), EFI_SUCCESS);
  EXPECT_EQ(SmiRead(machine, u"Locked"), "smm");
}

TEST(DriverEntry, TheRuntimeAccessOverrideShowsAndHidesVariablesWithoutRuntimeAccess) {
  DriverMachine machine(AreaImage({}));
  const DriverMachine::CallScope bound(&machine);
  ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
  ASSERT_STATUS(machine.SendStatus(SetRequest(u"BootOnly", "b", 0x03)), EFI_SUCCESS);
  ASSERT_STATUS(machine.SendStatus(CodeOnly(SMI_ENTER_RUNTIME)), EFI_SUCCESS);
  auto *table = static_cast<RUNTIME_ACCESS_OVERRIDE_TABLE *>(
      SmmTable(machine, RUNTIME_ACCESS_OVERRIDE_TABLE_GUID));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(SmiRead(machine, u"BootOnly"), "<Not Found>");
  EXPECT_STATUS(table->SetRuntimeAccessOverride(true), EFI_SUCCESS);
  EXPECT_EQ(SmiRead(machine, u"BootOnly"), "b");
  EXPECT_STATUS(table->SetRuntimeAccessOverride(false), EFI_SUCCESS);
  EXPECT_EQ(SmiRead(machine, u"BootOnly"), "<Not Found>");
}

// Without an SMM runtime services table the system table's is the one in use; code outside
// SMM calls it, so it keeps the sibling's functions.
TEST(DriverEntry, TheSystemTablesRuntimeServicesKeepTheirFunctions) {
  DriverMachine machine(AreaImage({}));
  const DriverMachine::CallScope bound(&machine);
  EFI_GET_VARIABLE before = nullptr;
  EFI_SET_VARIABLE beforeSet = nullptr;
  ASSERT_STATUS(machine.Boot({.Firmware = {.InstallSmmRuntimeServices = false},
                              .BeforeEntry =
                                  [&](DriverMachine &m) {
                                    before = m.Firmware().RuntimeServices()->GetVariable;
                                    beforeSet = m.Firmware().RuntimeServices()->SetVariable;
                                  }}),
                EFI_SUCCESS);
  ASSERT_EQ(Environment().RuntimeServicesInUse, machine.Firmware().RuntimeServices());
  EXPECT_EQ(machine.Firmware().RuntimeServices()->GetVariable, before);
  EXPECT_EQ(machine.Firmware().RuntimeServices()->SetVariable, beforeSet);
}

// ---- Power cuts ---------------------------------------------------------------------------

// A power cut at each flash operation of a start-up that writes flash: a pending reset to
// defaults, and an area whose data is complete but not yet marked committed. The next
// start-up serves either the old store or the new one, and mirrors its writes.
TEST(DriverEntry, APowerCutDuringStartUpLeavesTheOldOrTheNewStore) {
  struct Case {
    const char *What;
    Bytes Area;
    UINT32 Config;
    std::string OldSetup;
    std::string NewSetup;
  };
  const Case cases[] = {
      {"reset to defaults",
       AreaImage({{u"Setup", "changed"}, {u"Mine", "mine"}}, {{u"Setup", "default"}}),
       STORE_CONFIG_RESET, "changed", "default"},
      {"area not yet marked", AreaImage({{u"Setup", "kept"}, {u"Mine", "mine"}}, {}, 0xF8), 0,
       "kept", "kept"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    DriverMachine probe(c.Area);
    ASSERT_STATUS(probe.Boot({.StoreConfig = c.Config}), EFI_SUCCESS);
    const std::uint64_t operations = probe.Part().Counters().EraseProgramOperations;
    ASSERT_GE(operations, 1u);
    ASSERT_EQ(SmiRead(probe, u"Setup"), c.NewSetup);

    int sawOld = 0;
    int sawNew = 0;
    // Each cut point in several tear shapes: the same operation torn by another seed, at
    // another byte with another bit pattern (a torn state byte may or may not commit).
    constexpr std::uint64_t kTearShapes = 4;
    for (std::uint64_t k = 0; k < operations * kTearShapes; ++k) {
      const std::uint64_t n = k / kTearShapes + 1;
      const std::uint64_t shape = k % kTearShapes;
      SCOPED_TRACE("power cut at operation " + std::to_string(n) + ", tear shape " +
                   std::to_string(shape));
      DriverMachine machine(c.Area);
      const DriverMachine::CallScope bound(&machine);
      FlashPart &part = machine.Part();
      part.CutPowerAt(n, shape + n);
      machine.Boot({.StoreConfig = c.Config}); // any result: the power went
      ASSERT_TRUE(machine.Part().PowerCutReached());
      machine.Part().Reboot();
      ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
      const std::string setup = SmiRead(machine, u"Setup");
      EXPECT_TRUE(setup == c.OldSetup || setup == c.NewSetup) << setup;
      (setup == c.NewSetup ? sawNew : sawOld) += 1;
      EXPECT_EQ(SmiRead(machine, u"Mine"), "mine");
      EXPECT_STATUS(machine.SendStatus(SetRequest(u"Next", "next")), EFI_SUCCESS);
      EXPECT_TRUE(machine.CopiesMatchStores());
    }
    if (c.OldSetup != c.NewSetup) {
      EXPECT_GT(sawOld, 0);
    }
    EXPECT_GT(sawNew, 0);
  }
}

} // namespace
