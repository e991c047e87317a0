// How the smmvars commands open an image: the image options given to the one open call
// (image/image_open.h), and what it has to tell said on stderr.
#include <iostream>

#include "tools/cli.h"

OpenOptions CommandOpenOptions(const ImageOptions &request, OpenPurpose purpose, bool bareRecords,
                               const PowerCutOptions *cut) {
  OpenOptions options;
  options.path = request.image;
  options.purpose = purpose;
  options.sharedLock = request.readOnly;
  options.offset = request.offset;
  options.backup = request.backup;
  options.repair = request.repair;
  options.config = request.config;
  if (cut != nullptr) {
    options.powerCutAfter = cut->powerCutAfter;
    options.tearSeed = cut->tearSeed;
  }
  options.bareRecords = bareRecords;
  options.wait = request.wait;
  options.readServedImage = purpose == OpenPurpose::File || purpose == OpenPurpose::Select ||
                            purpose == OpenPurpose::Inspect || purpose == OpenPurpose::Read;
  return options;
}

Status OpenForCommand(const ImageOptions &request, OpenOptions options, OpenedImage *image) {
  // A write boots here, so that a boot that fails gives its JSON status (BootForWriting).
  const bool boots = options.purpose == OpenPurpose::Write;
  if (boots) {
    options.purpose = OpenPurpose::Prepare;
  }
  Status status = OpenImageFile(options, image);
  for (const std::string &note : image->notes) {
    Note(note);
  }
  if (!status.ok()) {
    return WithWaitHint(request, status);
  }
  FlashWatch *watch = ActiveFlashWatch();
  if (watch != nullptr && options.purpose == OpenPurpose::Prepare) {
    FlashPart &part = image->session->Part();
    part.SetJournal(&watch->operations);
    if (watch->cutAt != 0) {
      part.CutPowerAt(watch->cutAt, watch->tearSeed);
    }
  }
  if (!boots) {
    return status;
  }
  status = BootForWriting(request, image, options.powerCutAfter != 0);
  if (status.ok()) {
    ReportRepair(*image);
  }
  return status;
}

Status OpenForCommand(const ImageOptions &request, OpenPurpose purpose, OpenedImage *image,
                      bool bareRecords, const PowerCutOptions *cut) {
  return OpenForCommand(request, CommandOpenOptions(request, purpose, bareRecords, cut), image);
}

FlashWatch *&ActiveFlashWatch() {
  static FlashWatch *watch = nullptr;
  return watch;
}

Status WithWaitHint(const ImageOptions &request, const Status &status) {
  if (status.IsBusy() && request.wait.seconds && *request.wait.seconds == 0) {
    return Status::Busy(status.message() + "; --wait[=SECONDS] waits for it");
  }
  return status;
}

Status BootForWriting(const ImageOptions &request, OpenedImage *image, bool powerCut) {
  Status status = image->Boot();
  if (!status.ok() && request.json && image->bootFailure != EFI_SUCCESS) {
    // A boot that failed was saved: the JSON status says what it answered (none when the save
    // failed).
    Json answer = StatusObject(image->bootFailure);
    if (powerCut) {
      answer["power_cut"] = image->session->Part().PowerCutReached();
    }
    PrintJson(answer);
  }
  return status;
}

void ReportRepair(const OpenedImage &image) {
  if (const auto note = image.RepairNote()) {
    Note(*note);
  }
}
