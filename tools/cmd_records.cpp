// smmvars records: every record of each store area in store order, with the store engine's
// reading of it, then the GuidTable and the free space.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "host/text.h"
#include "image/image_check.h"
#include "secureboot/certificate.h"
#include "secureboot/history.h"
#include "tools/cli.h"
#include "tools/secureboot_text.h"
#include "view/store_records.h"

namespace {

std::string Hex(UINT64 value) {
  return HexNumber(value);
}

// Says where a record's link leads. The link is shown only for well-formed records and holes; for
// others the column stays empty.
std::string NextText(const RecordView &record) {
  if (!record.WellFormed && record.State != RecordState::Hole) {
    return "";
  }
  // 0xFFFFFF marks a record without a successor. It is tested before NextOffset so that the end of
  // a chain is not reported as an invalid link.
  if (record.Next == 0xFFFFFF) {
    return "none";
  }
  if (record.NextOffset) {
    return "-> " + Hex(*record.NextOffset);
  }
  return Hex(record.Next) + " (invalid)";
}

// A negative GuidIndex means the record does not refer to the GuidTable. With index 3 the result
// is the GUID followed by " [3]", or "GuidTable[3] (missing)" when the table gave no GUID; with
// neither GUID nor index it is empty.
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

// Each earlier value on a line of its own.
constexpr JsonBreak kHistoryLines[] = {{"values", 2, false}};

// --history: the earlier values of one variable in the active area, newest first.
Status History(const RecordsOptions &request, const std::vector<StoreAreaBytes> &areas) {
  const StoreAreaBytes *active = &areas.front();
  for (const StoreAreaBytes &area : areas) {
    active = area.active ? &area : active;
  }
  const std::u16string &name = *request.history;
  const std::vector<EarlierValue> values = EarlierValues(active->bytes, name, request.guid);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const bool keyVariable = FindKeyVariable(name) != nullptr;
  std::ostringstream out;
  if (request.json) {
    Json answer;
    AddVariableId(&answer, name, request.guid);
    Json &list = answer["values"] = Json::array();
    for (const EarlierValue &v : values) {
      Json &value = list.emplace_back();
      value["offset"] = active->fileOffset + v.offset;
      value["state"] = RecordStateName(v.state);
      value["stamp"] = v.stamp != 0 ? Json(DateIso(static_cast<std::int64_t>(v.stamp))) : Json();
      value["size"] = v.data.size();
      value["data"] = HexJson(v.data.data(), v.data.size());
      value["lists"] = keyVariable ? SignatureListsJson(v.lists, now) : Json();
    }
    out << JsonText(answer, kHistoryLines) << "\n";
  } else {
    out << DisplayText(name) << " " << GuidToString(request.guid) << ": " << values.size()
        << " earlier value" << (values.size() == 1 ? "" : "s") << " in the area at "
        << Hex(active->fileOffset) << ", newest first\n";
    for (const EarlierValue &v : values) {
      out << "record " << Hex(active->fileOffset + v.offset) << " (" << RecordStateName(v.state)
          << "), " << v.data.size() << " bytes"
          << (v.stamp != 0 ? ", stamped " + DateText(static_cast<std::int64_t>(v.stamp)) : "")
          << "\n";
      if (keyVariable) {
        out << SignatureListsText(v.lists, v.unreadBytes, now);
      } else {
        out << "  " << HexPreview(v.data, 64) << "\n";
      }
    }
  }
  std::cout << out.str();
  return Status::Ok();
}

} // namespace

Status RunRecords(const RecordsOptions &request) {
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Inspect, &image); !opened.ok()) {
    return opened;
  }
  const std::vector<StoreAreaBytes> &areas = image.areas;
  if (request.history) {
    return History(request, areas);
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
    // The columns are as wide as their longest entry (at least as wide as a usual store needs),
    // so that a long list of flags or a large offset never shifts the columns after it.
    const auto flagsOf = [](const RecordView &r) {
      return r.WellFormed || r.State == RecordState::Hole ? RecordFlagNames(r.Flags)
                                                          : std::string();
    };
    int offsetWidth = 8;
    int sizeWidth = 5;
    int flagsWidth = 26;
    int nextWidth = 10;
    for (const RecordView &r : view.Records) {
      offsetWidth = std::max(offsetWidth, static_cast<int>(Hex(r.Offset).size()));
      sizeWidth = std::max(sizeWidth, static_cast<int>(std::to_string(r.Size).size()));
      flagsWidth = std::max(flagsWidth, static_cast<int>(flagsOf(r).size()));
      nextWidth = std::max(nextWidth, static_cast<int>(NextText(r).size()));
    }
    const auto row = [&](const std::string &offset, const std::string &size,
                         const std::string &flags, const std::string &state,
                         const std::string &next) {
      std::ostringstream text;
      text << "  " << std::left << std::setw(offsetWidth) << offset << " " << std::right
           << std::setw(sizeWidth) << size << "  " << std::left << std::setw(flagsWidth) << flags
           << " " << std::setw(10) << state << " " << std::setw(nextWidth) << next << " ";
      return text.str();
    };
    out << row("OFFSET", "SIZE", "FLAGS", "STATE", "NEXT") << "NAME / GUID\n";
    // The header's row ends after its state, as it always has.
    std::string header = row("0x0", std::to_string(view.HeaderSize), "", "header", "");
    header.resize(header.size() - static_cast<size_t>(nextWidth) - 2);
    out << header << "\n";
    for (const RecordView &r : view.Records) {
      out << row(Hex(r.Offset), std::to_string(r.Size), flagsOf(r), RecordStateName(r.State),
                 NextText(r));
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
  return Status::Ok();
}
