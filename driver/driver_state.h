// Every byte the driver keeps between two requests, gathered in one place so that a test,
// or a simulated reboot after a power cut, can start over with a fresh state. Each layer
// reaches its own part through the instance bound for it (smm/bound_state.h): the firmware's
// one driver uses each part's own instance; a host that runs several drivers in one process
// keeps a DriverState for each and installs it before it calls into that driver.
#pragma once

#include "auth/auth_state.h"
#include "services/service_state.h"
#include "smm/environment.h"
#include "smm/memory.h"
#include "store/name_index.h"
#include "store/variable_store.h"

struct DriverState {
  StoreEngineState Store;
  NameIndexState NameIndex;
  ServiceState Services;
  AuthState Auth;
  EnvironmentRecord Environment;
  SmmMemoryState Memory;
};

// Binds every part of `state` for the layer that owns it, on the calling thread; null binds
// each layer's own instance again (the firmware's driver).
void InstallDriverState(DriverState *state);

// The parts bound on the calling thread, to be bound again with RestoreDriverState once a
// call made with another driver's state installed returns.
struct DriverStateBinding {
  StoreEngineState *Store;
  NameIndexState *NameIndex;
  ServiceState *Services;
  AuthState *Auth;
  EnvironmentRecord *Environment;
  SmmMemoryState *Memory;
};
DriverStateBinding BoundDriverState();
void RestoreDriverState(const DriverStateBinding &binding);

// Returns the installed state to its state before start-up.
void ResetDriverState();
