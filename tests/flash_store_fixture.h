// A main store backed by the flash part model, booted through the driver's entry point on the
// emulated machine, and the ScratchPool helpers of the store tests. Reboot() starts over on
// the same flash contents, as after a power cut.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "driver/driver_state.h"
#include "host/emulated_firmware.h"
#include "host/flash_part.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "store/scratch_pool.h"
#include "store/store_setup.h"
#include "store/store_view.h"
#include "tests/driver_machine.h"
#include "tests/store_checks.h"
#include "tests/store_image_builder.h"

namespace testkit {

inline constexpr EFI_PHYSICAL_ADDRESS kFlashBase = 0xFF800000;

// Installs a ScratchPool of three slices of `slice` bytes from host memory.
class ScratchArena {
public:
  explicit ScratchArena(std::size_t slice = 0x20000) : memory_(3 * slice) { Install(); }
  void Install() {
    Scratch() = ScratchPool{};
    Scratch().ScratchBase = memory_.data();
    Scratch().ScratchSize = memory_.size();
  }

private:
  std::vector<std::uint8_t> memory_;
};

// The situation a "no scratch memory" test needs: a pool of three slices of `slice` bytes
// (none at all for 0) of which the first `taken` are held, for the shortage's lifetime.
class ScratchShortage {
public:
  ScratchShortage(int taken, std::size_t slice) : arena_(slice == 0 ? 1 : slice) {
    if (slice == 0) {
      Scratch() = ScratchPool{};
    }
    for (int i = 0; i < taken; ++i) {
      held_.push_back(AllocScratch(1));
      EXPECT_NE(held_.back(), nullptr) << "slice " << i;
    }
  }
  ScratchShortage(const ScratchShortage &) = delete;
  ScratchShortage &operator=(const ScratchShortage &) = delete;
  // Puts the pool that was installed before back: this one's memory goes with it.
  ~ScratchShortage() {
    Release();
    Scratch() = previous_;
  }
  // Returns the held slices.
  void Release() {
    for (void *slice : held_) {
      FreeScratch(slice);
    }
    held_.clear();
  }

private:
  ScratchPool previous_ = Scratch();
  ScratchArena arena_;
  std::vector<void *> held_;
};

struct FlashStoreOptions {
  std::size_t areaSize = 0x10000;
  bool backup = false;
  // Write a complete, committed store area header into the active area first.
  bool withHeader = true;
  // HobStoreConfig of the store HOB.
  std::uint32_t storeConfig = 0;
  // When not empty, the firmware carries a volume whose defaults file holds this image.
  std::vector<std::uint8_t> defaultsFile = {};
  // Whether the firmware carries the signature service from the start.
  bool signatureService = true;
};

// A main store on the flash part model, booted the way firmware boots the driver: each Boot()
// builds the emulated machine (tests/driver_machine.h) afresh over the part (a fresh driver
// state, a firmware carrying the store HOB for the part's areas, the flash window, the flash
// locator and the defaults volume when given, and the sibling driver) and runs DriverEntry.
// The walk-only test runs switch the name index off again after start-up.
class FlashStore {
public:
  explicit FlashStore(FlashStoreOptions options = {})
      : options_(std::move(options)),
        machine_(
            std::make_unique<FlashPart>(kFlashBase, (options_.backup ? 2 : 1) * options_.areaSize),
            options_.areaSize, options_.backup) {
    if (options_.withHeader) {
      Bytes header(options_.areaSize, 0xFF);
      WriteAreaHeader(header, options_.areaSize);
      std::copy(header.begin(), header.begin() + kAreaHeaderSize, Part().Contents().begin());
    }
  }
  FlashStore(const FlashStore &) = delete;
  FlashStore &operator=(const FlashStore &) = delete;

  // Boots as firmware does; `noRepair` boots with StoreConfig bit 0x08 (the area loaded
  // without repair, the store kept in memory). Returns DriverEntry's error, or what loading
  // the store from flash answered (a warning when it repaired or upgraded an area).
  EFI_STATUS Boot(bool noRepair = false) {
    DriverBoot boot;
    const std::size_t slice = std::max<std::size_t>(options_.areaSize, 0x10000);
    boot.Firmware.SmramSize = 6 * slice + options_.areaSize + 0x200000;
    boot.StoreConfig = options_.storeConfig | (noRepair ? STORE_CONFIG_MEMORY_ONLY : 0);
    boot.DefaultsFile = options_.defaultsFile;
    boot.Firmware.InstallSignatureService = options_.signatureService;
    const EFI_STATUS status = machine_.Boot(boot);
    if (EFI_ERROR(status)) {
      return status;
    }
    if (!IndexModeRequested()) {
      IndexState() = NameIndexState{};
    }
    return StoreEngine().ReloadStatus;
  }

  // A simulated reboot: power back, fault modes cleared, everything loaded again.
  EFI_STATUS Reboot(bool noRepair = false) {
    Part().Reboot();
    return Boot(noRepair);
  }

  VariableStore &Main() { return *StoreEngine().MainStore; }
  FlashPart &Part() { return machine_.Part(); }
  DriverMachine &Machine() { return machine_; }
  // The firmware of the last boot.
  EmulatedFirmware &Firmware() { return machine_.Firmware(); }
  // The main store's memory image (empty when start-up failed).
  std::span<UINT8> Image() {
    const VariableStore *main = StoreEngine().MainStore;
    return main == nullptr ? std::span<UINT8>() : std::span<UINT8>(main->Begin, main->Length);
  }
  FlashStoreOps &Ops() { return StoreEngine().Flash; }
  // The flash bytes that mirror the memory image (the active area).
  std::span<UINT8> ActiveBytes() { return Part().Bytes(Ops().ActiveArea, Image().size()); }
  // Whether the memory image equals the active area on flash, byte for byte.
  bool MemoryEqualsFlash() {
    const std::span<const UINT8> image = Image();
    const std::span<const UINT8> flash = ActiveBytes();
    return std::equal(image.begin(), image.end(), flash.begin(), flash.end());
  }

private:
  FlashStoreOptions options_;
  DriverMachine machine_;
  // The test calls the engine itself: the machine is bound on its thread for the store's life.
  DriverMachine::CallScope bound_{&machine_};
};

} // namespace testkit
