// A fixture that boots the driver over test-built images: a main store (with nested defaults
// images inside it) and optionally a volatile store, in the order a StoreConfig chooses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "driver/driver_state.h"
#include "efi/guids.h"
#include "store/area_header.h"
#include "store/name_index.h"
#include "store/store_setup.h"
#include "store/store_view.h"
#include "tests/driver_machine.h"
#include "tests/store_checks.h"
#include "tests/store_image_builder.h"

namespace testkit {

// The read-path suites run twice: once walking the stores and once (with
// SMMVARS_TEST_INDEX=1 in the environment) with the name index on, as start-up rebuilt it
// over the stores, so that lookups through the index must give exactly the answers of the walk.

class StoreSetTest : public ::testing::Test {
protected:
  void SetUp() override { ResetDriverState(); }
  void TearDown() override {
    bound_.reset();
    machine_.reset();
    ResetDriverState();
  }

  // Boots the driver through DriverEntry on the emulated machine, with `main` in the flash
  // area and StoreConfig `config` plus 0x08: the main store lives in memory, imported from the
  // sibling's copy of the area, so that the engine's tests write through the memory back-end
  // and never reach the flash. A main image without an area header is presented as firmware
  // would present its records, behind a fresh header (MainAt() maps its offsets). With
  // `volatileImage`, the sibling's volatile copy begins with its bytes, erased after them,
  // and start-up imports it; without, the volatile store is erased.
  void OpenStores(StoreImage &main, std::uint32_t config, StoreImage *volatileImage = nullptr) {
    bound_.reset();
    machine_.reset();
    ResetDriverState();
    shift_ = main.HeaderSize() == 0 ? kAreaHeaderSize : 0;
    const Bytes area = shift_ == 0 ? main.bytes() : AreaAroundRecords(main.bytes());
    if (area.size() < AREA_HEADER_PROBE_SIZE) {
      throw std::invalid_argument("a main image too small for a store area");
    }
    machine_ = DriverMachine::OverArea(area);
    // The test calls the engine itself: the machine stays bound on its thread until the next
    // OpenStores or the end of the test.
    bound_ = std::make_unique<DriverMachine::CallScope>(machine_.get());
    DriverBoot boot;
    boot.StoreConfig = config | STORE_CONFIG_MEMORY_ONLY;
    if (volatileImage != nullptr) {
      boot.SiblingVolatile = volatileImage->bytes();
    }
    const EFI_STATUS status = machine_->Boot(boot);
    if (status != EFI_SUCCESS) {
      // The test cannot go on without its stores.
      throw std::runtime_error("start-up over the test images failed: " + StatusText(status));
    }
    if (!IndexModeRequested()) {
      IndexState() = NameIndexState{};
    }
  }

  // The booted main store's byte at `offset` of the image given to OpenStores.
  UINT8 *MainAt(std::size_t offset) { return StoreEngine().MainStore->Begin + shift_ + offset; }
  // Copies the image given to OpenStores, changed since, over the booted main store, as a
  // write past the store's bookkeeping leaves it (nothing is rescanned).
  void RewriteMain(const StoreImage &main) {
    std::copy(main.bytes().begin(), main.bytes().end(), MainAt(0));
  }
  // The booted main store's bytes.
  Bytes MainBytes() {
    const VariableStore &store = *StoreEngine().MainStore;
    return Bytes(store.Begin, store.Begin + store.Length);
  }
  DriverMachine &Machine() { return *machine_; }

private:
  std::unique_ptr<DriverMachine> machine_;
  std::unique_ptr<DriverMachine::CallScope> bound_;
  std::size_t shift_ = 0;
};

} // namespace testkit
