// The variables with a fixed meaning for authenticated writes and Secure Boot: their names
// and vendor GUIDs.
#pragma once

#include "efi/types.h"

// The Secure Boot mode as stored (User 0, Setup 1, Audit 2, Deployed 3), and the vendor-keys
// flag; one byte each.
inline constexpr EFI_GUID DEPLOYMENT_MODE_NV_GUID = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
inline constexpr EFI_GUID VENDOR_KEYS_NV_GUID = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
// "SecureBootSetup": the setup screen's Secure Boot page; byte 1 = 1 selects custom key
// management.
inline constexpr EFI_GUID SECURE_BOOT_SETUP_GUID = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
// "SystemAccess": 0, boot-services only, while an authorised user is at the console.
inline constexpr EFI_GUID SYSTEM_ACCESS_GUID = {
    0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};

inline constexpr const CHAR16 *DEPLOYMENT_MODE_NV_NAME = u"DeploymentModeNv";
inline constexpr const CHAR16 *VENDOR_KEYS_NV_NAME = u"VendorKeysNv";
inline constexpr const CHAR16 *SECURE_BOOT_SETUP_NAME = u"SecureBootSetup";
inline constexpr const CHAR16 *SYSTEM_ACCESS_NAME = u"SystemAccess";
