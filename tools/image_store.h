// Opening a store image file as the driver's main store, for the command-line tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi/types.h"

struct ImageStore {
  std::vector<std::uint8_t> bytes;
  std::uint32_t headerSize = 0;
};

// Reads IMAGE into memory. On failure, `error` says why in one line.
bool LoadImageFile(const std::string &path, ImageStore *image, std::string *error);

// Makes `image` the main store (STORE_NV) of a fresh driver state and builds the StoreSet
// around it for StoreConfig `config` (bits 0x01 and 0x04), without a volatile store.
// Records start after the store area header when the image begins with a valid one.
bool OpenReadOnlyStoreSet(ImageStore *image, std::uint32_t config, std::string *error);
