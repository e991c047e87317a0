// Calls the signature service's entry points with arguments split from the input (the format
// is in signature_input.h), every operation code and mode included, and aborts when a call
// answers outside the buffers it was given or its own answer memory, changes an answer on
// failure, or leaves OpenSSL's error queue filled. Each argument lies in a heap block of
// exactly its size, so AddressSanitizer catches a read past it; LeakSanitizer catches a leak.
#include <openssl/err.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi/signature_guids.h"
#include "fuzz/signature_input.h"
#include "host/openssl_signature_service.h"

namespace {

using namespace signature_fuzz;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "signature service fuzz: %s\n", what);
  std::abort();
}

OpenSslSignatureService &Service() {
  static OpenSslSignatureService service;
  return service;
}

// Reads every byte of an answer, so that AddressSanitizer checks it is all readable.
void Touch(const UINT8 *bytes, UINTN size) {
  volatile UINT8 sum = 0;
  for (UINTN i = 0; i < size; ++i) {
    sum = static_cast<UINT8>(sum + bytes[i]);
  }
  static_cast<void>(sum);
}

void FuzzCheckPkcs7(Reader &input) {
  SIGNATURE_SERVICE_PROTOCOL *protocol = Service().Protocol();
  const std::uint8_t operation = input.U8();
  const UINT32 mode = input.U8();
  const std::uint8_t flags = input.U8();
  const std::size_t trustedLength = input.U16();
  const std::size_t digestSize = (flags & kOtherDigestSize) != 0 ? flags >> 2 : 32;
  const Exact digest(input.Take(digestSize));
  const Exact trusted(input.Take(trustedLength));
  const Exact pkcs7(input.Rest());
  const bool noTrusted = (flags & kNoTrustedCert) != 0;

  // Code 6 reads and writes one byte; the others take the digest as the in/out pair.
  UINT8 answerByte = 0xEE;
  UINT8 *const passed = operation == PKCS7_OP_SINGLE_SIGNER ? &answerByte : digest.Data();
  UINT8 *data = passed;
  const UINTN passedSize = digest.Size();
  UINTN size = passedSize;
  const EFI_STATUS status = protocol->CheckPkcs7(
      protocol, pkcs7.Data(), pkcs7.Size(), noTrusted ? nullptr : trusted.Data(),
      noTrusted ? 0 : trusted.Size(), &data, &size, operation, mode);

  if (EFI_ERROR(status)) {
    if (data != passed || size != passedSize || answerByte != 0xEE) {
      Fail("a failed call changed its answer");
    }
    return;
  }
  switch (operation) {
  case PKCS7_OP_SINGLE_SIGNER:
    if (data != passed || answerByte > 1) {
      Fail("code 6 answered outside its byte");
    }
    break;
  case PKCS7_OP_VERIFY_TRUSTED:
    if (data != passed || size != passedSize) {
      Fail("code 1 changed the digest pair");
    }
    break;
  case PKCS7_OP_VERIFY_ANSWER_TRUSTED:
  case PKCS7_OP_SIGNER_DIGEST:
  case PKCS7_OP_SIGNER_RSA_KEY: {
    // Code 8 answers the signer's certificate, whatever its size, and needs a trusted one.
    const bool sizeOk = operation == PKCS7_OP_VERIFY_ANSWER_TRUSTED
                            ? !noTrusted && size > 0
                            : size == (operation == PKCS7_OP_SIGNER_DIGEST ? 32u : 256u);
    if (!sizeOk || !Service().HoldsAnswer(data, size)) {
      Fail("an answer lies outside the service's answer memory");
    }
    Touch(data, size);
    break;
  }
  default:
    Fail("an unknown operation code succeeded");
  }
}

void FuzzCheckRsaSignature(Reader &input) {
  SIGNATURE_SERVICE_PROTOCOL *protocol = Service().Protocol();
  const std::uint8_t flags = input.U8();
  const UINT32 mode = input.U8();
  const std::size_t keyLength = input.U16();
  const std::size_t hashLength = input.U8();
  const Exact key(input.Take(keyLength));
  const Exact hash(input.Take(hashLength));
  const Exact signature(input.Rest());
  const SIGNATURE_SERVICE_BLOB keyBlob = {
      (flags & kOtherKeyType) != 0 ? EFI_CERT_RSA2048_SHA256_GUID : EFI_CERT_RSA2048_GUID,
      static_cast<UINT32>(key.Size()), key.Data()};
  const SIGNATURE_SERVICE_BLOB hashBlob = {
      (flags & kOtherHashType) != 0 ? EFI_CERT_SHA256_GUID : EFI_HASH_ALGORITHM_SHA256_GUID,
      static_cast<UINT32>(hash.Size()), hash.Data()};
  protocol->CheckRsaSignature(protocol, &keyBlob, &hashBlob, signature.Data(), signature.Size(),
                              mode);
}

void FuzzHashBuffers(Reader &input) {
  SIGNATURE_SERVICE_PROTOCOL *protocol = Service().Protocol();
  const std::uint8_t flags = input.U8();
  const std::size_t count = input.U8() % (kMaxBuffers + 1);
  std::vector<std::size_t> lengths(count);
  for (std::size_t &length : lengths) {
    length = input.U16();
  }
  std::vector<Exact> buffers;
  std::vector<const UINT8 *> addresses;
  std::vector<UINTN> sizes;
  for (std::size_t length : lengths) {
    buffers.emplace_back(input.Take(length));
    const bool omit = buffers.back().Size() == 0 && (flags & kEmptyWithoutAddress) != 0;
    addresses.push_back(omit ? nullptr : buffers.back().Data());
    sizes.push_back(buffers.back().Size());
  }
  UINT8 digest[32];
  std::memset(digest, 0xEE, sizeof digest);
  const EFI_STATUS status = protocol->HashBuffers(
      protocol,
      (flags & kOtherAlgorithm) != 0 ? &EFI_CERT_SHA256_GUID : &EFI_HASH_ALGORITHM_SHA256_GUID,
      count, addresses.data(), sizes.data(), digest);
  if (EFI_ERROR(status) != ((flags & kOtherAlgorithm) != 0)) {
    Fail("HashBuffers refused SHA-256 or accepted another algorithm");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Reader input(data, size);
  switch (input.U8() % 3) {
  case kCheckPkcs7:
    FuzzCheckPkcs7(input);
    break;
  case kCheckRsaSignature:
    FuzzCheckRsaSignature(input);
    break;
  default:
    FuzzHashBuffers(input);
    break;
  }
  if (ERR_peek_error() != 0) {
    Fail("a call left OpenSSL's error queue filled");
  }
  return 0;
}
