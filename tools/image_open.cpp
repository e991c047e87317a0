// How the smmvars commands open an image: the request's options given to the one open call
// (image/image_open.h), and what it has to tell said on stderr.
#include <iostream>

#include "tools/cli.h"

OpenOptions CommandOpenOptions(const Request &request, OpenPurpose purpose, bool bareRecords) {
  OpenOptions options;
  options.path = request.image;
  options.purpose = purpose;
  options.sharedLock = request.readOnly;
  options.offset = request.offset;
  options.backup = request.backup;
  options.repair = request.repair;
  options.config = request.config;
  options.powerCutAfter = request.powerCutAfter;
  options.bareRecords = bareRecords;
  options.wait = request.wait;
  options.readServedImage = purpose == OpenPurpose::File || purpose == OpenPurpose::Inspect ||
                            purpose == OpenPurpose::Read;
  return options;
}

Status OpenForCommand(const Request &request, OpenOptions options, OpenedImage *image) {
  // A write boots here, so that a boot that fails gives its JSON status (BootForWriting).
  const bool boots = options.purpose == OpenPurpose::Write;
  if (boots) {
    options.purpose = OpenPurpose::Prepare;
  }
  Status status = OpenImageFile(options, image);
  for (const std::string &note : image->notes) {
    Note(note);
  }
  if (!status.ok() || !boots) {
    return WithWaitHint(request, status);
  }
  status = BootForWriting(request, image);
  if (status.ok()) {
    ReportRepair(*image);
  }
  return status;
}

Status OpenForCommand(const Request &request, OpenPurpose purpose, OpenedImage *image,
                      bool bareRecords) {
  return OpenForCommand(request, CommandOpenOptions(request, purpose, bareRecords), image);
}

Status WithWaitHint(const Request &request, const Status &status) {
  if (status.IsBusy() && request.wait.seconds && *request.wait.seconds == 0) {
    return Status::Busy(status.message() + "; --wait[=SECONDS] waits for it");
  }
  return status;
}

Status BootForWriting(const Request &request, OpenedImage *image) {
  Status status = image->Boot();
  if (!status.ok() && request.json && image->bootFailure != EFI_SUCCESS) {
    // A boot that failed was saved: the JSON status says what it answered (none when the save
    // failed).
    std::cout << "{" << StatusJson(image->bootFailure);
    if (request.powerCutAfter != 0) {
      std::cout << ", \"power_cut\": "
                << (image->session->Part().PowerCutReached() ? "true" : "false");
    }
    std::cout << "}\n";
  }
  return status;
}

void ReportRepair(const OpenedImage &image) {
  if (const auto note = image.RepairNote()) {
    Note(*note);
  }
}
