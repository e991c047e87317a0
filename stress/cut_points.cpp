/*
 * Names a flash operation by its offset within its store area and its length, testing the most
 * specific shapes before the general ones.
 */
#include "stress/cut_points.h"

#include "store/area_header.h"
#include "store/area_image.h"

namespace stress {

std::string OperationKind(const FlashOperationRecord &op, UINT64 areaSize) {
  if (op.Erase) {
    return "area erase";
  }
  // An areaSize of 0 cannot divide, so the offset then stands as given; with areas of 0x10000
  // bytes, offset 0x10048 becomes 0x48.
  const UINT64 offset = areaSize == 0 ? op.Offset : op.Offset % areaSize;
  if (offset == 0 && op.Length == STORE_AREA_HEADER_SIZE) {
    return "area header";
  }
  if (offset == FV_HEADER_LENGTH + FFS_OFFSET_STATE && op.Length == 1) {
    return "area state byte";
  }
  if (op.Length == 3) {
    return "link (Next)";
  }
  if (op.Length == 10) {
    return "record header";
  }
  if (op.Length == 4) {
    return "record signature";
  }
  // GuidTable entries grow down from the area's end.
  if (op.Length == 16 && offset + 16 * 256 >= areaSize) {
    return "GuidTable entry";
  }
  return "record body";
}

} // namespace stress
