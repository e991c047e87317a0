// smmvars create: a fresh, formatted store image file.
#include <iostream>

#include "tools/cli.h"

// Builds the formatted image in memory and then hands it to a single write; on failure the busy
// flag picks a Busy status over a plain one, and the one-area note is printed after a successful
// write.
Status RunCreate(const CreateOptions &request) {
  const std::vector<UINT8> bytes = FreshImage(request.size, request.backup);
  std::string error;
  bool busy = false;
  if (!CreateImageFile(request.image, bytes, request.force, &error, request.wait, &busy)) {
    return WithWaitHint(request,
                        busy ? Status::Busy(DisplayText(error)) : Fail(DisplayText(error)));
  }
  if (!request.backup) {
    std::cerr << "smmvars: note: " << DisplayText(request.image)
              << " has one store area: a power cut during a reclaim can lose variables (--backup "
                 "adds a second area that keeps them)\n";
  }
  return Status::Ok();
}
