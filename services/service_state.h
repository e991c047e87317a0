// The state bytes of the variable services, kept between requests.
#pragma once

#include "efi/types.h"
#include "services/mirroring.h"
#include "services/service_seams.h"
#include "smm/bound_state.h"

struct ServiceState {
  // Set for good by the enter-runtime command.
  UINT8 RuntimeMode = 0;
  // Cleared and set by SetRuntimeAccessOverride; while both bytes are 1, variables without
  // runtime access do not exist for GetVariable and GetNextVariableName.
  UINT8 EnforceRuntimeAccess = 1;
  // Set for good by the SMM ready-to-lock notification: the lock list is enforced and frozen.
  UINT8 ReadyToLock = 0;
  // 0 only while SmmSetVariable runs.
  UINT8 ApplyLocks = 1;
  // Once 1, no more mirroring into the sibling's buffers.
  UINT8 MirrorOff = 0;
  // The memory-overwrite request control (services/mor_filter.h): MorActive is set for good
  // once the ready-to-lock work has run, and MorFilter passes everything before that;
  // MorLocked is 1 while the lock is in force; MorKey is the key of a lock set with one, all
  // zero for none. The key is never stored in a variable and never returned.
  UINT8 MorActive = 0;
  UINT8 MorLocked = 0;
  UINT8 MorKey[8] = {};
  // The LockList block, or null.
  UINT8 *LockList = nullptr;
  // Where MirrorStores copies to; recorded at start-up.
  bool MirrorTargetsRecorded = false;
  MirrorTargets Mirror;
  // What the services call in the layers above them, filled by start-up.
  ServiceSeams Seams;
};

// The variable services' state, of the bound driver state.
inline ServiceState &Services() {
  return BoundState<ServiceState>::Get();
}

// True while variables without runtime access are hidden (after the enter-runtime command,
// unless SetRuntimeAccessOverride switched the rule off).
inline bool RuntimeFilterActive() {
  const ServiceState &s = Services();
  return s.EnforceRuntimeAccess == 1 && s.RuntimeMode == 1;
}
