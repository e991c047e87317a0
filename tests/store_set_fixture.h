// A fixture that opens test-built images as the driver's StoreSet: a main store (with
// nested defaults images inside it) and optionally a volatile store, in a chosen order.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "efi/guids.h"
#include "smm/driver_state.h"
#include "store/store_setup.h"
#include "store/store_view.h"
#include "tests/store_image_builder.h"

namespace testkit {

inline constexpr EFI_GUID kTestVendor = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

struct TestVariable {
  std::u16string name;
  std::string data;
  std::uint8_t flags = 0;  // extra record flags, e.g. NVAR_RUNTIME
  EFI_GUID guid = kTestVendor;
};

// A store image holding `vars`, one full record each (GUIDs entered in the GuidTable).
inline StoreImage ImageOf(const std::vector<TestVariable> &vars, std::size_t length = 0x1000,
                          std::size_t headerSize = 0) {
  StoreImage image(length, headerSize);
  std::vector<EFI_GUID> guids;
  for (const TestVariable &v : vars) {
    std::size_t index = 0;
    while (index < guids.size() && !(guids[index] == v.guid)) {
      ++index;
    }
    if (index == guids.size()) {
      guids.push_back(v.guid);
      image.AddGuid(v.guid);
    }
    image.Append(RecordBuilder::Full(v.name, static_cast<std::uint8_t>(index))
                     .Flags(v.flags)
                     .Data(v.data));
  }
  return image;
}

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
  }
};

}  // namespace testkit
