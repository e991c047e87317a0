// DefaultsImageCheck: before a new "StdDefaults" or "MfgDefaults" image replaces the one in
// force, it must keep the variables, sizes (but for "PlatformLang"), attributes and locked
// values of that image. EFI_SUCCESS means the image may be written.
#pragma once

#include "efi/types.h"

EFI_STATUS DefaultsImageCheck(const CHAR16 *name, UINT64 newSize, const void *newData);
