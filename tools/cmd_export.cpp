// smmvars export: what an operating system sees of an image, written into a directory in the
// efivarfs layout (osview/efivarfs_dir.h).
#include <iostream>
#include <sstream>

#include "host/text.h"
#include "osview/efivarfs_dir.h"
#include "osview/os_view.h"
#include "tools/cli.h"

int RunExport(const Request &request) {
  OpenImage image;
  int exitCode = kExitFailed;
  if (!OpenForReading(request, false, &image, &exitCode)) {
    return exitCode;
  }
  OsView view(*image.session);
  std::vector<OsVariable> bootPhase;
  EFI_STATUS stop = EFI_NOT_FOUND;
  const EFI_STATUS boot = view.EnterOs([&](OsView &atBoot) {
    if (request.all) {
      bootPhase = atBoot.Snapshot(&stop);
    }
  });
  if (EFI_ERROR(boot)) {
    return Fail("export: the platform's boot to the operating system failed: " + StatusText(boot));
  }
  const std::vector<OsVariable> variables = request.all ? bootPhase : view.Snapshot(&stop);
  if (stop != EFI_NOT_FOUND) {
    return Fail("export: enumeration stopped: " + StatusText(stop));
  }
  ExportReport report;
  std::string error;
  if (!ExportToDirectory(variables, request.target, request.force, &report, &error)) {
    return Fail("export: " + DisplayText(error));
  }
  if (request.json) {
    Json answer = StatusObject(EFI_SUCCESS);
    answer["written"] = report.written.size();
    answer["removed"] = report.removed;
    Json &skipped = answer["skipped"] = Json::array();
    for (const ExportSkip &skip : report.skipped) {
      Json &entry = skipped.emplace_back();
      AddVariableId(&entry, skip.id.name, skip.id.guid);
      entry["reason"] = skip.reason;
    }
    PrintJson(answer);
  } else {
    for (const ExportSkip &skip : report.skipped) {
      std::cerr << "smmvars: export: skipped " << DisplayText(skip.id.name) << " "
                << GuidToString(skip.id.guid) << ": " << skip.reason << "\n";
    }
    std::cout << "exported " << report.written.size() << " variable"
              << (report.written.size() == 1 ? "" : "s") << " to " << DisplayText(request.target);
    if (!report.removed.empty()) {
      std::cout << ", removed " << report.removed.size() << " file"
                << (report.removed.size() == 1 ? "" : "s") << " of variables that no longer exist";
    }
    if (!report.skipped.empty()) {
      std::cout << ", skipped " << report.skipped.size();
    }
    std::cout << "\n";
  }
  return report.skipped.empty() ? kExitOk : kExitFailed;
}
