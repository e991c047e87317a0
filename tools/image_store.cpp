// Opening a store image file as the driver's main store.
#include "tools/image_store.h"

#include <fstream>
#include <iterator>

#include "smm/driver_state.h"
#include "store/area_header.h"
#include "store/store_setup.h"
#include "store/store_view.h"

bool LoadImageFile(const std::string &path, ImageStore *image, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open file";
    return false;
  }
  image->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

bool OpenReadOnlyStoreSet(ImageStore *image, std::uint32_t config, std::string *error) {
  if (image->bytes.size() < AREA_HEADER_PROBE_SIZE) {
    *error = "image of " + std::to_string(image->bytes.size()) +
             " bytes is too small to be a store (at least " +
             std::to_string(AREA_HEADER_PROBE_SIZE) + " bytes)";
    return false;
  }
  image->headerSize = AreaHeaderSize(image->bytes.data());
  ResetDriverState();
  VariableStore main;
  main.Begin = image->bytes.data();
  main.Length = image->bytes.size();
  main.HeaderSize = image->headerSize;
  main.StoreFlags = STORE_NV;
  main.Ops = nullptr;
  OpenStoreView(&main);
  StoreEngine().StoreConfig = config & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST);
  BuildStoreSet(main);
  return true;
}
