// A picture of a store, drawn for a person: each area as rows of bytes (left to right, top to
// bottom) at a scale chosen so that its used range (the header and the records) reads well,
// with the free space after it shortened to a band that says how large it is, then the
// GuidTable at the area's end; each record filled with the colour of its state and labelled
// with its name where it is wide enough to hold it; the offset of each row at its left; the
// active area of two framed thicker and the backup area greyed (it holds only what a reclaim
// retired, or nothing); and a legend of every colour and mark.
//
// Every record is a <g class="record"> element whose data-offset, data-size and data-state
// attributes (offset from the area's start, size in bytes, state name as smmvars records
// gives it) are a stable contract for scripts, with a <title> (name, GUID, offset, size,
// state) that a browser shows on hover.
//
// The picture is SVG; RenderStoreMapPng renders the same picture to PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"
#include "view/store_records.h"

struct MapArea {
  UINT64 FileOffset = 0;
  bool Active = false;
  bool Marked = false; // the image has two areas, so which is active is shown
  AreaView View;
};

// How one area is laid out: rows of kMapWidth pixels, each holding BytesPerRow bytes, except
// the free space, which takes FreeRows rows whatever its size when it is Shortened.
struct MapAreaLayout {
  double Top = 0; // of its first row
  UINT64 Size = 0;
  UINT64 BytesPerRow = 1;
  UINT64 FreeBegin = 0; // the free space [FreeBegin, FreeEnd)
  UINT64 FreeEnd = 0;
  bool Shortened = false;
  UINT64 UsedRows = 0; // rows of [0, FreeBegin)
  UINT64 FreeRows = 0;
  UINT64 TailRows = 0; // rows of [FreeEnd, Size)
  double Height() const;
};

struct MapLayout {
  double Width = 0;
  double Height = 0;
  std::vector<MapAreaLayout> Areas;
};

inline constexpr double kMapWidth = 1024;   // of a row of bytes
inline constexpr double kMapRowHeight = 16; // of a row of bytes
inline constexpr double kMapLeft = 100;     // where rows begin (the offsets stand left of it)

MapLayout LayOutStoreMap(const std::vector<MapArea> &areas);
// Where byte `offset` of area `area` is drawn: x and y of its first pixel's top left. None
// for a byte of shortened free space, which is not drawn to scale.
std::optional<std::pair<double, double>> MapPosition(const MapLayout &layout, size_t area,
                                                     UINT64 offset);

// The colour (#rrggbb) of each kind of region, and of the same in a retired (backup) area.
struct MapColour {
  const char *what;
  const char *colour;
};
const std::vector<MapColour> &MapColours();
const char *MapColourOf(const std::string &what);
std::string RetiredColour(const std::string &colour);

std::string RenderStoreMap(const std::string &title, const std::vector<MapArea> &areas);

// The picture as PNG bytes, rendered from its SVG. Empty, with the reason in *error, when the
// tool was built without the renderer or the rendering failed.
std::vector<std::uint8_t> RenderStoreMapPng(const std::string &svg, std::string *error);
