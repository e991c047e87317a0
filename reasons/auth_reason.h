// The reasons of the authenticated-write check: the descriptor's shape, its time stamp, the
// signer against the keys that may sign, the payload's signature lists. Internal to reasons/.
#pragma once

#include <optional>
#include <string>

#include "efi/types.h"
#include "reasons/write_reason.h"
#include "store/record_writer.h"

// What the check would answer and why, for a request the driver's check sees. The caller holds
// a CallScope of the session's machine. `exists`: the variable has a value the write replaces;
// `authInfo`: what the driver gathered from its stored record. None: not an authenticated
// write. A status of EFI_SUCCESS: the check would take it.
struct CheckReason {
  EFI_STATUS status = EFI_SUCCESS;
  std::string reason;
};
std::optional<CheckReason> ExplainAuthenticatedWrite(const WriteRequest &request, bool exists,
                                                     const AuthInfo &authInfo);

// "2025-06-01 10:00:00 UTC" for seconds since 1970.
std::string DateText(UINT64 seconds);
