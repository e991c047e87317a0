// A signature service for unit tests of the code that calls it. In this model a PKCS #7
// "signature" is simply the bytes of the certificate (or RSA modulus) that made it, so a test
// says who signed by what it passes as CertData:
// - VERIFY_TRUSTED / VERIFY_ANSWER_TRUSTED succeed when CertData equals TrustedCert (the
//   latter answers the signer's certificate, CertData);
// - SIGNER_RSA_KEY answers CertData itself as the signer's modulus;
// - SIGNER_DIGEST answers the first 32 bytes of CertData (zero-padded) as the signer digest;
// - SINGLE_SIGNER answers `singleSigner`;
// - HashBuffers records the message and answers a digest that only depends on it (not
//   SHA-256: what matters to the callers is that equal messages give equal digests);
// - CheckRsaSignature answers `rsaAccepts`.
// Every call is recorded, and a test may make the service fail or answer something else.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "auth/auth_state.h"
#include "platform/signature_service.h"

namespace testkit {

class FakeSignatureService : public SIGNATURE_SERVICE_PROTOCOL {
public:
  struct Call {
    UINT8 operation;
    std::vector<UINT8> certData;
    std::vector<UINT8> trusted;
    std::vector<UINT8> digest;
    UINT32 mode;
  };

  FakeSignatureService() : SIGNATURE_SERVICE_PROTOCOL{CheckRsa, CheckPkcs7Call, Hash} {}

  // Makes this the located service of the driver state.
  void Locate() { AuthVariables().SignatureService = this; }

  std::vector<Call> calls;
  UINT8 singleSigner = 1;
  std::optional<EFI_STATUS> failWith;       // every CheckPkcs7 answers this
  std::optional<std::vector<UINT8>> answer; // codes 8, 9, 11 answer these bytes instead
  std::vector<std::vector<UINT8>> hashed;   // every message HashBuffers was given
  bool rsaAccepts = true;
  int rsaCalls = 0;

  // The digest HashBuffers answers for a message.
  static std::vector<UINT8> DigestOf(const std::vector<UINT8> &message) {
    std::vector<UINT8> digest(32);
    UINT64 h = 0xCBF29CE484222325ull;
    for (std::size_t round = 0; round < 4; ++round) {
      for (UINT8 b : message) {
        h = (h ^ b) * 0x100000001B3ull;
      }
      h = (h ^ round) * 0x100000001B3ull;
      std::memcpy(digest.data() + 8 * round, &h, 8);
    }
    return digest;
  }

private:
  static FakeSignatureService &Self(SIGNATURE_SERVICE_PROTOCOL *p) {
    return *static_cast<FakeSignatureService *>(p);
  }
  static EFI_STATUS CheckRsa(SIGNATURE_SERVICE_PROTOCOL *p, const SIGNATURE_SERVICE_BLOB *,
                             const SIGNATURE_SERVICE_BLOB *, const UINT8 *, UINTN, UINT32) {
    FakeSignatureService &self = Self(p);
    ++self.rsaCalls;
    return self.rsaAccepts ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  }
  static EFI_STATUS Hash(SIGNATURE_SERVICE_PROTOCOL *p, const EFI_GUID *, UINTN count,
                         const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest) {
    std::vector<UINT8> message;
    for (UINTN i = 0; i < count; ++i) {
      message.insert(message.end(), addresses[i], addresses[i] + lengths[i]);
    }
    Self(p).hashed.push_back(message);
    const std::vector<UINT8> d = DigestOf(message);
    std::memcpy(digest, d.data(), d.size());
    return EFI_SUCCESS;
  }
  static EFI_STATUS CheckPkcs7Call(SIGNATURE_SERVICE_PROTOCOL *p, const UINT8 *pkcs7,
                                   UINTN pkcs7Size, const UINT8 *trusted, UINTN trustedSize,
                                   UINT8 **data, UINTN *dataSize, UINT8 operation, UINT32 mode) {
    FakeSignatureService &self = Self(p);
    Call call{operation, {pkcs7, pkcs7 + pkcs7Size}, {}, {}, mode};
    if (trusted != nullptr) {
      call.trusted.assign(trusted, trusted + trustedSize);
    }
    if (operation != PKCS7_OP_SINGLE_SIGNER) {
      call.digest.assign(*data, *data + *dataSize);
    }
    self.calls.push_back(call);
    if (self.failWith) {
      return *self.failWith;
    }
    switch (operation) {
    case PKCS7_OP_SINGLE_SIGNER:
      **data = self.singleSigner;
      return EFI_SUCCESS;
    case PKCS7_OP_VERIFY_TRUSTED:
    case PKCS7_OP_VERIFY_ANSWER_TRUSTED:
      if (call.trusted != call.certData) {
        return EFI_SECURITY_VIOLATION;
      }
      self.answer_ = self.answer.value_or(call.certData);
      break;
    case PKCS7_OP_SIGNER_RSA_KEY:
      self.answer_ = self.answer.value_or(call.certData);
      break;
    case PKCS7_OP_SIGNER_DIGEST: {
      std::vector<UINT8> digest(32, 0);
      std::copy_n(call.certData.begin(), std::min<std::size_t>(32, call.certData.size()),
                  digest.begin());
      self.answer_ = self.answer.value_or(digest);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
    }
    if (operation != PKCS7_OP_VERIFY_TRUSTED) {
      *data = self.answer_.data();
      *dataSize = self.answer_.size();
    }
    return EFI_SUCCESS;
  }

  std::vector<UINT8> answer_;
};

} // namespace testkit
