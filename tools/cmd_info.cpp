// smmvars info: QueryVariableInfo, and how the main store's bytes are used.
#include <cstdio>
#include <iostream>
#include <sstream>

#include "image/image_check.h"
#include "machine/store_usage.h"
#include "services/query_variable_info.h"
#include "tools/cli.h"

Status RunInfo(const Request &request) {
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Read, &image); !opened.ok()) {
    return opened;
  }
  ImageSession *session = image.session.get();
  const UINT32 attributes = request.attributes.value_or(0x07);
  UINT64 maximumStorage = 0;
  UINT64 remainingStorage = 0;
  UINT64 maximumVariable = 0;
  const EFI_STATUS status =
      session->QueryVariableInfo(attributes, &maximumStorage, &remainingStorage, &maximumVariable);
  const VariableStore &main = session->Main();
  const StoreUsage usage = MeasureStoreUsage(main);
  const ImageLayout &layout = session->Layout();
  if (request.json) {
    Json answer = StatusObject(status);
    if (!EFI_ERROR(status)) {
      answer["maximum_storage_size"] = maximumStorage;
      answer["remaining_storage_size"] = remainingStorage;
      answer["maximum_variable_size"] = maximumVariable;
      // The same breakdown as the text: the layout and how the main store's bytes are used.
      if (image.inFile) {
        answer["area_offset"] = image.areaOffset;
      }
      answer["layout"] = {{"areas", layout.Backup ? 2 : 1},
                          {"area_size", layout.AreaSize},
                          {"active_area_offset", layout.Backup ? session->ActiveAreaOffset() : 0}};
      answer["store_size"] = main.Length;
      answer["live_variables"] = usage.LiveVariables;
      answer["usage"] = {{"header", usage.Header},
                         {"live", usage.Live},
                         {"superseded", usage.Superseded},
                         {"damaged", usage.Damaged},
                         {"free", usage.Free},
                         {"guid_table", usage.GuidBytes},
                         {"guid_entries", usage.GuidEntries}};
    }
    PrintJson(answer);
    return EFI_ERROR(status) ? AlreadyReported() : Status::Ok();
  }

  std::ostringstream out;
  char line[160];
  out << "Image:      " << DisplayText(request.image) << ", "
      << (layout.Backup ? "two areas (active and backup)" : "one area") << " of "
      << HexNumber(layout.AreaSize) << " bytes";
  if (layout.Backup) {
    out << ", active area at offset " << HexNumber(session->ActiveAreaOffset());
  }
  if (image.inFile) {
    out << ", the store at offset " << HexNumber(image.areaOffset) << " of the file ("
        << HexNumber(image.file->View().size()) << " bytes)";
  }
  out << "\n";
  out << "Main store: " << HexNumber(main.Length) << " bytes (" << main.Length << "), "
      << usage.LiveVariables << " live variable" << (usage.LiveVariables == 1 ? "" : "s") << "\n";
  const struct {
    const char *label;
    std::uint64_t bytes;
    const char *meaning;
  } rows[] = {
      {"header", usage.Header, "store area header"},
      {"live", usage.Live, "first record and latest instance of each live variable"},
      {"superseded", usage.Superseded, "older instances and deleted variables (reclaimable)"},
      {"damaged", usage.Damaged, "incomplete or damaged records"},
      {"free", usage.Free, "between the last record and the GuidTable"},
      {"GuidTable", usage.GuidBytes, nullptr},
  };
  for (const auto &row : rows) {
    std::string meaning = row.meaning != nullptr
                              ? row.meaning
                              : std::to_string(usage.GuidEntries) + " entr" +
                                    (usage.GuidEntries == 1 ? "y" : "ies") + " of 16 bytes";
    std::snprintf(line, sizeof line, "  %-11s %10llu  %s\n", row.label,
                  static_cast<unsigned long long>(row.bytes), meaning.c_str());
    out << line;
  }
  std::snprintf(line, sizeof line, "0x%02X", static_cast<unsigned>(attributes));
  out << "QueryVariableInfo (attributes " << line;
  if (const std::string names = AttributeNames(attributes); !names.empty()) {
    out << " " << names;
  }
  out << "): " << StatusText(status) << "\n";
  if (!EFI_ERROR(status)) {
    // What each figure counts, so that "remaining" is not read as "free" above: the driver
    // measures the store as a reclaim would leave it, and keeps room for one more GuidTable
    // entry.
    const struct {
      const char *label;
      UINT64 value;
      const char *meaning;
    } figures[] = {{"maximum storage size", maximumStorage, "the store's size"},
                   {"remaining storage size", remainingStorage,
                    "free after a reclaim, less 16 bytes for one more GuidTable entry"},
                   {"maximum variable size", maximumVariable,
                    "the largest record that fits: remaining (at most 0xFFFF) less a header"}};
    for (const auto &figure : figures) {
      std::snprintf(line, sizeof line, "  %-23s %10llu  %s\n", figure.label,
                    static_cast<unsigned long long>(figure.value), figure.meaning);
      out << line;
    }
  }
  out << "Records:    smmvars records " << DisplayText(request.image) << " lists them; smmvars map "
      << DisplayText(request.image) << " -o store.svg draws the store to scale\n";
  std::cout << out.str();
  return EFI_ERROR(status) ? AlreadyReported() : Status::Ok();
}
