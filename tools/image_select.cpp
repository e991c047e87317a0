// Choosing the store of a file that holds store areas among other bytes.
#include <algorithm>

#include "image/image_check.h"
#include "image/store_locate.h"
#include "store/area_header.h"
#include "tools/cli.h"

namespace {

// Each entry starts with its own line break, so callers append the list straight after a colon; an
// empty list gives an empty string.
std::string StoreList(const std::vector<LocatedStore> &stores) {
  std::string list;
  for (const LocatedStore &store : stores) {
    list += "\n  offset " + HexNumber(store.Offset) + ": " +
            (store.Layout.Backup ? "two areas" : "one area") + " of " +
            HexNumber(store.Layout.AreaSize) + " bytes";
  }
  return list;
}

// The file is one store image as it stands: a store whose areas cover the whole file from
// byte 0.
bool WholeFile(const std::vector<LocatedStore> &stores, UINT64 size) {
  // The count is tested first, so an empty list never reaches stores[0]. Two stores that fill the
  // file between them fail the test, which leaves the choice to the user.
  return stores.size() == 1 && stores[0].Offset == 0 && stores[0].Bytes() == size;
}

// --backup on a store of one area inside a larger file: the user says the area of its size
// after it is its backup area. Taken unless it lies past the end of the file or holds a
// firmware volume (another store among them): *bytes becomes the two areas' size.
bool BackupAfter(const LocatedStore &store, std::span<const UINT8> file, const std::string &shown,
                 UINT64 *bytes, int *exitCode) {
  const UINT64 size = store.Layout.AreaSize;
  const UINT64 second = store.Offset + size;
  if (second + size > file.size()) {
    *exitCode = Refuse(shown + ": --backup: the store at offset " + HexNumber(store.Offset) +
                       " has one area of " + HexNumber(size) + " bytes and the file ends " +
                       HexNumber(file.size() - second) +
                       " bytes after it, too few for a backup area; nothing was changed");
    return false;
  }
  const FirmwareContents there = LookAtFirmware(file.subspan(second, size));
  if (there.Volumes + there.StoreLike != 0) {
    *exitCode =
        Refuse(shown + ": --backup: the " + HexNumber(size) + " bytes at offset " +
               HexNumber(second) + ", after the store at offset " + HexNumber(store.Offset) +
               ", hold a firmware volume, not a backup area; nothing was changed");
    return false;
  }
  *bytes = 2 * size;
  return true;
}

} // namespace

bool OpenAndSelectStore(const Request &request, ImageAccess access, OpenImage *image,
                        int *exitCode) {
  std::string error;
  image->file = ImageFile::Open(request.image, access, IMAGE_MAX_FILE_SIZE, &error);
  if (image->file == nullptr) {
    *exitCode = Fail(DisplayText(error));
    return false;
  }
  return SelectStore(request, image, exitCode);
}

bool SelectStore(const Request &request, OpenImage *image, int *exitCode) {
  const std::vector<UINT8> &file = image->file->Bytes();
  const std::string shown = DisplayText(request.image);
  const std::vector<LocatedStore> stores = LocateStores(file);
  if (!request.offset && (stores.empty() || WholeFile(stores, file.size()))) {
    if (stores.empty()) {
      const FirmwareContents firmware = LookAtFirmware(file);
      if ((firmware.Descriptor || firmware.Volumes > 0) && firmware.StoreLike == 0) {
        // A firmware image without a store: nothing to read, and nothing a format should
        // touch.
        *exitCode = Fail(shown + ": no store area found in this file (it holds " +
                         std::to_string(firmware.Volumes) + " other firmware volume" +
                         (firmware.Volumes == 1 ? "" : "s") +
                         (firmware.Descriptor ? " and a flash descriptor" : "") +
                         "); smmvars locate lists the store areas of a file; nothing was changed");
        return false;
      }
    }
    return true; // a store image, or a file the image checks describe
  }
  const LocatedStore *chosen = nullptr;
  if (request.offset) {
    const auto match = std::find_if(stores.begin(), stores.end(), [&](const LocatedStore &s) {
      return s.Offset == *request.offset;
    });
    if (match == stores.end()) {
      *exitCode = Refuse(shown + ": no store begins at offset " + HexNumber(*request.offset) +
                         (stores.empty() ? "; the file holds no store area"
                                         : "; the stores of this file:" + StoreList(stores)));
      return false;
    }
    chosen = &*match;
  } else if (stores.size() > 1) {
    *exitCode = Refuse(shown + ": " + std::to_string(stores.size()) +
                       " stores in this file; choose one with --offset N:" + StoreList(stores));
    return false;
  } else {
    chosen = &stores[0];
  }
  UINT64 bytes = chosen->Bytes();
  if (request.backup && !chosen->Layout.Backup &&
      !BackupAfter(*chosen, file, shown, &bytes, exitCode)) {
    return false;
  }
  if (chosen->Offset == 0 && bytes == file.size()) {
    return true;
  }
  image->inFile = true;
  image->areaOffset = chosen->Offset;
  image->areaBytes.assign(file.begin() + static_cast<std::ptrdiff_t>(chosen->Offset),
                          file.begin() + static_cast<std::ptrdiff_t>(chosen->Offset + bytes));
  return true;
}

// Lists the areas from their headers without booting the driver. The vector must come in empty:
// entries are appended, but the active one is marked by index 0 or 1.
bool OpenStoreAreas(const Request &request, OpenImage *image, std::vector<StoreAreaBytes> *areas,
                    int *exitCode) {
  if (!OpenAndSelectStore(request, ImageAccess::Read, image, exitCode)) {
    return false;
  }
  const std::vector<UINT8> &bytes = image->Bytes();
  const std::optional<ImageLayout> layout = DetectLayout(bytes);
  if (!layout || layout->AreaSize > IMAGE_MAX_AREA_SIZE) {
    *exitCode = Fail(DisplayText(request.image) + ": " + DescribeImage(bytes, layout));
    return false;
  }
  const std::span<const UINT8> all(bytes);
  const size_t count = layout->Backup ? 2 : 1;
  // With a single area the second state stays invalid.
  UINT8 states[2] = {EFI_FILE_HEADER_INVALID, EFI_FILE_HEADER_INVALID};
  for (size_t i = 0; i < count; ++i) {
    const std::span<const UINT8> area = all.subspan(i * layout->AreaSize, layout->AreaSize);
    // An area shorter than the probe size counts as invalid, so its header is not read past the
    // end.
    states[i] =
        area.size() >= AREA_HEADER_PROBE_SIZE ? AreaState(area.data()) : EFI_FILE_HEADER_INVALID;
    // Offsets count from the start of the file: a store at 0x10000 with two areas of 0x20000 bytes
    // gives 0x10000 and 0x30000.
    areas->push_back({image->areaOffset + i * layout->AreaSize, area, false});
  }
  bool secondUsable = false;
  const bool first = ChooseArea(states[0], states[1], &secondUsable);
  // A lone area is marked active whatever its state. Of two areas, neither is marked when
  // ChooseArea finds no usable one.
  if (first || !secondUsable || count == 1) {
    (*areas)[0].active = first || count == 1;
  } else {
    (*areas)[1].active = true;
  }
  return true;
}
