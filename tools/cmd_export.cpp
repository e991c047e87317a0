// smmvars export: what an operating system sees of an image, written into a directory in the
// efivarfs layout (osview/efivarfs_dir.h); or the image's variables as list --json shows them,
// or as the other firmware format's store (host/edk2_varstore.h), written to a file.
#include <iostream>
#include <sstream>

#include "host/edk2_varstore.h"
#include "host/text.h"
#include "osview/efivarfs_dir.h"
#include "osview/os_view.h"
#include "osview/variable_transfer.h"
#include "tools/cli.h"

namespace {

// The image's variables as list shows them: the non-volatile ones, in enumeration order.
struct Listed {
  VariableId id;
  // ExportEdk2 moves the data out of this, so an entry is not whole again after that export has
  // packed it.
  VariableValue value;
};

// The image is opened into the caller's object, because both callers go back to its session for
// decoding or time stamps and then write the output with it. After a failure the list may be
// partly filled; the callers drop it.
Status ReadListed(const ExportOptions &request, OpenedImage *image, std::vector<Listed> *listed) {
  if (Status opened = OpenForCommand(request, OpenPurpose::Read, image); !opened.ok()) {
    return opened;
  }
  EFI_STATUS stop = EFI_NOT_FOUND;
  const std::vector<VariableId> variables = EnumerateVariables(*image->session, &stop);
  // EFI_NOT_FOUND is how a UEFI enumeration ends normally. With any other status the list is cut
  // short, and exporting it would silently lose variables.
  if (stop != EFI_NOT_FOUND) {
    return Fail("export: enumeration stopped: " + StatusText(stop));
  }
  for (const VariableId &variable : variables) {
    VariableValue value = ReadVariable(*image->session, variable.name, variable.guid);
    if (EFI_ERROR(value.status)) {
      return Fail("export: " + DisplayText(variable.name) + " " + GuidToString(variable.guid) +
                  ": " + StatusText(value.status));
    }
    // The filter comes after the read, so a volatile variable that cannot be read still fails the
    // export.
    if ((value.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      listed->push_back({variable, std::move(value)});
    }
  }
  return Status::Ok();
}

// The count serves the message alone; the bytes are the finished file. Nothing goes to standard
// output unless the write succeeded.
Status Written(const ExportOptions &request, const OpenedImage &image,
               const std::vector<UINT8> &bytes, size_t count) {
  if (Status written = WithWaitHint(request, WriteOutputFile(image, request.target, bytes));
      !written.ok()) {
    return written;
  }
  if (request.json) {
    Json answer = StatusObject(EFI_SUCCESS);
    answer["written"] = count;
    answer["bytes"] = bytes.size();
    PrintJson(answer);
  } else {
    std::cout << "exported " << count << " variable" << (count == 1 ? "" : "s") << " to "
              << DisplayText(request.target) << "\n";
  }
  return Status::Ok();
}

constexpr JsonBreak kEntryLines[] = {{"", 2, true}};

Status ExportJson(const ExportOptions &request) {
  OpenedImage image;
  std::vector<Listed> listed;
  if (Status read = ReadListed(request, &image, &listed); !read.ok()) {
    return read;
  }
  Json entries = Json::array();
  for (const Listed &variable : listed) {
    entries.push_back(VariableJson(*image.session, variable.id, variable.value));
  }
  // The closing newline is part of the file, so it is counted in the "bytes" that the JSON answer
  // reports.
  const std::string text = JsonText(entries, kEntryLines) + "\n";
  return Written(request, image, std::vector<UINT8>(text.begin(), text.end()), listed.size());
}

Status ExportEdk2(const ExportOptions &request) {
  OpenedImage image;
  std::vector<Listed> listed;
  if (Status read = ReadListed(request, &image, &listed); !read.ok()) {
    return read;
  }
  std::vector<Edk2Variable> variables;
  for (Listed &variable : listed) {
    // Only the data is moved; the name and GUID stay in place, so StoredTimeStamp can use them
    // whichever argument is evaluated first.
    variables.push_back(
        Edk2VariableOf(variable.id.name, variable.id.guid, variable.value.attributes,
                       std::move(variable.value.data),
                       StoredTimeStamp(*image.session, variable.id.name, variable.id.guid)));
  }
  std::string error;
  // The sizeGiven flag decides, not the size itself, so a size nobody asked for does not replace
  // the format's default. When no store can be built, the function returns before any file is
  // written.
  const std::optional<std::vector<UINT8>> bytes = WriteEdk2VarStore(
      variables, request.sizeGiven ? request.size : EDK2_DEFAULT_FILE_SIZE, &error);
  if (!bytes) {
    return Fail("export: " + error);
  }
  return Written(request, image, *bytes, variables.size());
}

} // namespace

// The two file formats return early; any other format value ends up in the directory export below.
Status RunExport(const ExportOptions &request) {
  if (request.format == "json") {
    return ExportJson(request);
  }
  if (request.format == "edk2") {
    return ExportEdk2(request);
  }
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Read, &image); !opened.ok()) {
    return opened;
  }
  OsView view(*image.session);
  std::vector<OsVariable> bootPhase;
  EFI_STATUS stop = EFI_NOT_FOUND;
  // With --all the snapshot has to be taken inside this callback: variables without runtime access
  // are out of reach once boot services have ended, so a later snapshot would miss them.
  const EFI_STATUS boot = view.EnterOs([&](OsView &atBoot) {
    if (request.all) {
      bootPhase = atBoot.Snapshot(&stop);
    }
  });
  // Tested before the enumeration status: if the boot failed before the callback ran, stop would
  // still hold its initial EFI_NOT_FOUND and an empty list would pass for a complete one.
  if (EFI_ERROR(boot)) {
    return Fail("export: the platform's boot to the operating system failed: " + StatusText(boot));
  }
  // Without --all the snapshot is taken here, after the switch to the operating system. Either way
  // the same stop variable receives the result, so one check covers both.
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
    // Skips go to standard error, which leaves the single summary line on standard output.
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
  // A skipped variable makes the command end without Ok even though the others were written; the
  // reasons are already printed above.
  return report.skipped.empty() ? Status::Ok() : AlreadyReported();
}
