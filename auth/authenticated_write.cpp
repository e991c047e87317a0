// The authenticated-write dispatch. No signature service is located in this build, so every
// request that would need verification is refused; plain requests pass unchanged.
#include "auth/authenticated_write.h"

namespace {
constexpr UINT32 kAuthBits =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
}

EFI_STATUS VerifyAuthenticatedWrite(const CHAR16 *, const EFI_GUID *, UINT32 *attributes,
                                    const void **data, UINT64 *dataSize, const void *, UINT64,
                                    AuthInfo *authInfo) {
  const UINT32 requested = *attributes;
  const UINT32 stored = authInfo->AuthFlags & kAuthBits;
  // Counter-based writes are never accepted.
  if (requested & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) {
    return EFI_UNSUPPORTED;
  }
  if ((requested & kAuthBits) == 0 && stored == 0) {
    return EFI_SUCCESS;
  }
  // A stored authenticated variable may only be written with its own kind (or deleted).
  if (stored != 0 && requested != 0 && (requested & stored) == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  if (*dataSize == 0 || *data == nullptr) {
    return EFI_SECURITY_VIOLATION;
  }
  // No signature service is located in this build, so nothing can be verified.
  return EFI_UNSUPPORTED;
}
