// smmvars info: QueryVariableInfo, and how the main store's bytes are used. The figures are
// gathered once (QueryInfo) and shown as text or as JSON.
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "image/image_check.h"
#include "machine/store_usage.h"
#include "services/query_variable_info.h"
#include "tools/cli.h"

namespace {

// What info reports of an opened image.
struct InfoFigures {
  // QueryVariableInfo for `attributes`: its status and, when it succeeded, its three figures.
  UINT32 attributes = 0;
  EFI_STATUS status = EFI_SUCCESS;
  UINT64 maximumStorage = 0;
  UINT64 remainingStorage = 0;
  UINT64 maximumVariable = 0;
  // The image's layout, the active area's offset when there are two, and for a store inside a
  // larger file its offset and the file's size.
  ImageLayout layout;
  UINT64 activeAreaOffset = 0;
  std::optional<UINT64> areaOffset;
  UINT64 fileSize = 0;
  // The main store's size and how its bytes are used.
  UINT64 storeSize = 0;
  StoreUsage usage;
};

InfoFigures QueryInfo(OpenedImage &image, UINT32 attributes) {
  ImageSession &session = *image.session;
  InfoFigures f;
  f.attributes = attributes;
  f.status = session.QueryVariableInfo(attributes, &f.maximumStorage, &f.remainingStorage,
                                       &f.maximumVariable);
  f.layout = session.Layout();
  f.activeAreaOffset = f.layout.Backup ? session.ActiveAreaOffset() : 0;
  if (image.inFile) {
    f.areaOffset = image.areaOffset;
    f.fileSize = image.file->View().size();
  }
  const VariableStore &main = session.Main();
  f.storeSize = main.Length;
  f.usage = MeasureStoreUsage(main);
  return f;
}

// The JSON answer: the status and, when the query succeeded, the same breakdown as the text.
Json InfoJson(const InfoFigures &f) {
  Json answer = StatusObject(f.status);
  if (EFI_ERROR(f.status)) {
    return answer;
  }
  answer["maximum_storage_size"] = f.maximumStorage;
  answer["remaining_storage_size"] = f.remainingStorage;
  answer["maximum_variable_size"] = f.maximumVariable;
  if (f.areaOffset) {
    answer["area_offset"] = *f.areaOffset;
  }
  answer["layout"] = {{"areas", f.layout.Backup ? 2 : 1},
                      {"area_size", f.layout.AreaSize},
                      {"active_area_offset", f.activeAreaOffset}};
  answer["store_size"] = f.storeSize;
  answer["live_variables"] = f.usage.LiveVariables;
  answer["usage"] = {{"header", f.usage.Header},
                     {"live", f.usage.Live},
                     {"superseded", f.usage.Superseded},
                     {"damaged", f.usage.Damaged},
                     {"free", f.usage.Free},
                     {"guid_table", f.usage.GuidBytes},
                     {"guid_entries", f.usage.GuidEntries}};
  return answer;
}

// The text for a person, of the image named `imageName`.
std::string InfoText(const InfoFigures &f, const std::string &imageName) {
  std::ostringstream out;
  char line[160];
  out << "Image:      " << DisplayText(imageName) << ", "
      << (f.layout.Backup ? "two areas (active and backup)" : "one area") << " of "
      << HexNumber(f.layout.AreaSize) << " bytes";
  if (f.layout.Backup) {
    out << ", active area at offset " << HexNumber(f.activeAreaOffset);
  }
  if (f.areaOffset) {
    out << ", the store at offset " << HexNumber(*f.areaOffset) << " of the file ("
        << HexNumber(f.fileSize) << " bytes)";
  }
  out << "\n";
  out << "Main store: " << HexNumber(f.storeSize) << " bytes (" << f.storeSize << "), "
      << f.usage.LiveVariables << " live variable" << (f.usage.LiveVariables == 1 ? "" : "s")
      << "\n";
  const struct {
    const char *label;
    std::uint64_t bytes;
    const char *meaning;
  } rows[] = {
      {"header", f.usage.Header, "store area header"},
      {"live", f.usage.Live, "first record and latest instance of each live variable"},
      {"superseded", f.usage.Superseded, "older instances and deleted variables (reclaimable)"},
      {"damaged", f.usage.Damaged, "incomplete or damaged records"},
      {"free", f.usage.Free, "between the last record and the GuidTable"},
      {"GuidTable", f.usage.GuidBytes, nullptr},
  };
  for (const auto &row : rows) {
    std::string meaning = row.meaning != nullptr
                              ? row.meaning
                              : std::to_string(f.usage.GuidEntries) + " entr" +
                                    (f.usage.GuidEntries == 1 ? "y" : "ies") + " of 16 bytes";
    std::snprintf(line, sizeof line, "  %-11s %10llu  %s\n", row.label,
                  static_cast<unsigned long long>(row.bytes), meaning.c_str());
    out << line;
  }
  std::snprintf(line, sizeof line, "0x%02X", static_cast<unsigned>(f.attributes));
  out << "QueryVariableInfo (attributes " << line;
  if (const std::string names = AttributeNames(f.attributes); !names.empty()) {
    out << " " << names;
  }
  out << "): " << StatusText(f.status) << "\n";
  if (!EFI_ERROR(f.status)) {
    // What each figure counts, so that "remaining" is not read as "free" above: the driver
    // measures the store as a reclaim would leave it, and keeps room for one more GuidTable
    // entry.
    const struct {
      const char *label;
      UINT64 value;
      const char *meaning;
    } figures[] = {{"maximum storage size", f.maximumStorage, "the store's size"},
                   {"remaining storage size", f.remainingStorage,
                    "free after a reclaim, less 16 bytes for one more GuidTable entry"},
                   {"maximum variable size", f.maximumVariable,
                    "the largest record that fits: remaining (at most 0xFFFF) less a header"}};
    for (const auto &figure : figures) {
      std::snprintf(line, sizeof line, "  %-23s %10llu  %s\n", figure.label,
                    static_cast<unsigned long long>(figure.value), figure.meaning);
      out << line;
    }
  }
  out << "Records:    smmvars records " << DisplayText(imageName) << " lists them; smmvars map "
      << DisplayText(imageName) << " -o store.svg draws the store to scale\n";
  return out.str();
}

} // namespace

Status RunInfo(const InfoOptions &request) {
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Read, &image); !opened.ok()) {
    return opened;
  }
  const InfoFigures figures = QueryInfo(image, request.attributes.value_or(0x07));
  if (request.json) {
    PrintJson(InfoJson(figures));
  } else {
    std::cout << InfoText(figures, request.image);
  }
  return EFI_ERROR(figures.status) ? AlreadyReported() : Status::Ok();
}
