// Authenticated-variable benchmarks, each against its natural baseline in the same run:
// - BM_ReadCertificate (the driver's certificate reader, with the pool reset after each
//   certificate as its callers do) against BM_D2iX509 (OpenSSL's d2i_X509 and X509_free) on
//   the same 2048-bit certificate;
// - BM_VerifyWithSignatureDatabase/N: a KEK of N X.509 entries where only the last one signed
//   the write, so N signature-service verifications per call.
// The signature service keeps what it decoded for the calls that follow; every timed
// iteration here starts with a new service, as each start-up does, so nothing is measured
// warm that a write would meet cold.
// - BM_AuthenticatedDbAppend (a signed one-entry append to a db of 64 entries, sent as an SMI
//   communication buffer to the booted driver) against BM_Pkcs7VerifyOnly (the service's
//   verification of the same descriptor against the KEK certificate alone).
#include <benchmark/benchmark.h>

#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "auth/auth_state.h"
#include "auth/der/certificate.h"
#include "auth/secure_boot_variables.h"
#include "auth/signature_lists.h"
#include "driver/driver_state.h"
#include "driver/smi_buffer.h"
#include "efi/guids.h"
#include "efi/signature_guids.h"
#include "host/emulated_firmware.h"
#include "host/openssl_signature_service.h"
#include "smm/memory.h"
#include "store/record_writer.h"
#include "store/store_view.h"
#include "tests/auth_descriptor.h"
#include "tests/crypto_kit.h"
#include "tests/driver_machine.h"
#include "tests/environment_boot.h"
#include "tests/signature_list_builder.h"
#include "tests/smi_requests.h"
#include "tests/store_image_builder.h"

namespace crypto = testkit::crypto;
using testkit::Bytes;

namespace {

using crypto::Signer;

Signer MakeSigner(unsigned index) {
  return crypto::SelfSignedSigner(index, "Bench key " + std::to_string(index));
}

// ---- the certificate reader against OpenSSL ----------------------------------------------

void BM_ReadCertificate(benchmark::State &state) {
  ResetDriverState();
  EmulatedFirmware firmware;
  if (EFI_ERROR(testkit::BootEnvironment(firmware))) {
    state.SkipWithError("no environment");
    return;
  }
  const Bytes der = MakeSigner(0).Cert.Der();
  for (auto _ : state) {
    const ParsedCertificate *cert = ReadCertificate(der.data(), der.size());
    benchmark::DoNotOptimize(cert);
    if (cert == nullptr) {
      state.SkipWithError("the certificate was not read");
      break;
    }
    PoolReset();
  }
  ResetDriverState();
}
BENCHMARK(BM_ReadCertificate);

void BM_D2iX509(benchmark::State &state) {
  const Bytes der = MakeSigner(0).Cert.Der();
  for (auto _ : state) {
    const unsigned char *p = der.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(cert);
    if (cert == nullptr) {
      state.SkipWithError("OpenSSL did not read the certificate");
      break;
    }
    X509_free(cert);
  }
}
BENCHMARK(BM_D2iX509);

// ---- verification against a database ---------------------------------------------------------

// A booted driver whose KEK holds `count` certificates; the last one signs `message`.
class KekDatabase {
public:
  explicit KekDatabase(int count) : machine_(testkit::AreaImage({})) {
    booted_ = !EFI_ERROR(machine_.Boot());
    std::vector<Bytes> entries;
    for (int i = 0; i < count; ++i) {
      signers_.push_back(MakeSigner(static_cast<unsigned>(i)));
      entries.push_back(signers_.back().Cert.Der());
    }
    // Distinct owners are not needed; the lists hold one certificate each, as KEKs do.
    Bytes kek;
    for (const Bytes &entry : entries) {
      const Bytes list = testkit::SignatureList({.type = EFI_CERT_X509_GUID, .entries = {entry}});
      kek.insert(kek.end(), list.begin(), list.end());
    }
    const NewRecord record{.Name = u"KEK",
                           .Guid = &EFI_GLOBAL_VARIABLE,
                           .Attributes = 0x27,
                           .DataSize = kek.size(),
                           .Data = kek.data()};
    booted_ = booted_ && !EFI_ERROR(AppendRecord(StoreEngine().MainStore, record));
    const Bytes message(64, 0x5A);
    const auto digest = crypto::Sha256(message);
    digest_.assign(digest.begin(), digest.end());
    certData_ = crypto::MakeSignedData(message, {.Signers = {signers_.back()}});
  }
  bool Booted() const { return booted_; }
  const Bytes &CertData() const { return certData_; }
  const Bytes &Digest() const { return digest_; }
  const Signer &Last() const { return signers_.back(); }

private:
  DriverMachine machine_;
  // The benchmark calls the driver's functions directly: its machine is bound throughout.
  DriverMachine::CallScope bound_{&machine_};
  std::vector<Signer> signers_;
  Bytes certData_, digest_;
  bool booted_ = false;
};

void BM_VerifyWithSignatureDatabase(benchmark::State &state) {
  KekDatabase db(static_cast<int>(state.range(0)));
  if (!db.Booted() || AuthVariables().SignatureService == nullptr) {
    state.SkipWithError("start-up failed");
    return;
  }
  std::unique_ptr<OpenSslSignatureService> service;
  for (auto _ : state) {
    state.PauseTiming();
    service = std::make_unique<OpenSslSignatureService>();
    AuthVariables().SignatureService = service->Protocol();
    state.ResumeTiming();
    const EFI_STATUS status =
        VerifyWithSignatureDatabase(u"KEK", &EFI_GLOBAL_VARIABLE, db.CertData().data(),
                                    db.CertData().size(), db.Digest().data(), db.Digest().size());
    if (status != EFI_SUCCESS) {
      state.SkipWithError("the last entry did not verify");
      break;
    }
  }
}
BENCHMARK(BM_VerifyWithSignatureDatabase)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

// ---- a signed append against its verification alone ----------------------------------------

// Setup Mode, PK and KEK enrolled, db holding 64 SHA-256 entries; the append request of one
// more entry, signed by the KEK certificate.
class DbAppend {
public:
  DbAppend() : machine_(testkit::AreaImage({})), pk_(MakeSigner(0)), kek_(MakeSigner(1)) {
    ok_ = !EFI_ERROR(machine_.Boot()) &&
          Send(DEPLOYMENT_MODE_NV_NAME, DEPLOYMENT_MODE_NV_GUID, 0x07, {1}) &&
          !EFI_ERROR(machine_.Boot()) &&
          Signed(u"PK", EFI_GLOBAL_VARIABLE, 0x27, 1, X509(pk_), pk_) &&
          Signed(u"KEK", EFI_GLOBAL_VARIABLE, 0x27, 2, X509(kek_), pk_) &&
          Signed(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, 3, Hashes(0, 64), kek_);
    const UINT32 attributes = 0x27 | EFI_VARIABLE_APPEND_WRITE;
    const EFI_TIME stamp = testkit::TimeStamp(2024, 1, 4);
    const Bytes payload = Hashes(64, 1);
    message_ =
        testkit::SignedMessage(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, stamp, payload);
    certData_ = crypto::MakeSignedData(message_, {.Signers = {kek_}});
    request_ = smi_request::VariableRequest(SMI_SET_VARIABLE, smi_request::Name(u"db"), attributes,
                                            testkit::TimeBasedData(stamp, certData_, payload),
                                            std::nullopt, EFI_IMAGE_SECURITY_DATABASE_GUID);
    flash_.assign(machine_.Part().Contents().begin(), machine_.Part().Contents().end());
  }
  bool Ok() const { return ok_; }
  // The flash back to the state before the append, and the driver booted over it.
  bool Restore() {
    std::copy(flash_.begin(), flash_.end(), machine_.Part().Contents().begin());
    return !EFI_ERROR(machine_.Boot());
  }
  EFI_STATUS Append() { return machine_.SendStatus(request_); }
  const Bytes &CertData() const { return certData_; }
  const Bytes &Message() const { return message_; }
  Bytes KekDer() const { return kek_.Cert.Der(); }

private:
  static Bytes X509(const Signer &s) {
    return testkit::SignatureList({.type = EFI_CERT_X509_GUID, .entries = {s.Cert.Der()}});
  }
  // `count` distinct SHA-256 entries from number `first` on, in one list.
  static Bytes Hashes(int first, int count) {
    std::vector<Bytes> entries;
    for (int i = first; i < first + count; ++i) {
      Bytes hash(32, 0);
      hash[0] = static_cast<UINT8>(i);
      hash[1] = static_cast<UINT8>(i >> 8);
      entries.push_back(hash);
    }
    return testkit::SignatureList({.type = EFI_CERT_SHA256_GUID, .entries = entries});
  }
  bool Send(const char16_t *name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data) {
    return testkit::SmiSet(machine_, name, guid, attributes, data) == EFI_SUCCESS;
  }
  bool Signed(const char16_t *name, const EFI_GUID &guid, UINT32 attributes, UINT8 day,
              const Bytes &payload, const Signer &signer) {
    return Send(name, guid, attributes,
                testkit::SignedTimeBasedData(name, guid, attributes,
                                             testkit::TimeStamp(2024, 1, day), payload, signer));
  }

  DriverMachine machine_;
  // The benchmark calls the driver's functions directly: its machine is bound throughout.
  DriverMachine::CallScope bound_{&machine_};
  Signer pk_, kek_;
  Bytes message_, certData_, request_, flash_;
  bool ok_ = false;
};

void BM_AuthenticatedDbAppend(benchmark::State &state) {
  DbAppend append;
  if (!append.Ok()) {
    state.SkipWithError("the key hierarchy could not be set up");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const bool restored = append.Restore();
    state.ResumeTiming();
    if (!restored || append.Append() != EFI_SUCCESS) {
      state.SkipWithError("the append was refused");
      break;
    }
  }
}
BENCHMARK(BM_AuthenticatedDbAppend)->Unit(benchmark::kMicrosecond);

void BM_Pkcs7VerifyOnly(benchmark::State &state) {
  DbAppend append;
  if (!append.Ok()) {
    state.SkipWithError("the key hierarchy could not be set up");
    return;
  }
  const auto digest = crypto::Sha256(append.Message());
  const Bytes kek = append.KekDer();
  std::unique_ptr<OpenSslSignatureService> fresh;
  for (auto _ : state) {
    state.PauseTiming();
    fresh = std::make_unique<OpenSslSignatureService>();
    SIGNATURE_SERVICE_PROTOCOL *service = fresh->Protocol();
    state.ResumeTiming();
    UINT8 *data = const_cast<UINT8 *>(digest.data());
    UINTN size = digest.size();
    if (service->CheckPkcs7(service, append.CertData().data(), append.CertData().size(), kek.data(),
                            kek.size(), &data, &size, PKCS7_OP_VERIFY_TRUSTED,
                            SIGNATURE_MODE_VERIFY) != EFI_SUCCESS) {
      state.SkipWithError("the signature did not verify");
      break;
    }
  }
}
BENCHMARK(BM_Pkcs7VerifyOnly)->Unit(benchmark::kMicrosecond);

} // namespace
