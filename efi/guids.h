// GUIDs with a published or system-wide meaning.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Vendor GUID of "StdDefaults" and "MfgDefaults", whose data are whole store images.
inline constexpr EFI_GUID DefaultsImageGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

// Vendor GUID of the image security databases "db", "dbx", "dbt" and "dbr".
inline constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

// Vendor GUID of the hardware error records "HwErrRec####".
inline constexpr EFI_GUID EFI_HARDWARE_ERROR_VARIABLE = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

// Vendor GUID of "MemoryOverwriteRequestControl" (TCG platform reset attack mitigation).
inline constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
