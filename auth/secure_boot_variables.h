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

inline constexpr const CHAR16 *kDeploymentModeNvName = u"DeploymentModeNv";
inline constexpr const CHAR16 *kVendorKeysNvName = u"VendorKeysNv";
inline constexpr const CHAR16 *kSecureBootSetupName = u"SecureBootSetup";
inline constexpr const CHAR16 *kSystemAccessName = u"SystemAccess";
