// The writer of the store area header that a fresh non-volatile store area begins with (the
// reader is store/area_header.h). The header is written so that standard firmware image
// tools recognise the area: a firmware-volume header (FFS2 file system, erase polarity 1, one
// 4 KiB block map entry, valid checksum, no extended header) whose FvLength is the area size,
// followed by the header of one RAW file named STORE_AREA_FILE_GUID that covers the rest of
// the area. Records start right after it. Writing touches only the header's bytes and cannot
// fail.
#pragma once

#include "efi/types.h"
#include "store/area_header.h"

// Bytes of the header: firmware-volume header (72) and file header (24).
inline constexpr UINT32 STORE_AREA_HEADER_SIZE = FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE;

// Stored state byte of a committed area (logical 0x0F: header and data valid, marked).
inline constexpr UINT8 STORE_AREA_STATE_COMMITTED = 0xF0;

// Writes the header over the first STORE_AREA_HEADER_SIZE bytes of `area`, for an area of
// `length` bytes (a multiple of 4 KiB, at most 16 MiB + 72 so that the file size fits its
// 24 bits), with `stateByte` as the file's stored State byte. Other bytes are not touched.
void WriteStoreAreaHeader(UINT8 *area, UINT64 length, UINT8 stateByte = STORE_AREA_STATE_COMMITTED);
