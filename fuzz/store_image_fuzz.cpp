// Opens arbitrary bytes as the main store (with its nested defaults stores in the order the
// first input byte chooses) and runs lookups and a full enumeration over it. Any input must
// be safe: no read outside the image, no endless walk.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/driver_state.h"
#include "efi/guids.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "store/area_header.h"
#include "store/lookup.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

void ReadEverything(const CHAR16 *name, const EFI_GUID &guid) {
  UINT32 attributes = 0;
  UINT64 size = 0;
  EFI_STATUS status = GetVariable(name, &guid, &attributes, &size, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) {
    std::vector<std::uint8_t> data(size);
    status = GetVariable(name, &guid, &attributes, &size, data.data());
    if (status != EFI_SUCCESS) {
      std::abort(); // the size just reported must be enough
    }
  }
  UINT8 *data = nullptr;
  PeekVariable(name, &guid, &attributes, &data, &size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint32_t config = input[0] & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST);
  // An exact-size copy, so that any read past the image is caught.
  std::vector<std::uint8_t> image(input + 1, input + size);
  ResetDriverState();
  VariableStore main;
  main.Begin = image.data();
  main.Length = image.size();
  main.HeaderSize = image.size() >= AREA_HEADER_PROBE_SIZE ? AreaHeaderSize(image.data()) : 0;
  main.StoreFlags = STORE_NV;
  OpenStoreView(&main);
  StoreEngine().StoreConfig = config;
  BuildStoreSet(main);

  ReadEverything(u"StdDefaults", DefaultsImageGuid);
  ReadEverything(u"Lang", EFI_GLOBAL_VARIABLE);
  ReadEverything(u"", EFI_GLOBAL_VARIABLE);

  CHAR16 name[512] = {};
  EFI_GUID guid{};
  // Each step moves forward through at most four stores of at most 64 KiB of records.
  for (int steps = 0;; ++steps) {
    if (steps > 200000) {
      std::abort(); // an enumeration that does not end
    }
    UINT64 nameSize = sizeof name;
    const EFI_STATUS status = GetNextVariableName(&nameSize, name, &guid);
    if (status != EFI_SUCCESS) {
      break;
    }
    ReadEverything(name, guid);
  }
  ResetDriverState();
  return 0;
}
