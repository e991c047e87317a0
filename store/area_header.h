// The store area header of a non-volatile store image: a firmware-volume header followed by
// the fields of a file header whose State byte is the area's state. Records start at
// HeaderEnd + 24.
#pragma once

#include "efi/le.h"
#include "efi/types.h"

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F; // "_FVH"
inline constexpr UINT32 FV_OFFSET_LENGTH = 32;          // FvLength, u64
inline constexpr UINT32 FV_OFFSET_SIGNATURE = 40;
inline constexpr UINT32 FV_OFFSET_HEADER_LENGTH = 48; // u16, must be 72
inline constexpr UINT32 FV_OFFSET_EXT_HEADER_OFFSET = 52;
inline constexpr UINT32 FV_HEADER_LENGTH = 72;
inline constexpr UINT32 FFS_FILE_HEADER_SIZE = 24;
inline constexpr UINT32 FFS_OFFSET_TYPE = 18;
inline constexpr UINT32 FFS_OFFSET_SIZE = 20; // u24
inline constexpr UINT32 FFS_OFFSET_STATE = 23;
// The file type of the store area's file.
inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;

// Bytes of an image that HeaderEnd and AreaState may look at.
inline constexpr UINT32 AREA_HEADER_PROBE_SIZE = 256;

// Logical area state bits (the stored byte is inverted: flash erases to 1s).
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// The logical state of an area committed and not retired since: header and data valid.
inline constexpr UINT8 AREA_STATE_COMMITTED =
    EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
static_assert(AREA_STATE_COMMITTED == 0x07);
// Bits that make an area unusable whatever else is set: EFI_FILE_HEADER_INVALID and the two
// bits above it, which no state change of ours sets.
inline constexpr UINT8 AREA_STATE_UNUSABLE = 0xE0;

// An area whose records can be used: its data is valid and no unusable bit is set.
inline bool AreaUsable(UINT8 state) {
  return (state & EFI_FILE_DATA_VALID) != 0 && (state & AREA_STATE_UNUSABLE) == 0;
}

// Of two areas, true when area A is to be used; reports through `bUsable` whether B is
// usable. Of two usable areas, the one not deleted wins, then the one not marked for update
// (a reclaim into it was committed), then A.
inline bool ChooseArea(UINT8 stateA, UINT8 stateB, bool *bUsable = nullptr) {
  const bool aUsable = AreaUsable(stateA);
  const bool bOk = AreaUsable(stateB);
  if (bUsable != nullptr) {
    *bUsable = bOk;
  }
  if (!(aUsable && bOk)) {
    return aUsable;
  }
  if (stateB & EFI_FILE_DELETED) {
    return true;
  }
  if (stateA & EFI_FILE_DELETED) {
    return false;
  }
  if (stateA & EFI_FILE_MARKED_FOR_UPDATE) {
    return (stateB & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  }
  return true;
}

// End of the firmware-volume header (and its extended header), or 0 when the image has no
// valid header. `image` must have AREA_HEADER_PROBE_SIZE readable bytes.
inline UINT32 HeaderEnd(const UINT8 *image) {
  if (ReadU32(image + FV_OFFSET_SIGNATURE) != EFI_FVH_SIGNATURE ||
      ReadU16(image + FV_OFFSET_HEADER_LENGTH) != FV_HEADER_LENGTH) {
    return 0;
  }
  const UINT32 extOffset = ReadU16(image + FV_OFFSET_EXT_HEADER_OFFSET);
  if (extOffset == 0) {
    return FV_HEADER_LENGTH;
  }
  if (extOffset < FV_HEADER_LENGTH || extOffset - FV_HEADER_LENGTH > 140) {
    return 0;
  }
  const UINT32 extSize = ReadU32(image + extOffset + 16);
  if (extSize < 20 || extSize > 160) {
    return 0;
  }
  return (extOffset + extSize + 7) & ~7u;
}

// Offset of the first record of an image: HeaderEnd + 24, or 0 without header.
inline UINT32 AreaHeaderSize(const UINT8 *image) {
  const UINT32 end = HeaderEnd(image);
  return end == 0 ? 0 : end + FFS_FILE_HEADER_SIZE;
}

// The logical state of an area image; an image without header, or an erased state byte,
// reads as EFI_FILE_HEADER_INVALID.
inline UINT8 AreaState(const UINT8 *image) {
  const UINT32 end = HeaderEnd(image);
  if (end == 0) {
    return EFI_FILE_HEADER_INVALID;
  }
  const UINT8 stored = image[end + FFS_OFFSET_STATE];
  return stored == 0xFF ? EFI_FILE_HEADER_INVALID : static_cast<UINT8>(stored ^ 0xFF);
}
