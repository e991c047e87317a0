// smmvars create: a fresh, formatted store image file.
#include "tools/cli.h"

int RunCreate(const Request &request) {
  const std::vector<UINT8> bytes = FreshImage(request.size, request.backup);
  std::string error;
  if (!CreateImageFile(request.image, bytes, request.force, &error)) {
    return Fail(DisplayText(error));
  }
  return kExitOk;
}
