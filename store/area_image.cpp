// The writer of a fresh store area's header: the fields store/area_header.h reads, and the
// ones around them that firmware image tools check.
#include "store/area_image.h"

#include <cstring>

#include "efi/guids.h"
#include "efi/le.h"

namespace {

// Readable, writable, erase polarity 1, 8-byte alignment capabilities.
constexpr UINT32 FV_ATTRIBUTES = 0x0004FEFF;
constexpr UINT32 FV_OFFSET_FILE_SYSTEM_GUID = 16;
constexpr UINT32 FV_OFFSET_ATTRIBUTES = 44;
constexpr UINT32 FV_OFFSET_CHECKSUM = 50;
constexpr UINT32 FV_OFFSET_REVISION = 55;
constexpr UINT32 FV_OFFSET_BLOCK_MAP = 56;
constexpr UINT8 FV_REVISION = 2;
constexpr UINT32 FV_BLOCK_SIZE = 0x1000;
// File checksum value when the file data is not checksummed (FFS_ATTRIB_CHECKSUM clear).
constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

} // namespace

void WriteStoreAreaHeader(UINT8 *area, UINT64 length, UINT8 stateByte) {
  UINT8 *fv = area;
  std::memset(fv, 0, STORE_AREA_HEADER_SIZE);
  // ZeroVector (16 bytes) stays zero.
  std::memcpy(fv + FV_OFFSET_FILE_SYSTEM_GUID, &EFI_FIRMWARE_FILE_SYSTEM2_GUID, sizeof(EFI_GUID));
  WriteU64(fv + FV_OFFSET_LENGTH, length);
  WriteU32(fv + FV_OFFSET_SIGNATURE, EFI_FVH_SIGNATURE);
  WriteU32(fv + FV_OFFSET_ATTRIBUTES, FV_ATTRIBUTES);
  WriteU16(fv + FV_OFFSET_HEADER_LENGTH, FV_HEADER_LENGTH);
  WriteU16(fv + FV_OFFSET_EXT_HEADER_OFFSET, 0); // no extended header
  fv[FV_OFFSET_REVISION] = FV_REVISION;
  // Block map: one entry of length / 4 KiB blocks, then the zero terminator at 64.
  WriteU32(fv + FV_OFFSET_BLOCK_MAP, static_cast<UINT32>(length / FV_BLOCK_SIZE));
  WriteU32(fv + FV_OFFSET_BLOCK_MAP + 4, FV_BLOCK_SIZE);
  // The 16-bit words of the header sum to zero.
  UINT16 sum = 0;
  for (UINT32 i = 0; i < FV_HEADER_LENGTH; i += 2) {
    sum = static_cast<UINT16>(sum + ReadU16(fv + i));
  }
  WriteU16(fv + FV_OFFSET_CHECKSUM, static_cast<UINT16>(0x10000 - sum));

  UINT8 *file = area + FV_HEADER_LENGTH;
  std::memcpy(file, &STORE_AREA_FILE_GUID, sizeof(EFI_GUID));
  file[FFS_OFFSET_TYPE] = EFI_FV_FILETYPE_RAW;
  file[19] = 0; // attributes
  WriteU24(file + FFS_OFFSET_SIZE, static_cast<UINT32>(length - FV_HEADER_LENGTH));
  // The header checksum makes the header's bytes sum to zero, counted while the file
  // checksum and the State byte are zero.
  UINT8 headerSum = 0;
  for (UINT32 i = 0; i < FFS_FILE_HEADER_SIZE; ++i) {
    headerSum = static_cast<UINT8>(headerSum + file[i]);
  }
  file[16] = static_cast<UINT8>(0x100 - headerSum);
  file[17] = FFS_FIXED_CHECKSUM;
  file[FFS_OFFSET_STATE] = stateByte;
}
