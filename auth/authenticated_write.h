// Authenticated variable writes: the check SetVariableCore runs on every request
// (VerifyAuthenticatedWrite, which start-up enters in the services' seams). Only time-based
// authenticated variables (an EFI_VARIABLE_AUTHENTICATION_2 descriptor with a PKCS #7
// signature) can be created or changed; a counter-based variable stored earlier can only be
// deleted.
#pragma once

#include "efi/types.h"
#include "services/service_seams.h"

// EFI_VARIABLE_AUTHENTICATION_2: an EFI_TIME stamp, then a WIN_CERTIFICATE_UEFI_GUID header
// (dwLength, wRevision, wCertificateType, CertType) whose CertData is the PKCS #7 data.
inline constexpr UINT64 AUTH_TIME_STAMP_SIZE = 16;
inline constexpr UINT64 WIN_CERTIFICATE_GUID_HEADER_SIZE = 24;
inline constexpr UINT64 MIN_TIME_BASED_DESCRIPTOR_SIZE =
    AUTH_TIME_STAMP_SIZE + WIN_CERTIFICATE_GUID_HEADER_SIZE;

// EFI_VARIABLE_AUTHENTICATION: MonotonicCount, the WIN_CERTIFICATE_UEFI_GUID header, then
// the EFI_CERT_BLOCK_RSA_2048_SHA256 (HashType, PublicKey, Signature).
inline constexpr UINT64 COUNTER_DESCRIPTOR_SIZE = 560;

// The authenticated-write check (its contract is that of VerifyAuthenticatedWriteFunction in
// services/service_seams.h).
EFI_STATUS VerifyAuthenticatedWrite(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                    UINT32 *attributes, const void **data, UINT64 *dataSize,
                                    const void *storedData, UINT64 storedDataSize,
                                    AuthInfo *authInfo);

// Releases what the check of the current request kept for it (the filtered copy of an
// append's payload).
void EndAuthenticatedWrite();
