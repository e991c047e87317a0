// The one DriverState instance and the accessors through which each subsystem reaches its
// own part of it.
#include "driver/driver_state.h"

#include "store/store_view.h"

namespace {
DriverState gDriver;
}

DriverState &Driver() {
  return gDriver;
}

void ResetDriverState() {
  gDriver = DriverState{};
}

StoreEngineState &StoreEngine() {
  return gDriver.Store;
}

ServiceState &Services() {
  return gDriver.Services;
}

AuthState &AuthVariables() {
  return gDriver.Auth;
}

NameIndexState &IndexState() {
  return gDriver.NameIndex;
}

ScratchPool &Scratch() {
  return gDriver.Store.Scratch;
}

EnvironmentRecord &Environment() {
  return gDriver.Environment;
}

SmmMemoryState &MemoryState() {
  return gDriver.Memory;
}

bool StoreAtRuntime() {
  return gDriver.Services.RuntimeMode != 0;
}
