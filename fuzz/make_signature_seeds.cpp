// Writes seed inputs for the signature service fuzzer (format in signature_input.h): calls
// that succeed, for every operation code, with keys and certificates made on the spot, and
// a few that fail late (a changed digest, another trusted certificate).
//
//   make_signature_seeds DIRECTORY   (made when missing)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/signature_input.h"
#include "platform/signature_service.h"
#include "tests/crypto_kit.h"

using namespace testkit::crypto;
using signature_fuzz::HashCall;
using signature_fuzz::Pkcs7Call;
using signature_fuzz::RsaCall;

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_signature_seeds DIRECTORY\n");
    return 2;
  }
  const std::string directory = argv[1];
  std::error_code error;
  // With an error code argument this reports failure without throwing, and a directory that
  // already exists is no error, so the tool can be run again on the same one.
  std::filesystem::create_directories(directory, error);
  if (error) {
    std::fprintf(stderr, "make_signature_seeds: cannot make %s\n", directory.c_str());
    return 1;
  }
  // The keys are generated anew on every run, so the signed seeds differ in their bytes from one
  // run to the next.
  const Key rootKey = Key::Generate(KeyType::Rsa2048);
  const Key leafKey = Key::Generate(KeyType::Rsa2048);
  const Key ecKey = Key::Generate(KeyType::EcP256);
  const Certificate root =
      SelfSigned(rootKey, {.Subject = {{"CN", "Seed root"}}, .Basic = CaBasic()});
  // Both leaves come from the same issuer, so they need different serials: CMS can identify a
  // signer by issuer and serial together.
  const Certificate leaf = Issued(
      leafKey, {.Subject = {{"O", "Seeds"}, {"CN", "Seed signer"}}, .Serial = {2}}, root, rootKey);
  const Certificate ecLeaf =
      Issued(ecKey, {.Subject = {{"CN", "Seed EC signer"}}, .Serial = {3}}, root, rootKey);
  const Bytes content = {'s', 'e', 'e', 'd'};
  // The calls below are given this digest instead of the content. It has to be taken over the same
  // bytes that MakeSignedData signs, or the seeds meant to succeed would fail.
  const auto digestArray = Sha256(content);
  const Bytes digest(digestArray.begin(), digestArray.end());
  // Kept in named variables because Pkcs7Call takes the trusted certificate by address.
  const Bytes rootDer = root.Der();
  const Bytes leafDer = leaf.Der();

  const Bytes withAttributes =
      MakeSignedData(content, {.Signers = {{leaf, leafKey}}, .Extra = {root}});
  const Bytes withoutAttributes = MakeSignedData(
      content, {.Signers = {{leaf, leafKey}}, .Extra = {root}, .SignedAttributes = false});
  // Unlike the two messages above, this one gets no extra root certificate; the seed that trusts a
  // certificate with it passes the leaf itself.
  const Bytes inContentInfo =
      MakeSignedData(content, {.Signers = {{leaf, leafKey}}, .ContentInfo = true});
  // The root is not added here either, so in the trusted-ec seed it comes from the trusted
  // certificate argument.
  const Bytes ec = MakeSignedData(content, {.Signers = {{ecLeaf, ecKey}}});
  const Bytes two =
      MakeSignedData(content, {.Signers = {{leaf, leafKey}, {root, rootKey}}, .Extra = {root}});
  // Differs from the content only in letter case. Its SHA-256 digest is also 32 bytes long, so a
  // length check cannot tell the two apart and the mismatch shows up when the digests are
  // compared.
  const Bytes changed = {'S', 'E', 'E', 'D'};
  const auto changedArray = Sha256(changed);
  const Bytes changedDigest(changedArray.begin(), changedArray.end());

  const Bytes abc = {'a', 'b', 'c'};
  // Both RSA seeds share this signature: it matches the first one's digest, while the second keeps
  // key and signature intact and changes the digest alone.
  const auto signed256 = SignDigest(leafKey, Digest::Sha256, digest);
  // The first member becomes the file name, so names must be unique or a later seed overwrites an
  // earlier one. In answer-trusted-other the message is signed by the EC leaf but the RSA leaf,
  // which did not issue it, is the trusted certificate. The hash-abc pieces, 'a', nothing and
  // 'bc', join to the same three bytes that hash-one passes in one piece, with an empty piece in
  // the middle.
  const std::pair<const char *, Bytes> seeds[] = {
      {"single-signer", Pkcs7Call(PKCS7_OP_SINGLE_SIGNER, 1, {0}, nullptr, withAttributes)},
      {"single-signer-two", Pkcs7Call(PKCS7_OP_SINGLE_SIGNER, 1, {0}, nullptr, two)},
      {"trusted-root", Pkcs7Call(PKCS7_OP_VERIFY_TRUSTED, 2, digest, &rootDer, withAttributes)},
      {"trusted-root-no-attributes",
       Pkcs7Call(PKCS7_OP_VERIFY_TRUSTED, 2, digest, &rootDer, withoutAttributes)},
      {"trusted-signer", Pkcs7Call(PKCS7_OP_VERIFY_TRUSTED, 2, digest, &leafDer, inContentInfo)},
      {"trusted-ec", Pkcs7Call(PKCS7_OP_VERIFY_TRUSTED, 2, digest, &rootDer, ec)},
      {"trusted-changed-digest",
       Pkcs7Call(PKCS7_OP_VERIFY_TRUSTED, 2, changedDigest, &rootDer, withAttributes)},
      {"answer-trusted",
       Pkcs7Call(PKCS7_OP_VERIFY_ANSWER_TRUSTED, 2, digest, &rootDer, withAttributes)},
      {"answer-trusted-other", Pkcs7Call(PKCS7_OP_VERIFY_ANSWER_TRUSTED, 2, digest, &leafDer, ec)},
      {"signer-digest", Pkcs7Call(PKCS7_OP_SIGNER_DIGEST, 2, digest, nullptr, withAttributes)},
      {"signer-digest-no-attributes",
       Pkcs7Call(PKCS7_OP_SIGNER_DIGEST, 2, digest, nullptr, withoutAttributes)},
      {"signer-key", Pkcs7Call(PKCS7_OP_SIGNER_RSA_KEY, 2, digest, nullptr, inContentInfo)},
      {"signer-key-ec", Pkcs7Call(PKCS7_OP_SIGNER_RSA_KEY, 2, digest, nullptr, ec)},
      {"rsa", RsaCall(1, leafKey.RsaModulus(), digest, signed256)},
      {"rsa-changed-digest", RsaCall(1, leafKey.RsaModulus(), changedDigest, signed256)},
      {"hash-abc", HashCall({{'a'}, {}, {'b', 'c'}})},
      {"hash-one", HashCall({abc})},
  };
  for (const auto &[name, bytes] : seeds) {
    std::ofstream out(directory + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well as a failed write. The run stops at the first failure, and
    // seeds already written stay in the directory.
    if (!out) {
      std::fprintf(stderr, "make_signature_seeds: cannot write %s/%s\n", directory.c_str(), name);
      return 1;
    }
  }
  return 0;
}
