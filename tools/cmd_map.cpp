// smmvars map: the store drawn to scale as SVG.
#include <iostream>

#include "host/text.h"
#include "tools/cli.h"
#include "view/store_map.h"

int RunMap(const Request &request) {
  if (!request.output) {
    return Usage("'map' needs -o FILE.svg (--output), the file to draw into");
  }
  OpenImage image;
  std::vector<StoreAreaBytes> areas;
  int exitCode = kExitFailed;
  if (!OpenStoreAreas(request, &image, &areas, &exitCode)) {
    return exitCode;
  }
  std::vector<MapArea> drawn;
  for (const StoreAreaBytes &area : areas) {
    drawn.push_back({area.fileOffset, area.active, areas.size() > 1, ViewArea(area.bytes)});
  }
  const std::string svg = RenderStoreMap("smmvars map of " + request.image, drawn);
  return WriteOutputFile(request, image,
                         std::span(reinterpret_cast<const UINT8 *>(svg.data()), svg.size()),
                         &exitCode)
             ? kExitOk
             : exitCode;
}
