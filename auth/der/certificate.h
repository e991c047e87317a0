// The certificate reader: one DER-encoded X.509 certificate (versions 1 to 3) read into a
// ParsedCertificate.
//
// The reader is strict about structure and lenient about content: it walks the certificate,
// keeps a fixed set of fields and refuses what its walk cannot follow. It verifies no
// signature and checks no validity period. The record and its name texts come from the
// block pool (zero-filled) and live until the caller's PoolReset; PublicKey, Signature,
// CertificateStart and TbsStart point into the caller's buffer.
#pragma once

#include "auth/der/der_reader.h"
#include "auth/der/name_reader.h"
#include "efi/types.h"

inline constexpr UINT64 CERT_MAX_SERIAL_LENGTH = 20;

// ParsedCertificate.ExtensionFlags.
inline constexpr UINT32 EXTENSION_BASIC_CONSTRAINTS = 0x1; // basicConstraints present
inline constexpr UINT32 EXTENSION_PATH_LENGTH = 0x2;       // its pathLenConstraint present
inline constexpr UINT32 EXTENSION_KEY_USAGE = 0x4;         // keyUsage present

struct ParsedCertificate {
  UINT32 Version;                       // 0 for version 1, 1 for version 2, 2 for version 3
  UINT8 Serial[CERT_MAX_SERIAL_LENGTH]; // serialNumber without its leading zero bytes
  UINT64 SerialLength;
  OidValue TbsSignatureAlgorithm;
  NameRecord Issuer;
  NameRecord Subject;
  UINT32 NotBefore; // seconds since 1970-01-01 00:00:00, 0 for a year before 1970
  UINT32 NotAfter;
  OidValue KeyAlgorithm;
  const UINT8 *PublicKey; // subjectPublicKey after its unused-bits byte
  UINT64 PublicKeyLength;
  OidValue SignatureAlgorithm;
  const UINT8 *Signature; // signatureValue after its unused-bits byte
  UINT64 SignatureLength;
  UINT32 ExtensionFlags;
  UINT32 CA;         // the value byte of the cA BOOLEAN (0xFF for TRUE)
  UINT32 PathLength; // pathLenConstraint, in 32 bits
  UINT32 KeyUsage;   // bit k is the named bit k of keyUsage (digitalSignature is bit 0)
  const UINT8 *CertificateStart;
  UINT64 CertificateLength;
  const UINT8 *TbsStart; // the tbsCertificate element, header included
  UINT64 TbsLength;
};

// Reads the certificate at data: a universal SEQUENCE that must end inside length bytes
// (bytes after it are not looked at). Null when anything fails or the pool is out of memory;
// what was allocated before a failure stays in the pool until PoolReset.
ParsedCertificate *ReadCertificate(const UINT8 *data, UINT64 length);

// Reads the tbsCertificate SEQUENCE at p (ending inside the n bytes) into certificate.
bool ReadTbsCertificate(const UINT8 *p, UINT64 n, ParsedCertificate *certificate,
                        const UINT8 **next);

// Reads the subjectPublicKeyInfo SEQUENCE at p (ending inside the n bytes): the algorithm
// into KeyAlgorithm, the key BIT STRING after its unused-bits byte into PublicKey.
bool ReadSubjectPublicKeyInfo(const UINT8 *p, UINT64 n, ParsedCertificate *certificate,
                              const UINT8 **next);
