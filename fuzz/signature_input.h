// The input format of the signature service fuzzer, shared by the fuzzer (which splits an
// input into the arguments of one call) and the seed maker (which writes well-formed calls).
//
// Byte 0 picks the entry point (its value modulo 3), then:
// - CheckPkcs7: operation code, mode, flags (bit 0: no TrustedCert; bit 1: a digest of
//   flags >> 2 bytes instead of 32), TrustedCert length (16-bit little-endian), then the
//   digest, the TrustedCert bytes, and the rest is CertData.
// - CheckRsaSignature: flags (bit 0: another key type; bit 1: another hash type), mode, key
//   length (16-bit), hash length (8-bit), then the key, the hash, and the rest is the
//   signature.
// - HashBuffers: flags (bit 0: another algorithm; bit 1: empty buffers have no address),
//   buffer count (at most 16), one 16-bit length per buffer, then the bytes, cut into the
//   buffers in order.
// Lengths running past the end of the input take what is left; missing bytes read as 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace signature_fuzz {

using Bytes = std::vector<std::uint8_t>;

enum Entry : std::uint8_t { kCheckPkcs7 = 0, kCheckRsaSignature = 1, kHashBuffers = 2 };

inline constexpr std::uint8_t kNoTrustedCert = 0x01;
inline constexpr std::uint8_t kOtherDigestSize = 0x02;
inline constexpr std::uint8_t kOtherKeyType = 0x01;
inline constexpr std::uint8_t kOtherHashType = 0x02;
inline constexpr std::uint8_t kOtherAlgorithm = 0x01;
inline constexpr std::uint8_t kEmptyWithoutAddress = 0x02;
inline constexpr std::size_t kMaxBuffers = 16;

class Reader {
public:
  Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t U16() {
    const std::uint8_t low = U8();
    return static_cast<std::uint16_t>(low | (U8() << 8));
  }
  Bytes Take(std::size_t n) {
    n = std::min(n, size_ - at_);
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  Bytes Rest() { return Take(size_ - at_); }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A heap block of exactly the bytes' size, so that AddressSanitizer sees a read past it.
class Exact {
public:
  explicit Exact(const Bytes &bytes) : block_(new std::uint8_t[bytes.size()]), size_(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), block_.get());
  }
  std::uint8_t *Data() const { return block_.get(); }
  std::size_t Size() const { return size_; }

private:
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t size_;
};

inline void PutU16(Bytes &out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void Append(Bytes &out, const Bytes &bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline Bytes Pkcs7Call(std::uint8_t operation, std::uint8_t mode, const Bytes &digest,
                       const Bytes *trusted, const Bytes &pkcs7) {
  std::uint8_t flags = trusted == nullptr ? kNoTrustedCert : 0;
  if (digest.size() != 32) {
    flags |= static_cast<std::uint8_t>(kOtherDigestSize | (digest.size() << 2));
  }
  Bytes out = {kCheckPkcs7, operation, mode, flags};
  PutU16(out, trusted == nullptr ? 0 : trusted->size());
  Append(out, digest);
  if (trusted != nullptr) {
    Append(out, *trusted);
  }
  Append(out, pkcs7);
  return out;
}

inline Bytes RsaCall(std::uint8_t mode, const Bytes &modulus, const Bytes &hash,
                     const Bytes &signature) {
  Bytes out = {kCheckRsaSignature, 0, mode};
  PutU16(out, modulus.size());
  out.push_back(static_cast<std::uint8_t>(hash.size()));
  Append(out, modulus);
  Append(out, hash);
  Append(out, signature);
  return out;
}

inline Bytes HashCall(const std::vector<Bytes> &buffers) {
  Bytes out = {kHashBuffers, 0, static_cast<std::uint8_t>(buffers.size())};
  for (const Bytes &buffer : buffers) {
    PutU16(out, buffer.size());
  }
  for (const Bytes &buffer : buffers) {
    Append(out, buffer);
  }
  return out;
}

} // namespace signature_fuzz
