// Starting the driver's firmware environment over an emulated firmware.
#include "tests/environment_boot.h"

#include "smm/environment.h"

namespace testkit {

EFI_STATUS BootEnvironment(EmulatedFirmware &firmware) {
  return BootEnvironment(firmware, firmware.ImageHandle());
}

EFI_STATUS BootEnvironment(EmulatedFirmware &firmware, EFI_HANDLE imageHandle) {
  EnvironmentFirstStage(imageHandle, firmware.SystemTable());
  return EnvironmentSecondStage(imageHandle, firmware.SystemTable());
}

} // namespace testkit
