// The authenticated-write check that SetVariableCore runs before it writes: it decides
// whether a request that touches an authenticated variable may proceed and turns it into
// the plain data the record writer stores, updating the AuthInfo that goes into the record.
// SetVariableCore calls it here; the authenticated-variable layer above defines it
// (auth/authenticated_write.cpp), since that layer reads keys through the services.
#pragma once

#include "efi/types.h"
#include "store/record_writer.h"

// EFI_SUCCESS: the write may go ahead with the (possibly adjusted) data and AuthInfo;
// EFI_ALREADY_STARTED: accepted, nothing to store; any error: the write is refused.
EFI_STATUS VerifyAuthenticatedWrite(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                    UINT32 *attributes, const void **data, UINT64 *dataSize,
                                    const void *storedData, UINT64 storedDataSize,
                                    AuthInfo *authInfo);

// Releases what the check of the current request kept for it (the filtered copy of an
// append's payload, which *data may point to until the write is done). SetVariableCore calls
// it once the request's write is over, on every path.
void EndAuthenticatedWrite();
