// The HOB list: the hand-off blocks that the pre-DXE phases leave for the drivers, found in
// the system table's configuration table under EFI_HOB_LIST_GUID. It is a byte list of
// variable-length blocks, each opening with an 8-byte generic header and followed by the
// next at header + HobLength, up to a block of type EFI_HOB_TYPE_END_OF_HOB_LIST. Fields are
// read with the little-endian helpers, never through a cast.
//
// Generic header (8 bytes):      GUID-extension HOB (type 4):
//   0  u16  HobType                0   generic header
//   2  u16  HobLength              8   Name (EFI_GUID)
//   4  u32  Reserved               24  data, HobLength - 24 bytes
#pragma once

#include "efi/le.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_HOB_LIST_GUID = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

inline constexpr UINT32 EFI_HOB_GENERIC_HEADER_SIZE = 8;
inline constexpr UINT32 EFI_HOB_GUID_TYPE_SIZE = 24; // header + Name
// The handoff information table that opens a HOB list: header, Version, BootMode and five
// 64-bit memory bounds.
inline constexpr UINT32 EFI_HOB_HANDOFF_INFO_TABLE_SIZE = 56;
inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

inline UINT16 HobType(const UINT8 *hob) {
  return ReadU16(hob);
}
inline UINT16 HobLength(const UINT8 *hob) {
  return ReadU16(hob + 2);
}
// Name and data of a GUID-extension HOB.
inline const UINT8 *HobGuidName(const UINT8 *hob) {
  return hob + 8;
}
inline const UINT8 *HobGuidData(const UINT8 *hob) {
  return hob + EFI_HOB_GUID_TYPE_SIZE;
}
