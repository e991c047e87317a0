// smmvars map: the store drawn for a person, as SVG, or as PNG for a FILE ending in .png.
#include <algorithm>
#include <iostream>

#include "host/text.h"
#include "tools/cli.h"
#include "view/store_map.h"

namespace {

// Draws an image's store areas as one SVG text and writes it to the output file, turned into PNG
// when the path's last four characters are .png in any letter case. The SVG is rendered either
// way, since the PNG is made from it. A missing output name is refused before the image is opened.
bool EndsInPng(const std::string &path) {
  if (path.size() < 4) {
    return false;
  }
  std::string extension = path.substr(path.size() - 4);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".png";
}

} // namespace

Status RunMap(const MapOptions &request) {
  if (!request.output) {
    return UsageError("'map' needs -o FILE.svg or -o FILE.png (--output), the file to draw into");
  }
  OpenedImage image;
  if (Status opened = OpenForCommand(request, OpenPurpose::Inspect, &image); !opened.ok()) {
    return opened;
  }
  const std::vector<StoreAreaBytes> &areas = image.areas;
  std::vector<MapArea> drawn;
  for (const StoreAreaBytes &area : areas) {
    drawn.push_back({area.fileOffset, area.active, areas.size() > 1, ViewArea(area.bytes)});
  }
  const std::string svg = RenderStoreMap("smmvars map of " + request.image, drawn);
  std::vector<UINT8> bytes(svg.begin(), svg.end());
  if (EndsInPng(*request.output)) {
    std::string error;
    bytes = RenderStoreMapPng(svg, &error);
    // An empty result is taken as failure: the output file is not written, and the text in error
    // becomes the command's message.
    if (bytes.empty()) {
      return Fail(error);
    }
  }
  return WithWaitHint(request, WriteOutputFile(image, *request.output, bytes));
}
