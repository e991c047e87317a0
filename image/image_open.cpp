// Opening an image: lock and read the file, choose its store, tell what it holds, and boot the
// driver over it; and saving it.
#include "image/image_open.h"

#include <algorithm>
#include <utility>

#include "efi/le.h"
#include "host/display_text.h"
#include "image/store_locate.h"
#include "store/area_header.h"
#include "store/flash_store.h"

namespace {

// A file that is not whole 4 KiB blocks and begins with a valid store area header declaring
// its whole size and ending inside it: its records, after the header, are read as bare
// records are.
bool HoldsRecordsAfterHeader(std::span<const UINT8> bytes) {
  return bytes.size() >= AREA_HEADER_PROBE_SIZE && bytes.size() % FLASH_BLOCK_SIZE != 0 &&
         HeaderEnd(bytes.data()) != 0 && AreaHeaderSize(bytes.data()) <= bytes.size() &&
         ReadU64(bytes.data() + FV_OFFSET_LENGTH) == bytes.size();
}

// A file whose records list and get read although it is not a store area image.
bool HoldsReadableRecords(std::span<const UINT8> bytes) {
  return HoldsBareRecords(bytes) || HoldsRecordsAfterHeader(bytes);
}

// What a message about such a file adds.
std::string RecordsNote(std::span<const UINT8> bytes) {
  return HoldsReadableRecords(bytes) ? " (it holds bare NVAR records, which list and get read)"
                                     : "";
}

Status AreaFits(const std::string &shown, const ImageLayout &layout) {
  if (layout.AreaSize <= IMAGE_MAX_AREA_SIZE) {
    return Status::Ok();
  }
  return Status::Failed(shown + ": a store area of " + HexNumber(layout.AreaSize) +
                        " bytes, larger than the largest the tool uses (" +
                        HexNumber(IMAGE_MAX_AREA_SIZE) + ")");
}

// The message of a failed start-up, with what the image check found (`problem`).
std::string LoadFailure(const std::string &shown, EFI_STATUS status, const std::string &problem) {
  return shown + ": the store cannot be loaded: " + StatusText(status) +
         (problem.empty() ? "" : " (" + problem + ")");
}

std::string LoadFailure(const std::string &shown, EFI_STATUS status, std::span<const UINT8> bytes,
                        const ImageLayout &layout) {
  return LoadFailure(shown, status, DescribeImage(bytes, layout));
}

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
  return stores.size() == 1 && stores[0].Offset == 0 && stores[0].Bytes() == size;
}

// --backup on a store of one area inside a larger file: the user says the area of its size
// after it is its backup area. Taken unless it lies past the end of the file or holds a
// firmware volume (another store among them): *bytes becomes the two areas' size.
Status BackupAfter(const LocatedStore &store, std::span<const UINT8> file, const std::string &shown,
                   UINT64 *bytes) {
  const UINT64 size = store.Layout.AreaSize;
  const UINT64 second = store.Offset + size;
  if (second + size > file.size()) {
    return Status::Refused(shown + ": --backup: the store at offset " + HexNumber(store.Offset) +
                           " has one area of " + HexNumber(size) + " bytes and the file ends " +
                           HexNumber(file.size() - second) +
                           " bytes after it, too few for a backup area; nothing was changed");
  }
  const FirmwareContents there = LookAtFirmware(file.subspan(second, size));
  if (there.Volumes + there.StoreLike != 0) {
    return Status::Refused(shown + ": --backup: the " + HexNumber(size) + " bytes at offset " +
                           HexNumber(second) + ", after the store at offset " +
                           HexNumber(store.Offset) +
                           ", hold a firmware volume, not a backup area; nothing was changed");
  }
  *bytes = 2 * size;
  return Status::Ok();
}

// Finds the store areas in the file (image/store_locate.h). A file that is itself a store
// image, or holds no store area, is left as it is; one store in a larger file (or the one the
// offset names) becomes the image the caller loads. Refused when several stores are found and
// no offset chooses one, or when the offset names no store; failed when a firmware image holds
// no store.
Status SelectStore(const OpenOptions &options, OpenedImage *image) {
  const std::span<const UINT8> file = image->file->View();
  const std::string shown = DisplayText(options.path);
  const std::vector<LocatedStore> stores = LocateStores(file);
  if (!options.offset && (stores.empty() || WholeFile(stores, file.size()))) {
    if (stores.empty()) {
      const FirmwareContents firmware = LookAtFirmware(file);
      if ((firmware.Descriptor || firmware.Volumes > 0) && firmware.StoreLike == 0) {
        // A firmware image without a store: nothing to read, and nothing a format should
        // touch.
        return Status::Failed(
            shown + ": no store area found in this file (it holds " +
            std::to_string(firmware.Volumes) + " other firmware volume" +
            (firmware.Volumes == 1 ? "" : "s") +
            (firmware.Descriptor ? " and a flash descriptor" : "") +
            "); smmvars locate lists the store areas of a file; nothing was changed");
      }
    }
    return Status::Ok(); // a store image, or a file the image checks describe
  }
  const LocatedStore *chosen = nullptr;
  if (options.offset) {
    const auto match = std::find_if(stores.begin(), stores.end(), [&](const LocatedStore &s) {
      return s.Offset == *options.offset;
    });
    if (match == stores.end()) {
      return Status::Refused(shown + ": no store begins at offset " + HexNumber(*options.offset) +
                             (stores.empty() ? "; the file holds no store area"
                                             : "; the stores of this file:" + StoreList(stores)));
    }
    chosen = &*match;
  } else if (stores.size() > 1) {
    return Status::Refused(shown + ": " + std::to_string(stores.size()) +
                           " stores in this file; choose one with --offset N:" + StoreList(stores));
  } else {
    chosen = &stores[0];
  }
  UINT64 bytes = chosen->Bytes();
  if (options.backup && !chosen->Layout.Backup) {
    if (Status backup = BackupAfter(*chosen, file, shown, &bytes); !backup.ok()) {
      return backup;
    }
  }
  if (chosen->Offset == 0 && bytes == file.size()) {
    return Status::Ok();
  }
  image->inFile = true;
  image->areaOffset = chosen->Offset;
  image->areaBytes.assign(file.begin() + static_cast<std::ptrdiff_t>(chosen->Offset),
                          file.begin() + static_cast<std::ptrdiff_t>(chosen->Offset + bytes));
  return Status::Ok();
}

bool Writes(const OpenOptions &options) {
  return (options.purpose == OpenPurpose::Prepare || options.purpose == OpenPurpose::Write) &&
         !options.sharedLock;
}

// Locks and reads the file. An image held by another process is answered at once (or after
// the wait); an open that only reads, of an image a mount serves, reads it without the lock at
// once, whatever the wait.
Status OpenFile(const OpenOptions &options, OpenedImage *image) {
  const bool reads =
      options.purpose == OpenPurpose::File || options.purpose == OpenPurpose::Select ||
      options.purpose == OpenPurpose::Inspect || options.purpose == OpenPurpose::Read;
  const bool readsServed = reads && options.readServedImage;
  const ImageAccess access = Writes(options) ? ImageAccess::Write : ImageAccess::Read;
  std::string error;
  ImageHolders holders;
  bool busy = false;
  // A read that boots the driver maps the file under its lock (ImageFile::MapBytes): the
  // pages of a large image that start-up and the command never reach are never read.
  const bool maps = options.purpose == OpenPurpose::Read;
  image->file = ImageFile::Open(options.path, access, IMAGE_MAX_FILE_SIZE, &error, !maps,
                                readsServed ? LockWait{0.0} : options.wait, &holders, &busy);
  if (busy && readsServed && !holders.mountPoints.empty()) {
    image->file =
        ImageFile::Open(options.path, ImageAccess::ReadWithoutLock, IMAGE_MAX_FILE_SIZE, &error);
    if (image->file == nullptr) {
      return Status::Failed(DisplayText(error));
    }
    image->notes.push_back(DisplayText(options.path) + ": served by " + DescribeHolders(holders) +
                           "; read as it stands");
    return Status::Ok();
  }
  if (busy && readsServed && options.wait.seconds != std::optional<double>(0.0)) {
    // Held by a command, not a mount: the wait asked for.
    busy = false;
    image->file = ImageFile::Open(options.path, access, IMAGE_MAX_FILE_SIZE, &error, !maps,
                                  options.wait, &holders, &busy);
  }
  if (image->file != nullptr) {
    if (maps && !image->file->MapBytes(IMAGE_MAX_FILE_SIZE, &error)) {
      return Status::Failed(DisplayText(error));
    }
    return Status::Ok();
  }
  return busy ? Status::Busy(DisplayText(error)) : Status::Failed(DisplayText(error));
}

Status DivideIntoAreas(const OpenOptions &options, OpenedImage *image) {
  const std::span<const UINT8> bytes = image->View();
  const std::optional<ImageLayout> layout = DetectLayout(bytes);
  if (!layout || layout->AreaSize > IMAGE_MAX_AREA_SIZE) {
    return Status::Failed(DisplayText(options.path) + ": " + DescribeImage(bytes, layout));
  }
  const std::span<const UINT8> all(bytes);
  const size_t count = layout->Backup ? 2 : 1;
  UINT8 states[2] = {EFI_FILE_HEADER_INVALID, EFI_FILE_HEADER_INVALID};
  for (size_t i = 0; i < count; ++i) {
    const std::span<const UINT8> area = all.subspan(i * layout->AreaSize, layout->AreaSize);
    states[i] =
        area.size() >= AREA_HEADER_PROBE_SIZE ? AreaState(area.data()) : EFI_FILE_HEADER_INVALID;
    image->areas.push_back({image->areaOffset + i * layout->AreaSize, area, false});
  }
  bool secondUsable = false;
  const bool first = ChooseArea(states[0], states[1], &secondUsable);
  if (first || !secondUsable || count == 1) {
    image->areas[0].active = first || count == 1;
  } else {
    image->areas[1].active = true;
  }
  return Status::Ok();
}

// Boots the driver without repair over a store that loads, or that a repair would keep the
// records of (read as the repair leaves it, in memory); a file of bare records when asked.
Status BootForReading(const OpenOptions &options, OpenedImage *image) {
  const std::string shown = DisplayText(options.path);
  const std::span<const UINT8> bytes = image->View();
  const std::optional<ImageLayout> layout = DetectLayout(bytes);
  const StartUp startUp = layout ? PredictStartUp(bytes, *layout) : StartUp::Formats;
  if (startUp == StartUp::Loads || startUp == StartUp::KeepsRecords) {
    if (Status fits = AreaFits(shown, *layout); !fits.ok()) {
      return fits;
    }
    const bool repairs = startUp == StartUp::KeepsRecords;
    // The session's flash part takes the bytes over: a reading open holds the image once. A
    // boot without repair writes nothing, so the part still holds them as read for a message;
    // a repairing boot's messages are worded from the bytes beforehand.
    const std::string problem = repairs ? DescribeImage(bytes, layout) : "";
    image->session = ImageSession::FromBytes(image->TakeBytes(), *layout);
    const EFI_STATUS status = image->session->Boot({options.config, repairs});
    if (EFI_ERROR(status)) {
      return Status::Failed(repairs ? LoadFailure(shown, status, problem)
                                    : LoadFailure(shown, status,
                                                  std::as_const(image->session->Part()).Contents(),
                                                  *layout));
    }
    if (repairs) {
      image->notes.push_back(shown + ": " + problem +
                             "; read as a write would repair it, keeping its records (the file "
                             "is not changed)");
    }
    return Status::Ok();
  }
  if (options.bareRecords && HoldsReadableRecords(bytes)) {
    // The records are read as the driver serves them from an area that holds them.
    image->session = ImageSession::OverRecords(RecordsOfFile(bytes));
    const EFI_STATUS status = image->session->Boot({options.config, false});
    if (EFI_ERROR(status)) {
      return Status::Failed(shown + ": the records cannot be read: " + StatusText(status));
    }
    return Status::Ok();
  }
  return Status::Failed(shown + ": " + DescribeImage(bytes, layout) + RecordsNote(bytes));
}

// Works out the layout of a store to be written and what start-up does with it, refuses to
// format one whose contents would be lost unless repair is allowed, and makes the session with
// the power cut armed.
Status PrepareForWriting(const OpenOptions &options, OpenedImage *image) {
  const std::vector<UINT8> &bytes = image->Bytes();
  const std::string shown = DisplayText(options.path);
  const UINT64 size = bytes.size();
  if (size == 0 || size % FLASH_BLOCK_SIZE != 0) {
    return Status::Failed(shown + ": " + DescribeImage(bytes, std::nullopt) + RecordsNote(bytes) +
                          "; set, delete and smi boot the driver over store area images only");
  }
  std::optional<ImageLayout> layout = DetectLayout(bytes);
  const bool erased = IsErased(bytes);
  if (options.backup && size % (2 * FLASH_BLOCK_SIZE) != 0) {
    return Status::Refused(shown + ": " + std::to_string(size) +
                           " bytes cannot hold two areas of whole 4 KiB blocks (--backup)");
  }
  // A file of whole 8 KiB blocks shows one area only through a header declaring its size.
  if (layout && options.backup && !layout->Backup) {
    return Status::Refused(shown + ": its store area header declares one area of " +
                           HexNumber(size) + " bytes, so --backup (two areas of " +
                           HexNumber(size / 2) + ") does not fit it");
  }
  if (!layout && options.backup) {
    layout = ImageLayout{size / 2, true};
  }
  if (!layout && !erased && !options.repair) {
    return Status::Refused(shown + ": " + DescribeImage(bytes, std::nullopt) +
                           ". Writing would format it, destroying what it holds, and no store "
                           "area header tells whether it is one area or an active and a backup "
                           "area. Nothing was changed: give --repair to format it as one area "
                           "of " +
                           HexNumber(size) + " bytes, or --repair --backup as two areas of " +
                           HexNumber(size / 2));
  }
  if (!layout) {
    layout = ImageLayout{size, false}; // erased, or repair without backup: one area
  }
  if (Status fits = AreaFits(shown, *layout); !fits.ok()) {
    return fits;
  }
  image->startUp = PredictStartUp(bytes, *layout);
  image->problem = image->startUp == StartUp::Loads ? "" : DescribeImage(bytes, layout);
  if (image->startUp == StartUp::Formats && !options.repair) {
    return Status::Refused(shown + ": " + image->problem +
                           ". Writing would format it, destroying what it holds. Nothing was "
                           "changed: give --repair to format it");
  }
  image->session = ImageSession::FromBytes(bytes, *layout);
  if (options.writes != FileWrites::AtSave && !options.sharedLock) {
    const EraseInPlace erases = layout->Backup && options.writes == FileWrites::InPlace
                                    ? EraseInPlace::Always
                                    : EraseInPlace::Never;
    image->writeThrough = std::make_unique<WriteThrough>(
        image->session->Part(), *image->file, image->inFile ? image->areaOffset : 0, erases);
  }
  if (options.powerCutAfter != 0) {
    image->session->Part().CutPowerAt(
        options.powerCutAfter, options.tearSeed != 0 ? options.tearSeed : options.powerCutAfter);
  }
  return Status::Ok();
}

} // namespace

Status OpenImageFile(const OpenOptions &options, OpenedImage *image) {
  image->options = options;
  if (Status opened = OpenFile(options, image); !opened.ok()) {
    return opened;
  }
  if (options.purpose == OpenPurpose::File) {
    return Status::Ok();
  }
  if (Status selected = SelectStore(options, image); !selected.ok()) {
    return selected;
  }
  switch (options.purpose) {
  case OpenPurpose::File:
  case OpenPurpose::Select:
    return Status::Ok();
  case OpenPurpose::Inspect:
    return DivideIntoAreas(options, image);
  case OpenPurpose::Read:
    return BootForReading(options, image);
  case OpenPurpose::Prepare:
    return PrepareForWriting(options, image);
  case OpenPurpose::Write:
    if (Status prepared = PrepareForWriting(options, image); !prepared.ok()) {
      return prepared;
    }
    return image->Boot();
  }
  return Status::Failed("unknown open purpose");
}

Status OpenedImage::Boot() {
  const EFI_STATUS status = session->Boot({options.config, true});
  if (!EFI_ERROR(status)) {
    return Status::Ok();
  }
  // A start-up that failed may still have changed the flash (a power cut while formatting):
  // the image keeps what the flash part holds.
  if (Status save = Save(); !save.ok()) {
    return save;
  }
  bootFailure = status;
  return Status::Failed(LoadFailure(DisplayText(options.path), status, Bytes(), session->Layout()));
}

std::optional<std::string> OpenedImage::RepairNote() const {
  const std::string shown = DisplayText(options.path);
  if (startUp == StartUp::Formats) {
    return shown + ": formatted (--repair): " + problem;
  }
  if (startUp == StartUp::KeepsRecords) {
    return shown + ": repaired, records kept: " + problem;
  }
  return std::nullopt;
}

Status OpenedImage::Save() {
  if (session == nullptr || !session->Changed()) {
    return Status::Ok();
  }
  FlashPart &part = session->Part();
  if (writeThrough != nullptr && writeThrough->Holds() && writeThrough->Finish()) {
    part.KeepBaseline();
    writeThrough->Saved();
    return Status::Ok();
  }
  const std::span<const UINT8> contents = std::as_const(part).Contents();
  std::span<const UINT8> whole = contents;
  std::vector<UINT8> bytes;
  if (inFile) {
    // Only the store's bytes change; every other byte of the file stays as it was read.
    bytes = file->Bytes();
    std::copy(contents.begin(), contents.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(areaOffset));
    whole = bytes;
  }
  std::string error;
  const bool writtenInPlace = writeThrough != nullptr && writeThrough->Wrote();
  if (!file->Replace(whole, &error, writtenInPlace)) {
    if (writeThrough != nullptr && !writeThrough->Error().empty()) {
      error = writeThrough->Error() + "; " + error;
    }
    return Status::Failed(DisplayText(error));
  }
  part.KeepBaseline();
  if (writeThrough != nullptr) {
    writeThrough->Resume();
  }
  return Status::Ok();
}

Status OpenedImage::RestoreFromFile() {
  FlashPart &part = session->Part();
  std::string error;
  if (!file->ReadAt(inFile ? areaOffset : 0, part.Contents(), &error)) {
    return Status::Failed(DisplayText(error));
  }
  part.KeepBaseline();
  if (writeThrough != nullptr) {
    writeThrough->Resume();
  }
  return Status::Ok();
}

Status WriteOutputFile(const OpenedImage &image, const std::string &path,
                       std::span<const UINT8> bytes) {
  if (image.file->IsAt(path)) {
    return Status::Refused("--output " + DisplayText(path) + " names the image " +
                           DisplayText(image.options.path) +
                           " itself: writing there would replace the image with the output; "
                           "nothing was written");
  }
  std::string error;
  bool busy = false;
  if (!CreateImageFile(path, bytes, true, &error, image.options.wait, &busy)) {
    return busy ? Status::Busy(DisplayText(error)) : Status::Failed(DisplayText(error));
  }
  return Status::Ok();
}
