// smmvars import: an image made to hold what an efivarfs-shaped directory holds, in one boot
// and one save (osview/efivarfs_dir.h).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "host/text.h"
#include "osview/efivarfs_dir.h"
#include "osview/os_view.h"
#include "tools/cli.h"

namespace {

// Runs of at least this many files show their progress on a terminal.
constexpr std::size_t kProgressFrom = 100;

constexpr ImportAction kActions[] = {
    ImportAction::Created, ImportAction::Updated, ImportAction::Deleted, ImportAction::Unchanged,
    ImportAction::Skipped, ImportAction::Refused, ImportAction::Kept};

std::string Shown(const ImportStep &step) {
  if (!step.fileName.empty()) {
    return DisplayText(step.fileName);
  }
  return DisplayText(step.id.name) + "-" + LowerGuid(step.id.guid);
}

} // namespace

int RunImport(const Request &request) {
  std::vector<DirFile> files;
  std::string error;
  if (!ReadImportDirectory(request.target, &files, &error)) {
    return Fail("import: " + DisplayText(error));
  }
  OpenImage image;
  int exitCode = kExitFailed;
  if (!OpenForWriting(request, &image, &exitCode)) {
    return exitCode;
  }
  ImportOptions options;
  options.deleteMissing = request.deleteMissing;
  bool shown = false;
  if (::isatty(STDERR_FILENO) == 1) {
    options.progress = [&](std::size_t done, std::size_t total) {
      if (total >= kProgressFrom) {
        std::fprintf(stderr, "\rimport: %zu/%zu", done, total);
        shown = true;
      }
    };
  }
  OsView view(*image.session);
  const ImportReport report = ImportFiles(view, files, options);
  if (shown) {
    std::fputs("\n", stderr);
  }
  if (EFI_ERROR(report.boot)) {
    return Fail("import: the platform's boot to the operating system failed: " +
                StatusText(report.boot));
  }
  const bool saved = request.dryRun || SaveImage(image);
  const bool incomplete =
      report.Count(ImportAction::Skipped) != 0 || report.Count(ImportAction::Refused) != 0;
  std::ostringstream out;
  if (request.json) {
    Json answer = StatusObject(saved ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    answer["dry_run"] = request.dryRun;
    for (ImportAction action : kActions) {
      answer[ImportActionName(action)] = report.Count(action);
    }
    Json &steps = answer["steps"] = Json::array();
    for (const ImportStep &step : report.steps) {
      Json &entry = steps.emplace_back();
      entry["file"] = step.fileName.empty() ? Json() : Json(step.fileName);
      AddVariableId(&entry, step.id.name, step.id.guid);
      entry["action"] = ImportActionName(step.action);
      entry["status"] = step.sent ? Json(StatusText(step.status)) : Json();
      entry["reason"] = step.reason.empty() ? Json() : Json(step.reason);
    }
    out << JsonText(answer) << "\n";
  } else {
    for (const ImportStep &step : report.steps) {
      if (step.action == ImportAction::Unchanged) {
        continue;
      }
      out << (request.dryRun ? "would be " : "") << ImportActionName(step.action) << "  "
          << Shown(step);
      if (step.action == ImportAction::Refused) {
        out << ": " << StatusText(step.status);
      } else if (!step.reason.empty()) {
        out << ": " << step.reason;
      }
      out << "\n";
    }
    for (size_t i = 0; i < std::size(kActions); ++i) {
      out << (i == 0 ? "" : ", ") << ImportActionName(kActions[i]) << " "
          << report.Count(kActions[i]);
    }
    out << (request.dryRun ? " (dry run: " + DisplayText(request.image) + " not changed)" : "")
        << "\n";
  }
  std::cout << out.str();
  if (!saved) {
    return kExitFailed;
  }
  return incomplete ? kExitFailed : kExitOk;
}
