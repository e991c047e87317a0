// What each layer's link program shares: a check that the calls it names were linked, and the
// platform's port functions for the layers that reach the I/O ports (the platform links them
// in beside the driver, as the installed core's users do).
#pragma once

#include <cstdio>

#include "platform/port_access.h"

// 0 when every address is set, as it is once the program links; the addresses are read
// through volatile storage so that each call stays referenced.
template <typename... Functions>
int Uses(Functions... functions) {
  const void *volatile addresses[] = {reinterpret_cast<const void *>(functions)...};
  for (const void *address : addresses) {
    if (address == nullptr) {
      std::puts("a call of the layer did not link");
      return 1;
    }
  }
  return 0;
}

UINT8 PortRead8(UINT16) {
  return 0xFF;
}
void PortWrite8(UINT16, UINT8) {}
