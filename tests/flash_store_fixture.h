// A main store backed by the flash part model, booted through start-up (InitStores) on an
// emulated firmware, and the ScratchPool helpers of the store tests. Reboot() starts over on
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
#include "host/emulated_store_platform.h"
#include "host/flash_part.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "store/scratch_pool.h"
#include "store/store_init.h"
#include "store/store_setup.h"
#include "store/store_view.h"
#include "tests/environment_boot.h"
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
};

// A main store on the flash part model, booted through the store engine's start-up: each
// Boot() makes a fresh driver state and a fresh emulated firmware carrying the store HOB for
// the part's areas, the flash window and the flash locator, runs the environment stages and
// InitStores. The walk-only test runs switch the name index off again after start-up.
class FlashStore {
public:
  explicit FlashStore(FlashStoreOptions options = {})
      : options_(std::move(options)),
        part_(std::make_unique<FlashPart>(kFlashBase,
                                          (options_.backup ? 2 : 1) * options_.areaSize)) {
    if (options_.withHeader) {
      Bytes header(options_.areaSize, 0xFF);
      WriteAreaHeader(header, options_.areaSize);
      std::copy(header.begin(), header.begin() + kAreaHeaderSize, part_->Contents().begin());
    }
  }
  ~FlashStore() { ResetDriverState(); }
  FlashStore(const FlashStore &) = delete;
  FlashStore &operator=(const FlashStore &) = delete;

  // Boots as start-up does; `noRepair` boots with StoreConfig bit 0x08 (the area loaded
  // without repair, the store kept in memory). Returns the first error of start-up, or what
  // loading the store from flash answered (a warning when it repaired or upgraded an area).
  EFI_STATUS Boot(bool noRepair = false) {
    ResetDriverState();
    firmware_.reset();
    EmulatedFirmwareOptions firmwareOptions;
    const std::size_t slice = std::max<std::size_t>(options_.areaSize, 0x10000);
    firmwareOptions.SmramSize = 6 * slice + options_.areaSize + 0x200000;
    firmware_ = std::make_unique<EmulatedFirmware>(firmwareOptions);
    part_->Bind();
    const std::uint32_t config = options_.storeConfig | (noRepair ? STORE_CONFIG_MEMORY_ONLY : 0);
    InstallStorePlatform(*firmware_, *part_, StoreHobForPart(*part_, options_.areaSize, config));
    if (!options_.defaultsFile.empty()) {
      AddDefaultsVolume(*firmware_, options_.defaultsFile);
    }
    const EFI_STATUS environment = BootEnvironment(*firmware_);
    if (EFI_ERROR(environment)) {
      return environment;
    }
    StoreEngine().FlashWindow.Length = FLASH_WINDOW_LOOKUP;
    const EFI_STATUS status = InitStores();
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
    part_->Reboot();
    return Boot(noRepair);
  }

  VariableStore &Main() { return *StoreEngine().MainStore; }
  FlashPart &Part() { return *part_; }
  // The firmware of the last boot.
  EmulatedFirmware &Firmware() { return *firmware_; }
  // The main store's memory image (empty when start-up failed).
  std::span<UINT8> Image() {
    const VariableStore *main = StoreEngine().MainStore;
    return main == nullptr ? std::span<UINT8>() : std::span<UINT8>(main->Begin, main->Length);
  }
  FlashStoreOps &Ops() { return StoreEngine().Flash; }
  // The flash bytes that mirror the memory image (the active area).
  std::span<UINT8> ActiveBytes() { return part_->Bytes(Ops().ActiveArea, Image().size()); }

private:
  FlashStoreOptions options_;
  std::unique_ptr<FlashPart> part_;
  std::unique_ptr<EmulatedFirmware> firmware_;
};

} // namespace testkit
