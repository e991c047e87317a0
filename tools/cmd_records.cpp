// smmvars records: every record of each store area in store order, with the store engine's
// reading of it, then the GuidTable and the free space.
#include <cstdio>
#include <ctime>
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

std::string OptionalNumber(const std::optional<UINT64> &value) {
  return value ? std::to_string(*value) : "null";
}

void RecordJson(std::ostringstream &out, const RecordView &r) {
  out << "{\"offset\": " << r.Offset << ", \"size\": " << r.Size << ", \"state\": \""
      << RecordStateName(r.State) << "\", \"well_formed\": " << (r.WellFormed ? "true" : "false");
  if (r.WellFormed || r.State == RecordState::Hole) {
    out << ", \"flags\": " << static_cast<unsigned>(r.Flags)
        << ", \"flag_names\": " << JsonString(RecordFlagNames(r.Flags)) << ", \"next\": " << r.Next
        << ", \"next_offset\": " << OptionalNumber(r.NextOffset);
  }
  if (r.WellFormed) {
    out << ", \"name\": " << (r.HasName || r.Variable ? JsonString(r.Name) : "null")
        << ", \"guid\": " << (r.Guid ? JsonString(GuidToString(*r.Guid)) : "null")
        << ", \"guid_index\": " << (r.GuidIndex >= 0 ? std::to_string(r.GuidIndex) : "null")
        << ", \"data_size\": " << OptionalNumber(r.DataSize)
        << ", \"variable\": " << OptionalNumber(r.Variable);
  }
  out << "}";
}

// --history: the earlier values of one variable in the active area, newest first.
int History(const Request &request, const std::vector<StoreAreaBytes> &areas) {
  const StoreAreaBytes *active = &areas.front();
  for (const StoreAreaBytes &area : areas) {
    active = area.active ? &area : active;
  }
  const std::u16string &name = *request.history;
  const std::vector<EarlierValue> values = EarlierValues(active->bytes, name, request.guid);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::ostringstream out;
  if (request.json) {
    out << "{\"name\": " << JsonString(name) << ", \"guid\": \"" << GuidToString(request.guid)
        << "\", \"values\": [";
    for (size_t i = 0; i < values.size(); ++i) {
      const EarlierValue &v = values[i];
      out << (i == 0 ? "\n  " : ",\n  ") << "{\"offset\": " << active->fileOffset + v.offset
          << ", \"state\": \"" << RecordStateName(v.state) << "\", \"stamp\": "
          << (v.stamp != 0 ? JsonString(DateIso(static_cast<std::int64_t>(v.stamp))) : "null")
          << ", \"size\": " << v.data.size()
          << ", \"data\": " << JsonString(HexString(v.data.data(), v.data.size()))
          << ", \"lists\": "
          << (FindKeyVariable(name) != nullptr ? SignatureListsJson(v.lists, now) : "null") << "}";
    }
    out << "]}\n";
  } else {
    out << DisplayText(name) << " " << GuidToString(request.guid) << ": " << values.size()
        << " earlier value" << (values.size() == 1 ? "" : "s") << " in the area at "
        << Hex(active->fileOffset) << ", newest first\n";
    for (const EarlierValue &v : values) {
      out << "record " << Hex(active->fileOffset + v.offset) << " (" << RecordStateName(v.state)
          << "), " << v.data.size() << " bytes"
          << (v.stamp != 0 ? ", stamped " + DateText(static_cast<std::int64_t>(v.stamp)) : "")
          << "\n";
      if (FindKeyVariable(name) != nullptr) {
        out << SignatureListsText(v.lists, v.unreadBytes, now);
      } else {
        out << "  " << HexPreview(v.data, 64) << "\n";
      }
    }
  }
  std::cout << out.str();
  return kExitOk;
}

} // namespace

int RunRecords(const Request &request) {
  OpenImage image;
  std::vector<StoreAreaBytes> areas;
  int exitCode = kExitFailed;
  if (!OpenStoreAreas(request, &image, &areas, &exitCode)) {
    return exitCode;
  }
  if (request.history) {
    return History(request, areas);
  }
  std::ostringstream out;
  if (request.json) {
    out << "{\"areas\": [";
  }
  for (size_t a = 0; a < areas.size(); ++a) {
    const AreaView view = ViewArea(areas[a].bytes);
    char line[200];
    if (request.json) {
      out << (a == 0 ? "\n  " : ",\n  ") << "{\"offset\": " << areas[a].fileOffset
          << ", \"size\": " << view.Size << ", \"header_size\": " << view.HeaderSize
          << ", \"state\": " << static_cast<unsigned>(view.State)
          << ", \"active\": " << (areas[a].active ? "true" : "false") << ", \"records\": [";
      for (size_t i = 0; i < view.Records.size(); ++i) {
        out << (i == 0 ? "\n    " : ",\n    ");
        RecordJson(out, view.Records[i]);
      }
      out << "], \"guid_table\": [";
      for (size_t i = 0; i < view.GuidTable.size(); ++i) {
        const GuidTableEntryView &e = view.GuidTable[i];
        out << (i == 0 ? "" : ", ") << "{\"index\": " << e.Index << ", \"offset\": " << e.Offset
            << ", \"guid\": \"" << GuidToString(e.Guid) << "\"}";
      }
      out << "], \"free_offset\": " << view.FreeOffset << ", \"free_size\": " << view.FreeSize
          << "}";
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
    out << "\n]}\n";
  }
  std::cout << out.str();
  return kExitOk;
}
