// The signature service of the emulated machine: SIGNATURE_SERVICE_PROTOCOL over OpenSSL 3.
// The emulated firmware installs one as an SMM protocol; a test may also call one directly.
//
// CheckPkcs7 takes CertData as a DER PKCS #7 SignedData over detached content of type id-data,
// either bare or wrapped in a ContentInfo, with nothing after it. The signer's certificate and
// any intermediates are embedded; the signer is found by the issuer and serial number of its
// SignerInfo. SHA-256 is the only digest algorithm, and the signer's key is RSA or EC.
// - With signed attributes, they must hold one contentType (id-data) and one messageDigest
//   equal to the given digest, and the signature covers the DER SET OF the attributes.
//   Without them, the signature covers the DigestInfo of the given digest.
// - SINGLE_SIGNER: any parseable SignedData succeeds, and the answer byte is 1 for exactly one
//   SignerInfo, 0 for none or several; CertData that is not a SignedData is a failure.
// - The verifying codes need exactly one SignerInfo and a 32-byte digest.
// - VERIFY_TRUSTED, VERIFY_ANSWER_TRUSTED: TrustedCert is one DER certificate, and the
//   signer's certificate is it, or chains to it through the embedded certificates (the
//   trusted certificate may be an intermediate). Validity periods are not checked (firmware
//   has no trusted clock), nor key usage or extended key usage purposes; the chain's CA
//   certificates must be CAs (basicConstraints, path length), as in any X.509 chain.
// - SIGNER_RSA_KEY: the signer's key must be RSA-2048 with exponent 65537, since the answer,
//   its 256-byte modulus, stands for the whole key.
// - SIGNER_DIGEST: SHA-256 of the value bytes of the signer subject's first CommonName (a
//   signer without one is refused) followed by the tbsCertificate of the top-level
//   certificate of the embedded chain: the last one reached from the signer through embedded
//   issuers (by name and signature), the signer itself when none is embedded.
// CheckRsaSignature: PKCS #1 v1.5 with SHA-256 over the digest; the key is a 256-byte
// big-endian RSA-2048 modulus (top bit set) with exponent 65537. HashBuffers: SHA-256 only.
//
// Statuses: EFI_INVALID_PARAMETER for missing pointers and sizes or modes that the call does
// not take; EFI_UNSUPPORTED for an unknown operation code or an algorithm other than SHA-256
// (RSA-2048 for CheckRsaSignature's key); EFI_SECURITY_VIOLATION for everything about the
// signature material (unparseable, wrong shape, signature or chain that does not verify).
// A failed call leaves *Data and *DataSize as they were. Answers in the service's own memory
// stay valid until its next call.
#pragma once

#include <array>
#include <type_traits>

#include "efi/types.h"
#include "platform/signature_service.h"

class OpenSslSignatureService {
public:
  OpenSslSignatureService();
  OpenSslSignatureService(const OpenSslSignatureService &) = delete;
  OpenSslSignatureService &operator=(const OpenSslSignatureService &) = delete;

  SIGNATURE_SERVICE_PROTOCOL *Protocol() { return &protocol_; }
  // True when [address, address + size) lies in the memory of this service's answers.
  bool HoldsAnswer(const UINT8 *address, UINTN size) const;

private:
  static EFI_STATUS CheckRsaSignature(SIGNATURE_SERVICE_PROTOCOL *This,
                                      const SIGNATURE_SERVICE_BLOB *Key,
                                      const SIGNATURE_SERVICE_BLOB *Hash, const UINT8 *Signature,
                                      UINTN SignatureSize, UINT32 Mode);
  static EFI_STATUS CheckPkcs7(SIGNATURE_SERVICE_PROTOCOL *This, const UINT8 *Pkcs7,
                               UINTN Pkcs7Size, const UINT8 *TrustedCert, UINTN TrustedCertSize,
                               UINT8 **Data, UINTN *DataSize, UINT8 Operation, UINT32 Mode);
  static EFI_STATUS HashBuffers(SIGNATURE_SERVICE_PROTOCOL *This, const EFI_GUID *Algorithm,
                                UINTN Count, const UINT8 *const *Addresses, const UINTN *Lengths,
                                UINT8 *Digest);

  // The protocol comes first: the service is found from the This pointer its callers pass.
  SIGNATURE_SERVICE_PROTOCOL protocol_;
  std::array<UINT8, 256> answer_{};
};

static_assert(std::is_standard_layout_v<OpenSslSignatureService>);
