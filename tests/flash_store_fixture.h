// A main store backed by the flash part model, booted the way start-up loads it: a fresh
// driver state, the flash back-end over the part's areas, ReloadStore into a memory image,
// then OpenStoreView, ScanStoreEnd and the StoreSet. Reboot() starts over on the same flash
// contents, as after a power cut.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver/driver_state.h"
#include "host/flash_part.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "store/scratch_pool.h"
#include "store/store_setup.h"
#include "store/store_view.h"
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
  bool memoryOnly = false;  // the main store uses MemoryStoreOps (still loaded from flash)
  bool withVolatile = true; // a 64 KiB volatile store joins the StoreSet last
  std::uint32_t storeConfig = 0;
};

class FlashStore {
public:
  explicit FlashStore(FlashStoreOptions options = {})
      : options_(options), part_(std::make_unique<FlashPart>(kFlashBase, (options.backup ? 2 : 1) *
                                                                             options.areaSize)) {
    if (options.withHeader) {
      Bytes header(options.areaSize, 0xFF);
      WriteAreaHeader(header, options.areaSize);
      std::copy(header.begin(), header.begin() + kAreaHeaderSize, part_->Contents().begin());
    }
  }

  // Loads the main store as start-up does; returns ReloadStore's status.
  EFI_STATUS Boot(bool noRepair = false) {
    ResetDriverState();
    part_->Bind();
    scratch_.Install();
    image_.assign(options_.areaSize, 0);
    FlashStoreOps &flash = StoreEngine().Flash;
    InitFlashStoreOps(&flash, kFlashBase, options_.backup ? kFlashBase + options_.areaSize : 0,
                      FlashPart::DeviceTable());
    UINT32 headerSize = 0;
    const EFI_STATUS status =
        flash.Ops.ReloadStore(&flash.Ops, image_.data(), image_.size(), noRepair, &headerSize);
    VariableStore main;
    main.Begin = image_.data();
    main.Length = image_.size();
    main.HeaderSize = headerSize;
    main.StoreFlags = STORE_NV;
    main.Ops = options_.memoryOnly ? &MemoryStoreOps : &flash.Ops;
    OpenStoreView(&main);
    StoreEngine().StoreConfig = options_.storeConfig;
    BuildStoreSet(main);
    if (options_.withVolatile) {
      volatile_.assign(0x10000, 0xFF);
      StoreEngineState &engine = StoreEngine();
      VariableStore &entry = engine.Set.Stores[engine.Set.Count++];
      entry = VariableStore{};
      entry.Begin = volatile_.data();
      entry.Length = volatile_.size();
      entry.Ops = &MemoryStoreOps;
      OpenStoreView(&entry);
      engine.VolatileStore = &entry;
    }
    if (IndexModeRequested()) {
      IndexEnable(indexPool_.data(), indexPool_.size());
      IndexRebuild();
    }
    return status;
  }

  // A simulated reboot: power back, fault modes cleared, everything loaded again.
  EFI_STATUS Reboot(bool noRepair = false) {
    part_->Reboot();
    return Boot(noRepair);
  }

  VariableStore &Main() { return *StoreEngine().MainStore; }
  FlashPart &Part() { return *part_; }
  std::vector<std::uint8_t> &Image() { return image_; }
  FlashStoreOps &Ops() { return StoreEngine().Flash; }
  // The flash bytes that mirror the memory image (the active area).
  std::span<UINT8> ActiveBytes() { return part_->Bytes(Ops().ActiveArea, image_.size()); }

private:
  FlashStoreOptions options_;
  std::unique_ptr<FlashPart> part_;
  ScratchArena scratch_;
  std::vector<std::uint8_t> image_;
  std::vector<std::uint8_t> volatile_;
  std::vector<std::uint8_t> indexPool_ = std::vector<std::uint8_t>(INDEX_POOL_SIZE);
};

} // namespace testkit
