// The cut points of a write: the erase and program operations its flash part's journal
// recorded, each told by what it writes.
#pragma once

#include <string>

#include "efi/types.h"
#include "host/flash_part.h"

namespace stress {

// What an operation writes, told from where it lands in its store area (areas of `areaSize`
// bytes from the part's base) and how long it is: "area erase", "area header", "area state
// byte", "link (Next)", "record header", "record signature", "GuidTable entry", or "record
// body" for any other program. A write whose data is 3, 4, 10 or 16 bytes long shows as the
// piece of that fixed length.
std::string OperationKind(const FlashOperationRecord &op, UINT64 areaSize);

} // namespace stress
