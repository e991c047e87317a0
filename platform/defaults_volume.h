// The defaults file of the platform's firmware volumes: a file whose raw section holds a
// store image with the platform's default "StdDefaults" and "MfgDefaults" images, read
// through EFI_FIRMWARE_VOLUME2_PROTOCOL when the store is reset to defaults.
#pragma once

#include "efi/types.h"

inline constexpr EFI_GUID DEFAULTS_FILE_GUID = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
