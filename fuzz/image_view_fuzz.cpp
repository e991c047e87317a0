// The views of an image that the tool shows: the first input byte chooses the decoded
// variables (the rest is a variable's data, under each name the decoder knows), the record
// view and the map of an area (the rest is records behind a fresh area header), or the
// locator (the rest is a file, with store area headers planted where the input asks).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "efi/guids.h"
#include "efi/le.h"
#include "host/decoded_variable.h"
#include "image/store_locate.h"
#include "store/area_image.h"
#include "view/store_map.h"
#include "view/store_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::vector<UINT8> rest(data + 1, data + size);
  switch (data[0] % 3) {
  case 0:
    for (const char16_t *name :
         {u"Boot0001", u"BootOrder", u"BootNext", u"Timeout", u"PlatformLang", u"LangCodes",
          u"PlatformLangCodes", u"ConOut", u"OsIndications", u"SecureBoot"}) {
      if (const auto decoded = DecodeVariable(name, EFI_GLOBAL_VARIABLE, rest)) {
        (void)decoded->Line();
        (void)JsonText(decoded->ToJson());
      }
    }
    break;
  case 1: {
    // An area of whole 4 KiB blocks: the header, the input's records, erased bytes.
    const UINT64 length = (STORE_AREA_HEADER_SIZE + rest.size() + 0xFFF) & ~UINT64{0xFFF};
    std::vector<UINT8> area(length, 0xFF);
    WriteStoreAreaHeader(area.data(), length);
    std::copy(rest.begin(), rest.end(), area.begin() + STORE_AREA_HEADER_SIZE);
    (void)RenderStoreMap("fuzz", {{0, true, false, ViewArea(area)}});
    break;
  }
  default: {
    // The input as a file of 4 KiB blocks, a store area header planted at each block whose
    // first byte is 0xA5, declaring the size its second byte asks for.
    std::vector<UINT8> file((rest.size() + 0xFFF) & ~std::size_t{0xFFF}, 0xFF);
    std::copy(rest.begin(), rest.end(), file.begin());
    for (std::size_t at = 0; at + STORE_AREA_HEADER_SIZE <= file.size(); at += 0x1000) {
      if (file[at] == 0xA5) {
        WriteStoreAreaHeader(file.data() + at, 0x1000 * (1 + file[at + 1] % 4));
      }
    }
    (void)LocateStores(file);
    break;
  }
  }
  return 0;
}
