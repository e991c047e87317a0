// smmvars records: every record of each store area in store order, with the store engine's
// reading of it, then the GuidTable and the free space.
#include <cstdio>
#include <iostream>
#include <sstream>

#include "host/text.h"
#include "image/image_check.h"
#include "tools/cli.h"
#include "view/store_records.h"

namespace {

std::string Hex(UINT64 value) {
  return HexNumber(value);
}

std::string NextText(const RecordView &record) {
  if (!record.WellFormed && record.State != RecordState::Hole) {
    return "";
  }
  if (record.Next == 0xFFFFFF) {
    return "none";
  }
  if (record.NextOffset) {
    return "-> " + Hex(*record.NextOffset);
  }
  return Hex(record.Next) + " (invalid)";
}

std::string GuidText(const RecordView &record) {
  if (!record.Guid) {
    return record.GuidIndex >= 0 ? "GuidTable[" + std::to_string(record.GuidIndex) + "] (missing)"
                                 : "";
  }
  std::string text = GuidToString(*record.Guid);
  if (record.GuidIndex >= 0) {
    text += " [" + std::to_string(record.GuidIndex) + "]";
  }
  return text;
}

Json OptionalNumber(const std::optional<UINT64> &value) {
  return value ? Json(*value) : Json();
}

Json RecordJson(const RecordView &r) {
  Json record;
  record["offset"] = r.Offset;
  record["size"] = r.Size;
  record["state"] = RecordStateName(r.State);
  record["well_formed"] = r.WellFormed;
  if (r.WellFormed || r.State == RecordState::Hole) {
    record["flags"] = static_cast<unsigned>(r.Flags);
    record["flag_names"] = RecordFlagNames(r.Flags);
    record["next"] = r.Next;
    record["next_offset"] = OptionalNumber(r.NextOffset);
  }
  if (r.WellFormed) {
    record["name"] = r.HasName || r.Variable ? Ucs2Json(r.Name) : Json();
    record["guid"] = r.Guid ? GuidJson(*r.Guid) : Json();
    record["guid_index"] = r.GuidIndex >= 0 ? Json(r.GuidIndex) : Json();
    record["data_size"] = OptionalNumber(r.DataSize);
    record["variable"] = OptionalNumber(r.Variable);
  }
  return record;
}

Json AreaJson(const StoreAreaBytes &area, const AreaView &view) {
  Json object;
  object["offset"] = area.fileOffset;
  object["size"] = view.Size;
  object["header_size"] = view.HeaderSize;
  object["state"] = static_cast<unsigned>(view.State);
  object["active"] = area.active;
  Json &records = object["records"] = Json::array();
  for (const RecordView &r : view.Records) {
    records.push_back(RecordJson(r));
  }
  Json &table = object["guid_table"] = Json::array();
  for (const GuidTableEntryView &e : view.GuidTable) {
    table.push_back({{"index", e.Index}, {"offset", e.Offset}, {"guid", GuidJson(e.Guid)}});
  }
  object["free_offset"] = view.FreeOffset;
  object["free_size"] = view.FreeSize;
  return object;
}

// Each area on a line of its own, and in it each record.
constexpr JsonBreak kRecordLines[] = {{"areas", 2, true}, {"areas/*/records", 4, false}};

} // namespace

int RunRecords(const Request &request) {
  OpenImage image;
  std::vector<StoreAreaBytes> areas;
  int exitCode = kExitFailed;
  if (!OpenStoreAreas(request, &image, &areas, &exitCode)) {
    return exitCode;
  }
  std::ostringstream out;
  Json answer;
  Json &areasJson = answer["areas"] = Json::array();
  for (size_t a = 0; a < areas.size(); ++a) {
    const AreaView view = ViewArea(areas[a].bytes);
    char line[200];
    if (request.json) {
      areasJson.push_back(AreaJson(areas[a], view));
      continue;
    }
    std::snprintf(line, sizeof line, "Area at offset %s: %s bytes, state 0x%02X%s\n",
                  Hex(areas[a].fileOffset).c_str(), Hex(view.Size).c_str(), view.State,
                  areas.size() == 1 ? ""
                  : areas[a].active ? ", active"
                                    : ", backup");
    out << line;
    if (view.HeaderSize == 0) {
      out << "  no valid store area header\n";
      continue;
    }
    std::snprintf(line, sizeof line, "  %-8s %5s  %-26s %-10s %-10s %s\n", "OFFSET", "SIZE",
                  "FLAGS", "STATE", "NEXT", "NAME / GUID");
    out << line;
    std::snprintf(line, sizeof line, "  %-8s %5llu  %-26s %-10s\n", "0x0",
                  static_cast<unsigned long long>(view.HeaderSize), "", "header");
    out << line;
    for (const RecordView &r : view.Records) {
      const bool hasFlags = r.WellFormed || r.State == RecordState::Hole;
      std::snprintf(line, sizeof line, "  %-8s %5llu  %-26s %-10s %-10s ", Hex(r.Offset).c_str(),
                    static_cast<unsigned long long>(r.Size),
                    hasFlags ? RecordFlagNames(r.Flags).c_str() : "", RecordStateName(r.State),
                    NextText(r).c_str());
      out << line;
      if (r.WellFormed && (r.Flags & 0x08) == 0) {
        out << (r.HasName ? DisplayText(r.Name) : "(name without terminator)") << "  "
            << GuidText(r);
      } else if (r.Variable && r.Offset != *r.Variable) {
        out << "(" << DisplayText(r.Name) << ", instance of " << Hex(*r.Variable) << ")";
      }
      out << "\n";
    }
    out << "  GuidTable: " << view.GuidTable.size() << " entr"
        << (view.GuidTable.size() == 1 ? "y" : "ies") << "\n";
    for (const GuidTableEntryView &e : view.GuidTable) {
      std::snprintf(line, sizeof line, "    [%u] %-8s %s\n", e.Index, Hex(e.Offset).c_str(),
                    GuidToString(e.Guid).c_str());
      out << line;
    }
    out << "  free: " << view.FreeSize << " bytes at " << Hex(view.FreeOffset) << "\n";
  }
  if (request.json) {
    out << JsonText(answer, kRecordLines) << "\n";
  }
  std::cout << out.str();
  return kExitOk;
}
