// A picture of a store: each area drawn to scale as rows of bytes (left to right, top to
// bottom), its header, each record coloured by its state, the free space and the GuidTable,
// the active area framed, and a legend. Every record is a <g class="record"> element whose
// data-offset, data-size and data-state attributes (offset from the area's start, size in
// bytes, state name as smmvars records gives it) are a stable contract for scripts, with a
// <title> (name, GUID, offset, size, state) that a browser shows on hover.
#pragma once

#include <cstdint>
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

// How the picture is laid out: an area is kMapRows rows of kMapWidth pixels.
inline constexpr double kMapWidth = 1024;
inline constexpr double kMapRowHeight = 8;
inline constexpr UINT64 kMapRows = 64;
inline constexpr double kMapLeft = 20;
// Top of area i's first row.
double MapAreaTop(size_t area);
// Where byte `offset` of an area of `size` bytes lies: x and y of its pixel's top left.
void MapPosition(size_t area, UINT64 size, UINT64 offset, double *x, double *y);

// The colour (#rrggbb) of each kind of region.
struct MapColour {
  const char *what;
  const char *colour;
};
const std::vector<MapColour> &MapColours();
const char *MapColourOf(const std::string &what);

std::string RenderStoreMap(const std::string &title, const std::vector<MapArea> &areas);
