// The store engine's start-up and the store maintenance operations, on the emulated machine:
// each step of InitStores and its failures, the StoreSet orders, a pending reset to defaults
// (and a power cut at each of its flash operations), MergeStoreImage and MoveStoreAreas
// (with a flash part that fails at each of its calls).
#include "store/store_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "host/emulated_firmware.h"
#include "host/emulated_store_platform.h"
#include "host/flash_part.h"
#include "platform/hob.h"
#include "platform/store_hob.h"
#include "services/get_variable.h"
#include "store/area_header.h"
#include "store/name_index.h"
#include "store/reclaim.h"
#include "store/record_writer.h"
#include "store/scratch_pool.h"
#include "store/store_maintenance.h"
#include "store/store_ops.h"
#include "store/store_setup.h"
#include "store/store_view.h"
#include "tests/environment_boot.h"
#include "tests/store_checks.h"
#include "tests/store_image_builder.h"

using testkit::Bytes;
using testkit::kTestVendor;
using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

// The emulated flash part starts here, so the offsets used below are relative to it: offset
// 0x10000 is address 0xFF010000. Keeping the base far from 0 also lets a HOB field of 0 mean "no
// area" without clashing with an area at the start of the part.
constexpr EFI_PHYSICAL_ADDRESS kBase = 0xFF000000;
constexpr UINT64 kArea = 0x10000;
constexpr std::size_t kRecords = testkit::kAreaHeaderSize;
// Offset of the file state byte in an area: the file header follows the 72-byte volume header, and
// its state is its last byte, 23 bytes in, so byte 95 of the area.
constexpr std::size_t kStateOffset = 72 + 23;
// Each step of the stored state clears one more bit, 0xFC to 0xF8 to 0xF0, so flash can go forward
// by programming and needs no erase. AreaWith writes 0xF0 by default, the state that start-up
// leaves as it is.
constexpr UINT8 kDataValid = 0xF8; // stored state: data valid, not yet marked
constexpr UINT8 kFilling = 0xFC;
constexpr UINT32 kResetProgress = 0x03108002;

// The vendor comes last so that most test data can be written as a name and a value; the UEFI
// global variables name EFI_GLOBAL_VARIABLE as a third value.
struct Var {
  std::u16string name;
  std::string data;
  EFI_GUID guid = kTestVendor;
};

// A store area image of `length` bytes with these variables and, when given, "StdDefaults"
// and "MfgDefaults" images holding theirs.
Bytes AreaWith(const std::vector<Var> &vars, UINT64 length = kArea,
               const std::optional<std::vector<Var>> &stdDefaults = std::nullopt,
               const std::optional<std::vector<Var>> &mfgDefaults = std::nullopt,
               UINT8 stateByte = 0xF0) {
  StoreImage image(length, kRecords);
  // The header carries its own length and the state byte, so a test can build an area that
  // start-up has to mark (0xF8) or repair (0xFC) with the same records behind it.
  testkit::WriteAreaHeader(image.bytes(), length, stateByte);
  std::vector<EFI_GUID> guids;
  // Gives each distinct vendor one slot in the image's GUID table. A repeated vendor gets its
  // position in `guids`, so this relies on AddGuid handing out 0, 1, 2 in the order of the calls;
  // add a GUID past this lambda and the two lists no longer agree.
  auto guidIndex = [&](const EFI_GUID &guid) {
    for (std::size_t i = 0; i < guids.size(); ++i) {
      if (guids[i] == guid) {
        return static_cast<UINT8>(i);
      }
    }
    guids.push_back(guid);
    return image.AddGuid(guid);
  };
  auto nested = [](const std::vector<Var> &defaults) {
    std::vector<testkit::TestVariable> list;
    for (const Var &v : defaults) {
      list.push_back({v.name, v.data, 0, v.guid});
    }
    // Each nested defaults image is a store of its own of 0x400 bytes, held as the plain data of
    // one record, so its variables must fit in that size.
    return testkit::ImageOf(list, 0x400).bytes();
  };
  for (const Var &v : vars) {
    image.Append(RecordBuilder::Full(v.name, guidIndex(v.guid)).Data(v.data));
  }
  // An empty list is not the same as no list: it still stores a "StdDefaults" record with an empty
  // image. Tests that are not about defaults pass an empty list so that the area counts as having
  // its defaults; with nullopt start-up looks for them in the firmware volume.
  if (stdDefaults) {
    image.Append(RecordBuilder::Full(u"StdDefaults", guidIndex(DefaultsImageGuid))
                     .Data(nested(*stdDefaults)));
  }
  if (mfgDefaults) {
    image.Append(RecordBuilder::Full(u"MfgDefaults", guidIndex(DefaultsImageGuid))
                     .Data(nested(*mfgDefaults)));
  }
  return image.bytes();
}

// Reads through the GetVariable service, so the answer depends on the order of the StoreSet and
// not on the main store alone. Each error gives "<missing>", including a value longer than the
// 0x800-byte buffer, so keep test values below that.
std::string Read(const char16_t *name, const EFI_GUID &guid = kTestVendor) {
  std::string buffer(0x800, '\0');
  UINT64 size = buffer.size();
  const EFI_STATUS status = GetVariable(name, &guid, nullptr, &size, buffer.data());
  return status == EFI_SUCCESS ? buffer.substr(0, size) : "<missing>";
}

// Writes a record straight into the main store through its operations, without going through the
// SetVariable service. The vendor is kTestVendor, and 0x07 is non-volatile with boot-service and
// runtime access.
EFI_STATUS Append(const char16_t *name, std::string_view data) {
  return AppendRecord(StoreEngine().MainStore, {.Name = name,
                                                .Guid = &kTestVendor,
                                                .Attributes = 0x07,
                                                .DataSize = data.size(),
                                                .Data = data.data()});
}

// A view of the live image and not a copy: a new boot or a move can put the image elsewhere, so
// take the span again afterwards, and copy it into Bytes to compare before and after.
std::span<UINT8> MainImage() {
  const VariableStore *main = StoreEngine().MainStore;
  return {main->Begin, main->Length};
}

// The StoreSet as text: "Mfg", "Std", "main" ("main*" when shadowed) and "volatile".
std::string SetOrder() {
  const StoreEngineState &engine = StoreEngine();
  std::string out;
  for (UINT32 i = 0; i < engine.Set.Count; ++i) {
    const VariableStore *entry = &engine.Set.Stores[i];
    std::string name = "?";
    // The main and volatile stores are recognised by address, since MainStore and VolatileStore
    // point at entries of the set itself. The nested stores are told apart by NestedName, which
    // runs parallel to Stores. An entry that matches none of these shows up as "?" and fails the
    // comparison.
    if (entry == engine.MainStore) {
      name = (entry->StoreFlags & STORE_SHADOWED) ? "main*" : "main";
    } else if (entry == engine.VolatileStore) {
      name = "volatile";
    } else if (engine.NestedName[i] == STD_DEFAULTS_NAME) {
      name = "Std";
    } else if (engine.NestedName[i] == MFG_DEFAULTS_NAME) {
      name = "Mfg";
    }
    out += (out.empty() ? "" : ",") + name;
  }
  return out;
}

// What the platform around the driver holds at one boot.
struct Platform {
  std::optional<StoreHobFields> Hob = std::nullopt; // none: no store HOB
  bool Locator = true;                              // FLASH_LOCATOR_PROTOCOL installed
  bool PartBound = true;   // the part bound for the flash device while the stores start
  bool Window = true;      // a memory-space descriptor over the part
  UINT64 WindowOffset = 0; // where it starts in the part
  UINT64 WindowLength = 0; // its length; 0: to the part's end
  bool AskWindow = true;   // FlashWindow.Length set to ask for the lookup
  Bytes DefaultsFile = {}; // when not empty, a volume with the defaults file
  std::function<void(EmulatedFirmware &)> BeforeStart = nullptr; // after the environment stages
};

// The emulated machine: a flash part of `partSize` bytes at kBase and, at each Boot(), a
// fresh driver state and a fresh firmware holding the platform's pieces.
class Machine {
public:
  // The part belongs to the machine and keeps its bytes from one Boot to the next, while the
  // firmware and driver state are made anew. What a second Boot finds must therefore have come
  // from flash or from the HOB given to it.
  explicit Machine(UINT64 partSize) : part_(kBase, partSize) {}
  // Runs before the members are destroyed, so the driver state is dropped while the firmware and
  // flash part it refers to still exist.
  ~Machine() { ResetDriverState(); }

  FlashPart &Part() { return part_; }
  EmulatedFirmware &Firmware() { return *firmware_; }
  // Copies directly into the part's bytes, without a flash call: it can turn 0 bits back into 1
  // and cannot hit an armed failure. Nothing checks the range, so offset plus size must stay
  // within the part.
  void Write(UINT64 offset, const Bytes &bytes) {
    std::copy(bytes.begin(), bytes.end(), part_.Contents().begin() + offset);
  }
  // The HOB of a store of `size` bytes in areas at these offsets of the part.
  static StoreHobFields Hob(UINT64 activeOffset, std::optional<UINT64> backupOffset,
                            UINT64 size = kArea, UINT32 config = 0) {
    // A missing backup becomes address 0, which means no backup area. An offset of 0 is a real
    // area at kBase: Hob(kArea, 0) gives active 0xFF010000 and backup 0xFF000000.
    return {kBase + activeOffset, backupOffset ? kBase + *backupOffset : 0,
            static_cast<UINT32>(size), config};
  }

  // The environment stages, then InitStores with the flash window asked for.
  EFI_STATUS Boot(const Platform &platform) {
    ResetDriverState();
    firmware_.reset();
    firmware_ = std::make_unique<EmulatedFirmware>();
    if (platform.Hob) {
      firmware_->AddGuidHob(STORE_HOB_GUID, StoreHobData(*platform.Hob));
    }
    if (platform.Window) {
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR window{};
      window.BaseAddress = part_.Base() + platform.WindowOffset;
      window.Length =
          platform.WindowLength != 0 ? platform.WindowLength : part_.Size() - platform.WindowOffset;
      firmware_->AddMemorySpace(window);
    }
    if (platform.Locator) {
      firmware_->InstallSmmProtocol(FLASH_LOCATOR_PROTOCOL_GUID, FlashPart::LocatorProtocol());
    }
    if (!platform.DefaultsFile.empty()) {
      AddDefaultsVolume(*firmware_, platform.DefaultsFile);
    }
    const EFI_STATUS environment = testkit::BootEnvironment(*firmware_);
    if (EFI_ERROR(environment)) {
      return environment;
    }
    if (platform.BeforeStart) {
      platform.BeforeStart(*firmware_);
    }
    if (platform.AskWindow) {
      StoreEngine().FlashWindow.Length = FLASH_WINDOW_LOOKUP;
    }
    if (!platform.PartBound) {
      const FlashPart::Binding none(nullptr);
      return InitStores();
    }
    return InitStores();
  }

private:
  FlashPart part_;
  FlashPart::Binding bound_{&part_};
  std::unique_ptr<EmulatedFirmware> firmware_;
};

// A defaults file: a store holding a "StdDefaults" image with these variables.
Bytes DefaultsFile(const std::vector<Var> &defaults) {
  std::vector<testkit::TestVariable> list;
  for (const Var &v : defaults) {
    list.push_back({v.name, v.data, 0, v.guid});
  }
  StoreImage file(0x800);
  // The record below refers to its vendor by table index 0, so slot 0 must hold DefaultsImageGuid
  // for the image to be recognised as a defaults image.
  file.SetGuid(0, DefaultsImageGuid);
  file.Append(RecordBuilder::Full(u"StdDefaults", 0).Data(testkit::ImageOf(list, 0x400).bytes()));
  return file.bytes();
}

// ---- Start-up ---------------------------------------------------------------------------

TEST(InitStores, WithoutAStoreHobTheMainStoreLivesInMemoryWithDefaultsFromTheVolume) {
  Machine machine(kArea);
  ASSERT_EQ(machine.Boot({.DefaultsFile = DefaultsFile({{u"Setup", "default"}})}), EFI_SUCCESS);
  const StoreEngineState &engine = StoreEngine();
  ASSERT_NE(engine.MainStore, nullptr);
  EXPECT_EQ(engine.MainStore->Length, STORE_SIZE_WITHOUT_HOB);
  EXPECT_EQ(engine.MainStore->Ops, &MemoryStoreOps);
  // An image made in memory has no area header in front, so its records start at the first byte; a
  // store loaded from a flash area has kRecords here instead.
  EXPECT_EQ(engine.MainStore->HeaderSize, 0u);
  EXPECT_EQ(engine.StoreConfig, STORE_CONFIG_WITHOUT_HOB) << "the reset bit is cleared after it";
  // The pool is three slices, each as large as the store when that is above 64 KiB: 3 * 0x30000 =
  // 0x90000 bytes.
  EXPECT_EQ(Scratch().ScratchSize, 3 * STORE_SIZE_WITHOUT_HOB);
  EXPECT_TRUE(machine.Firmware().InSmram(Scratch().ScratchBase, Scratch().ScratchSize));
  EXPECT_EQ(SetOrder(), "main,Std,volatile");
  EXPECT_EQ(Read(u"Setup"), "default") << "the defaults came from the firmware volume";
  ASSERT_NE(engine.VolatileStore, nullptr);
  EXPECT_EQ(engine.VolatileStore->Length, VOLATILE_STORE_LENGTH);
  EXPECT_EQ(engine.VolatileStore->Ops, &MemoryStoreOps);
  EXPECT_TRUE(IndexEnabled());
  EXPECT_EQ(engine.FlashWindow.Length, FLASH_WINDOW_LOOKUP) << "no flash: no lookup";
  EXPECT_TRUE(std::all_of(machine.Part().Contents().begin(), machine.Part().Contents().end(),
                          [](UINT8 b) { return b == 0xFF; }))
      << "nothing reaches the flash";
}

// The round trip that the other tests build on. The appended record goes through the flash
// operations of the store, and the second boot starts with fresh driver state and firmware, so "n"
// can only have come from the part.
TEST(InitStores, LoadsTheMainStoreFromItsFlashArea) {
  Machine machine(2 * kArea);
  machine.Write(0, AreaWith({{u"Mine", "mine"}}, kArea, std::vector<Var>{{u"Setup", "d"}}));
  ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, kArea)}), EFI_SUCCESS);
  const StoreEngineState &engine = StoreEngine();
  EXPECT_EQ(engine.MainStore->Ops, &engine.Flash.Ops);
  EXPECT_EQ(engine.Flash.ActiveArea, kBase);
  EXPECT_EQ(engine.Flash.BackupArea, kBase + kArea);
  EXPECT_EQ(engine.MainStore->HeaderSize, kRecords);
  EXPECT_TRUE(machine.Firmware().InSmram(engine.MainStore->Begin, kArea));
  EXPECT_EQ(engine.ReloadStatus, EFI_SUCCESS);
  EXPECT_EQ(engine.FlashWindow.BaseAddress, kBase);
  EXPECT_EQ(engine.FlashWindow.Length, 2 * kArea);
  EXPECT_EQ(Read(u"Mine"), "mine");
  EXPECT_EQ(Read(u"Setup"), "d");
  // A write reaches the flash, and the next boot finds it.
  ASSERT_EQ(Append(u"New", "n"), EFI_SUCCESS);
  ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, kArea)}), EFI_SUCCESS);
  EXPECT_EQ(Read(u"New"), "n");
}

// The slice is the store size, raised to 64 KiB when the store is smaller: 0x8000 gives 0x10000,
// 0x10000 stays, and 0x40000 gives 0x40000. The store itself keeps the size from the HOB, which
// the last check confirms.
TEST(InitStores, SlicesHoldTheStoreAndNeverLessThan64KiB) {
  struct Case {
    UINT64 size;
    UINT64 slice;
  };
  for (const Case c : {Case{0x8000, 0x10000}, Case{0x10000, 0x10000}, Case{0x40000, 0x40000}}) {
    Machine machine(c.size);
    machine.Write(0, AreaWith({}, c.size, std::vector<Var>{}));
    ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, std::nullopt, c.size)}), EFI_SUCCESS) << c.size;
    EXPECT_EQ(ScratchSliceSize(), c.slice) << c.size;
    EXPECT_EQ(StoreEngine().MainStore->Length, c.size);
  }
}

// State 0xFC says that the file's data was not finished, so the load rebuilds the store in the
// other area and reports a warning in ReloadStatus, not an error.
TEST(InitStores, AnAreaThatNeedsRepairIsRepairedAndKeepsItsRecords) {
  Machine machine(2 * kArea);
  machine.Write(0,
                AreaWith({{u"Mine", "mine"}}, kArea, std::vector<Var>{}, std::nullopt, kFilling));
  ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, kArea)}), EFI_SUCCESS);
  EXPECT_EQ(StoreEngine().ReloadStatus, EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(StoreEngine().Flash.ActiveArea, kBase + kArea) << "rebuilt in the other area";
  EXPECT_EQ(Read(u"Mine"), "mine");
  // The HOB still names the first area as active although the store now lives in the second.
  // Start-up must find the repaired store from the old HOB, since nothing here tells the platform
  // about the change.
  ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, kArea)}), EFI_SUCCESS);
  EXPECT_EQ(StoreEngine().ReloadStatus, EFI_SUCCESS) << "repaired for good";
  EXPECT_EQ(Read(u"Mine"), "mine");
}

// Every failure of start-up ends it with its status, takes no SMRAM for good, and leaves an
// empty StoreSet.
struct FailureCase {
  const char *what;
  Platform platform;
  Bytes area; // written at the part's start
  EFI_STATUS status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase &c, std::ostream *out) {
  *out << c.what;
}

class InitStoresFailure : public ::testing::TestWithParam<FailureCase> {};

// One body for all fatal failures: each must return its own status, give back the pages taken so
// far and leave the StoreSet empty, however far start-up had got.
TEST_P(InitStoresFailure, EndsStartUpAndKeepsNoMemory) {
  const FailureCase &c = GetParam();
  Machine machine(2 * kArea);
  machine.Write(0, c.area);
  std::size_t liveBefore = 0;
  Platform platform = c.platform;
  auto before = platform.BeforeStart;
  // Wraps the hook of the case, so the count is taken after the environment stages, whose own
  // allocations stay, and just before InitStores. The hook of the case still runs afterwards to
  // arm its failure.
  platform.BeforeStart = [&](EmulatedFirmware &firmware) {
    liveBefore = firmware.LiveSmramAllocations();
    if (before) {
      before(firmware);
    }
  };
  EXPECT_EQ(machine.Boot(platform), c.status);
  EXPECT_EQ(machine.Firmware().LiveSmramAllocations(), liveBefore) << "SMRAM given back";
  EXPECT_EQ(StoreEngine().Set.Count, 0u);
  EXPECT_EQ(StoreEngine().MainStore, nullptr);
  EXPECT_EQ(Scratch().ScratchBase, nullptr);
}

// Four bytes short, which cuts off StoreConfig, the last field. The filler is not 0, so the
// refusal has to come from the length and not from an area or size of 0.
Bytes ShortHob() {
  return Bytes(STORE_HOB_DATA_SIZE - 4, 0x11);
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, InitStoresFailure,
    ::testing::Values(
        FailureCase{"a HOB of size 0",
                    {.Hob = StoreHobFields{kBase, 0, 0, 0}},
                    AreaWith({}),
                    EFI_INVALID_PARAMETER},
        FailureCase{"a HOB with active area 0",
                    {.Hob = StoreHobFields{0, 0, static_cast<UINT32>(kArea), 0}},
                    AreaWith({}),
                    EFI_INVALID_PARAMETER},
        FailureCase{"a HOB too short for its fields",
                    {.BeforeStart =
                         [](EmulatedFirmware &firmware) {
                           firmware.AddGuidHob(STORE_HOB_GUID, ShortHob());
                         }},
                    AreaWith({}),
                    EFI_INVALID_PARAMETER},
        FailureCase{"no flash locator",
                    {.Hob = Machine::Hob(0, kArea), .Locator = false},
                    AreaWith({}),
                    EFI_NOT_FOUND},
        FailureCase{"a flash locator without flash part",
                    {.Hob = Machine::Hob(0, kArea), .PartBound = false},
                    AreaWith({}),
                    EFI_NOT_FOUND},
        FailureCase{
            "no scratch memory",
            {.Hob = Machine::Hob(0, kArea),
             .BeforeStart = [](EmulatedFirmware &firmware) { firmware.FailSmramAllocation(1); }},
            AreaWith({}),
            EFI_OUT_OF_RESOURCES},
        FailureCase{
            "no memory for the main image",
            {.Hob = Machine::Hob(0, kArea),
             .BeforeStart = [](EmulatedFirmware &firmware) { firmware.FailSmramAllocation(2); }},
            AreaWith({}),
            EFI_OUT_OF_RESOURCES},
        FailureCase{
            "no memory for the volatile store",
            {.Hob = Machine::Hob(0, kArea),
             .BeforeStart = [](EmulatedFirmware &firmware) { firmware.FailSmramAllocation(3); }},
            AreaWith({}, kArea, std::vector<Var>{}),
            EFI_OUT_OF_RESOURCES},
        FailureCase{"an unusable area that may not be repaired",
                    {.Hob = Machine::Hob(0, kArea, kArea, STORE_CONFIG_MEMORY_ONLY)},
                    AreaWith({}, kArea, std::vector<Var>{}, std::nullopt, kFilling),
                    EFI_VOLUME_CORRUPTED},
        FailureCase{"a flash that cannot be read",
                    {.Hob = Machine::Hob(0, kArea),
                     .BeforeStart =
                         [](EmulatedFirmware &) {
                           FlashPart::Current()->FailNth(FlashCall::Read, 1, 0, true);
                         }},
                    AreaWith({}),
                    EFI_DEVICE_ERROR}));

// The fourth allocation is the index pool. Losing it costs the index and nothing else: lookups
// must still find the variable without it. The first boot shows that the index is on when memory
// is available, so the second result is due to the failed allocation.
TEST(InitStores, WithoutMemoryForTheIndexStartUpGoesOnWithTheIndexOff) {
  Machine machine(kArea);
  machine.Write(0, AreaWith({{u"Mine", "mine"}}, kArea, std::vector<Var>{}));
  const Platform platform{.Hob = Machine::Hob(0, std::nullopt)};
  ASSERT_EQ(machine.Boot(platform), EFI_SUCCESS);
  EXPECT_TRUE(IndexEnabled());
  ASSERT_EQ(machine.Boot({.Hob = platform.Hob,
                          .BeforeStart =
                              [](EmulatedFirmware &firmware) { firmware.FailSmramAllocation(4); }}),
            EFI_SUCCESS);
  EXPECT_FALSE(IndexEnabled());
  EXPECT_EQ(Read(u"Mine"), "mine");
}

// ---- The StoreSet order -----------------------------------------------------------------

TEST(InitStores, StoreConfigChoosesTheOrderOfTheStores) {
  struct Case {
    UINT32 config;
    bool mfg; // the main store holds "MfgDefaults"
    const char *order;
  };
  // Bit 0x01 puts the "Mfg" store in front, bit 0x04 puts "Std" before the main store, and the
  // main store is shadowed whenever a defaults store precedes it. With 0x05 the order is Mfg, Std,
  // main*; if the image has no "MfgDefaults", that entry drops out and Std leads. Bit 0x08 leaves
  // the order alone.
  const Case cases[] = {
      {0x00, true, "main,Std,volatile"},   {0x01, true, "Mfg,main*,Std,volatile"},
      {0x04, true, "Std,main*,volatile"},  {0x05, true, "Mfg,Std,main*,volatile"},
      {0x05, false, "Std,main*,volatile"}, {0x08, true, "main,Std,volatile"},
  };
  for (const Case &c : cases) {
    Machine machine(kArea);
    machine.Write(
        0, AreaWith({{u"Setup", "main"}}, kArea, std::vector<Var>{{u"Setup", "std"}},
                    c.mfg ? std::optional(std::vector<Var>{{u"Setup", "mfg"}}) : std::nullopt));
    ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, std::nullopt, kArea, c.config)}), EFI_SUCCESS);
    EXPECT_EQ(SetOrder(), c.order) << "StoreConfig " << c.config << " mfg " << c.mfg;
    EXPECT_EQ(StoreEngine().StoreConfig, c.config);
    // Lookups take the first store of the order that holds the variable.
    const std::string first = SetOrder().substr(0, SetOrder().find(','));
    EXPECT_EQ(Read(u"Setup"), first == "Mfg"   ? "mfg"
                              : first == "Std" ? "std"
                                               : "main")
        << "StoreConfig " << c.config;
    // A memory-only store is still loaded from its flash area, which is why 0x08 reads "main"
    // above. What changes is the operations table: later writes stay in memory.
    const bool memoryOnly = (c.config & STORE_CONFIG_MEMORY_ONLY) != 0;
    EXPECT_EQ(StoreEngine().MainStore->Ops,
              memoryOnly ? &MemoryStoreOps : &StoreEngine().Flash.Ops);
  }
}

// ---- The flash window -------------------------------------------------------------------

TEST(InitStores, TheFlashWindowIsLookedUpWhenAskedAndClearedWhenTheAreasLieOutside) {
  struct Case {
    const char *what;
    StoreHobFields hob;
    bool window;
    UINT64 windowOffset;
    bool ask;
    UINT64 base; // the window afterwards
    UINT64 length;
  };
  // A window that does not cover both areas is cleared, but start-up goes on. In the fourth case
  // the window is 0xFF010000 to 0xFF030000: the active area at its start fits, the backup at
  // 0xFF000000 lies below it. In the last case the store of 0x40000 bytes fits the part but not
  // the window of 0x30000.
  const Case cases[] = {
      {"both areas inside", Machine::Hob(0, kArea), true, 0, true, kBase, 3 * kArea},
      {"not asked for", Machine::Hob(0, kArea), true, 0, false, 0, 0},
      {"no memory-space descriptor", Machine::Hob(0, kArea), false, 0, true, 0, 0},
      {"backup below the window", Machine::Hob(kArea, 0), true, kArea, true, 0, 0},
      {"active area running past the window", Machine::Hob(0, std::nullopt, 4 * kArea), true, 0,
       true, 0, 0},
  };
  for (const Case &c : cases) {
    Machine machine(4 * kArea);
    // The image goes where the HOB says the active area is and has the length the HOB gives,
    // because offset and size both differ between the cases.
    machine.Write(c.hob.ActiveArea - kBase, AreaWith({}, c.hob.StoreSize, std::vector<Var>{}));
    const Platform platform{.Hob = c.hob,
                            .Window = c.window,
                            .WindowOffset = c.windowOffset,
                            .WindowLength = 3 * kArea - c.windowOffset,
                            .AskWindow = c.ask};
    ASSERT_EQ(machine.Boot(platform), EFI_SUCCESS) << c.what;
    EXPECT_EQ(StoreEngine().FlashWindow.BaseAddress, c.base) << c.what;
    EXPECT_EQ(StoreEngine().FlashWindow.Length, c.length) << c.what;
  }
}

// ---- A pending reset to defaults --------------------------------------------------------

TEST(InitStores, APendingResetRebuildsTheStoreAgainstItsDefaultsAndClearsTheRequest) {
  Machine machine(2 * kArea);
  // The three variables cover the outcomes of a reset: "Setup" has a default and loses its changed
  // value, while "Mine" and "ConIn" are not in the defaults and are kept.
  machine.Write(
      0, AreaWith(
             {{u"Setup", "changed"}, {u"Mine", "mine"}, {u"ConIn", "console", EFI_GLOBAL_VARIABLE}},
             kArea, std::vector<Var>{{u"Setup", "default"}}));
  ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, kArea, kArea, STORE_CONFIG_RESET)}), EFI_SUCCESS);
  EXPECT_EQ(Read(u"Setup"), "default");
  EXPECT_EQ(Read(u"Mine"), "mine") << "what the defaults lack is kept";
  EXPECT_EQ(Read(u"ConIn", EFI_GLOBAL_VARIABLE), "console");
  EXPECT_EQ(StoreEngine().StoreConfig & STORE_CONFIG_RESET, 0u);
  const std::optional<StoreHobFields> hob = CurrentStoreHob(machine.Firmware());
  ASSERT_TRUE(hob.has_value());
  EXPECT_EQ(hob->StoreConfig & STORE_CONFIG_RESET, 0u) << "cleared in the HOB as well";
  const auto &codes = machine.Firmware().StatusCodes();
  EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [](const auto &record) {
    return record.Type == EFI_PROGRESS_CODE && record.Value == kResetProgress;
  }));
  // The comparison uses the active area as it stands after the reset, since the rebuild may have
  // moved the store to the other area.
  EXPECT_TRUE(std::equal(MainImage().begin(), MainImage().end(),
                         machine.Part().Bytes(StoreEngine().Flash.ActiveArea, kArea).begin()))
      << "memory equals flash";

  // This boot has no reset bit in its HOB, so it does not reset again, and the values it reads
  // must have been written to flash by the boot before.
  ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, kArea)}), EFI_SUCCESS);
  EXPECT_EQ(Read(u"Setup"), "default") << "the reset is on flash";
  EXPECT_EQ(Read(u"Mine"), "mine");
}

TEST(InitStores, AStoreWithoutDefaultsTakesThemFromTheFirmwareVolume) {
  Machine machine(kArea);
  machine.Write(0, AreaWith({{u"Setup", "changed"}, {u"Mine", "mine"}}));
  ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, std::nullopt),
                          .DefaultsFile = DefaultsFile({{u"Setup", "from-volume"}})}),
            EFI_SUCCESS);
  EXPECT_EQ(SetOrder(), "main,Std,volatile");
  // The main store comes first in the order, so its old record with "changed" would win if it were
  // still there. Reading the value from the volume shows that taking over the defaults also
  // dropped that record.
  EXPECT_EQ(Read(u"Setup"), "from-volume");
  EXPECT_EQ(Read(u"Mine"), "mine");
  // No defaults file this time: the value can only come from the copy that the first boot stored
  // in the flash area.
  ASSERT_EQ(machine.Boot({.Hob = Machine::Hob(0, std::nullopt)}), EFI_SUCCESS);
  EXPECT_EQ(Read(u"Setup"), "from-volume") << "the defaults image is now in the store";
}

// The second flash write of the reset fails. Start-up must still succeed with the old contents and
// the old active area, and the image in memory must not keep any part of the reset that did not
// reach flash.
TEST(InitStores, AResetThatCannotCompleteLeavesTheStoreAsTheFlashHoldsIt) {
  Machine machine(2 * kArea);
  const Bytes area = AreaWith({{u"Setup", "changed"}, {u"Mine", "mine"}}, kArea,
                              std::vector<Var>{{u"Setup", "d"}});
  machine.Write(0, area);
  const Platform platform{.Hob = Machine::Hob(0, kArea, kArea, STORE_CONFIG_RESET),
                          .BeforeStart = [](EmulatedFirmware &) {
                            FlashPart::Current()->FailNth(FlashCall::Write, 2, 0, true);
                          }};
  ASSERT_EQ(machine.Boot(platform), EFI_SUCCESS) << "a failed reset does not end start-up";
  EXPECT_EQ(Read(u"Setup"), "changed");
  EXPECT_EQ(Read(u"Mine"), "mine");
  EXPECT_EQ(StoreEngine().Flash.ActiveArea, kBase);
  // An exact comparison works because the area was built in state 0xF0: a normal load has nothing
  // to mark in it, so any difference would be left over from the failed reset.
  EXPECT_TRUE(std::equal(MainImage().begin(), MainImage().end(), area.begin()))
      << "memory holds what the flash holds";
}

// A power cut at each flash operation of a start-up that resets the store to defaults: the
// next start-up serves either the old contents or the reset ones, never a mixture or less.
TEST(InitStores, APowerCutDuringAResetAtStartUpLeavesTheOldOrTheNewStore) {
  const Bytes area = AreaWith(
      {{u"Setup", "changed"}, {u"Mine", "mine"}, {u"ConIn", "console", EFI_GLOBAL_VARIABLE}}, kArea,
      std::vector<Var>{{u"Setup", "default"}});
  // The boots after a cut use the plain HOB. With the reset bit still set, the next start-up would
  // repeat the reset and hide what the interrupted one left behind.
  const Platform resetting{.Hob = Machine::Hob(0, kArea, kArea, STORE_CONFIG_RESET)};
  const Platform plain{.Hob = Machine::Hob(0, kArea)};
  // A dry run counts the erase and program operations of the whole start-up, so the loop below can
  // cut the power at each of them in turn. The lower bound guards against a reset that did almost
  // nothing and left the loop without meaning.
  Machine probe(2 * kArea);
  probe.Write(0, area);
  ASSERT_EQ(probe.Boot(resetting), EFI_SUCCESS);
  const std::uint64_t operations = probe.Part().Counters().EraseProgramOperations;
  ASSERT_GT(operations, 2u);

  int sawOld = 0;
  int sawNew = 0;
  for (std::uint64_t n = 1; n <= operations; ++n) {
    SCOPED_TRACE("power cut at operation " + std::to_string(n));
    Machine machine(2 * kArea);
    machine.Write(0, area);
    machine.Part().CutPowerAt(n);
    machine.Boot(resetting); // any result: the power went
    // Confirms that the cut really happened; otherwise this round would test an undisturbed boot.
    // Reboot then brings the power back with the flash bytes as the cut left them.
    ASSERT_TRUE(machine.Part().PowerCutReached());
    machine.Part().Reboot();
    ASSERT_EQ(machine.Boot(plain), EFI_SUCCESS);
    const std::string setup = Read(u"Setup");
    EXPECT_TRUE(setup == "changed" || setup == "default") << setup;
    sawOld += setup == "changed";
    sawNew += setup == "default";
    EXPECT_EQ(Read(u"Mine"), "mine");
    EXPECT_EQ(Read(u"ConIn", EFI_GLOBAL_VARIABLE), "console");
    EXPECT_TRUE(std::equal(MainImage().begin(), MainImage().end(),
                           machine.Part().Bytes(StoreEngine().Flash.ActiveArea, kArea).begin()));
    // A store can read well and still be unable to go on, for example with leftovers where the
    // next record belongs. Appending and booting once more shows that the survivor is usable and
    // that its choice of old or new is final.
    ASSERT_EQ(Append(u"After", "a"), EFI_SUCCESS) << "the store takes writes";
    ASSERT_EQ(machine.Boot(plain), EFI_SUCCESS);
    EXPECT_EQ(Read(u"Setup"), setup) << "a third start-up serves the same";
    EXPECT_EQ(Read(u"After"), "a");
  }
  // Both outcomes must occur over the run, which shows that cuts fell before as well as after the
  // point where the new store takes over.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

// ---- MergeStoreImage --------------------------------------------------------------------

constexpr UINT64 kMoveArea = 0x20000;
// 2 * 0x10000 + 3 * 0x20000 = 0x80000 bytes: the two current areas, two new ones of up to 0x20000
// from offset 0x20000, and one more at 0x60000 for a second move.
constexpr UINT64 kPartSize = 2 * kArea + 3 * kMoveArea;

class MaintenanceTest : public ::testing::Test {
protected:
  // Part: the current areas at 0 and kArea, room for new ones from 2 * kArea on.
  MaintenanceTest() : machine_(kPartSize) {}
  void SetUp() override {
    machine_.Write(0, Current());
    ASSERT_EQ(machine_.Boot(platform_), EFI_SUCCESS);
    // Set after the boot, because Boot resets the driver state. A test that boots again no longer
    // has this hook, so rebuilt_ counts only up to that boot.
    StoreEngine().MainStoreRebuilt = [] { ++rebuilt_; };
    rebuilt_ = 0;
  }
  static Bytes Current() {
    return AreaWith({{u"Mine", "mine"},
                     {u"ConIn", "console", EFI_GLOBAL_VARIABLE},
                     {u"BootOrder", std::string("\x01\x00", 2), EFI_GLOBAL_VARIABLE},
                     {u"Boot0001", "option", EFI_GLOBAL_VARIABLE}},
                    kArea, std::vector<Var>{{u"Setup", "d"}});
  }
  static Bytes Incoming(UINT64 length = kArea) {
    return AreaWith({{u"Theirs", "theirs"}, {u"ConIn", "new console", EFI_GLOBAL_VARIABLE}}, length,
                    std::vector<Var>{{u"Setup", "new d"}});
  }

  Machine machine_;
  Platform platform_{.Hob = Machine::Hob(0, kArea)};
  // Static because the hook is a lambda without captures and cannot reach the fixture object. It
  // therefore outlives each test, and SetUp sets it back to 0.
  static inline int rebuilt_ = 0;
};

TEST_F(MaintenanceTest, MergeRefusesBeforeChangingAnything) {
  struct Case {
    const char *what;
    UINT64 length;    // of the buffer
    UINT64 fvLength;  // the header claims; 0: no header
    UINT64 argLength; // given
    bool replace;
    bool nullImage;
    EFI_STATUS status;
  };
  // Each case breaks one condition. The image for a replace is well formed with 0x8000 bytes but
  // does not match the main store of 0x10000; in the FvLength case the buffer has 0x10000 bytes
  // while its header claims 0x8000.
  const Case cases[] = {
      {"no image", kArea, kArea, kArea, false, true, EFI_INVALID_PARAMETER},
      {"length 0", kArea, kArea, 0, false, false, EFI_INVALID_PARAMETER},
      {"replace with another length", kArea / 2, kArea / 2, kArea / 2, true, false,
       EFI_BAD_BUFFER_SIZE},
      {"no header", kArea, 0, kArea, false, false, EFI_VOLUME_CORRUPTED},
      {"FvLength not the length", kArea, kArea / 2, kArea, false, false, EFI_VOLUME_CORRUPTED},
      {"too short for a header", kArea, kArea, 100, false, false, EFI_VOLUME_CORRUPTED},
  };
  const Bytes mainBefore(MainImage().begin(), MainImage().end());
  for (const Case &c : cases) {
    // The image is built with the length its header is to claim and then padded with 0xFF to the
    // real buffer length, which is how the two can disagree. Without a header the buffer is just
    // erased bytes.
    Bytes image =
        c.fvLength != 0 ? AreaWith({{u"Theirs", "t"}}, c.fvLength) : Bytes(c.length, 0xFF);
    image.resize(c.length, 0xFF);
    const Bytes before = image;
    EXPECT_EQ(StoreMaintenanceProtocol.MergeStoreImage(&StoreMaintenanceProtocol,
                                                       c.nullImage ? nullptr : image.data(),
                                                       c.argLength, c.replace),
              c.status)
        << c.what;
    EXPECT_EQ(image, before) << c.what;
  }
  EXPECT_TRUE(std::equal(mainBefore.begin(), mainBefore.end(), MainImage().begin()));
  EXPECT_EQ(rebuilt_, 0);
}

TEST_F(MaintenanceTest, MergeWithoutReplaceAddsTheProtectedVariablesToTheImageOnly) {
  Bytes image = Incoming();
  const Bytes mainBefore(MainImage().begin(), MainImage().end());
  ASSERT_EQ(MergeStoreImage(image.data(), image.size(), false), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(mainBefore.begin(), mainBefore.end(), MainImage().begin()));
  EXPECT_EQ(rebuilt_, 0);
  // Read the image as the main store would.
  ResetDriverState();
  // With the driver state reset, the set built here holds the merged image and its nested defaults
  // but not the old main store, so a variable that the merge failed to copy reads as missing. The
  // view points into `image`, which must stay alive and in place during the reads.
  VariableStore view;
  view.Begin = image.data();
  view.Length = image.size();
  view.HeaderSize = kRecords;
  view.StoreFlags = STORE_NV;
  OpenStoreView(&view);
  BuildStoreSet(view);
  EXPECT_EQ(Read(u"Theirs"), "theirs");
  EXPECT_EQ(Read(u"ConIn", EFI_GLOBAL_VARIABLE), "new console") << "the image's own value stays";
  EXPECT_EQ(Read(u"BootOrder", EFI_GLOBAL_VARIABLE), std::string("\x01\x00", 2));
  EXPECT_EQ(Read(u"Boot0001", EFI_GLOBAL_VARIABLE), "option") << "a listed boot option follows";
  EXPECT_EQ(Read(u"Mine"), "<missing>") << "not protected";
}

TEST_F(MaintenanceTest, MergeWithReplaceRebuildsTheMainStoreFromTheImage) {
  Bytes image = Incoming();
  ASSERT_EQ(MergeStoreImage(image.data(), image.size(), true), EFI_SUCCESS);
  EXPECT_EQ(rebuilt_, 1);
  // The checks run twice, first on the store as the merge left it in memory and then, after the
  // boot at the end of the first round, on what was written to flash.
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot == 0 ? "after the merge" : "after a reboot");
    EXPECT_EQ(Read(u"Theirs"), "theirs");
    EXPECT_EQ(Read(u"Setup"), "new d") << "the defaults store was opened again";
    EXPECT_EQ(Read(u"Boot0001", EFI_GLOBAL_VARIABLE), "option");
    EXPECT_EQ(Read(u"Mine"), "<missing>");
    EXPECT_TRUE(std::equal(MainImage().begin(), MainImage().end(),
                           machine_.Part().Bytes(StoreEngine().Flash.ActiveArea, kArea).begin()));
    ASSERT_EQ(machine_.Boot(platform_), EFI_SUCCESS);
  }
}

// A replace has to write the main store, so a store without operations is refused before the image
// is touched; the comparison shows that no protected variables were added to it first.
TEST_F(MaintenanceTest, MergeWithReplaceOfAStoreWithoutOperationsIsUnsupported) {
  StoreEngine().MainStore->Ops = nullptr;
  Bytes image = Incoming();
  const Bytes before = image;
  EXPECT_EQ(MergeStoreImage(image.data(), image.size(), true), EFI_UNSUPPORTED);
  EXPECT_EQ(image, before) << "refused before the merge";
}

// ---- MoveStoreAreas ---------------------------------------------------------------------

struct Snapshot {
  EFI_PHYSICAL_ADDRESS Active;
  EFI_PHYSICAL_ADDRESS Backup;
  INT64 Delta;
  UINT8 *Begin;
  UINT64 Length;
  UINT32 HeaderSize;
  Bytes Image;

  // Copies the image bytes, since a move may free or overwrite the live image. MainStore must not
  // be null.
  static Snapshot Take() {
    const StoreEngineState &engine = StoreEngine();
    const VariableStore &main = *engine.MainStore;
    return {engine.Flash.ActiveArea,
            engine.Flash.BackupArea,
            engine.Flash.AreaDelta,
            main.Begin,
            main.Length,
            main.HeaderSize,
            Bytes(main.Begin, main.Begin + main.Length)};
  }
  ::testing::AssertionResult Unchanged() const {
    // The address of the image is compared as well as its bytes: a failed move has to put back the
    // very same buffer, and an equal copy at another address does not count as unchanged.
    const Snapshot now = Take();
    if (now.Active != Active || now.Backup != Backup || now.Delta != Delta) {
      return ::testing::AssertionFailure() << "areas changed";
    }
    if (now.Begin != Begin || now.Length != Length || now.HeaderSize != HeaderSize) {
      return ::testing::AssertionFailure() << "image, length or HeaderSize changed";
    }
    if (now.Image != Image) {
      return ::testing::AssertionFailure() << "image bytes changed";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(MaintenanceTest, MoveRefusesWhatItCannotSafelyUse) {
  // `a` is the incoming area at offset 0x20000 with a valid store, `b` the erased area right
  // behind it at 0x30000. The cases below start from this usable pair and spoil one thing each.
  const EFI_PHYSICAL_ADDRESS a = kBase + 2 * kArea;
  const EFI_PHYSICAL_ADDRESS b = a + kArea;
  machine_.Write(2 * kArea, Incoming());
  struct Case {
    const char *what;
    EFI_PHYSICAL_ADDRESS active;
    EFI_PHYSICAL_ADDRESS backup;
    UINT64 length;
    EFI_STATUS status;
    std::function<void()> prepare;
  };
  // The window spans the whole part. The wrapping case starts 0x100 below the top of the address
  // space, so start plus length overflows to a small number that a simple end check would accept.
  // The erased check must cover the whole backup area: the one changed byte lies 0x8000 into it.
  // The last case flips a bit in the first byte of the file header, which is part of the file's
  // name.
  const Case cases[] = {
      {"length 0", a, b, 0, EFI_INVALID_PARAMETER, nullptr},
      {"a store in memory only", a, b, kArea, EFI_UNSUPPORTED,
       [] { StoreEngine().MainStore->Ops = &MemoryStoreOps; }},
      {"no flash window", a, b, kArea, EFI_SECURITY_VIOLATION,
       [] { StoreEngine().FlashWindow = {}; }},
      {"active area past the window", kBase + kPartSize - 0x1000, 0, kArea, EFI_SECURITY_VIOLATION,
       nullptr},
      {"active area below the window", kBase - kArea, 0, kArea, EFI_SECURITY_VIOLATION, nullptr},
      {"backup area past the window", a, kBase + kPartSize, kArea, EFI_SECURITY_VIOLATION, nullptr},
      {"an area that wraps around", a, ~UINT64{0} - 0x100, kArea, EFI_SECURITY_VIOLATION, nullptr},
      {"overlapping areas", a, a + 0x1000, kArea, EFI_SECURITY_VIOLATION, nullptr},
      {"a backup area not fully erased", a, kBase + kArea + 0x0000, kArea, EFI_SECURITY_VIOLATION,
       [this] { machine_.Part().Contents()[kArea + 0x8000] = 0x7F; }},
      {"an active area without header", b, 0, kArea, EFI_SECURITY_VIOLATION, nullptr},
      {"an active area of another length", a, b, kArea / 2, EFI_SECURITY_VIOLATION, nullptr},
      {"an active area whose file is not the store file", a, b, kArea, EFI_SECURITY_VIOLATION,
       [this] { machine_.Part().Contents()[2 * kArea + 72] ^= 1; }},
  };
  for (const Case &c : cases) {
    // Some preparations change the engine state and others the flash, so each case gets a fresh
    // boot and a fresh incoming area.
    ASSERT_EQ(machine_.Boot(platform_), EFI_SUCCESS);
    machine_.Write(2 * kArea, Incoming());
    if (c.prepare) {
      c.prepare();
    }
    // Taken after the preparation, so the change made by the case itself is part of the expected
    // state.
    const Snapshot before = Snapshot::Take();
    const std::size_t live = machine_.Firmware().LiveSmramAllocations();
    const Bytes flashBefore(machine_.Part().Contents().begin(), machine_.Part().Contents().end());
    EXPECT_EQ(StoreMaintenanceProtocol.MoveStoreAreas(&StoreMaintenanceProtocol, c.active, c.backup,
                                                      c.length),
              c.status)
        << c.what;
    EXPECT_TRUE(before.Unchanged()) << c.what;
    EXPECT_EQ(machine_.Firmware().LiveSmramAllocations(), live) << c.what;
    EXPECT_TRUE(
        std::equal(flashBefore.begin(), flashBefore.end(), machine_.Part().Contents().begin()))
        << c.what;
  }
}

// A move to new areas of `length` bytes at 2 * kArea (active) and 2 * kArea + length.
struct MoveCase {
  const char *what;
  UINT64 length;
};

void PrintTo(const MoveCase &c, std::ostream *out) {
  *out << c.what;
}

class MoveTest : public MaintenanceTest, public ::testing::WithParamInterface<MoveCase> {
protected:
  EFI_PHYSICAL_ADDRESS NewActive() const { return kBase + 2 * kArea; }
  // The backup follows the active area directly: for length 0x20000 it starts at offset 0x40000
  // and ends at 0x60000, for 0x8000 it starts at 0x28000.
  EFI_PHYSICAL_ADDRESS NewBackup() const { return NewActive() + GetParam().length; }
  // The new active area, holding the incoming store not yet marked (so its load writes).
  void PrepareNewAreas() {
    machine_.Write(2 * kArea,
                   AreaWith({{u"Theirs", "theirs"}}, GetParam().length,
                            std::vector<Var>{{u"Setup", "new d"}}, std::nullopt, kDataValid));
  }
  void ExpectMoved() {
    const StoreEngineState &engine = StoreEngine();
    EXPECT_EQ(engine.Flash.ActiveArea, NewActive());
    EXPECT_EQ(engine.Flash.BackupArea, NewBackup());
    EXPECT_EQ(engine.MainStore->Length, GetParam().length);
    // At least the store length and not equal to it, because a store below 64 KiB still works with
    // slices of 64 KiB.
    EXPECT_GE(ScratchSliceSize(), GetParam().length);
    EXPECT_EQ(Read(u"Theirs"), "theirs");
    EXPECT_EQ(Read(u"Setup"), "new d");
    EXPECT_EQ(Read(u"ConIn", EFI_GLOBAL_VARIABLE), "console") << "carried over";
    EXPECT_EQ(Read(u"Boot0001", EFI_GLOBAL_VARIABLE), "option") << "carried over";
    EXPECT_EQ(Read(u"Mine"), "<missing>");
    EXPECT_TRUE(std::equal(MainImage().begin(), MainImage().end(),
                           machine_.Part().Bytes(NewActive(), GetParam().length).begin()));
  }
};

TEST_P(MoveTest, MovesTheStoreAndCarriesTheProtectedVariablesOver) {
  PrepareNewAreas();
  // The number of live allocations must be the same after each move: when the length changes, a
  // new image is taken and the old one returned. InvalidFrees catches a release with the wrong
  // address or page count.
  const std::size_t live = machine_.Firmware().LiveSmramAllocations();
  ASSERT_EQ(MoveStoreAreas(NewActive(), NewBackup(), GetParam().length), EFI_SUCCESS);
  ExpectMoved();
  EXPECT_EQ(rebuilt_, 1);
  EXPECT_EQ(machine_.Firmware().LiveSmramAllocations(), live) << "an old image is given back";
  EXPECT_EQ(machine_.Firmware().InvalidFrees(), 0u);
  // And on again to larger areas behind them: a smaller store's image is released whole.
  const UINT64 next = 2 * kArea + 2 * kMoveArea;
  machine_.Write(next, AreaWith({{u"Third", "t"}}, kMoveArea, std::vector<Var>{}));
  ASSERT_EQ(MoveStoreAreas(kBase + next, 0, kMoveArea), EFI_SUCCESS);
  EXPECT_EQ(Read(u"Third"), "t");
  EXPECT_EQ(Read(u"ConIn", EFI_GLOBAL_VARIABLE), "console");
  EXPECT_EQ(machine_.Firmware().LiveSmramAllocations(), live);
  EXPECT_EQ(machine_.Firmware().InvalidFrees(), 0u);
  ASSERT_EQ(MoveStoreAreas(NewActive(), NewBackup(), GetParam().length), EFI_SUCCESS) << "and back";
  EXPECT_EQ(machine_.Firmware().InvalidFrees(), 0u);
  ASSERT_EQ(Append(u"Later", "l"), EFI_SUCCESS);
  // The HOB has to name the new areas and length here, as the platform would after a move. "Later"
  // was appended after the move back, so finding it shows that the writes went to these areas.
  ASSERT_EQ(machine_.Boot({.Hob = StoreHobFields{NewActive(), NewBackup(),
                                                 static_cast<UINT32>(GetParam().length), 0}}),
            EFI_SUCCESS);
  ExpectMoved();
  EXPECT_EQ(Read(u"Later"), "l");
}

// Each flash call of a move made to fail in turn: a move that fails puts the previous areas,
// image and HeaderSize back, and the store goes on from the old areas.
TEST_P(MoveTest, AFailedFlashCallLeavesTheStoreOnItsPreviousAreas) {
  for (const FlashCall kind : {FlashCall::Read, FlashCall::Write, FlashCall::WriteEnable}) {
    ASSERT_EQ(machine_.Boot(platform_), EFI_SUCCESS);
    PrepareNewAreas();
    // A move without failures counts the calls of this kind, and the loop then makes each of them
    // fail once. The counter runs on across moves, hence the difference.
    const std::uint64_t start = machine_.Part().Counters().Of(kind);
    ASSERT_EQ(MoveStoreAreas(NewActive(), NewBackup(), GetParam().length), EFI_SUCCESS);
    const std::uint64_t calls = machine_.Part().Counters().Of(kind) - start;
    int failures = 0;
    for (std::uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " of kind " +
                   std::to_string(static_cast<int>(kind)));
      // The previous round may have moved the store or left half-written areas, so the whole part
      // is erased and both stores are written again before the boot.
      machine_.Write(0, Bytes(kPartSize, 0xFF));
      machine_.Write(0, Current());
      ASSERT_EQ(machine_.Boot(platform_), EFI_SUCCESS);
      PrepareNewAreas();
      const Snapshot before = Snapshot::Take();
      const std::size_t live = machine_.Firmware().LiveSmramAllocations();
      machine_.Part().FailNth(kind, n, FlashPart::TouchAll);
      const EFI_STATUS status = MoveStoreAreas(NewActive(), NewBackup(), GetParam().length);
      // Disarms the failure before the checks, which read and write flash themselves and could
      // otherwise run into it.
      machine_.Part().FailNth(kind, 0);
      // Some failures do not stop a move. It must then be complete, with the same result as an
      // undisturbed one: a success status with half the work done is not accepted.
      if (!EFI_ERROR(status)) {
        ExpectMoved(); // the failure fell on a call whose failure the move survives
        continue;
      }
      ++failures;
      EXPECT_TRUE(before.Unchanged());
      EXPECT_EQ(machine_.Firmware().LiveSmramAllocations(), live);
      EXPECT_EQ(Read(u"Mine"), "mine");
      EXPECT_EQ(Read(u"Setup"), "d");
      EXPECT_TRUE(std::equal(MainImage().begin(), MainImage().end(),
                             machine_.Part().Bytes(kBase, kArea).begin()));
      ASSERT_EQ(Append(u"After", "a"), EFI_SUCCESS) << "the old areas take writes";
      ASSERT_EQ(machine_.Boot(platform_), EFI_SUCCESS);
      EXPECT_EQ(Read(u"After"), "a");
      EXPECT_EQ(Read(u"Mine"), "mine");
    }
    // Guards the test itself: if each failure were survived, the rollback checks above would not
    // have run at all.
    EXPECT_GT(failures, 0) << "kind " << static_cast<int>(kind);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MoveTest,
                         ::testing::Values(MoveCase{"same size", kArea},
                                           MoveCase{"larger", kMoveArea},
                                           MoveCase{"smaller", kArea / 2}),
                         [](const ::testing::TestParamInfo<MoveCase> &param) {
                           // GoogleTest allows just letters, digits and underscores in these
                           // names, so the texts of the cases, which contain a space, cannot be
                           // used.
                           return std::string(param.param.length == kArea  ? "SameSize"
                                              : param.param.length > kArea ? "Larger"
                                                                           : "Smaller");
                         });

} // namespace

namespace {

// ---- Finding the store HOB --------------------------------------------------------------

// A HOB of `length` bytes (at least its 8-byte header, whatever its length field says).
Bytes Hob(UINT16 type, UINT16 length, const EFI_GUID *name = nullptr, UINT8 fill = 0) {
  // The buffer has at least 8 bytes even when the length field says 0, so a HOB that claims no
  // length can stand in a list. With a name the length must be 24 or more, since the GUID is
  // copied to bytes 8 to 23 without a check.
  Bytes hob(std::max<UINT16>(length, 8), fill);
  WriteU16(hob.data(), type);
  WriteU16(hob.data() + 2, length);
  if (name != nullptr) {
    std::memcpy(hob.data() + 8, name, sizeof *name);
  }
  return hob;
}

TEST(FindStoreHob, TakesTheFirstStoreHobAndNeverWalksOffTheList) {
  const EFI_GUID other = kTestVendor;
  // 24 bytes of header and GUID, 28 of data and 4 of padding make 56, a multiple of 8 as the HOB
  // list requires. The data found may therefore be longer than its fields, which is accepted.
  const UINT16 full = EFI_HOB_GUID_TYPE_SIZE + STORE_HOB_DATA_SIZE + 4; // padded to 8
  struct Case {
    const char *what;
    std::vector<Bytes> hobs;
    EFI_STATUS status;
    UINT8 fill; // of the HOB found
  };
  const Bytes end = Hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  // The fill byte tells the HOBs apart, so the first of two can be checked. A HOB of length 0 has
  // to end the walk because the next HOB is found by adding the length, which would stay at the
  // same place for good. The short one has 24 bytes of data where 28 are needed.
  const Case cases[] = {
      {"after other HOBs",
       {Hob(EFI_HOB_TYPE_HANDOFF, 56), Hob(4, 40, &other), Hob(4, full, &STORE_HOB_GUID, 1), end},
       EFI_SUCCESS,
       1},
      {"the first of two",
       {Hob(4, full, &STORE_HOB_GUID, 1), Hob(4, full, &STORE_HOB_GUID, 2), end},
       EFI_SUCCESS,
       1},
      {"a GUID HOB of another type is not one",
       {Hob(3, full, &STORE_HOB_GUID, 1), end},
       EFI_NOT_FOUND,
       0},
      {"after the end HOB", {end, Hob(4, full, &STORE_HOB_GUID, 1)}, EFI_NOT_FOUND, 0},
      {"behind a HOB of length 0, which ends the walk",
       {Hob(EFI_HOB_TYPE_HANDOFF, 0), Hob(4, full, &STORE_HOB_GUID, 1), end},
       EFI_NOT_FOUND,
       0},
      {"too short for its fields",
       {Hob(4, EFI_HOB_GUID_TYPE_SIZE + 24, &STORE_HOB_GUID), end},
       EFI_INVALID_PARAMETER,
       0},
  };
  for (const Case &c : cases) {
    Bytes list;
    for (const Bytes &hob : c.hobs) {
      list.insert(list.end(), hob.begin(), hob.end());
    }
    UINT8 *data = nullptr;
    EXPECT_EQ(FindStoreHob(list.data(), &data), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      ASSERT_NE(data, nullptr) << c.what;
      EXPECT_EQ(data[0], c.fill) << c.what;
    } else {
      EXPECT_EQ(data, nullptr) << c.what;
    }
  }
  // Starts with a pointer that is not null, so the last check can see that FindStoreHob clears it
  // when there is no list.
  UINT8 *data = reinterpret_cast<UINT8 *>(1);
  EXPECT_EQ(FindStoreHob(nullptr, &data), EFI_NOT_FOUND) << "no HOB list";
  EXPECT_EQ(data, nullptr);
}

TEST(StoreHobData, PutsEachFieldAtItsOffset) {
  // The values differ in each field, so two swapped fields or a wrong byte order would show. The
  // four bytes at offset 20, between the size and the configuration, stay zero.
  const Bytes data = StoreHobData({0x1122334455667788, 0x99AABBCCDDEEFF00, 0x30000, 0x05});
  ASSERT_EQ(data.size(), 28u);
  EXPECT_EQ(ReadU64(data.data() + 0), 0x1122334455667788u);
  EXPECT_EQ(ReadU64(data.data() + 8), 0x99AABBCCDDEEFF00u);
  EXPECT_EQ(ReadU32(data.data() + 16), 0x30000u);
  EXPECT_EQ(ReadU32(data.data() + 20), 0u);
  EXPECT_EQ(ReadU32(data.data() + 24), 0x05u);
}

// ---- A larger move without memory --------------------------------------------------------

TEST_F(MaintenanceTest, ALargerMoveWithoutMemoryChangesNothing) {
  machine_.Write(2 * kArea, AreaWith({{u"Theirs", "theirs"}}, kMoveArea, std::vector<Var>{}));
  // The store doubles from 0x10000 to 0x20000, so both its image and the slices of the pool must
  // grow. When the pool fails, the new image has already been taken and must be given back. The
  // second round runs without a new boot, on the state that the first one left.
  for (const std::uint64_t failing : {1, 2}) { // the new image, then the larger pool
    SCOPED_TRACE(failing == 1 ? "no memory for the image" : "no memory for the pool");
    const Snapshot before = Snapshot::Take();
    const ScratchPool pool = Scratch();
    const std::size_t live = machine_.Firmware().LiveSmramAllocations();
    machine_.Firmware().FailSmramAllocation(failing);
    EXPECT_EQ(MoveStoreAreas(kBase + 2 * kArea, kBase + 2 * kArea + kMoveArea, kMoveArea),
              EFI_UNSUPPORTED);
    machine_.Firmware().FailSmramAllocation(0);
    EXPECT_TRUE(before.Unchanged());
    EXPECT_EQ(Scratch().ScratchBase, pool.ScratchBase) << "the pool stays where it was";
    EXPECT_EQ(Scratch().ScratchSize, pool.ScratchSize);
    EXPECT_EQ(machine_.Firmware().LiveSmramAllocations(), live);
    EXPECT_EQ(Read(u"Mine"), "mine");
  }
}

} // namespace

namespace {

// ---- Power cuts at start-up over an interrupted store -------------------------------------

// The flash contents after power was lost at erase-or-program operation `cut` of a reclaim
// of `area` (two areas); empty when the reclaim finished first. *operations: those of the whole
// reclaim.
Bytes LeftMidReclaim(const Bytes &area, std::uint64_t cut, std::uint64_t *operations) {
  // Boots a clean store, reclaims it by hand and copies both areas as the power cut left them. The
  // machine is gone on return, so the caller writes the bytes into a new one.
  Machine machine(2 * kArea);
  machine.Write(0, area);
  const Platform platform{.Hob = Machine::Hob(0, kArea)};
  // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
  // function that returns Bytes.
  EXPECT_EQ(machine.Boot(platform), EFI_SUCCESS);
  const std::uint64_t start = machine.Part().Counters().EraseProgramOperations;
  // Armed after the boot, so the cut falls in the reclaim. A cut of 0 does not occur, which the
  // caller uses to count the operations of a whole reclaim.
  machine.Part().CutPowerAt(cut);
  VariableStore *main = StoreEngine().MainStore;
  VariableStore scratch;
  // The result of the commit is ignored, since a power cut may make it fail; PowerCutReached
  // decides what is returned. The scratch slice is freed after the commit, which still needs its
  // contents.
  if (!EFI_ERROR(ReclaimToScratch(main, &scratch))) {
    CommitReclaim(main, &scratch, main->Ops);
    FreeScratch(scratch.Begin);
  }
  *operations = machine.Part().Counters().EraseProgramOperations - start;
  if (!machine.Part().PowerCutReached()) {
    return {};
  }
  return Bytes(machine.Part().Contents().begin(), machine.Part().Contents().end());
}

// Start-up over a store whose reclaim (into the backup area) lost power serves every
// variable, also when the power goes again at any flash operation of that start-up.
TEST(InitStores, StartUpOverAStoreLeftMidReclaimServesEveryVariable) {
  const std::vector<Var> vars = {
      {u"Alpha", "a"}, {u"Beta", std::string(300, 'b')}, {u"Gamma", "g"}};
  const Bytes area = AreaWith(vars, kArea, std::vector<Var>{});
  const Platform plain{.Hob = Machine::Hob(0, kArea)};
  std::uint64_t reclaimOperations = 0;
  ASSERT_TRUE(LeftMidReclaim(area, 0, &reclaimOperations).empty());
  ASSERT_GT(reclaimOperations, 2u);
  auto expectEveryVariable = [&](Machine &machine) {
    for (const Var &v : vars) {
      EXPECT_EQ(Read(v.name.c_str()), v.data) << testkit::Narrow(v.name);
    }
    EXPECT_TRUE(std::equal(MainImage().begin(), MainImage().end(),
                           machine.Part().Bytes(StoreEngine().Flash.ActiveArea, kArea).begin()));
  };
  for (std::uint64_t cut = 1; cut <= reclaimOperations; ++cut) {
    SCOPED_TRACE("reclaim cut at " + std::to_string(cut));
    std::uint64_t unused = 0;
    const Bytes mid = LeftMidReclaim(area, cut, &unused);
    ASSERT_FALSE(mid.empty());
    // Shows that one undisturbed start-up recovers this state, and counts its flash operations for
    // the inner loop. The count can be 0 when nothing needs repair, and then there is nothing to
    // cut.
    Machine measure(2 * kArea);
    measure.Write(0, mid);
    ASSERT_EQ(measure.Boot(plain), EFI_SUCCESS);
    expectEveryVariable(measure);
    const std::uint64_t bootOperations = measure.Part().Counters().EraseProgramOperations;
    for (std::uint64_t n = 1; n <= bootOperations; ++n) {
      SCOPED_TRACE("start-up cut at " + std::to_string(n));
      Machine machine(2 * kArea);
      // Two cuts in a row: the first left `mid`, the second hits the repair of it. Each round
      // starts again from the same bytes, so every operation of the repairing start-up is cut once
      // for each point of the reclaim.
      machine.Write(0, mid);
      machine.Part().CutPowerAt(n);
      machine.Boot(plain); // any result: the power went
      machine.Part().Reboot();
      ASSERT_EQ(machine.Boot(plain), EFI_SUCCESS);
      expectEveryVariable(machine);
    }
  }
}

// The one flash operation of a start-up that marks a freshly committed area: a power cut
// there leaves a store that the next start-up still loads whole.
TEST(InitStores, APowerCutWhileStartUpMarksTheAreaLosesNothing) {
  // State 0xF8 means the data is complete but the area not yet marked. The load accepts it with a
  // warning and programs the state byte to 0xF0, a change of one bit.
  const Bytes area =
      AreaWith({{u"Alpha", "a"}}, kArea, std::vector<Var>{}, std::nullopt, kDataValid);
  const Platform plain{.Hob = Machine::Hob(0, kArea)};
  Machine measure(2 * kArea);
  measure.Write(0, area);
  ASSERT_EQ(measure.Boot(plain), EFI_SUCCESS);
  EXPECT_EQ(StoreEngine().ReloadStatus, EFI_WARN_STALE_DATA);
  const std::uint64_t operations = measure.Part().Counters().EraseProgramOperations;
  ASSERT_GE(operations, 1u);
  for (std::uint64_t n = 1; n <= operations; ++n) {
    Machine machine(2 * kArea);
    machine.Write(0, area);
    machine.Part().CutPowerAt(n);
    machine.Boot(plain);
    ASSERT_TRUE(machine.Part().PowerCutReached());
    machine.Part().Reboot();
    ASSERT_EQ(machine.Boot(plain), EFI_SUCCESS) << n;
    EXPECT_EQ(Read(u"Alpha"), "a") << n;
    // The final state is read from the part itself at byte 95 of the first area, which shows that
    // the store also stayed there and was not rebuilt elsewhere.
    EXPECT_EQ(machine.Part().Contents()[kStateOffset], 0xF0) << "marked by the second start-up";
  }
}

} // namespace
