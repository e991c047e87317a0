// The whole driver linked: the top layer puts every layer together.
#include "driver/driver_entry.h"
#include "driver/driver_state.h"
#include "driver/smi_handler.h"
#include "tests/layers/layer_program.h"

int main() {
  return Uses(DriverEntry, ModuleEntry, VariableSmiHandler, InstallDriverState, ResetDriverState);
}
