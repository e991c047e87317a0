// smmvars locate: every store area found in a file, and what each holds.
#include <cstdio>
#include <iostream>
#include <sstream>

#include "host/text.h"
#include "tools/cli.h"
#include "image/store_locate.h"

int RunLocate(const Request &request) {
  std::string error;
  const std::unique_ptr<ImageFile> file =
      ImageFile::Open(request.image, ImageAccess::Read, IMAGE_MAX_FILE_SIZE, &error);
  if (file == nullptr) {
    return Fail(DisplayText(error));
  }
  const std::vector<LocatedStore> stores = LocateStores(file->Bytes());
  std::ostringstream out;
  size_t count = 0;
  if (request.json) {
    out << "[";
  } else {
    out << "OFFSET      SIZE        STATE                                        ROLE    "
           "VARIABLES\n";
  }
  for (const LocatedStore &store : stores) {
    for (size_t i = 0; i < store.Areas.size(); ++i) {
      const LocatedArea &area = store.Areas[i];
      const char *role = store.Areas.size() == 1 ? "single"
                         : !store.Usable         ? "unusable"
                         : i == store.Active     ? "active"
                                                 : "backup";
      const std::string state = AreaStateText(area.State, area.HasHeader);
      char stateByte[8];
      std::snprintf(stateByte, sizeof stateByte, "0x%02X", area.StateByte);
      if (request.json) {
        out << (count == 0 ? "\n  " : ",\n  ") << "{\"offset\": " << area.Offset
            << ", \"size\": " << area.Size << ", \"store_offset\": " << store.Offset
            << ", \"header\": " << (area.HasHeader ? "true" : "false")
            << ", \"state_byte\": " << static_cast<unsigned>(area.StateByte)
            << ", \"state\": " << JsonString(state) << ", \"role\": \"" << role
            << "\", \"variables\": " << area.Variables << "}";
      } else {
        char line[160];
        std::snprintf(line, sizeof line, "%-10s  %-10s  %s %-39s  %-7s %llu\n",
                      HexNumber(area.Offset).c_str(), HexNumber(area.Size).c_str(), stateByte,
                      state.c_str(), role, static_cast<unsigned long long>(area.Variables));
        out << line;
      }
      ++count;
    }
  }
  if (request.json) {
    out << (count == 0 ? "]\n" : "\n]\n");
  } else {
    out << count << " store area" << (count == 1 ? "" : "s") << " in " << stores.size() << " store"
        << (stores.size() == 1 ? "" : "s") << "\n";
  }
  std::cout << out.str();
  return kExitOk;
}
