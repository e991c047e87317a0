// The emulated machine booted through the driver's entry point (tools/driver_machine.h), under
// the names the tests use.
#pragma once

#include "tools/driver_machine.h"

namespace testkit {

using ::DriverBoot;
using ::DriverMachine;

} // namespace testkit
