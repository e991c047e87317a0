/*
 * Assembles authenticated variable data byte by byte in growing buffers, with the multi-byte
 * header fields written little-endian. A signed time-based write first serialises the message,
 * signs it, then wraps the signature in a descriptor ahead of the same payload. Counter-based data
 * is laid out from a modulus and signature the caller supplies, and nothing here checks that they
 * match the payload.
 */
#include "tests/auth_descriptor.h"

#include <cstring>

#include "efi/le.h"
#include "efi/signature_guids.h"

namespace testkit {

namespace {
// Grows and copies in place (g++ 12 at -O3 sees false bounds faults in an insert).
void Append(Bytes &out, const void *p, std::size_t n) {
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n == 0) {
    return;
  }
  const std::size_t at = out.size();
  // May reallocate, so p must not point into out, and the destination address is taken only
  // afterwards.
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}
} // namespace

EFI_TIME TimeStamp(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour,
                   std::uint8_t minute, std::uint8_t second) {
  EFI_TIME t{};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  return t;
}

Bytes TimeBasedData(const EFI_TIME &stamp, const Bytes &certData, const Bytes &payload,
                    const TimeBasedFields &fields) {
  Bytes out;
  Append(out, &stamp, sizeof(stamp));
  std::uint8_t header[8];
  // Counts the 8 header bytes, the 16-byte certificate type and certData, but neither stamp nor
  // payload: 100 bytes of certData give 124, and a lengthAdjust of -1 makes that 123 without
  // changing the bytes that follow.
  WriteU32(header, static_cast<std::uint32_t>(24 + certData.size() + fields.lengthAdjust));
  WriteU16(header + 4, 0x0200);
  WriteU16(header + 6, fields.certificateType);
  Append(out, header, sizeof(header));
  Append(out, fields.certType != nullptr ? fields.certType : &EFI_CERT_TYPE_PKCS7_GUID, 16);
  Append(out, certData.data(), certData.size());
  Append(out, payload.data(), payload.size());
  return out;
}

Bytes SignedMessage(const char16_t *name, const EFI_GUID &guid, std::uint32_t attributes,
                    const EFI_TIME &stamp, const Bytes &payload) {
  Bytes out;
  // The length is in characters of two bytes each, so "PK" adds 4 bytes.
  Append(out, name, std::char_traits<char16_t>::length(name) * 2);
  Append(out, &guid, 16);
  std::uint8_t a[4];
  WriteU32(a, attributes);
  Append(out, a, 4);
  Append(out, &stamp, sizeof(stamp));
  Append(out, payload.data(), payload.size());
  return out;
}

Bytes SignedTimeBasedData(const char16_t *name, const EFI_GUID &guid, std::uint32_t attributes,
                          const EFI_TIME &stamp, const Bytes &payload, const crypto::Signer &signer,
                          bool signedAttributes, const std::vector<crypto::Certificate> &extra) {
  // Name, GUID and attributes enter only this message, not the returned data, so a verifier must
  // be given the same values; stamp and payload must be identical in both.
  const Bytes message = SignedMessage(name, guid, attributes, stamp, payload);
  crypto::SignedDataOptions options;
  options.Signers = {signer};
  options.Extra = extra;
  options.SignedAttributes = signedAttributes;
  return TimeBasedData(stamp, crypto::MakeSignedData(message, options), payload);
}

Bytes CounterBasedData(std::uint64_t count, const Bytes &modulus, const Bytes &signature,
                       const Bytes &payload, const EFI_GUID *certType) {
  Bytes out;
  std::uint8_t header[16];
  WriteU64(header, count);
  WriteU32(header + 8, 16 + 16 + 16 + 256 + 256);
  WriteU16(header + 12, 0x0200);
  WriteU16(header + 14, 0x0EF1);
  Append(out, header, sizeof(header));
  Append(out, certType != nullptr ? certType : &EFI_CERT_TYPE_RSA2048_SHA256_GUID, 16);
  Append(out, &EFI_HASH_ALGORITHM_SHA256_GUID, 16);
  Bytes key = modulus, sig = signature;
  // Cuts or zero-pads at the end to the fixed field size, so the payload starts at offset 560
  // whatever lengths the caller passes.
  key.resize(256);
  sig.resize(256);
  Append(out, key.data(), 256);
  Append(out, sig.data(), 256);
  Append(out, payload.data(), payload.size());
  return out;
}

} // namespace testkit
