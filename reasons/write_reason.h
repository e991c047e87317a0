// Why the driver answered a SetVariable as it did, in words: the rule of the driver that
// refused the request, told from the driver's own tables and state (the attribute policy, the
// lock list, the Secure Boot state and keys, the stores) and from the request as the driver
// reads it (the time-based descriptor, its PKCS #7 signer, the signature lists of the
// payload). The status stays the driver's; the reason only explains it.
//
// Call it right after the request, on the session that answered it, before any other request
// changes the driver's state: the reason is worked out from that state.
#pragma once

#include <span>
#include <string>

#include "efi/types.h"
#include "machine/image_store.h"

struct WriteRequest {
  std::u16string name;
  EFI_GUID guid{};
  UINT32 attributes = 0;
  std::span<const UINT8> data; // as sent, descriptor included
};

// The reason for `status`, or an empty string when there is nothing to explain (a success,
// or a status none of the driver's rules gives for this request).
std::string ExplainWrite(ImageSession &session, const WriteRequest &request, EFI_STATUS status);
