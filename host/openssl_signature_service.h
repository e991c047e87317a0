// The signature service of the emulated machine: SIGNATURE_SERVICE_PROTOCOL over OpenSSL 3.
// The emulated firmware installs one as an SMM protocol; a test may also call one directly.
//
// CheckPkcs7 takes CertData as a DER PKCS #7 SignedData over detached content of type id-data,
// either bare or wrapped in a ContentInfo, with nothing after it. The signer's certificate and
// any intermediates are embedded; the signer is found by the issuer and serial number of its
// SignerInfo. SHA-256 is the only digest algorithm, and the signer's key is RSA or EC on a
// named curve.
// - With signed attributes, they must hold one contentType (id-data) and one messageDigest
//   equal to the given digest, and the signature covers the DER SET OF the attributes.
//   Without them, the signature covers the DigestInfo of the given digest.
// - SINGLE_SIGNER: any parseable SignedData succeeds, and the answer byte is 1 for exactly one
//   SignerInfo, 0 for none or several; CertData that is not a SignedData is a failure.
// - The verifying codes need exactly one SignerInfo and a 32-byte digest.
// - VERIFY_TRUSTED, VERIFY_ANSWER_TRUSTED: TrustedCert is exactly one DER certificate, and the
//   signer's certificate is it, or chains to it through the embedded certificates (the
//   trusted certificate may be an intermediate). VERIFY_ANSWER_TRUSTED answers the DER of the
//   signer's own certificate, as embedded, in the service's memory. Validity periods are not
//   checked (firmware has no trusted clock), nor the signer's key usage or extended key usage; the
//   CA certificates of the chain must be able to issue (basicConstraints CA, path length, and
//   keyCertSign when they carry a keyUsage), as in any X.509 chain.
// - SIGNER_RSA_KEY: the signer's key must be RSA-2048 with exponent 65537, since the answer,
//   its 256-byte modulus, stands for the whole key.
// - SIGNER_DIGEST: SHA-256 of the value bytes of the signer subject's first CommonName (a
//   signer without one is refused) followed by the tbsCertificate of the top-level
//   certificate of the embedded chain: the last one reached from the signer through embedded
//   issuers (by name and signature), the signer itself when none is embedded.
// - SIGNER_RSA_KEY and SIGNER_DIGEST verify with the embedded signer certificate alone and do
//   not look at TrustedCert.
// CheckRsaSignature: PKCS #1 v1.5 with SHA-256 over the digest; the key is a 256-byte
// big-endian RSA-2048 modulus (top bit set) with exponent 65537. HashBuffers: SHA-256 only;
// an empty buffer may have a null address.
//
// Statuses: EFI_INVALID_PARAMETER for missing pointers, and for sizes or modes that the call
// does not take; EFI_UNSUPPORTED for an unknown operation code, a key type other than
// EFI_CERT_RSA2048_GUID or a hash algorithm other than SHA-256; EFI_SECURITY_VIOLATION for
// everything about the signature material (unparseable, wrong shape, a signature or chain
// that does not verify); for HashBuffers, EFI_OUT_OF_RESOURCES or EFI_DEVICE_ERROR when
// OpenSSL cannot do its part. A failed call leaves *Data, *DataSize and Digest as they were.
// Answers in the service's own memory stay valid until its next call.
//
// Threading: a service keeps its answer memory between calls, so one thread at a time calls
// it, as the driver that located it does; each machine's firmware installs its own.
#pragma once

#include <type_traits>
#include <vector>

#include "efi/types.h"
#include "platform/signature_service.h"

// What the service keeps between calls so that the calls of one write do not decode the same
// bytes again (defined with the service).
struct SignatureServiceCache;

class OpenSslSignatureService {
public:
  OpenSslSignatureService();
  ~OpenSslSignatureService();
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

  // Makes the answer that `fill` builds the service's answer, designated by *data/*dataSize;
  // false, with nothing changed, when `fill` fails.
  template <typename Fill>
  bool Answer(UINT8 **data, UINTN *dataSize, Fill fill);

  // The protocol comes first: the service is found from the This pointer its callers pass.
  SIGNATURE_SERVICE_PROTOCOL protocol_;
  // The last answer: a modulus, a signer digest or a signer certificate.
  std::vector<UINT8> answer_;
  SignatureServiceCache *cache_;
};

static_assert(std::is_standard_layout_v<OpenSslSignatureService>);

// The signers of CertData as CheckPkcs7 reads it (one DER SignedData, bare or in a
// ContentInfo): how many SignerInfos it holds, the DER of the first one's certificate found
// among the embedded ones by its issuer and serial number (empty when none is embedded), and
// the DER of every embedded certificate. False when the bytes are not a SignedData.
struct SignedDataSigners {
  int signerInfos = 0;
  std::vector<UINT8> signer;
  std::vector<std::vector<UINT8>> embedded;
};
bool ReadSignedDataSigners(const UINT8 *certData, UINTN certDataSize, SignedDataSigners *out);
