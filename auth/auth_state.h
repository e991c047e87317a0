// The state the authenticated-variable and Secure Boot code keeps between requests.
#pragma once

#include "efi/types.h"
#include "platform/signature_service.h"
#include "smm/bound_state.h"

struct AuthState {
  // The located signature service; null until it is found (at start-up or when installed).
  SIGNATURE_SERVICE_PROTOCOL *SignatureService = nullptr;
  // 0 User Mode, 1 Setup Mode, 2 Audit Mode, 3 Deployed Mode, as DeploymentModeNv holds it.
  INT32 SecureBootMode = 0;
  // 1 until start-up reads VendorKeysNv; only ever goes from 1 to 0.
  UINT8 VendorKeysState = 1;
  // The last SecureBootSetup read (7 bytes); byte 1 = 1 selects custom key management.
  UINT8 SecureBootSetupCopy[7] = {0x00, 0x01, 0x01, 0x00, 0x04, 0x04, 0x04};
  // The digest the current time-based request was signed over, and the key digest of the
  // current counter-based deletion; both overwritten by every request.
  UINT8 WriteDigest[32] = {};
  UINT8 CounterKeyDigest[32] = {};
  // The filtered copy of the current append's payload (SMRAM), released when its write ends.
  UINT8 *AppendCopy = nullptr;
};

// The authenticated-variable state, of the bound driver state.
inline AuthState &AuthVariables() {
  return BoundState<AuthState>::Get();
}
