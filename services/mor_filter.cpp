// MorFilter before ready-to-lock: every request is declined.
#include "services/mor_filter.h"

EFI_STATUS MorFilter(const CHAR16 *, const EFI_GUID *, UINT32, UINT64, const void *) {
  return EFI_UNSUPPORTED;
}
