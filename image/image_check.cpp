// What an image file holds, told from its bytes.
#include "image/image_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "efi/guids.h"
#include "efi/le.h"
#include "store/area_header.h"
#include "store/flash_store.h"
#include "store/record.h"

namespace {

constexpr UINT64 kFileGuidOffset = FV_HEADER_LENGTH; // the RAW file after a plain header

bool GuidAt(std::span<const UINT8> area, UINT64 offset, const EFI_GUID &guid) {
  return area.size() >= offset + sizeof guid && std::memcmp(area.data() + offset, &guid, 16) == 0;
}

// A header that is not valid but is still recognisably a store area header: at least three
// of its five identifying fields are as a store area's header has them.
bool Recognisable(std::span<const UINT8> area) {
  if (area.size() < AREA_HEADER_PROBE_SIZE) {
    return false;
  }
  const UINT64 length = ReadU64(area.data() + FV_OFFSET_LENGTH);
  const int matches =
      (ReadU32(area.data() + FV_OFFSET_SIGNATURE) == EFI_FVH_SIGNATURE) +
      (ReadU16(area.data() + FV_OFFSET_HEADER_LENGTH) == FV_HEADER_LENGTH) +
      GuidAt(area, 16, EFI_FIRMWARE_FILE_SYSTEM2_GUID) +
      (length != 0 && length % FLASH_BLOCK_SIZE == 0 && length <= IMAGE_MAX_AREA_SIZE) +
      GuidAt(area, kFileGuidOffset, STORE_AREA_FILE_GUID);
  return matches >= 3;
}

} // namespace

std::optional<UINT64> DeclaredLength(std::span<const UINT8> bytes, UINT64 offset) {
  if (offset + AREA_HEADER_PROBE_SIZE > bytes.size()) {
    return std::nullopt;
  }
  const std::span<const UINT8> area = bytes.subspan(offset);
  if (HeaderEnd(area.data()) == 0 && !Recognisable(area)) {
    return std::nullopt;
  }
  return ReadU64(area.data() + FV_OFFSET_LENGTH);
}

namespace {

std::string StateWords(UINT8 state) {
  if (state == EFI_FILE_HEADER_INVALID) {
    return "erased: the area was never committed";
  }
  if (state & EFI_FILE_DELETED) {
    return "retired by a reclaim";
  }
  if ((state & EFI_FILE_DATA_VALID) == 0) {
    return "not committed: a format was interrupted";
  }
  return "not a usable state";
}

// What is wrong with the area of `length` bytes at `offset`; empty when it is usable.
std::string DescribeArea(std::span<const UINT8> bytes, UINT64 offset, UINT64 length) {
  const std::span<const UINT8> area =
      bytes.subspan(offset, std::min<UINT64>(length, bytes.size() - offset));
  if (IsErased(area)) {
    return "the area at offset " + HexNumber(offset) + " is erased";
  }
  const UINT32 end = HeaderEnd(area.data());
  if (end == 0) {
    if (!Recognisable(area)) {
      return "no store area header at offset " + HexNumber(offset);
    }
    const UINT32 extOffset = ReadU16(area.data() + FV_OFFSET_EXT_HEADER_OFFSET);
    const auto [field, what] =
        ReadU32(area.data() + FV_OFFSET_SIGNATURE) != EFI_FVH_SIGNATURE
            ? std::pair<UINT64, const char *>{FV_OFFSET_SIGNATURE, "firmware-volume signature"}
        : ReadU16(area.data() + FV_OFFSET_HEADER_LENGTH) != FV_HEADER_LENGTH
            ? std::pair<UINT64, const char *>{FV_OFFSET_HEADER_LENGTH, "header length"}
        : extOffset < FV_HEADER_LENGTH || extOffset - FV_HEADER_LENGTH > 140
            ? std::pair<UINT64, const char *>{FV_OFFSET_EXT_HEADER_OFFSET, "extended header offset"}
            : std::pair<UINT64, const char *>{extOffset + 16, "extended header size"};
    return "store area header damaged at offset " + HexNumber(offset + field) + " (" + what + ")";
  }
  const UINT64 declared = ReadU64(area.data() + FV_OFFSET_LENGTH);
  if (declared != length) {
    return "the store area header at offset " + HexNumber(offset) + " declares " +
           HexNumber(declared) + " bytes, the area has " + HexNumber(length);
  }
  const UINT8 state = AreaState(area.data());
  if (!AreaUsable(state)) {
    char stored[8];
    std::snprintf(stored, sizeof stored, "0x%02X", area[end + FFS_OFFSET_STATE]);
    return "the area at offset " + HexNumber(offset) + " is not usable (state byte at offset " +
           HexNumber(offset + end + FFS_OFFSET_STATE) + " is " + stored + ", " + StateWords(state) +
           ")";
  }
  return "";
}

bool HasAnyHeader(std::span<const UINT8> bytes, UINT64 offset) {
  return offset + AREA_HEADER_PROBE_SIZE <= bytes.size() &&
         (HeaderEnd(bytes.data() + offset) != 0 || Recognisable(bytes.subspan(offset)));
}

} // namespace

std::optional<ImageLayout> DetectLayout(std::span<const UINT8> bytes) {
  const UINT64 size = bytes.size();
  if (size == 0 || size % FLASH_BLOCK_SIZE != 0) {
    return std::nullopt;
  }
  const UINT64 half = size / 2;
  const std::optional<UINT64> first = DeclaredLength(bytes, 0);
  if (first == size) {
    return ImageLayout{size, false};
  }
  if (size % (2 * FLASH_BLOCK_SIZE) != 0) {
    return ImageLayout{size, false};
  }
  if (first == half || DeclaredLength(bytes, half) == half) {
    return ImageLayout{half, true};
  }
  return std::nullopt;
}

bool HasUsableArea(std::span<const UINT8> bytes, const ImageLayout &layout) {
  const UINT8 stateA = AreaState(bytes.data());
  const UINT8 stateB =
      layout.Backup ? AreaState(bytes.data() + layout.AreaSize) : EFI_FILE_HEADER_INVALID;
  bool bUsable = false;
  return ChooseArea(stateA, stateB, &bUsable) || bUsable;
}

namespace {

// The area's header is intact and declares the area's size.
bool IntactHeader(std::span<const UINT8> area) {
  return HeaderEnd(area.data()) != 0 && ReadU64(area.data() + FV_OFFSET_LENGTH) == area.size();
}

} // namespace

StartUp PredictStartUp(std::span<const UINT8> bytes, const ImageLayout &layout) {
  if (HasUsableArea(bytes, layout)) {
    return StartUp::Loads;
  }
  bool lossless = true;
  for (UINT64 offset = 0; offset < bytes.size(); offset += layout.AreaSize) {
    const std::span<const UINT8> area = bytes.subspan(offset, layout.AreaSize);
    if (!IntactHeader(area)) {
      lossless = lossless && IsErased(area);
      continue;
    }
    const std::span<const UINT8> records = area.subspan(AreaHeaderSize(area.data()));
    if (records.size() >= FIRST_RECORD_PROBE_SIZE && FirstRecordSlotProgrammed(records.data())) {
      return StartUp::KeepsRecords;
    }
    lossless = lossless && IsErased(records);
  }
  return lossless ? StartUp::FormatsNothing : StartUp::Formats;
}

bool IsErased(std::span<const UINT8> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](UINT8 b) { return b == 0xFF; });
}

bool HoldsBareRecords(std::span<const UINT8> bytes) {
  return bytes.size() >= AREA_HEADER_PROBE_SIZE && HeaderEnd(bytes.data()) == 0 &&
         ReadU32(bytes.data()) == NVAR_SIGNATURE;
}

std::string DescribeImage(std::span<const UINT8> bytes, const std::optional<ImageLayout> &layout) {
  const UINT64 size = bytes.size();
  if (size == 0) {
    return "an empty file, not a store image";
  }
  if (const std::optional<UINT64> declared = DeclaredLength(bytes, 0); declared > size) {
    return "truncated: the store area header at offset 0x0 declares " + HexNumber(*declared) +
           " bytes, the file has " + HexNumber(size);
  }
  if (size >= AREA_HEADER_PROBE_SIZE && HeaderEnd(bytes.data()) != 0 &&
      AreaHeaderSize(bytes.data()) > size) {
    return "truncated: the store area header at offset 0x0 ends at " +
           HexNumber(AreaHeaderSize(bytes.data())) + ", the file has " + HexNumber(size) + " bytes";
  }
  if (size < AREA_HEADER_PROBE_SIZE || size % FLASH_BLOCK_SIZE != 0) {
    const std::string blocks =
        std::to_string(size) + " bytes, not whole 4 KiB blocks as a store area image is";
    return HasAnyHeader(bytes, 0) ? blocks : "not a store image: " + blocks;
  }
  if (IsErased(bytes)) {
    return "erased: it holds no store area yet";
  }
  const UINT64 half = size / 2;
  if (!layout) {
    const bool headers = HasAnyHeader(bytes, 0) || HasAnyHeader(bytes, half);
    const std::string first = DescribeArea(bytes, 0, size);
    if (!headers) {
      return "not a store image: no store area header at offset 0x0 or " + HexNumber(half);
    }
    return first.empty() ? "no store area header declares the image's size (" + HexNumber(size) +
                               " bytes, or two areas of " + HexNumber(half) + ")"
                         : first;
  }
  if (!layout->Backup) {
    const std::string problem = DescribeArea(bytes, 0, size);
    return HasAnyHeader(bytes, 0) ? problem : "not a store image: " + problem;
  }
  const std::string first = DescribeArea(bytes, 0, layout->AreaSize);
  const std::string second = DescribeArea(bytes, layout->AreaSize, layout->AreaSize);
  if (first.empty() || second.empty()) {
    return "";
  }
  return "neither area is usable: " + first + "; " + second;
}
