// The non-SMM sibling driver, which serves the variables before this driver starts. It leaves
// the variable "NvramMailBox" (vendor GUID PRIVATE_VARIABLE_PROTOCOL_GUID) telling where its
// copies of the stores are, served by the boot-time runtime services. Its data is exactly
// NVRAM_MAILBOX_SIZE bytes, three little-endian 64-bit addresses:
//
//   offset 0   SiblingContext   the sibling's context structure
//   offset 8   SiblingReady     a function without arguments returning an EFI_STATUS
//   offset 16  SiblingStatus    two bytes: StopMirror (set by the sibling), ImagesUpdated
//
// Of the context structure only two fields are read: the addresses of the descriptors of the
// sibling's main-store copy (0x2E0) and volatile-store copy (0x2E8). A descriptor holds Begin
// (offset 0, 8 bytes), Length (offset 8, 8 bytes) and, for the main copy, HeaderSize (offset
// 0x3C, 4 bytes).
#pragma once

#include "efi/types.h"

inline constexpr CHAR16 NVRAM_MAILBOX_NAME[] = u"NvramMailBox";
inline constexpr UINT64 NVRAM_MAILBOX_SIZE = 24;
inline constexpr UINT64 MAILBOX_SIBLING_CONTEXT = 0;
inline constexpr UINT64 MAILBOX_SIBLING_READY = 8;
inline constexpr UINT64 MAILBOX_SIBLING_STATUS = 16;

inline constexpr UINT64 SIBLING_CONTEXT_MAIN_DESCRIPTOR = 0x2E0;
inline constexpr UINT64 SIBLING_CONTEXT_VOLATILE_DESCRIPTOR = 0x2E8;
// Bytes of the context structure up to the end of the two fields read.
inline constexpr UINT64 SIBLING_CONTEXT_SIZE = 0x2F0;

inline constexpr UINT64 SIBLING_DESCRIPTOR_BEGIN = 0;
inline constexpr UINT64 SIBLING_DESCRIPTOR_LENGTH = 8;
inline constexpr UINT64 SIBLING_DESCRIPTOR_HEADER_SIZE = 0x3C;
// Bytes of a descriptor up to the end of the fields read.
inline constexpr UINT64 SIBLING_DESCRIPTOR_SIZE = 0x40;

inline constexpr UINT64 SIBLING_STATUS_SIZE = 2;

using SIBLING_READY = EFI_STATUS (*)();
