// smmvars map: the store drawn to scale as SVG.
#include <iostream>

#include "host/text.h"
#include "tools/cli.h"
#include "view/store_map.h"

Status RunMap(const Request &request) {
  if (!request.output) {
    return UsageError("'map' needs -o FILE.svg (--output), the file to draw into");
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
  return WithWaitHint(
      request, WriteOutputFile(image, *request.output,
                               std::span(reinterpret_cast<const UINT8 *>(svg.data()), svg.size())));
}
