// Starts the driver's firmware environment over an emulated firmware, as start-up does:
// binds the firmware, then runs both environment stages against its system table.
#pragma once

#include "efi/types.h"
#include "host/emulated_firmware.h"

namespace testkit {

// The result is the second stage's. Without an image handle, the firmware's own.
EFI_STATUS BootEnvironment(EmulatedFirmware &firmware);
EFI_STATUS BootEnvironment(EmulatedFirmware &firmware, EFI_HANDLE imageHandle);

} // namespace testkit
