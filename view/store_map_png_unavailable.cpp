// The store map as PNG in a build without librsvg: the SVG is all the tool can write.
#include "view/store_map.h"

std::vector<std::uint8_t> RenderStoreMapPng(const std::string &, std::string *error) {
  *error = "this smmvars was built without librsvg (Debian package librsvg2-dev), so it writes "
           "the map as SVG only (-o FILE.svg)";
  return {};
}
