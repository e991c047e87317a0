// Every byte the driver keeps between two requests, gathered in one place so that a test,
// or a simulated reboot after a power cut, can start over with a fresh state.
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

// The one instance.
DriverState &Driver();

// Returns the driver to its state before start-up.
void ResetDriverState();
