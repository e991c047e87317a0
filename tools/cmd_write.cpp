// smmvars set and delete: one SetVariable through the driver's write path, the image saved
// with what the flash part then holds, and the variables the write dropped reported.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <set>

#include "host/text.h"
#include "services/query_variable_info.h"
#include "store/record.h"
#include "tools/cli.h"

namespace {

// The largest variable, as QueryVariableInfo reports it.
constexpr std::uint64_t kLargestVariable = LARGEST_VARIABLE;

// The variables present before a write and gone after it, other than the one it names
// (which the write itself may delete): what a reclaim that had to make room left out.
std::vector<VariableId> Dropped(const std::vector<VariableId> &before,
                                const std::vector<VariableId> &after, const VariableId &target) {
  const std::set<VariableId> remaining(after.begin(), after.end());
  std::vector<VariableId> dropped;
  for (const VariableId &variable : before) {
    const bool isTarget = !(variable < target) && !(target < variable);
    if (!isTarget && remaining.count(variable) == 0) {
      dropped.push_back(variable);
    }
  }
  return dropped;
}

// Runs one SetVariable on an image opened for writing, saves the image, reports.
// `data` is null for a delete (SetVariable with attributes 0 and no data).
int Write(const Request &request, const char *what, UINT32 attributes,
          const std::vector<UINT8> *data) {
  OpenImage image;
  int exitCode = kExitFailed;
  if (!OpenForWriting(request, &image, &exitCode)) {
    return exitCode;
  }
  EFI_STATUS stop = EFI_NOT_FOUND;
  const std::vector<VariableId> before = EnumerateVariables(*image.session, &stop);
  static const UINT8 kNoData = 0;
  const UINT8 *bytes = data == nullptr ? nullptr : data->empty() ? &kNoData : data->data();
  const EFI_STATUS status = image.session->SetVariable(
      request.name.c_str(), &request.guid, attributes, data == nullptr ? 0 : data->size(), bytes);
  const std::vector<VariableId> after = EnumerateVariables(*image.session, &stop);
  const std::vector<VariableId> dropped = Dropped(before, after, {request.name, request.guid});

  const bool saved = SaveImage(image);
  const bool cut = image.session->Part().PowerCutReached();
  if (request.json) {
    std::cout << "{" << StatusJson(status);
    if (image.inFile) {
      std::cout << ", \"area_offset\": " << image.areaOffset;
    }
    if (request.powerCutAfter != 0) {
      std::cout << ", \"power_cut\": " << (cut ? "true" : "false");
    }
    if (!dropped.empty()) {
      std::cout << ", \"dropped\": [";
      for (size_t i = 0; i < dropped.size(); ++i) {
        std::cout << (i == 0 ? "" : ", ") << "{\"name\": " << JsonString(dropped[i].name)
                  << ", \"guid\": \"" << GuidToString(dropped[i].guid) << "\"}";
      }
      std::cout << "]";
    }
    std::cout << "}\n";
  }
  if (!saved) {
    return kExitFailed;
  }
  if (!request.json) {
    if (!dropped.empty()) {
      std::cerr << "smmvars: " << what << ": to make room the store dropped " << dropped.size()
                << " variable" << (dropped.size() == 1 ? "" : "s") << ":\n";
      for (const VariableId &variable : dropped) {
        std::cerr << "  " << GuidToString(variable.guid) << "  " << DisplayText(variable.name)
                  << "\n";
      }
    }
    if (cut) {
      std::cerr << "smmvars: power lost during flash operation " << request.powerCutAfter << "; "
                << DisplayText(request.image) << " holds the flash contents at the cut\n";
    }
    if (EFI_ERROR(status)) {
      Fail(std::string(what) + ": " + DisplayText(request.name) + " " + GuidToString(request.guid) +
           ": " + StatusText(status));
    }
  }
  return EFI_ERROR(status) ? kExitFailed : kExitOk;
}

} // namespace

int RunSet(const Request &request) {
  // The data of a variable of this name that one record can hold; more is refused before the
  // image is opened, with the limit, for --data as for --data-file.
  const std::uint64_t nameBytes = (request.name.size() + 1) * sizeof(CHAR16);
  const std::uint64_t limit = kLargestVariable > nameBytes ? kLargestVariable - nameBytes : 0;
  const auto tooLarge = [&](const std::string &source) {
    return Fail(source + ": more than " + std::to_string(limit) +
                " bytes, the largest data a variable of this name holds (a variable is at most " +
                std::to_string(kLargestVariable) + " bytes of name and data)");
  };
  std::vector<UINT8> data;
  if (request.dataFile) {
    bool over = false;
    std::string error;
    // "-" is standard input, as Unix tools take it.
    const std::string path = *request.dataFile == "-" ? "/dev/stdin" : *request.dataFile;
    if (!ReadBoundedFile(path, limit, &data, &over, &error)) {
      return over ? tooLarge(DisplayText(*request.dataFile)) : Fail(DisplayText(error));
    }
  } else {
    data = *request.data;
    if (data.size() > limit) {
      return tooLarge("--data (" + std::to_string(data.size()) + " bytes)");
    }
  }
  return Write(request, "set", *request.attributes, &data);
}

int RunDelete(const Request &request) {
  return Write(request, "delete", 0, nullptr);
}
