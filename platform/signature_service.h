// The signature service: an SMM protocol of another driver that does all cryptography for
// authenticated variables (RSA and PKCS #7 verification, SHA-256). The driver finds it in the
// SMM protocol database by its GUID, at start-up or when it is installed later.
#pragma once

#include "efi/signature_guids.h"
#include "efi/types.h"

inline constexpr EFI_GUID SIGNATURE_SERVICE_PROTOCOL_GUID = {
    0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};

// A key or a hash handed to CheckRsaSignature: its algorithm, its size and its bytes.
struct SIGNATURE_SERVICE_BLOB {
  EFI_GUID Algorithm;
  UINT32 Size;
  const UINT8 *Bytes;
};

// CheckPkcs7 operation codes. Pkcs7 is always the CertData of an EFI_VARIABLE_AUTHENTICATION_2
// descriptor: a DER PKCS #7 SignedData over detached content.
// - SINGLE_SIGNER (mode 1): *Data points to one byte; the service sets it to 1 when Pkcs7 is a
//   SignedData with exactly one signer, to 0 otherwise.
// - VERIFY_TRUSTED (mode 2): *Data/*DataSize hold the 32-byte digest; success means the
//   signature over it verifies and the signer chains to TrustedCert.
// - VERIFY_ANSWER_TRUSTED (mode 2): as VERIFY_TRUSTED, and on success *Data/*DataSize
//   designate the DER of the signer's own certificate (the one whose key made the signature,
//   as the SignedData embeds it), so that a caller can tell the trusted key from a
//   certificate it issued.
// - SIGNER_DIGEST (mode 2): the signature verifies with the embedded signer certificate, and
//   on success *Data points to the 32-byte digest identifying the signer (*DataSize = 32).
// - SIGNER_RSA_KEY (mode 2): the signature verifies with the embedded signer certificate, and
//   on success *Data/*DataSize designate the signer's 256-byte RSA-2048 modulus.
// Answers point into the service's own memory, valid until its next call.
inline constexpr UINT8 PKCS7_OP_VERIFY_TRUSTED = 1;
inline constexpr UINT8 PKCS7_OP_SINGLE_SIGNER = 6;
inline constexpr UINT8 PKCS7_OP_VERIFY_ANSWER_TRUSTED = 8;
inline constexpr UINT8 PKCS7_OP_SIGNER_DIGEST = 9;
inline constexpr UINT8 PKCS7_OP_SIGNER_RSA_KEY = 11;

// The mode word of the calls: 1 for the structure check and RSA checks, 2 for verification.
inline constexpr UINT32 SIGNATURE_MODE_CHECK = 1;
inline constexpr UINT32 SIGNATURE_MODE_VERIFY = 2;

struct SIGNATURE_SERVICE_PROTOCOL;

// PKCS #1 v1.5 verification of Signature over Hash with the RSA public key Key (a 256-byte
// modulus of type EFI_CERT_RSA2048_GUID, exponent 65537).
using SIGNATURE_SERVICE_CHECK_RSA = EFI_STATUS (*)(SIGNATURE_SERVICE_PROTOCOL *This,
                                                   const SIGNATURE_SERVICE_BLOB *Key,
                                                   const SIGNATURE_SERVICE_BLOB *Hash,
                                                   const UINT8 *Signature, UINTN SignatureSize,
                                                   UINT32 Mode);
using SIGNATURE_SERVICE_CHECK_PKCS7 = EFI_STATUS (*)(SIGNATURE_SERVICE_PROTOCOL *This,
                                                     const UINT8 *Pkcs7, UINTN Pkcs7Size,
                                                     const UINT8 *TrustedCert,
                                                     UINTN TrustedCertSize, UINT8 **Data,
                                                     UINTN *DataSize, UINT8 Operation, UINT32 Mode);
// SHA-256 (the only Algorithm) over Count buffers, in order, as one message; Digest receives
// 32 bytes.
using SIGNATURE_SERVICE_HASH = EFI_STATUS (*)(SIGNATURE_SERVICE_PROTOCOL *This,
                                              const EFI_GUID *Algorithm, UINTN Count,
                                              const UINT8 *const *Addresses, const UINTN *Lengths,
                                              UINT8 *Digest);

struct SIGNATURE_SERVICE_PROTOCOL {
  SIGNATURE_SERVICE_CHECK_RSA CheckRsaSignature;
  SIGNATURE_SERVICE_CHECK_PKCS7 CheckPkcs7;
  SIGNATURE_SERVICE_HASH HashBuffers;
};
