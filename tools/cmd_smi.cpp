// smmvars smi: the driver booted over an image, then a script of SMI communication buffers,
// SMM-side calls and board item service changes read from stdin (script/smi_script.h), each
// answered with one JSON line on stdout.
#include <unistd.h>

#include <iostream>
#include <string>

#include "script/smi_script.h"
#include "tools/cli.h"

Status RunSmi(const SmiOptions &request) {
  // Every request's flash changes are kept: they reach the file as the flash takes them.
  OpenOptions options = CommandOpenOptions(request, OpenPurpose::Prepare, false, &request);
  options.writes = FileWrites::InPlace;
  OpenedImage image;
  if (Status opened = OpenForCommand(request, options, &image); !opened.ok()) {
    return opened;
  }
  ImageSession &session = *image.session;
  const EFI_STATUS boot = session.Boot({request.config, true});
  std::cout << JsonText({{"boot", StatusText(boot)}}) << std::endl;
  if (!EFI_ERROR(boot)) {
    ReportRepair(image);
  }
  SmiScript script(session.Machine());
  script.Run(STDIN_FILENO, std::cout);
  const Status save = request.readOnly ? Status::Ok() : image.Save();
  if (session.Part().PowerCutReached()) {
    std::cerr << "smmvars: power lost during flash operation " << request.powerCutAfter
              << (request.readOnly
                      ? ""
                      : "; " + DisplayText(request.image) + " holds the flash contents at the cut")
              << "\n";
  }
  if (!save.ok()) {
    return save;
  }
  if (EFI_ERROR(boot)) {
    return Fail("smi: the driver did not start: " + StatusText(boot));
  }
  return Status::Ok();
}
