// Signature lists and time-based authenticated descriptors built from certificates and keys,
// signed as efitools' sign-efi-sig-list signs: a detached PKCS #7 SignedData (SHA-256, no
// signed attributes, the signer's certificate included, the SignedData alone without a
// ContentInfo around it) over the variable's name (UCS-2
// without its NUL), its GUID, its attributes, the descriptor's time stamp and the payload,
// in a descriptor of revision 0x0200 and certificate type EFI_GUID with the PKCS #7 GUID.
//
// Stateless: may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/time.h"
#include "efi/types.h"
#include "secureboot/certificate.h"

// One EFI_SIGNATURE_LIST of type X.509 holding `der` (an X.509 list holds one certificate:
// its entries share one size).
std::vector<UINT8> X509SignatureList(std::span<const UINT8> der, const EFI_GUID &owner);
// One EFI_SIGNATURE_LIST of type SHA-256 holding `hashes`.
std::vector<UINT8> Sha256SignatureList(std::span<const std::array<UINT8, 32>> hashes,
                                       const EFI_GUID &owner);

// The EFI_TIME of a moment, its pad, nanosecond, time zone and daylight fields 0.
EFI_TIME EfiTimeOf(std::int64_t seconds);

struct Signer {
  std::vector<UINT8> certificate; // DER; carries the public half of key
  EVP_PKEY *key = nullptr;
};

// The bytes an authenticated write of `payload` to name/guid with `attributes` carries: the
// descriptor stamped `seconds` and signed by `signer`, then the payload. Null, with OpenSSL's
// reason in *error, when signing fails.
std::optional<std::vector<UINT8>> SignedVariableData(std::u16string_view name, const EFI_GUID &guid,
                                                     UINT32 attributes, std::int64_t seconds,
                                                     std::span<const UINT8> payload,
                                                     const Signer &signer, std::string *error);

// What a descriptor at the start of `data` says of itself, for reports: its time stamp (null
// when it is no valid date) and the size of the descriptor; null when `data` does not begin
// with a well-formed time-based descriptor.
struct DescriptorShape {
  EFI_TIME time{};
  std::optional<std::int64_t> seconds;
  UINT64 descriptorSize = 0;
};
std::optional<DescriptorShape> ReadDescriptorShape(std::span<const UINT8> data);

// A fresh random GUID (version 4), for the owner of entries a person does not name.
EFI_GUID RandomGuid();
