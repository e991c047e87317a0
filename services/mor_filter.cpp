// MorFilter before ready-to-lock: every request is declined. The ready-to-lock notification
// sets ReadyToLock and keeps no memory-overwrite state yet.
#include "services/mor_filter.h"

#include "services/service_state.h"

EFI_STATUS MorFilter(const CHAR16 *, const EFI_GUID *, UINT32, UINT64, const void *) {
  return EFI_UNSUPPORTED;
}

void MorClearKey() {}

EFI_STATUS MorReadyToLock(const EFI_GUID *, void *, EFI_HANDLE) {
  Services().ReadyToLock = 1;
  return EFI_SUCCESS;
}
