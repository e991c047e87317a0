// Reads arbitrary bytes as a DER certificate, as the signature-list check does: PoolReset,
// ReadCertificate, PoolReset. Aborts when the reader takes memory outside the block pool,
// when the pool is not wholly free after the reset, or when a certificate it accepts has
// fields that point outside the input or texts outside the pool. Reads outside the input are
// caught by the sanitizer (the input buffer is exactly its size).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "auth/der/certificate.h"
#include "driver/driver_state.h"
#include "host/emulated_firmware.h"
#include "smm/memory.h"
#include "tests/environment_boot.h"

namespace {

EmulatedFirmware &Firmware() {
  static EmulatedFirmware *firmware = [] {
    ResetDriverState();
    auto *booted = new EmulatedFirmware();
    if (EFI_ERROR(testkit::BootEnvironment(*booted)) || MemoryState().BlockPool == nullptr) {
      std::fprintf(stderr, "certificate fuzz: no block pool\n");
      std::abort();
    }
    return booted;
  }();
  return *firmware;
}

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "certificate fuzz: %s\n", what);
  std::abort();
}

bool Inside(const UINT8 *begin, UINT64 length, const UINT8 *p, UINT64 n) {
  return p >= begin && static_cast<UINT64>(p - begin) <= length &&
         n <= length - static_cast<UINT64>(p - begin);
}

bool TextInPool(const CHAR8 *text) {
  const UINT8 *pool = MemoryState().BlockPool;
  const auto *p = reinterpret_cast<const UINT8 *>(text);
  if (!Inside(pool, BLOCK_POOL_SIZE, p, 1)) {
    return false;
  }
  for (; p < pool + BLOCK_POOL_SIZE; ++p) {
    if (*p == 0) {
      return true;
    }
  }
  return false; // no NUL before the end of the pool
}

void CheckName(const NameRecord &name) {
  if (name.Count > NAME_MAX_ENTRIES) {
    Fail("a name with more entries than the record holds");
  }
  for (UINT64 i = 0; i < name.Count; ++i) {
    if (name.Entries[i].Type < NAME_TYPE_DOMAIN_COMPONENT ||
        name.Entries[i].Type > NAME_TYPE_ORGANIZATIONAL_UNIT || !TextInPool(name.Entries[i].Text)) {
      Fail("a name entry with an unknown type or a text outside the pool");
    }
  }
  if (name.Email != nullptr && !TextInPool(name.Email)) {
    Fail("an emailAddress text outside the pool");
  }
}

void CheckAccepted(const ParsedCertificate &c, const UINT8 *data, UINT64 size) {
  if (c.CertificateStart != data || c.CertificateLength > size ||
      !Inside(data, c.CertificateLength, c.TbsStart, c.TbsLength) ||
      !Inside(c.TbsStart, c.TbsLength, c.PublicKey, c.PublicKeyLength) ||
      !Inside(data, c.CertificateLength, c.Signature, c.SignatureLength) ||
      c.Signature < c.TbsStart + c.TbsLength) {
    Fail("a span outside the certificate");
  }
  if (c.Version > 2 || c.SerialLength > CERT_MAX_SERIAL_LENGTH ||
      c.TbsSignatureAlgorithm.Count > OID_MAX_COMPONENTS ||
      c.KeyAlgorithm.Count > OID_MAX_COMPONENTS ||
      c.SignatureAlgorithm.Count > OID_MAX_COMPONENTS ||
      (c.ExtensionFlags &
       ~(EXTENSION_BASIC_CONSTRAINTS | EXTENSION_PATH_LENGTH | EXTENSION_KEY_USAGE)) != 0 ||
      (c.ExtensionFlags != 0 && c.Version != 2)) {
    Fail("a field out of its range");
  }
  CheckName(c.Issuer);
  CheckName(c.Subject);
  if (PoolBytesInUse() < sizeof(ParsedCertificate)) {
    Fail("the record is not held in the pool");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const EmulatedFirmware &firmware = Firmware();
  const std::size_t allocations = firmware.LiveSmramAllocations();
  const std::size_t bytes = firmware.LiveSmramBytes();

  PoolReset();
  const ParsedCertificate *certificate = ReadCertificate(data, size);
  if (certificate != nullptr) {
    CheckAccepted(*certificate, data, size);
  }
  PoolReset();

  if (PoolBytesInUse() != 0) {
    Fail("the pool is not free after PoolReset");
  }
  if (firmware.LiveSmramAllocations() != allocations || firmware.LiveSmramBytes() != bytes) {
    Fail("the reader took SMRAM outside the block pool");
  }
  return 0;
}
