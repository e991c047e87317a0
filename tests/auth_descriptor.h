// Builds the data of authenticated writes for tests: the EFI_VARIABLE_AUTHENTICATION_2
// descriptor (time stamp, WIN_CERTIFICATE_UEFI_GUID header, PKCS #7 CertData) followed by
// the payload, the message a time-based write is signed over, and the counter-based
// EFI_VARIABLE_AUTHENTICATION descriptor.
#pragma once

#include <cstdint>

#include "efi/time.h"
#include "efi/types.h"
#include "tests/crypto_kit.h"
#include "tests/store_image_builder.h"

namespace testkit {

// A time stamp at a whole second (the other fields zero).
EFI_TIME TimeStamp(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour = 0,
                   std::uint8_t minute = 0, std::uint8_t second = 0);

struct TimeBasedFields {
  std::uint16_t certificateType = 0x0EF1; // wCertificateType
  const EFI_GUID *certType = nullptr;     // CertType; null: EFI_CERT_TYPE_PKCS7_GUID
  std::int64_t lengthAdjust = 0;          // added to the true dwLength
};

// Stamp, header and certData, then the payload.
Bytes TimeBasedData(const EFI_TIME &stamp, const Bytes &certData, const Bytes &payload,
                    const TimeBasedFields &fields = {});

// The message whose SHA-256 a time-based write is signed over: the name's UCS-2 bytes
// without terminator, the GUID, the attributes (little-endian), the stamp, the payload.
Bytes SignedMessage(const char16_t *name, const EFI_GUID &guid, std::uint32_t attributes,
                    const EFI_TIME &stamp, const Bytes &payload);

// A time-based write as an operating system sends it: the descriptor whose CertData is a
// detached PKCS #7 SignedData over SignedMessage(...), made by `signer` (with or without
// signed attributes, and any extra certificates embedded), followed by the payload.
Bytes SignedTimeBasedData(const char16_t *name, const EFI_GUID &guid, std::uint32_t attributes,
                          const EFI_TIME &stamp, const Bytes &payload, const crypto::Signer &signer,
                          bool signedAttributes = true,
                          const std::vector<crypto::Certificate> &extra = {});

// EFI_VARIABLE_AUTHENTICATION: count, header, EFI_CERT_BLOCK_RSA_2048_SHA256 (hash type,
// modulus, signature), then the payload.
Bytes CounterBasedData(std::uint64_t count, const Bytes &modulus, const Bytes &signature,
                       const Bytes &payload, const EFI_GUID *certType = nullptr);

} // namespace testkit
