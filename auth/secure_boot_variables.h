// The variables with a fixed meaning for authenticated writes and Secure Boot: their names
// and vendor GUIDs.
#pragma once

#include "efi/types.h"
#include "store/vendor_guids.h"

// DEPLOYMENT_MODE_NV_GUID, VENDOR_KEYS_NV_GUID and SECURE_BOOT_SETUP_GUID come from
// store/vendor_guids.h, since reclaim keeps these variables.

// "SystemAccess": 0, boot-services only, while an authorised user is at the console.
inline constexpr EFI_GUID SYSTEM_ACCESS_GUID = {
    0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};

inline constexpr const CHAR16 *DEPLOYMENT_MODE_NV_NAME = u"DeploymentModeNv";
inline constexpr const CHAR16 *VENDOR_KEYS_NV_NAME = u"VendorKeysNv";
inline constexpr const CHAR16 *SECURE_BOOT_SETUP_NAME = u"SecureBootSetup";
inline constexpr const CHAR16 *SYSTEM_ACCESS_NAME = u"SystemAccess";
