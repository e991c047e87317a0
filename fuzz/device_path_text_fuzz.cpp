// Device-path text, as `smmvars boot add --path` takes it, to the encoder: any text either
// fails with a position inside it, or gives bytes that the decoder reads without a fault and
// whose text the encoder reads back as the same bytes. Load option bytes made from them
// decode to the same path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/device_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const DevicePathBytes encoded = TextToDevicePath(text);
  if (encoded.error) {
    if (encoded.error->offset > size) {
      std::abort();
    }
    return 0;
  }
  const DevicePathText decoded = DevicePathToText(encoded.bytes);
  if (decoded.error) {
    std::abort();
  }
  const DevicePathBytes again = TextToDevicePath(decoded.text);
  if (again.error || again.bytes != encoded.bytes) {
    std::abort();
  }
  const auto option = LoadOptionBytes(1, u"fuzz", encoded.bytes, {});
  if (option) {
    const LoadOption read = DecodeLoadOption(*option);
    if (read.error || read.path.error || read.path.text != decoded.text) {
      std::abort();
    }
  }
  return 0;
}
