// The store map as SVG.
#include "view/store_map.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "host/text.h"

namespace {

constexpr double kTop = 20;
constexpr double kLegendLine = 20;
constexpr double kLabelHeight = 24;
constexpr double kAreaGap = 24;
// Rows the used range and the GuidTable aim to fill, the fewest bytes a row holds (so one byte
// is at most kMapWidth / kMinBytesPerRow pixels wide), and the rows of a shortened free space.
constexpr UINT64 kTargetRows = 32;
constexpr UINT64 kMinBytesPerRow = 32;
constexpr UINT64 kFreeBandRows = 2;
// About the width of a character of the record labels (font size 11).
constexpr double kCharWidth = 6.6;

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

UINT64 RowsFor(UINT64 bytes, UINT64 perRow) {
  return (bytes + perRow - 1) / perRow;
}

// The part of one area's picture that holds byte `offset`, where it begins and its first row.
struct Segment {
  UINT64 Begin = 0;
  UINT64 End = 0;
  UINT64 FirstRow = 0;
  bool Shortened = false;
};

std::array<Segment, 3> Segments(const MapAreaLayout &a) {
  return {Segment{0, a.FreeBegin, 0, false},
          Segment{a.FreeBegin, a.FreeEnd, a.UsedRows, a.Shortened},
          Segment{a.FreeEnd, a.Size, a.UsedRows + a.FreeRows, false}};
}

double PixelsPerByte(const MapAreaLayout &a) {
  return kMapWidth / static_cast<double>(a.BytesPerRow);
}

std::optional<std::pair<double, double>> PositionIn(const MapAreaLayout &a, UINT64 offset) {
  for (const Segment &segment : Segments(a)) {
    if (offset < segment.Begin || offset >= segment.End) {
      continue;
    }
    if (segment.Shortened) {
      return std::nullopt;
    }
    const UINT64 within = offset - segment.Begin;
    return std::pair(kMapLeft + static_cast<double>(within % a.BytesPerRow) * PixelsPerByte(a),
                     a.Top + static_cast<double>(segment.FirstRow + within / a.BytesPerRow) *
                                 kMapRowHeight);
  }
  return std::nullopt;
}

// The rectangles of bytes [offset, offset + size) of an area, row by row; a shortened free
// space is one band of its rows, outlined with dashes.
std::string Rects(const MapAreaLayout &a, UINT64 offset, UINT64 size, const std::string &fill) {
  std::string out;
  const UINT64 end = std::min(a.Size, offset + size);
  for (const Segment &segment : Segments(a)) {
    const UINT64 from = std::max(offset, segment.Begin);
    const UINT64 to = std::min(end, segment.End);
    if (from >= to) {
      continue;
    }
    if (segment.Shortened) {
      out += "<rect x=\"" + Number(kMapLeft) + "\" y=\"" +
             Number(a.Top + static_cast<double>(segment.FirstRow) * kMapRowHeight) + "\" width=\"" +
             Number(kMapWidth) + "\" height=\"" +
             Number(static_cast<double>(a.FreeRows) * kMapRowHeight) + "\" fill=\"" + fill +
             "\" stroke=\"#9e9e9e\" stroke-dasharray=\"6 4\"/>";
      continue;
    }
    UINT64 at = from;
    while (at < to) {
      const UINT64 row = (at - segment.Begin) / a.BytesPerRow;
      const UINT64 rowEnd = std::min(to, segment.Begin + (row + 1) * a.BytesPerRow);
      const std::optional<std::pair<double, double>> xy = PositionIn(a, at);
      out += "<rect x=\"" + Number(xy->first) + "\" y=\"" + Number(xy->second) + "\" width=\"" +
             Number(static_cast<double>(rowEnd - at) * PixelsPerByte(a)) + "\" height=\"" +
             Number(kMapRowHeight) + "\" fill=\"" + fill + "\"/>";
      at = rowEnd;
    }
  }
  return out;
}

// A white line one pixel wide where a record begins, so that neighbours of one colour are
// told apart.
std::string Separator(const MapAreaLayout &a, UINT64 offset) {
  const std::optional<std::pair<double, double>> xy = PositionIn(a, offset);
  if (!xy) {
    return "";
  }
  return "<rect class=\"start\" x=\"" + Number(xy->first) + "\" y=\"" + Number(xy->second) +
         "\" width=\"1\" height=\"" + Number(kMapRowHeight) + "\" fill=\"#ffffff\"/>";
}

// A record's name on the widest row piece it covers, when the piece holds it.
std::string NameLabel(const MapAreaLayout &a, const RecordView &r, const std::string &name,
                      const std::string &fill) {
  if (name.empty() || r.Offset >= a.FreeBegin) {
    return "";
  }
  const UINT64 end = std::min(a.FreeBegin, r.Offset + r.Size);
  UINT64 best = r.Offset;
  UINT64 bestLength = 0;
  for (UINT64 at = r.Offset; at < end;) {
    const UINT64 rowEnd = std::min(end, (at / a.BytesPerRow + 1) * a.BytesPerRow);
    if (rowEnd - at > bestLength) {
      best = at;
      bestLength = rowEnd - at;
    }
    at = rowEnd;
  }
  const double width = static_cast<double>(bestLength) * PixelsPerByte(a);
  const std::optional<std::u16string> units = Utf8ToUcs2(name);
  const double needed = static_cast<double>(units ? units->size() : name.size()) * kCharWidth + 6;
  if (width < needed) {
    return "";
  }
  const std::optional<std::pair<double, double>> xy = PositionIn(a, best);
  // White on the dark fills, black on the light ones.
  const unsigned value = static_cast<unsigned>(std::stoul(fill.substr(1), nullptr, 16));
  const unsigned luma =
      (299 * (value >> 16 & 0xFF) + 587 * (value >> 8 & 0xFF) + 114 * (value & 0xFF)) / 1000;
  return "<text class=\"name\" x=\"" + Number(xy->first + width / 2) + "\" y=\"" +
         Number(xy->second + kMapRowHeight - 4) +
         "\" text-anchor=\"middle\" font-size=\"11\" fill=\"" +
         (luma < 140 ? "#ffffff" : "#000000") + "\">" + Xml(name) + "</text>";
}

// The offsets of the area's rows, right-aligned left of them; a shortened free space says its
// size instead.
std::string OffsetScale(const MapAreaLayout &a) {
  std::string out = "<g class=\"offsets\" font-size=\"10\" text-anchor=\"end\" fill=\"#424242\">";
  for (const Segment &segment : Segments(a)) {
    if (segment.Begin >= segment.End) {
      continue;
    }
    const UINT64 rows = segment.Shortened ? 1 : RowsFor(segment.End - segment.Begin, a.BytesPerRow);
    for (UINT64 row = 0; row < rows; ++row) {
      out += "<text x=\"" + Number(kMapLeft - 6) + "\" y=\"" +
             Number(a.Top + static_cast<double>(segment.FirstRow + row) * kMapRowHeight + 12) +
             "\">" + Hex(segment.Begin + row * a.BytesPerRow) + "</text>";
    }
  }
  return out + "</g>";
}

std::string Swatch(double x, double y, const std::string &fill, const std::string &extra) {
  return "<rect x=\"" + Number(x) + "\" y=\"" + Number(y) +
         "\" width=\"12\" height=\"12\" fill=\"" + fill + "\" " + extra + "/>";
}

} // namespace

double MapAreaLayout::Height() const {
  return static_cast<double>(UsedRows + FreeRows + TailRows) * kMapRowHeight;
}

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

std::string RetiredColour(const std::string &colour) {
  const unsigned value = static_cast<unsigned>(std::stoul(colour.substr(1), nullptr, 16));
  const unsigned luma =
      (299 * (value >> 16 & 0xFF) + 587 * (value >> 8 & 0xFF) + 114 * (value & 0xFF)) / 1000;
  // Grey, and lighter, so that a retired area reads as a shadow of the active one.
  const unsigned grey = 128 + luma / 2;
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", grey, grey, grey);
  return buffer;
}

MapLayout LayOutStoreMap(const std::vector<MapArea> &areas) {
  MapLayout layout;
  layout.Width = kMapLeft + kMapWidth + 20;
  double top = kTop + 2 * kLegendLine + kLabelHeight;
  for (const MapArea &area : areas) {
    const AreaView &view = area.View;
    MapAreaLayout a;
    a.Top = top;
    a.Size = view.Size;
    a.FreeBegin = std::min(view.FreeOffset, view.Size);
    a.FreeEnd = std::min(view.Size, a.FreeBegin + std::min(view.FreeSize, view.Size));
    const UINT64 drawn = a.FreeBegin + (view.Size - a.FreeEnd);
    // Whole 16-byte steps, so that the row offsets read easily.
    a.BytesPerRow = std::max(kMinBytesPerRow, (RowsFor(drawn, kTargetRows) + 15) / 16 * 16);
    a.UsedRows = RowsFor(a.FreeBegin, a.BytesPerRow);
    const UINT64 freeRows = RowsFor(a.FreeEnd - a.FreeBegin, a.BytesPerRow);
    a.Shortened = freeRows > kFreeBandRows;
    a.FreeRows = a.Shortened ? kFreeBandRows : freeRows;
    a.TailRows = RowsFor(view.Size - a.FreeEnd, a.BytesPerRow);
    layout.Areas.push_back(a);
    top += a.Height() + kAreaGap + kLabelHeight;
  }
  layout.Height = top - kLabelHeight;
  return layout;
}

std::optional<std::pair<double, double>> MapPosition(const MapLayout &layout, size_t area,
                                                     UINT64 offset) {
  return PositionIn(layout.Areas.at(area), offset);
}

std::string RenderStoreMap(const std::string &title, const std::vector<MapArea> &areas) {
  const MapLayout layout = LayOutStoreMap(areas);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    Number(layout.Width) + "\" height=\"" + Number(layout.Height) +
                    "\" viewBox=\"0 0 " + Number(layout.Width) + " " + Number(layout.Height) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out += "<title>" + Xml(title) + "</title>\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  // The legend: every colour, then the marks (a retired area, shortened free space, the
  // active area's frame), in as many lines as they need.
  out += "<g class=\"legend\">";
  double x = kMapLeft;
  double y = kTop;
  const auto item = [&](const std::string &fill, const std::string &stroke,
                        const std::string &text) {
    const double width = 16 + kCharWidth * 1.2 * static_cast<double>(text.size()) + 16;
    if (x + width > layout.Width) {
      x = kMapLeft;
      y += kLegendLine;
    }
    out += Swatch(x, y, fill, stroke) + "<text x=\"" + Number(x + 16) + "\" y=\"" + Number(y + 10) +
           "\">" + text + "</text>";
    x += width;
  };
  for (const MapColour &c : MapColours()) {
    item(c.colour, "stroke=\"#000000\" stroke-width=\"0.5\"", c.what);
  }
  item(RetiredColour(MapColourOf("live")), "stroke=\"#000000\" stroke-width=\"0.5\"",
       "retired (backup area)");
  item(MapColourOf("free"), "stroke=\"#9e9e9e\" stroke-dasharray=\"3 2\"", "free space, shortened");
  item("none", "stroke=\"#000000\" stroke-width=\"3\"", "active area");
  out += "</g>\n";
  for (size_t i = 0; i < areas.size(); ++i) {
    const MapArea &area = areas[i];
    const AreaView &view = area.View;
    const MapAreaLayout &a = layout.Areas[i];
    const bool retired = area.Marked && !area.Active;
    const auto colour = [&](const std::string &what) {
      return retired ? RetiredColour(MapColourOf(what)) : std::string(MapColourOf(what));
    };
    out += "<g class=\"area\" data-offset=\"" + std::to_string(area.FileOffset) +
           "\" data-size=\"" + std::to_string(view.Size) + "\" data-active=\"" +
           (area.Active ? "true" : "false") + "\" data-retired=\"" + (retired ? "true" : "false") +
           "\">\n";
    out += "<text x=\"" + Number(kMapLeft) + "\" y=\"" + Number(a.Top - 8) + "\">Area at " +
           Hex(area.FileOffset) + ", " + Hex(view.Size) + " bytes" +
           (area.Marked ? (area.Active ? ", active" : ", backup (retired)") : "") + ", " +
           std::to_string(view.Records.size()) + " records, " + std::to_string(view.FreeSize) +
           " bytes free; " + std::to_string(a.BytesPerRow) + " bytes a row</text>\n";
    out += OffsetScale(a) + "\n";
    // The whole area first as free space; the regions are drawn over it.
    out += "<g class=\"free\" data-offset=\"" + std::to_string(view.FreeOffset) +
           "\" data-size=\"" + std::to_string(view.FreeSize) +
           "\"><title>free: " + std::to_string(view.FreeSize) + " bytes at " +
           Hex(view.FreeOffset) + "</title>" + Rects(a, 0, view.Size, colour("free"));
    if (a.Shortened) {
      const double band = a.Top + static_cast<double>(a.UsedRows) * kMapRowHeight;
      out += "<text class=\"free-size\" x=\"" + Number(kMapLeft + kMapWidth / 2) + "\" y=\"" +
             Number(band + static_cast<double>(a.FreeRows) * kMapRowHeight / 2 + 4) +
             "\" text-anchor=\"middle\" fill=\"#616161\">" +
             std::to_string(a.FreeEnd - a.FreeBegin) + " bytes free (" +
             Hex(a.FreeEnd - a.FreeBegin) + "), not to scale</text>";
    }
    out += "</g>\n";
    if (view.HeaderSize > 0) {
      out += "<g class=\"header\" data-offset=\"0\" data-size=\"" +
             std::to_string(view.HeaderSize) + "\"><title>store area header, " +
             std::to_string(view.HeaderSize) + " bytes</title>" +
             Rects(a, 0, view.HeaderSize, colour("header")) + "</g>\n";
    }
    for (const RecordView &r : view.Records) {
      const std::string name = r.HasName || r.Variable ? Ucs2ToUtf8(r.Name) : std::string();
      std::string tip = name;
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
      const std::string fill = colour(RecordStateName(r.State));
      out += "<g class=\"record\" data-offset=\"" + std::to_string(r.Offset) + "\" data-size=\"" +
             std::to_string(r.Size) + "\" data-state=\"" + RecordStateName(r.State) + "\"><title>" +
             Xml(tip) + "</title>" + Rects(a, r.Offset, r.Size, fill) + Separator(a, r.Offset) +
             NameLabel(a, r, r.HasName ? name : std::string(), fill) + "</g>\n";
    }
    for (const GuidTableEntryView &e : view.GuidTable) {
      out += "<g class=\"guid-table\" data-offset=\"" + std::to_string(e.Offset) +
             "\" data-size=\"16\" data-index=\"" + std::to_string(e.Index) +
             "\"><title>GuidTable[" + std::to_string(e.Index) + "] " + GuidToString(e.Guid) +
             "</title>" + Rects(a, e.Offset, 16, colour("guid-table")) + "</g>\n";
    }
    const double frame = area.Active && area.Marked ? 3 : 1;
    out += "<rect class=\"frame\" x=\"" + Number(kMapLeft - frame / 2) + "\" y=\"" +
           Number(a.Top - frame / 2) + "\" width=\"" + Number(kMapWidth + frame) + "\" height=\"" +
           Number(a.Height() + frame) + "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"" +
           Number(frame) + "\"/>\n";
    out += "</g>\n";
  }
  return out + "</svg>\n";
}
