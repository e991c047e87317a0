// Builds benchmark stores with the test-side image builder and opens them as the StoreSet.
#pragma once

#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "store/name_index.h"
#include "store/store_setup.h"
#include "tests/store_image_builder.h"

namespace bench {

inline std::u16string NumberedName(int i) {
  const std::string digits = "Var" + std::to_string(i);
  return std::u16string(digits.begin(), digits.end());
}

// A main store of `count` variables named Var0..Var{count-1} with 16 bytes of data each,
// opened as the only store; with `indexed`, the name index is on and rebuilt.
class BenchStore {
public:
  BenchStore(int count, bool indexed) : image_(Build(count)) {
    ResetDriverState();
    VariableStore main = testkit::ViewOf(image_, STORE_NV);
    BuildStoreSet(main);
    if (indexed) {
      IndexEnable(pool_.data(), pool_.size());
      IndexRebuild();
    }
  }
  ~BenchStore() { ResetDriverState(); }

private:
  static testkit::StoreImage Build(int count) {
    std::vector<testkit::TestVariable> vars;
    for (int i = 0; i < count; ++i) {
      vars.push_back({NumberedName(i), std::string(16, static_cast<char>('a' + i % 26))});
    }
    return testkit::ImageOf(vars, 0x40000);
  }
  testkit::StoreImage image_;
  std::vector<std::uint8_t> pool_ = std::vector<std::uint8_t>(INDEX_POOL_SIZE);
};

} // namespace bench
