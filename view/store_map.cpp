// The store map as SVG.
#include "view/store_map.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "host/text.h"

namespace {

constexpr double kLegendHeight = 40;
constexpr double kLabelHeight = 24;
constexpr double kAreaGap = 24;
constexpr double kTop = 20;

std::string Number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  std::string text = buffer;
  while (text.back() == '0') {
    text.pop_back();
  }
  if (text.back() == '.') {
    text.pop_back();
  }
  return text;
}

std::string Hex(UINT64 value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
  return buffer;
}

void AppendEscape(std::string *out, const char *form, unsigned value) {
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, form, value);
  *out += buffer;
}

// Text for XML: the markup characters as entities; control characters as \xNN, U+FFFE and
// U+FFFF (which no XML document may hold, not even as a character reference) as \uXXXX, and
// each byte that is not part of a well-formed character as \xNN; other text as UTF-8. Every
// character left is one XML 1.0 allows, so a name from a store never makes the picture
// malformed.
std::string Xml(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // The longest well-formed character at i, of up to three bytes (names are UCS-2).
    char16_t c = 0;
    size_t length = 0;
    for (size_t n = 1; n <= 3 && i + n <= text.size(); ++n) {
      const std::optional<std::u16string> decoded = Utf8ToUcs2(text.substr(i, n));
      if (decoded && decoded->size() == 1) {
        c = (*decoded)[0];
        length = n;
        break;
      }
    }
    if (length == 0) {
      AppendEscape(&out, "\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c) {
    case u'&':
      out += "&amp;";
      break;
    case u'<':
      out += "&lt;";
      break;
    case u'>':
      out += "&gt;";
      break;
    case u'"':
      out += "&quot;";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        AppendEscape(&out, "\\x%02x", c);
      } else if (c == 0xFFFE || c == 0xFFFF) {
        AppendEscape(&out, "\\u%04x", c);
      } else {
        out.append(text.substr(i, length));
      }
    }
    i += length;
  }
  return out;
}

// The rectangles of bytes [offset, offset + size) of an area, row by row.
std::string Rects(size_t area, UINT64 areaSize, UINT64 offset, UINT64 size, const char *fill) {
  const UINT64 perRow = std::max<UINT64>(1, (areaSize + kMapRows - 1) / kMapRows);
  const double scale = kMapWidth / static_cast<double>(perRow);
  std::string out;
  UINT64 at = offset;
  const UINT64 end = offset + size;
  while (at < end) {
    const UINT64 rowEnd = std::min(end, (at / perRow + 1) * perRow);
    double x = 0;
    double y = 0;
    MapPosition(area, areaSize, at, &x, &y);
    out += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" +
           Number(static_cast<double>(rowEnd - at) * scale) + "\" height=\"" +
           Number(kMapRowHeight) + "\" fill=\"" + fill + "\"/>";
    at = rowEnd;
  }
  return out;
}

const char *StateColourKey(RecordState state) {
  return RecordStateName(state);
}

} // namespace

const std::vector<MapColour> &MapColours() {
  static const std::vector<MapColour> colours = {
      {"header", "#616161"},     {"live", "#2e7d32"},    {"latest", "#81c784"},
      {"superseded", "#fbc02d"}, {"deleted", "#e53935"}, {"damaged", "#6a1b9a"},
      {"hole", "#ff8a65"},       {"free", "#eeeeee"},    {"guid-table", "#1e88e5"},
  };
  return colours;
}

const char *MapColourOf(const std::string &what) {
  for (const MapColour &c : MapColours()) {
    if (what == c.what) {
      return c.colour;
    }
  }
  return "#000000";
}

double MapAreaTop(size_t area) {
  return kTop + kLegendHeight + kLabelHeight +
         static_cast<double>(area) * (kLabelHeight + kMapRows * kMapRowHeight + kAreaGap);
}

void MapPosition(size_t area, UINT64 size, UINT64 offset, double *x, double *y) {
  const UINT64 perRow = std::max<UINT64>(1, (size + kMapRows - 1) / kMapRows);
  *x = kMapLeft + static_cast<double>(offset % perRow) * (kMapWidth / static_cast<double>(perRow));
  *y = MapAreaTop(area) + static_cast<double>(offset / perRow) * kMapRowHeight;
}

std::string RenderStoreMap(const std::string &title, const std::vector<MapArea> &areas) {
  const double width = kMapLeft * 2 + kMapWidth;
  const double height = MapAreaTop(areas.size()) - kLabelHeight;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    Number(width) + "\" height=\"" + Number(height) + "\" viewBox=\"0 0 " +
                    Number(width) + " " + Number(height) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out += "<title>" + Xml(title) + "</title>\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  // The legend.
  out += "<g class=\"legend\">";
  double x = kMapLeft;
  for (const MapColour &c : MapColours()) {
    out += "<rect x=\"" + Number(x) + "\" y=\"" + Number(kTop) +
           "\" width=\"12\" height=\"12\" stroke=\"#000000\" stroke-width=\"0.5\" fill=\"" +
           c.colour + "\"/><text x=\"" + Number(x + 16) + "\" y=\"" + Number(kTop + 10) + "\">" +
           c.what + "</text>";
    x += 16 + 8 * static_cast<double>(std::string(c.what).size()) + 16;
  }
  out += "</g>\n";
  for (size_t a = 0; a < areas.size(); ++a) {
    const MapArea &area = areas[a];
    const AreaView &view = area.View;
    const double top = MapAreaTop(a);
    out += "<g class=\"area\" data-offset=\"" + std::to_string(area.FileOffset) +
           "\" data-size=\"" + std::to_string(view.Size) + "\" data-active=\"" +
           (area.Active ? "true" : "false") + "\">\n";
    out += "<text x=\"" + Number(kMapLeft) + "\" y=\"" + Number(top - 8) + "\">Area at " +
           Hex(area.FileOffset) + ", " + Hex(view.Size) + " bytes" +
           (area.Marked ? (area.Active ? ", active" : ", backup") : "") + ", " +
           std::to_string(view.Records.size()) + " records, " + std::to_string(view.FreeSize) +
           " bytes free</text>\n";
    // The whole area first as free space; the regions are drawn over it.
    out += "<g class=\"free\" data-offset=\"" + std::to_string(view.FreeOffset) +
           "\" data-size=\"" + std::to_string(view.FreeSize) +
           "\"><title>free: " + std::to_string(view.FreeSize) + " bytes at " +
           Hex(view.FreeOffset) + "</title>" +
           Rects(a, view.Size, 0, view.Size, MapColourOf("free")) + "</g>\n";
    if (view.HeaderSize > 0) {
      out += "<g class=\"header\" data-offset=\"0\" data-size=\"" +
             std::to_string(view.HeaderSize) + "\"><title>store area header, " +
             std::to_string(view.HeaderSize) + " bytes</title>" +
             Rects(a, view.Size, 0, view.HeaderSize, MapColourOf("header")) + "</g>\n";
    }
    for (const RecordView &r : view.Records) {
      std::string tip = r.HasName || r.Variable ? Ucs2ToUtf8(r.Name) : std::string();
      // Appended piece by piece: g++ 12 at -O3 sees a false overlap in `"x" + std::string`.
      if (r.Guid) {
        tip += tip.empty() ? "" : " ";
        tip += GuidToString(*r.Guid);
      }
      tip += tip.empty() ? "offset " : ", offset ";
      tip += Hex(r.Offset);
      tip += ", ";
      tip += std::to_string(r.Size);
      tip += " bytes, ";
      tip += RecordStateName(r.State);
      out += "<g class=\"record\" data-offset=\"" + std::to_string(r.Offset) + "\" data-size=\"" +
             std::to_string(r.Size) + "\" data-state=\"" + RecordStateName(r.State) + "\"><title>" +
             Xml(tip) + "</title>" +
             Rects(a, view.Size, r.Offset, r.Size, MapColourOf(StateColourKey(r.State))) + "</g>\n";
    }
    for (const GuidTableEntryView &e : view.GuidTable) {
      out += "<g class=\"guid-table\" data-offset=\"" + std::to_string(e.Offset) +
             "\" data-size=\"16\" data-index=\"" + std::to_string(e.Index) +
             "\"><title>GuidTable[" + std::to_string(e.Index) + "] " + GuidToString(e.Guid) +
             "</title>" + Rects(a, view.Size, e.Offset, 16, MapColourOf("guid-table")) + "</g>\n";
    }
    const double frame = area.Active && area.Marked ? 3 : 1;
    out += "<rect class=\"frame\" x=\"" + Number(kMapLeft - frame / 2) + "\" y=\"" +
           Number(top - frame / 2) + "\" width=\"" + Number(kMapWidth + frame) + "\" height=\"" +
           Number(kMapRows * kMapRowHeight + frame) +
           "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"" + Number(frame) + "\"/>\n";
    out += "</g>\n";
  }
  return out + "</svg>\n";
}
