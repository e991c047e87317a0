// smmvars locate: every store area found in a file, and what each holds.
#include <cstdio>
#include <iostream>
#include <sstream>

#include "host/text.h"
#include "image/store_locate.h"
#include "tools/cli.h"

// Opens the file, has LocateStores search its bytes, and turns each area found into one row,
// either a table line or a JSON object. The row lambda serves both forms and counts what it emits,
// so a store's own areas and its possible backup take the same path. Output collects in memory and
// is printed once at the end; a file with no store still ends in success, with no rows.
Status RunLocate(const LocateOptions &request) {
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::File, &image); !opened.ok()) {
    return opened;
  }
  const std::unique_ptr<ImageFile> &file = image.file;
  const std::vector<LocatedStore> stores = LocateStores(file->Bytes());
  std::ostringstream out;
  size_t count = 0;
  Json listed = Json::array();
  if (!request.json) {
    out << "OFFSET      SIZE        STATE                                        ROLE    "
           "VARIABLES\n";
  }
  size_t spares = 0;
  const auto row = [&](const LocatedStore &store, const LocatedArea &area, const char *role,
                       const std::string &state) {
    char stateByte[8];
    std::snprintf(stateByte, sizeof stateByte, "0x%02X", area.StateByte);
    if (request.json) {
      listed.push_back({{"offset", area.Offset},
                        {"size", area.Size},
                        {"store_offset", store.Offset},
                        {"header", area.HasHeader},
                        {"state_byte", static_cast<unsigned>(area.StateByte)},
                        {"state", state},
                        {"role", role},
                        {"variables", area.Variables}});
    } else {
      char line[160];
      std::snprintf(line, sizeof line, "%-10s  %-10s  %s %-39s  %-7s %llu\n",
                    HexNumber(area.Offset).c_str(), HexNumber(area.Size).c_str(), stateByte,
                    state.c_str(), role, static_cast<unsigned long long>(area.Variables));
      out << line;
    }
    ++count;
  };
  for (const LocatedStore &store : stores) {
    for (size_t i = 0; i < store.Areas.size(); ++i) {
      // The order of the tests matters: a lone area is "single" even when its store is not usable,
      // and Active is compared only for a usable store whose area count is not one. With Active 1,
      // area 0 is "backup" and area 1 "active".
      const char *role = store.Areas.size() == 1 ? "single"
                         : !store.Usable         ? "unusable"
                         : i == store.Active     ? "active"
                                                 : "backup";
      row(store, store.Areas[i], role, AreaStateText(store.Areas[i]));
    }
    if (store.Spare) {
      // Erased bytes that may be the store's backup area: not used unless --backup says so.
      row(store, *store.Spare, "unused", "erased: a possible backup area");
      ++spares;
    }
  }
  if (request.json) {
    // Each area on a line of its own.
    static constexpr JsonBreak kLines[] = {{"", 2, true}};
    out << JsonText(listed, kLines) << "\n";
  } else {
    // The row lambda counted the spares too, so they come off here: one store of one area with a
    // spare gives count 2 and spares 1, reported as 1 store area in 1 store.
    const size_t areas = count - spares;
    out << areas << " store area" << (areas == 1 ? "" : "s") << " in " << stores.size() << " store"
        << (stores.size() == 1 ? "" : "s");
    if (spares != 0) {
      out << "; " << spares << " erased area" << (spares == 1 ? "" : "s")
          << " after a store of one area, a possible backup area not used (--backup uses it)";
    }
    out << "\n";
  }
  std::cout << out.str();
  return Status::Ok();
}
