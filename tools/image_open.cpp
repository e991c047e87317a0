// How the smmvars commands open an image: lock and read the file, tell what it holds, and
// boot the driver over it; and how a writing command saves it.
#include <algorithm>
#include <iostream>
#include <utility>

#include "efi/le.h"
#include "image/image_check.h"
#include "store/area_header.h"
#include "store/flash_store.h"
#include "tools/cli.h"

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

bool AreaFits(const Request &request, const ImageLayout &layout, int *exitCode) {
  if (layout.AreaSize <= IMAGE_MAX_AREA_SIZE) {
    return true;
  }
  *exitCode = Fail(DisplayText(request.image) + ": a store area of " + HexNumber(layout.AreaSize) +
                   " bytes, larger than the largest the tool uses (" +
                   HexNumber(IMAGE_MAX_AREA_SIZE) + ")");
  return false;
}

// The message of a failed start-up, with what the image check found (`problem`).
std::string LoadFailure(const Request &request, EFI_STATUS status, const std::string &problem) {
  return DisplayText(request.image) + ": the store cannot be loaded: " + StatusText(status) +
         (problem.empty() ? "" : " (" + problem + ")");
}

std::string LoadFailure(const Request &request, EFI_STATUS status, std::span<const UINT8> bytes,
                        const ImageLayout &layout) {
  return LoadFailure(request, status, DescribeImage(bytes, layout));
}

} // namespace

bool OpenForReading(const Request &request, bool bareRecords, OpenImage *image, int *exitCode) {
  if (!OpenAndSelectStore(request, ImageAccess::Read, image, exitCode)) {
    return false;
  }
  const std::vector<UINT8> &bytes = image->Bytes();
  const std::optional<ImageLayout> layout = DetectLayout(bytes);
  const StartUp startUp = layout ? PredictStartUp(bytes, *layout) : StartUp::Formats;
  if (startUp == StartUp::Loads || startUp == StartUp::KeepsRecords) {
    if (!AreaFits(request, *layout, exitCode)) {
      return false;
    }
    // An area that only a repair makes usable, and that keeps its records through it, is
    // read as the repair leaves it: repaired in memory, the file untouched.
    const bool repairs = startUp == StartUp::KeepsRecords;
    // The session's flash part takes the bytes over: a reading command holds the image once.
    // A boot without repair writes nothing, so the part still holds them as read for a
    // message; a repairing boot's messages are worded from the bytes beforehand.
    const std::string problem = repairs ? DescribeImage(bytes, layout) : "";
    image->session = ImageSession::FromBytes(image->TakeBytes(), *layout);
    const EFI_STATUS status = image->session->Boot({request.config, repairs});
    if (EFI_ERROR(status)) {
      *exitCode =
          Fail(repairs ? LoadFailure(request, status, problem)
                       : LoadFailure(request, status,
                                     std::as_const(image->session->Part()).Contents(), *layout));
      return false;
    }
    if (repairs) {
      std::cerr << "smmvars: " << DisplayText(request.image) << ": " << problem
                << "; read as a write would repair it, keeping its records (the file is not "
                   "changed)\n";
    }
    return true;
  }
  if (bareRecords && HoldsReadableRecords(bytes)) {
    // The records are read as the driver serves them from an area that holds them.
    image->session = ImageSession::OverRecords(RecordsOfFile(bytes));
    const EFI_STATUS status = image->session->Boot({request.config, false});
    if (EFI_ERROR(status)) {
      *exitCode =
          Fail(DisplayText(request.image) + ": the records cannot be read: " + StatusText(status));
      return false;
    }
    return true;
  }
  *exitCode =
      Fail(DisplayText(request.image) + ": " + DescribeImage(bytes, layout) + RecordsNote(bytes));
  return false;
}

bool OpenForBooting(const Request &request, ImageAccess access, OpenImage *image, int *exitCode,
                    StartUp *startUp, std::string *problem) {
  if (!OpenAndSelectStore(request, access, image, exitCode)) {
    return false;
  }
  const std::vector<UINT8> &bytes = image->Bytes();
  const std::string shown = DisplayText(request.image);
  const UINT64 size = bytes.size();
  if (size == 0 || size % FLASH_BLOCK_SIZE != 0) {
    *exitCode = Fail(shown + ": " + DescribeImage(bytes, std::nullopt) + RecordsNote(bytes) +
                     "; set, delete and smi boot the driver over store area images only");
    return false;
  }
  std::optional<ImageLayout> layout = DetectLayout(bytes);
  const bool erased = IsErased(bytes);
  if (request.backup && size % (2 * FLASH_BLOCK_SIZE) != 0) {
    *exitCode = Refuse(shown + ": " + std::to_string(size) +
                       " bytes cannot hold two areas of whole 4 KiB blocks (--backup)");
    return false;
  }
  // A file of whole 8 KiB blocks shows one area only through a header declaring its size.
  if (layout && request.backup && !layout->Backup) {
    *exitCode =
        Refuse(shown + ": its store area header declares one area of " + HexNumber(size) +
               " bytes, so --backup (two areas of " + HexNumber(size / 2) + ") does not fit it");
    return false;
  }
  if (!layout && request.backup) {
    layout = ImageLayout{size / 2, true};
  }
  if (!layout && !erased && !request.repair) {
    *exitCode = Refuse(shown + ": " + DescribeImage(bytes, std::nullopt) +
                       ". Writing would format it, destroying what it holds, and no store area "
                       "header tells whether it is one area or an active and a backup area. "
                       "Nothing was changed: give --repair to format it as one area of " +
                       HexNumber(size) + " bytes, or --repair --backup as two areas of " +
                       HexNumber(size / 2));
    return false;
  }
  if (!layout) {
    layout = ImageLayout{size, false}; // erased, or --repair without --backup: one area
  }
  if (!AreaFits(request, *layout, exitCode)) {
    return false;
  }
  *startUp = PredictStartUp(bytes, *layout);
  *problem = *startUp == StartUp::Loads ? "" : DescribeImage(bytes, layout);
  if (*startUp == StartUp::Formats && !request.repair) {
    *exitCode = Refuse(shown + ": " + *problem +
                       ". Writing would format it, destroying what it holds. Nothing was "
                       "changed: give --repair to format it");
    return false;
  }
  image->session = ImageSession::FromBytes(bytes, *layout);
  FlashPart &part = image->session->Part();
  if (request.powerCutAfter != 0) {
    part.CutPowerAt(request.powerCutAfter,
                    request.tearSeed != 0 ? request.tearSeed : request.powerCutAfter);
  }
  if (FlashWatch *watch = ActiveFlashWatch()) {
    part.SetJournal(&watch->operations);
    if (watch->cutAt != 0) {
      part.CutPowerAt(watch->cutAt, watch->tearSeed);
    }
  }
  return true;
}

FlashWatch *&ActiveFlashWatch() {
  static FlashWatch *watch = nullptr;
  return watch;
}

void ReportRepair(const Request &request, StartUp startUp, const std::string &problem) {
  const std::string shown = DisplayText(request.image);
  if (startUp == StartUp::Formats) {
    std::cerr << "smmvars: " << shown << ": formatted (--repair): " << problem << "\n";
  } else if (startUp == StartUp::KeepsRecords) {
    std::cerr << "smmvars: " << shown << ": repaired, records kept: " << problem << "\n";
  }
}

bool BootForWriting(const Request &request, OpenImage *image, int *exitCode) {
  ImageSession &session = *image->session;
  const EFI_STATUS status = session.Boot({request.config, true});
  if (!EFI_ERROR(status)) {
    return true;
  }
  // A start-up that failed may still have changed the flash (a power cut while formatting):
  // the image keeps what the flash part holds. A save that failed prints nothing on stdout.
  if (!SaveImage(*image)) {
    *exitCode = kExitFailed;
    return false;
  }
  if (request.json) {
    Json answer = StatusObject(status);
    if (request.powerCutAfter != 0) {
      answer["power_cut"] = session.Part().PowerCutReached();
    }
    PrintJson(answer);
  }
  *exitCode = Fail(LoadFailure(request, status, image->Bytes(), session.Layout()));
  return false;
}

bool OpenForWriting(const Request &request, OpenImage *image, int *exitCode) {
  StartUp startUp = StartUp::Loads;
  std::string problem;
  if (!OpenForBooting(request, ImageAccess::Write, image, exitCode, &startUp, &problem) ||
      !BootForWriting(request, image, exitCode)) {
    return false;
  }
  ReportRepair(request, startUp, problem);
  return true;
}

bool WriteOutputFile(const Request &request, const OpenImage &image, std::span<const UINT8> bytes,
                     int *exitCode) {
  const std::string &path = *request.output;
  if (image.file->IsAt(path)) {
    *exitCode =
        Refuse("--output " + DisplayText(path) + " names the image " + DisplayText(request.image) +
               " itself: writing there would replace the image with the output; "
               "nothing was written");
    return false;
  }
  std::string error;
  if (!CreateImageFile(path, bytes, true, &error)) {
    *exitCode = Fail(DisplayText(error));
    return false;
  }
  return true;
}

bool SaveImage(OpenImage &image) {
  if (image.session == nullptr) {
    return true;
  }
  const std::span<const UINT8> contents = std::as_const(image.session->Part()).Contents();
  const std::vector<UINT8> &onFile = image.StoreOnFile();
  if (std::equal(contents.begin(), contents.end(), onFile.begin(), onFile.end())) {
    return true;
  }
  std::span<const UINT8> whole = contents;
  std::vector<UINT8> file;
  if (image.inFile) {
    // Only the store's bytes change; every other byte of the file stays as it was read.
    file = image.file->Bytes();
    std::copy(contents.begin(), contents.end(),
              file.begin() + static_cast<std::ptrdiff_t>(image.areaOffset));
    whole = file;
  }
  std::string error;
  if (!image.file->Replace(whole, &error)) {
    Fail(DisplayText(error));
    return false;
  }
  image.saved.emplace(contents.begin(), contents.end());
  return true;
}
