// Builds benchmark stores with the test-side image builder and boots them as start-up does:
// the image in the active area of a flash part model, an emulated firmware carrying the
// store HOB, the flash window and the flash locator, the environment stages and InitStores.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "host/emulated_firmware.h"
#include "host/emulated_store_platform.h"
#include "host/flash_part.h"
#include "smm/environment.h"
#include "store/name_index.h"
#include "store/store_init.h"
#include "tests/store_image_builder.h"

namespace bench {

inline std::u16string NumberedName(int i) {
  const std::string digits = "Var" + std::to_string(i);
  return std::u16string(digits.begin(), digits.end());
}

// A main store of `count` variables named Var0..Var{count-1} with 16 bytes of data each,
// followed by the volatile store; with `indexed`, the name index start-up turned on stays on.
class BenchStore {
public:
  static constexpr UINT64 kArea = 0x40000;
  static constexpr EFI_PHYSICAL_ADDRESS kFlashBase = 0xFF800000;

  BenchStore(int count, bool indexed) : part_(kFlashBase, Build(count)) {
    ResetDriverState();
    part_.Bind();
    InstallStorePlatform(firmware_, part_, StoreHobForPart(part_, kArea, 0));
    firmware_.Bind();
    EnvironmentFirstStage(firmware_.ImageHandle(), firmware_.SystemTable());
    booted_ =
        !EFI_ERROR(EnvironmentSecondStage(firmware_.ImageHandle(), firmware_.SystemTable())) &&
        !EFI_ERROR(InitStores());
    if (!indexed) {
      IndexState() = NameIndexState{};
    }
  }
  ~BenchStore() { ResetDriverState(); }
  // False when start-up failed (a benchmark then reports an error).
  bool Booted() const { return booted_; }

  // The main store image of `count` variables (kArea bytes with its area header).
  static std::vector<UINT8> Build(int count) {
    testkit::StoreImage image = testkit::MainStoreImage(kArea);
    const UINT8 guid = image.AddGuid(testkit::kTestVendor);
    for (int i = 0; i < count; ++i) {
      image.Append(testkit::RecordBuilder::Full(NumberedName(i), guid)
                       .Data(std::string(16, static_cast<char>('a' + i % 26))));
    }
    return image.bytes();
  }

private:
  FlashPart part_;
  EmulatedFirmware firmware_;
  bool booted_ = false;
};

} // namespace bench
