// The state bytes of the variable services, kept between requests.
#pragma once

#include "efi/types.h"

struct ServiceState {
  // Set for good by the enter-runtime command.
  UINT8 RuntimeMode = 0;
  // Cleared and set by SetRuntimeAccessOverride; while both bytes are 1, variables without
  // runtime access do not exist for GetVariable and GetNextVariableName.
  UINT8 EnforceRuntimeAccess = 1;
};

// The variable services' state, kept in DriverState.
ServiceState &Services();

// True while variables without runtime access are hidden (after the enter-runtime command,
// unless SetRuntimeAccessOverride switched the rule off).
inline bool RuntimeFilterActive() {
  const ServiceState &s = Services();
  return s.EnforceRuntimeAccess == 1 && s.RuntimeMode == 1;
}
