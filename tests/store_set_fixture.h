// A fixture that opens test-built images as the driver's StoreSet: a main store (with
// nested defaults images inside it) and optionally a volatile store, in a chosen order.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <cstdlib>

#include "driver/driver_state.h"
#include "efi/guids.h"
#include "store/name_index.h"
#include "store/store_setup.h"
#include "store/store_view.h"
#include "tests/store_image_builder.h"

namespace testkit {

// The read-path suites run twice: once walking the stores and once (with
// SMMVARS_TEST_INDEX=1 in the environment) with the name index on, rebuilt over the stores,
// so that lookups through the index must give exactly the answers of the walk.

class StoreSetTest : public ::testing::Test {
protected:
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }

  // Opens `main` as the main store with StoreConfig `config`; with `withVolatile`, the
  // volatile image is appended last, as start-up does.
  void OpenStores(StoreImage &main, std::uint32_t config, StoreImage *volatileImage = nullptr) {
    VariableStore store = ViewOf(main, STORE_NV);
    StoreEngine().StoreConfig = config;
    BuildStoreSet(store);
    if (volatileImage != nullptr) {
      StoreEngineState &engine = StoreEngine();
      VariableStore &entry = engine.Set.Stores[engine.Set.Count++];
      entry = ViewOf(*volatileImage, 0);
      engine.VolatileStore = &entry;
    }
    if (IndexModeRequested()) {
      IndexEnable(indexPool_, sizeof indexPool_);
      IndexRebuild();
    }
  }

private:
  alignas(8) static inline std::uint8_t indexPool_[INDEX_POOL_SIZE];
};

} // namespace testkit
