// Writes a few DER certificates made with the test kit, the seeds of the certificate reader
// fuzzer: RSA and EC keys, versions 1 and 3, extensions, several name shapes and both time
// forms.
//
//   make_certificate_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/crypto_kit.h"

using namespace testkit::crypto;

namespace {

// A failed open leaves the stream in a failed state, so the one test after the write covers both.
// Opening a file does not create DIR, which must already exist; a failure ends the whole run with
// status 1.
void Write(const std::string &path, const Bytes &der) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(der.data()), static_cast<std::streamsize>(der.size()));
  if (!out) {
    std::fprintf(stderr, "make_certificate_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_certificate_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Made first because this key signs the root itself and both certificates below.
  const Key rootKey = CachedKey(KeyType::Rsa2048, 0);
  const Certificate root =
      SelfSigned(rootKey, {.Subject = {{"C", "GB"}, {"O", "Seeds"}, {"CN", "Seed root"}},
                           .Basic = CaBasic(1),
                           .KeyUsage = "critical,keyCertSign,cRLSign",
                           .KeyIdentifiers = true});
  Write(dir + "/rsa2048-root.der", root.Der());

  const Key ecKey = CachedKey(KeyType::EcP256, 0);
  // Read as Unix seconds, 2524607999 is 31 December 2049, 23:59:59 UTC, the last second X.509
  // writes as UTCTime; one second more needs GeneralizedTime. The serial begins with 0x80, whose
  // top bit would make a DER INTEGER negative without a leading zero byte.
  Write(dir + "/ec-leaf.der",
        Issued(ecKey,
               {.Subject = {{"DC", "com"},
                            {"DC", "example"},
                            {"CN", "leaf"},
                            {"emailAddress", "leaf@example.com", StringType::Default, true}},
                .Serial = {0x80, 0x01},
                .NotAfter = 2524607999,
                .Basic = BasicConstraints{false, std::nullopt, false},
                .KeyUsage = "digitalSignature,decipherOnly"},
               root, rootKey)
            .Der());

  // X.509 allows extensions in version 3 alone, so this version 1 certificate sets no Basic or
  // KeyUsage.
  Write(dir + "/rsa3072-v1.der",
        Issued(CachedKey(KeyType::Rsa3072, 0),
               {.Subject = {{"CN", "Bmp", StringType::Bmp}, {"serialNumber", "7"}},
                .Version = 1,
                .NotBefore = -86400},
               root, rootKey)
            .Der());
  return 0;
}
