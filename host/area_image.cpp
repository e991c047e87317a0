// The store area header of a fresh non-volatile store area.
#include "host/area_image.h"

#include <cstring>

#include "efi/guids.h"
#include "efi/le.h"

namespace {

constexpr UINT32 FV_SIGNATURE = 0x4856465F; // "_FVH"
// Readable, writable, erase polarity 1, 8-byte alignment capabilities.
constexpr UINT32 FV_ATTRIBUTES = 0x0004FEFF;
constexpr UINT8 FV_REVISION = 2;
constexpr UINT32 FV_BLOCK_SIZE = 0x1000;
constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
// File checksum value when the file data is not checksummed (FFS_ATTRIB_CHECKSUM clear).
constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

} // namespace

void WriteStoreAreaHeader(UINT8 *area, UINT64 length, UINT8 stateByte) {
  UINT8 *fv = area;
  std::memset(fv, 0, STORE_AREA_HEADER_SIZE);
  // ZeroVector (16 bytes) stays zero.
  std::memcpy(fv + 16, &EFI_FIRMWARE_FILE_SYSTEM2_GUID, sizeof(EFI_GUID));
  WriteU64(fv + 32, length);
  WriteU32(fv + 40, FV_SIGNATURE);
  WriteU32(fv + 44, FV_ATTRIBUTES);
  WriteU16(fv + 48, 72); // HeaderLength
  WriteU16(fv + 52, 0);  // ExtHeaderOffset: no extended header
  fv[55] = FV_REVISION;
  // Block map: one entry of length / 4 KiB blocks, then the zero terminator at 64.
  WriteU32(fv + 56, static_cast<UINT32>(length / FV_BLOCK_SIZE));
  WriteU32(fv + 60, FV_BLOCK_SIZE);
  // The 16-bit words of the header sum to zero.
  UINT16 sum = 0;
  for (std::size_t i = 0; i < 72; i += 2) {
    sum = static_cast<UINT16>(sum + ReadU16(fv + i));
  }
  WriteU16(fv + 50, static_cast<UINT16>(0x10000 - sum));

  UINT8 *file = area + 72;
  std::memcpy(file, &STORE_AREA_FILE_GUID, sizeof(EFI_GUID));
  file[18] = EFI_FV_FILETYPE_RAW;
  file[19] = 0; // attributes
  WriteU24(file + 20, static_cast<UINT32>(length - 72));
  // The header checksum makes the header's bytes sum to zero, counted while the file
  // checksum and the State byte are zero.
  UINT8 headerSum = 0;
  for (std::size_t i = 0; i < 24; ++i) {
    headerSum = static_cast<UINT8>(headerSum + file[i]);
  }
  file[16] = static_cast<UINT8>(0x100 - headerSum);
  file[17] = FFS_FIXED_CHECKSUM;
  file[23] = stateByte;
}
