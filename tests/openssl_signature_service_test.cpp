// The signature service over OpenSSL, called through its protocol with keys, certificates
// and SignedData that the crypto kit makes: every operation code's main path and refusals,
// RSA signatures, SHA-256, argument checks, and CertData that is garbage or cut short.
#include "host/openssl_signature_service.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "efi/signature_guids.h"
#include "tests/crypto_kit.h"
#include "tests/driver_machine.h"

namespace {

using namespace testkit::crypto;
using Digest32 = std::array<std::uint8_t, 32>;

// The bytes are the characters alone, with no terminating zero, so what is hashed or signed from a
// Text value ends at its last character. The expected identity digests of code 9 rely on this when
// they hash a common name.
Bytes Text(const std::string &text) {
  return Bytes(text.begin(), text.end());
}

// The service gets the SHA-256 of this text as a digest argument. The text itself reaches it only
// in the one case that builds its SignedData with Detached set to false.
const Bytes kContent = Text("name, GUID, attributes, time stamp and data of a write");
const Bytes kOtherContent = Text("the same write with one byte changed: Data");

// Works on a copy, so neither argument changes. The tests use it both to append a stray byte to
// well-formed DER and to build the message behind an expected digest.
Bytes Concat(const Bytes &a, const Bytes &b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A small PKI: Root CA -> Intermediate CA -> Signer, an unrelated CA, and a twin of Root CA
// (same subject and serial, another key) that issued a twin of Signer (same subject, serial
// and key).
struct Pki {
  // Members are initialized in the order they are declared, so the keys must stay above the
  // certificates and each issuer above what it issues. Moving Leaf above Inter, for example, would
  // sign with a certificate that has not been constructed yet.
  Key RootKey = CachedKey(KeyType::Rsa2048, 0);
  Key InterKey = CachedKey(KeyType::Rsa2048, 1);
  Key LeafKey = CachedKey(KeyType::Rsa2048, 2);
  Key OtherKey = CachedKey(KeyType::Rsa2048, 3);
  Name RootName = {{"C", "FR"}, {"O", "Maker"}, {"CN", "Root CA"}};
  Name LeafName = {{"O", "Maker"}, {"CN", "Signer"}};
  Certificate Root = SelfSigned(RootKey, {.Subject = RootName, .Basic = CaBasic()});
  Certificate Inter =
      Issued(InterKey, {.Subject = {{"CN", "Intermediate CA"}}, .Serial = {2}, .Basic = CaBasic(0)},
             Root, RootKey);
  Certificate Leaf = Issued(LeafKey, {.Subject = LeafName, .Serial = {3}}, Inter, InterKey);
  // Other and TwinRoot are both self-signed with OtherKey and differ in their subject. Other
  // therefore fails to match the chain by name as well as by key, while TwinRoot carries the right
  // name and fails by its key alone.
  Certificate Other = SelfSigned(OtherKey, {.Subject = {{"CN", "Other CA"}}, .Basic = CaBasic()});
  Certificate TwinRoot = SelfSigned(OtherKey, {.Subject = RootName, .Basic = CaBasic()});
  // Signed with the same LeafKey as Leaf, so a signature made for one certificate fits the other
  // too. Only the issuer behind the certificate separates them, which is what the twin cases need
  // to isolate.
  Certificate TwinLeaf = Issued(LeafKey, {.Subject = LeafName, .Serial = {3}}, TwinRoot, OtherKey);
};

// Built on the first call and then kept for the whole run, so the tests share one set of
// certificates. It is handed out const because a change made by one test would show up in the ones
// after it.
const Pki &Shared() {
  static const Pki pki;
  return pki;
}

// SignedData over kContent by the signer, with `extra` embedded.
Bytes Sign(const Certificate &cert, const Key &key, std::vector<Certificate> extra,
           bool attributes = true, bool contentInfo = false) {
  // The signer's own certificate is embedded without being listed in `extra`, since the kit leaves
  // it out only when EmbedSignerCertificates is false. Callers therefore pass just the rest of the
  // chain, and an empty `extra` still gives a SignedData that holds its signer.
  return MakeSignedData(kContent, {.Signers = {{cert, key}},
                                   .Extra = std::move(extra),
                                   .SignedAttributes = attributes,
                                   .ContentInfo = contentInfo});
}

// GoogleTest constructs a new fixture for each test, so whatever the service keeps between calls
// starts empty in each test and lives on only within it.
class SignatureServiceTest : public testing::Test {
protected:
  OpenSslSignatureService service;
  // Taken from `service` during construction, so it must stay declared after it.
  SIGNATURE_SERVICE_PROTOCOL *protocol = service.Protocol();

  // After a refusal Data still points at the caller's digest. After an answer it points at bytes
  // the service holds, which the next call may overwrite, so a test that needs them longer copies
  // them first.
  struct Answer {
    EFI_STATUS Status;
    UINT8 *Data;
    UINTN Size;
    bool Unchanged; // Data and DataSize as they were passed
  };

  // CheckPkcs7 with a 32-byte digest as the in/out pair and the mode of verification.
  Answer Check(const Bytes &pkcs7, const Bytes *trusted, Digest32 &digest, UINT8 operation) {
    UINT8 *data = digest.data();
    UINTN size = digest.size();
    const EFI_STATUS status = protocol->CheckPkcs7(
        protocol, pkcs7.data(), pkcs7.size(), trusted != nullptr ? trusted->data() : nullptr,
        trusted != nullptr ? trusted->size() : 0, &data, &size, operation, SIGNATURE_MODE_VERIFY);
    // Unchanged compares the pointer and the size with what was passed in. It does not compare the
    // digest's 32 bytes.
    return {status, data, size, data == digest.data() && size == digest.size()};
  }

  // Code 6: its status and the answer byte (0xEE when it was left alone).
  std::pair<EFI_STATUS, UINT8> SingleSigner(const Bytes &pkcs7,
                                            UINT32 mode = SIGNATURE_MODE_CHECK) {
    // 0xEE is neither of the two answers, 0 and 1, so a byte the service did not write can be told
    // from one it did.
    UINT8 answer = 0xEE;
    UINT8 *data = &answer;
    UINTN size = 0;
    const EFI_STATUS status = protocol->CheckPkcs7(protocol, pkcs7.data(), pkcs7.size(), nullptr, 0,
                                                   &data, &size, PKCS7_OP_SINGLE_SIGNER, mode);
    // Code 6 writes its answer through the pointer it is given, unlike the codes that redirect the
    // pointer to bytes of the service. If the pointer moved, `answer` would no longer show the
    // result.
    EXPECT_EQ(data, &answer);
    return {status, answer};
  }
};

// ---- Codes 1 and 8: verification against a trusted certificate -------------------------

struct TrustCase {
  const char *Name;
  // Both inputs are functions, not bytes, so the signing happens inside the running test and not
  // while GoogleTest builds the table of parameters.
  std::function<Bytes(const Pki &)> CertData;
  std::function<Bytes(const Pki &)> Trusted;
  bool Verifies;
  // Rows that leave this out pass the digest that was really signed. The changed-digest rows point
  // it at kOtherContent, while their CertData is still made over kContent.
  const Bytes *Content = &kContent; // whose SHA-256 is passed as the digest
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TrustCase. Without it a failing case would be reported as a dump of the struct's raw bytes.
void PrintTo(const TrustCase &c, std::ostream *out) {
  *out << c.Name;
}

// The parameter is added in a class of its own because GetParam works only in tests started with a
// parameter, and the TEST_F tests on the base fixture have none.
class TrustedVerification : public SignatureServiceTest,
                            public testing::WithParamInterface<TrustCase> {};

// Each row is run through codes 1 and 8, which must agree on whether it verifies. They differ only
// on success: code 1 leaves the data pointer and size as they were, while code 8 replaces them
// with a certificate.
TEST_P(TrustedVerification, VerifiesAndAnswersACertificateOrRefuses) {
  const Pki &pki = Shared();
  const TrustCase &c = GetParam();
  const Bytes pkcs7 = c.CertData(pki);
  const Bytes trusted = c.Trusted(pki);
  for (UINT8 operation : {PKCS7_OP_VERIFY_TRUSTED, PKCS7_OP_VERIFY_ANSWER_TRUSTED}) {
    SCOPED_TRACE(testing::Message() << "operation " << int(operation));
    Digest32 digest = Sha256(*c.Content);
    const Answer answer = Check(pkcs7, &trusted, digest, operation);
    // A refusal carries the same status whatever its cause, including a trusted certificate that
    // cannot be decoded. The argument errors, tested further down, have statuses of their own.
    if (!c.Verifies) {
      EXPECT_EQ(answer.Status, EFI_SECURITY_VIOLATION);
      EXPECT_TRUE(answer.Unchanged);
    } else if (operation == PKCS7_OP_VERIFY_TRUSTED) {
      EXPECT_EQ(answer.Status, EFI_SUCCESS);
      EXPECT_TRUE(answer.Unchanged);
    } else {
      // Which certificate it is, the signer's, is shown below.
      EXPECT_EQ(answer.Status, EFI_SUCCESS);
      // Fatal on purpose: the next line copies Size bytes from Data, which makes sense only when
      // the service really holds that range.
      ASSERT_TRUE(service.HoldsAnswer(answer.Data, answer.Size));
      EXPECT_NO_THROW(Certificate::FromDer(Bytes(answer.Data, answer.Data + answer.Size)));
    }
  }
}

// Code 8 answers the certificate whose key made the signature, as embedded, never the trusted
// certificate it chains to: a caller comparing the answer with its platform key must be able
// to tell the key itself from a certificate the key issued.
TEST_F(SignatureServiceTest, Code8AnswersTheSignersOwnCertificate) {
  const Pki &pki = Shared();
  struct Row {
    const char *Name;
    Bytes Pkcs7;
    Bytes Trusted;
    Bytes Signer;
  };
  // In the rows signed by Leaf the trusted certificate differs from the signer's, so answering the
  // trusted one would fail the comparison. In the row signed by Root the two are the same
  // certificate, and that row alone could not tell them apart.
  const Row rows[] = {
      {"a leaf under the trusted root", Sign(pki.Leaf, pki.LeafKey, {pki.Inter}), pki.Root.Der(),
       pki.Leaf.Der()},
      {"a leaf under a trusted intermediate, root embedded",
       Sign(pki.Leaf, pki.LeafKey, {pki.Inter, pki.Root}), pki.Inter.Der(), pki.Leaf.Der()},
      {"the trusted certificate itself", Sign(pki.Root, pki.RootKey, {}), pki.Root.Der(),
       pki.Root.Der()},
      {"without signed attributes", Sign(pki.Leaf, pki.LeafKey, {pki.Inter}, false), pki.Root.Der(),
       pki.Leaf.Der()},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.Name);
    Digest32 digest = Sha256(kContent);
    const Answer answer = Check(row.Pkcs7, &row.Trusted, digest, PKCS7_OP_VERIFY_ANSWER_TRUSTED);
    // Fatal because after a refusal Data would still point at the 32-byte digest, and comparing
    // that with a certificate would only blur the report.
    ASSERT_EQ(answer.Status, EFI_SUCCESS);
    EXPECT_EQ(Bytes(answer.Data, answer.Data + answer.Size), row.Signer);
    EXPECT_TRUE(service.HoldsAnswer(answer.Data, answer.Size));
  }
}

// A named function for the most frequent Trusted entry of the table below; it converts to the
// std::function member just as the lambdas do.
Bytes RootDer(const Pki &pki) {
  return pki.Root.Der();
}

// The last argument names each test after its row, so a row's Name must be unique and made of
// letters, digits and underscores, as GoogleTest demands. The refused rows mostly change one thing
// from a row that verifies, so that the refusal can be traced to that change.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedVerification,
    testing::Values(
        TrustCase{"SignerIsTheTrustedCertificate",
                  [](const Pki &p) { return Sign(p.Root, p.RootKey, {}); }, RootDer, true},
        TrustCase{"SignerIsTrustedWithoutSignedAttributes",
                  [](const Pki &p) { return Sign(p.Root, p.RootKey, {}, false); }, RootDer, true},
        TrustCase{"SignedDataInAContentInfo",
                  [](const Pki &p) { return Sign(p.Leaf, p.LeafKey, {p.Inter}, true, true); },
                  RootDer, true},
        TrustCase{"ContentInfoWithoutSignedAttributes",
                  [](const Pki &p) { return Sign(p.Leaf, p.LeafKey, {p.Inter}, false, true); },
                  RootDer, true},
        TrustCase{"ChainThroughAnIntermediate",
                  [](const Pki &p) {
                    // Here the root is both embedded and trusted. The next row drops it from the
                    // embedded certificates and still verifies, since the trusted argument
                    // supplies the end of the chain.
                    return Sign(p.Leaf, p.LeafKey, {p.Inter, p.Root});
                  },
                  RootDer, true},
        TrustCase{"ChainWithoutTheRootEmbedded",
                  [](const Pki &p) { return Sign(p.Leaf, p.LeafKey, {p.Inter}, false); }, RootDer,
                  true},
        TrustCase{"TrustedIsTheIntermediate",
                  [](const Pki &p) { return Sign(p.Leaf, p.LeafKey, {p.Inter}); },
                  [](const Pki &p) { return p.Inter.Der(); }, true},
        TrustCase{"TrustedIsTheSignerItself",
                  [](const Pki &p) { return Sign(p.Leaf, p.LeafKey, {}); },
                  [](const Pki &p) { return p.Leaf.Der(); }, true},
        TrustCase{"EcSignerChainsToTheRoot",
                  [](const Pki &p) {
                    // The signer's key is elliptic-curve while its issuers are RSA, so
                    // verification may not assume one key type along the chain. Code 11 refuses an
                    // EC signer, because there the answer is an RSA modulus.
                    const Key key = CachedKey(KeyType::EcP256);
                    return Sign(Issued(key, {.Subject = {{"CN", "EC signer"}}, .Serial = {7}},
                                       p.Inter, p.InterKey),
                                key, {p.Inter});
                  },
                  RootDer, true},
        // Neither the validity period nor the signer's key usage is checked.
        TrustCase{"ExpiredSignerWithoutDigitalSignatureUsage",
                  [](const Pki &p) {
                    // The certificate has two apparent defects at once, a validity period that
                    // ended long ago and a key usage without digitalSignature, yet the row expects
                    // success. A stricter check of either in the service would turn this row red.
                    const Certificate expired = Issued(p.LeafKey,
                                                       {.Subject = {{"CN", "Expired"}},
                                                        .Serial = {8},
                                                        .NotBefore = 0,
                                                        .NotAfter = 86400,
                                                        .KeyUsage = "critical,keyCertSign"},
                                                       p.Inter, p.InterKey);
                    return Sign(expired, p.LeafKey, {p.Inter});
                  },
                  RootDer, true},
        TrustCase{"IntermediateNotEmbedded",
                  [](const Pki &p) { return Sign(p.Leaf, p.LeafKey, {}); }, RootDer, false},
        TrustCase{"UnrelatedTrustedCertificate",
                  [](const Pki &p) {
                    // The embedded certificates form a complete chain up to a self-signed root.
                    // That must not be enough: trust comes from the trusted argument alone, and
                    // embedding a root does not make it trusted.
                    return Sign(p.Leaf, p.LeafKey, {p.Inter, p.Root});
                  },
                  [](const Pki &p) { return p.Other.Der(); }, false},
        // Same subject and serial as the root, another key: the names match, the key does not.
        TrustCase{"TrustedTwinOfTheRoot",
                  [](const Pki &p) { return Sign(p.Leaf, p.LeafKey, {p.Inter}); },
                  [](const Pki &p) { return p.TwinRoot.Der(); }, false},
        TrustCase{"SignerUnderTheTwinRoot",
                  [](const Pki &p) { return Sign(p.TwinLeaf, p.LeafKey, {p.TwinRoot}); }, RootDer,
                  false},
        // With signed attributes, a changed digest no longer matches messageDigest; without,
        // the signature no longer verifies.
        TrustCase{"ChangedDigest", [](const Pki &p) { return Sign(p.Leaf, p.LeafKey, {p.Inter}); },
                  RootDer, false, &kOtherContent},
        TrustCase{"ChangedDigestWithoutSignedAttributes",
                  [](const Pki &p) { return Sign(p.Leaf, p.LeafKey, {p.Inter}, false); }, RootDer,
                  false, &kOtherContent},
        TrustCase{"TamperedSignature",
                  [](const Pki &p) {
                    // Flipping one bit leaves all tags and lengths intact, so the input still
                    // decodes and the refusal has to come from checking the signature, not from
                    // parsing.
                    Bytes der = Sign(p.Leaf, p.LeafKey, {p.Inter});
                    der.back() ^= 0x01; // the last byte of the signature value
                    return der;
                  },
                  RootDer, false},
        TrustCase{"Sha384Digest",
                  [](const Pki &p) {
                    // The service is handed a 32-byte SHA-256 digest, while this signer worked
                    // with SHA-384, whose digests are 48 bytes. The passed digest therefore cannot
                    // be matched with what was signed.
                    return MakeSignedData(
                        kContent,
                        {.Signers = {{p.Leaf, p.LeafKey, Digest::Sha384}}, .Extra = {p.Inter}});
                  },
                  RootDer, false},
        TrustCase{"Sha384DigestWithoutSignedAttributes",
                  [](const Pki &p) {
                    // Without signed attributes the signature covers the content's digest
                    // directly, so this row reaches the mismatch by the signature itself and not
                    // by a messageDigest attribute.
                    return MakeSignedData(kContent,
                                          {.Signers = {{p.Leaf, p.LeafKey, Digest::Sha384}},
                                           .Extra = {p.Inter},
                                           .SignedAttributes = false});
                  },
                  RootDer, false},
        TrustCase{"TwoSigners",
                  [](const Pki &p) {
                    // Each signer would pass alone: Leaf chains through Inter to the trusted root,
                    // and Root is the trusted certificate. The refusal is thus due to their
                    // number, in line with code 6 answering 0 for two signers.
                    return MakeSignedData(kContent,
                                          {.Signers = {{p.Leaf, p.LeafKey}, {p.Root, p.RootKey}},
                                           .Extra = {p.Inter}});
                  },
                  RootDer, false},
        TrustCase{"NoSigner",
                  [](const Pki &p) {
                    // The trusted root is embedded but nobody signed. An empty list of signers
                    // must not pass as though all of its signatures had verified.
                    return MakeSignedData(kContent, {.Signers = {}, .Extra = {p.Root}});
                  },
                  RootDer, false},
        TrustCase{"SignerCertificateNotEmbedded",
                  [](const Pki &p) {
                    // The signer is the very certificate passed as trusted, so the service has its
                    // key at hand through that argument. It must refuse all the same, because the
                    // signer's certificate has to be inside the SignedData.
                    return MakeSignedData(kContent, {.Signers = {{p.Root, p.RootKey}},
                                                     .EmbedSignerCertificates = false});
                  },
                  RootDer, false},
        TrustCase{"ContentCarriedInside",
                  [](const Pki &p) {
                    // Signer, trusted certificate and digest are those of the first row, which
                    // verifies. Only the content embedded in the SignedData differs, so the
                    // service accepts the detached form alone.
                    return MakeSignedData(kContent,
                                          {.Signers = {{p.Root, p.RootKey}}, .Detached = false});
                  },
                  RootDer, false},
        // A certificate that is not a CA cannot issue the signer's certificate.
        TrustCase{"IssuedByANonCa",
                  [](const Pki &p) {
                    // The names and signatures along this chain all fit, and only the CA flag in
                    // the basic constraints is false. A check that followed names and signatures
                    // alone would accept it.
                    const Certificate notCa = Issued(p.InterKey,
                                                     {.Subject = {{"CN", "Not a CA"}},
                                                      .Serial = {9},
                                                      .Basic = BasicConstraints{false}},
                                                     p.Root, p.RootKey);
                    const Certificate leaf = Issued(
                        p.LeafKey, {.Subject = p.LeafName, .Serial = {10}}, notCa, p.InterKey);
                    return Sign(leaf, p.LeafKey, {notCa});
                  },
                  RootDer, false},
        TrustCase{"IssuedByACaWhoseKeyUsageLacksCertificateSigning",
                  [](const Pki &p) {
                    // This issuer is marked as a CA but its key usage does not allow signing
                    // certificates. Together with the expired-signer row it fixes the rule that
                    // key usage counts for an issuer and is ignored for the signer.
                    const Certificate ca = Issued(p.InterKey,
                                                  {.Subject = {{"CN", "Signing-only CA"}},
                                                   .Serial = {14},
                                                   .Basic = CaBasic(),
                                                   .KeyUsage = "critical,digitalSignature"},
                                                  p.Root, p.RootKey);
                    const Certificate leaf =
                        Issued(p.LeafKey, {.Subject = p.LeafName, .Serial = {15}}, ca, p.InterKey);
                    return Sign(leaf, p.LeafKey, {ca});
                  },
                  RootDer, false},
        TrustCase{"TrustedCertificateWithATrailingByte",
                  [](const Pki &p) { return Sign(p.Root, p.RootKey, {}); },
                  [](const Pki &p) { return Concat(p.Root.Der(), {0x00}); }, false},
        TrustCase{"TrustedCertificateIsNotACertificate",
                  [](const Pki &p) { return Sign(p.Root, p.RootKey, {}); },
                  [](const Pki &) { return Text("not a certificate"); }, false},
        TrustCase{"CertDataWithATrailingByte",
                  [](const Pki &p) { return Concat(Sign(p.Root, p.RootKey, {}), {0x00}); }, RootDer,
                  false}),
    [](const testing::TestParamInfo<TrustCase> &param) { return std::string(param.param.Name); });

// ---- Code 6: exactly one signer ---------------------------------------------------------

TEST_F(SignatureServiceTest, SingleSignerAnswersOneForExactlyOneSignerInfo) {
  // Code 6 only counts signers. It gets no digest and no trusted certificate, so it says nothing
  // about whether a signature is valid, and an answer of 1 must not be read as verification.
  const Pki &pki = Shared();
  EXPECT_EQ(SingleSigner(Sign(pki.Leaf, pki.LeafKey, {pki.Inter})),
            std::pair(EFI_SUCCESS, UINT8{1}));
  EXPECT_EQ(SingleSigner(Sign(pki.Leaf, pki.LeafKey, {}, false, true)),
            std::pair(EFI_SUCCESS, UINT8{1}));
  const Bytes two =
      MakeSignedData(kContent, {.Signers = {{pki.Leaf, pki.LeafKey}, {pki.Root, pki.RootKey}}});
  // Zero is an answer, not an error: the status is still EFI_SUCCESS for two signers and for none.
  // A caller has to look at both the status and the byte.
  EXPECT_EQ(SingleSigner(two), std::pair(EFI_SUCCESS, UINT8{0}));
  EXPECT_EQ(SingleSigner(MakeSignedData(kContent, {.Signers = {}})),
            std::pair(EFI_SUCCESS, UINT8{0}));
  // What is not a SignedData at all fails and leaves the byte alone.
  EXPECT_EQ(SingleSigner(pki.Root.Der()), std::pair(EFI_SECURITY_VIOLATION, UINT8{0xEE}));
  EXPECT_EQ(SingleSigner(Text("garbage")), std::pair(EFI_SECURITY_VIOLATION, UINT8{0xEE}));
  // A ContentInfo of type data (06 09 <id-data> A0 03 04 01 00).
  const Bytes data = {0x30, 0x10, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                      0x0D, 0x01, 0x07, 0x01, 0xA0, 0x03, 0x04, 0x01, 0x00};
  // This input is well formed and uses the same wrapper as SignedData, so the refusal must come
  // from looking at the content type and not from a decoding error.
  EXPECT_EQ(SingleSigner(data), std::pair(EFI_SECURITY_VIOLATION, UINT8{0xEE}));
  // Code 6 runs only in the check mode, and the other codes only in the verify mode. Passing the
  // wrong one is an argument error, found before the byte is written.
  EXPECT_EQ(SingleSigner(Sign(pki.Leaf, pki.LeafKey, {}), SIGNATURE_MODE_VERIFY),
            std::pair(EFI_INVALID_PARAMETER, UINT8{0xEE}));
}

// ---- Code 11: the signer's RSA-2048 key ---------------------------------------------------

TEST_F(SignatureServiceTest, SignerRsaKeyAnswersTheModulusOfAnRsa2048Signer) {
  const Pki &pki = Shared();
  // The embedded signer certificate alone: no chain is needed.
  for (const Bytes &pkcs7 :
       {Sign(pki.Leaf, pki.LeafKey, {}), Sign(pki.Leaf, pki.LeafKey, {}, false),
        Sign(pki.Leaf, pki.LeafKey, {pki.Inter, pki.Root}, true, true)}) {
    // No certificate is trusted here, but the digest is still needed: the signature is checked
    // against it before the key is given out, as the changed-digest refusal below shows.
    Digest32 digest = Sha256(kContent);
    const Answer answer = Check(pkcs7, nullptr, digest, PKCS7_OP_SIGNER_RSA_KEY);
    ASSERT_EQ(answer.Status, EFI_SUCCESS);
    // 2048 bits are 256 bytes, so the answer is the bare modulus. A DER integer would need a
    // leading zero byte in front of it and take 257.
    ASSERT_EQ(answer.Size, 256u);
    EXPECT_TRUE(service.HoldsAnswer(answer.Data, answer.Size));
    EXPECT_EQ(Bytes(answer.Data, answer.Data + answer.Size), pki.LeafKey.RsaModulus());
  }

  struct Refusal {
    const char *Name;
    Bytes Pkcs7;
    const Bytes *Content;
  };
  // A modulus of this key would take 384 bytes, which does not fit the 256-byte answer code 11
  // promises. Its signature is sound, so the refusal is about the size of the key.
  const Key rsa3072 = CachedKey(KeyType::Rsa3072);
  const Key ec = CachedKey(KeyType::EcP256);
  const Certificate rsa3072Cert = Issued(
      rsa3072, {.Subject = {{"CN", "RSA-3072 signer"}}, .Serial = {11}}, pki.Inter, pki.InterKey);
  const Certificate ecCert =
      Issued(ec, {.Subject = {{"CN", "EC signer"}}, .Serial = {12}}, pki.Inter, pki.InterKey);
  const Refusal refusals[] = {
      {"RSA-3072 signer", Sign(rsa3072Cert, rsa3072, {}), &kContent},
      {"EC signer", Sign(ecCert, ec, {}), &kContent},
      {"changed digest", Sign(pki.Leaf, pki.LeafKey, {}), &kOtherContent},
      {"signer not embedded",
       MakeSignedData(kContent, {.Signers = {{pki.Leaf, pki.LeafKey}},
                                 .Extra = {pki.Inter},
                                 .EmbedSignerCertificates = false}),
       &kContent},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.Name);
    Digest32 digest = Sha256(*refusal.Content);
    const Answer answer = Check(refusal.Pkcs7, nullptr, digest, PKCS7_OP_SIGNER_RSA_KEY);
    EXPECT_EQ(answer.Status, EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(answer.Unchanged);
  }
}

// ---- Code 9: the signer's identity digest -------------------------------------------------

TEST_F(SignatureServiceTest, SignerDigestIsTheCommonNameAndTheTopOfTheEmbeddedChain) {
  const Pki &pki = Shared();
  // Runs code 9 and returns a copy of the answer, since the next call reuses the service's buffer
  // and the results are compared with each other later. On a failure it returns no bytes, which
  // cannot equal a 32-byte expected digest.
  auto identity = [&](const Bytes &pkcs7, const Bytes &content = kContent) {
    Digest32 digest = Sha256(content);
    const Answer answer = Check(pkcs7, nullptr, digest, PKCS7_OP_SIGNER_DIGEST);
    EXPECT_EQ(answer.Status, EFI_SUCCESS);
    EXPECT_EQ(answer.Size, 32u);
    EXPECT_TRUE(service.HoldsAnswer(answer.Data, 32));
    return EFI_ERROR(answer.Status) ? Bytes() : Bytes(answer.Data, answer.Data + 32);
  };
  // The identity is SHA-256 over the signer's common name followed by the to-be-signed part of the
  // topmost embedded certificate. The O field of the subject and the signature on the top
  // certificate do not enter into it.
  auto expected = [](const Certificate &top) {
    const Digest32 digest = Sha256(Concat(Text("Signer"), top.TbsDer()));
    return Bytes(digest.begin(), digest.end());
  };

  const Bytes full = identity(Sign(pki.Leaf, pki.LeafKey, {pki.Inter, pki.Root}));
  EXPECT_EQ(full, expected(pki.Root));
  // The same signer under the same top: the order of the embedded certificates, unrelated
  // ones, the form, the signed attributes and the content do not matter.
  EXPECT_EQ(identity(Sign(pki.Leaf, pki.LeafKey, {pki.Other, pki.Root, pki.Inter}, false, true)),
            full);
  // The content, its digest and the order of the embedded certificates all change here, while
  // signer and top stay the same. Content and digest have to change together, or the signature
  // check would refuse the call.
  const Bytes other = MakeSignedData(
      kOtherContent, {.Signers = {{pki.Leaf, pki.LeafKey}}, .Extra = {pki.Root, pki.Inter}});
  EXPECT_EQ(identity(other, kOtherContent), full);
  // The top is what is embedded: the intermediate, or the signer itself.
  EXPECT_EQ(identity(Sign(pki.Leaf, pki.LeafKey, {pki.Inter})), expected(pki.Inter));
  // The root is embedded but the intermediate that links it to the leaf is not. The walk upward
  // stops at once, and the signer itself is the top even though a root is present.
  EXPECT_EQ(identity(Sign(pki.Leaf, pki.LeafKey, {pki.Root})), expected(pki.Leaf));
  // The same subject, serial and key under another top-level certificate of the same name.
  const Bytes twin = identity(Sign(pki.TwinLeaf, pki.LeafKey, {pki.TwinRoot}));
  EXPECT_EQ(twin, expected(pki.TwinRoot));
  // Both signers have the same common name and their top certificates the same subject, but the
  // to-be-signed part includes the public key. That is what keeps two authorities with copied
  // names apart.
  EXPECT_NE(twin, full);

  // A BMP CommonName counts by its encoded bytes.
  const Certificate bmp = SelfSigned(pki.OtherKey, {.Subject = {{"CN", "Hi", StringType::Bmp}}});
  // "Hi" is encoded as two big-endian 16-bit units, so four bytes enter the hash and not the two
  // of its UTF-8 form. The certificate is self-signed and therefore its own top.
  const Digest32 bmpDigest = Sha256(Concat({0x00, 'H', 0x00, 'i'}, bmp.TbsDer()));
  EXPECT_EQ(identity(Sign(bmp, pki.OtherKey, {})), Bytes(bmpDigest.begin(), bmpDigest.end()));

  // Refused: no CommonName, a changed digest.
  const Certificate nameless =
      Issued(pki.LeafKey, {.Subject = {{"O", "Maker"}}, .Serial = {13}}, pki.Root, pki.RootKey);
  // The nameless signer has a sound signature and chain but nothing to hash as its name, and it is
  // refused, not given a digest over an empty name. The second pair shows that code 9 also checks
  // the signature first.
  for (const auto &[pkcs7, content] :
       {std::pair{Sign(nameless, pki.LeafKey, {pki.Root}), &kContent},
        std::pair{Sign(pki.Leaf, pki.LeafKey, {pki.Inter}), &kOtherContent}}) {
    Digest32 digest = Sha256(*content);
    const Answer answer = Check(pkcs7, nullptr, digest, PKCS7_OP_SIGNER_DIGEST);
    EXPECT_EQ(answer.Status, EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(answer.Unchanged);
  }
}

TEST_F(SignatureServiceTest, AnAnswerLastsUntilTheNextCall) {
  const Pki &pki = Shared();
  const Bytes pkcs7 = Sign(pki.Leaf, pki.LeafKey, {pki.Inter});
  Digest32 digest = Sha256(kContent);
  const Answer key = Check(pkcs7, nullptr, digest, PKCS7_OP_SIGNER_RSA_KEY);
  ASSERT_EQ(key.Status, EFI_SUCCESS);
  // Copied before the second call, because afterwards key.Data no longer leads to the modulus.
  const Bytes modulus(key.Data, key.Data + key.Size);
  EXPECT_EQ(modulus, pki.LeafKey.RsaModulus());
  Digest32 again = Sha256(kContent);
  const Answer identity = Check(pkcs7, nullptr, again, PKCS7_OP_SIGNER_DIGEST);
  ASSERT_EQ(identity.Status, EFI_SUCCESS);
  // The identity digest now sits where the modulus was.
  EXPECT_EQ(identity.Data, key.Data);
  // Reading through key.Data is still valid here, as the buffer belongs to the service and not to
  // the call. Only the first 32 bytes are compared, since the identity digest that replaced them
  // is no longer than that.
  EXPECT_NE(Bytes(key.Data, key.Data + 32), Bytes(modulus.begin(), modulus.begin() + 32));
}

// The service keeps what it decoded for the calls that follow; a sequence of calls that
// changes one input at a time must get the answer each input alone would get.
TEST_F(SignatureServiceTest, WhatTheServiceKeepsNeverChangesAnAnswer) {
  const Pki &pki = Shared();
  const Bytes pkcs7 = Sign(pki.Leaf, pki.LeafKey, {pki.Inter});
  // Same length as the original and equal up to the last byte, so a kept result found by size or
  // by the leading bytes would be mistaken for the right one.
  Bytes changed = pkcs7;
  changed[changed.size() - 1] ^= 0x01; // the signature's last byte
  const Bytes root = pki.Root.Der(), other = pki.Other.Der();
  // The expected results run success, refusal, success, refusal, refusal, success, refusal. Inputs
  // return after others have come between, so neither a kept success nor a kept refusal can leak
  // into a later call unnoticed.
  const struct {
    const char *what;
    const Bytes *pkcs7;
    const Bytes *trusted;
    const Bytes *content;
    EFI_STATUS expected;
  } calls[] = {
      {"verifies", &pkcs7, &root, &kContent, EFI_SUCCESS},
      {"another digest", &pkcs7, &root, &kOtherContent, EFI_SECURITY_VIOLATION},
      {"the first digest again", &pkcs7, &root, &kContent, EFI_SUCCESS},
      {"an unrelated trusted certificate", &pkcs7, &other, &kContent, EFI_SECURITY_VIOLATION},
      {"the signature changed", &changed, &root, &kContent, EFI_SECURITY_VIOLATION},
      {"the first SignedData again", &pkcs7, &root, &kContent, EFI_SUCCESS},
      {"the changed one again", &changed, &root, &kContent, EFI_SECURITY_VIOLATION},
  };
  // The order of the rows is part of the test, and one service object handles them all. The check
  // is non-fatal so that the rest of the sequence still runs after a mismatch.
  for (const auto &call : calls) {
    Digest32 digest = Sha256(*call.content);
    EXPECT_EQ(Check(*call.pkcs7, call.trusted, digest, PKCS7_OP_VERIFY_TRUSTED).Status,
              call.expected)
        << call.what;
  }
}

// ---- Arguments ----------------------------------------------------------------------------

TEST_F(SignatureServiceTest, CheckPkcs7RefusesArgumentsItDoesNotTake) {
  const Pki &pki = Shared();
  const Bytes pkcs7 = Sign(pki.Root, pki.RootKey, {});
  const Bytes trusted = pki.Root.Der();
  // The defaults describe a call that succeeds, apart from Expected, so each row names only what
  // it changes. Pkcs7Size uses 0 to mean the real size, and the table therefore cannot express a
  // CertData size of zero.
  struct Call {
    const char *Name;
    bool NullThis = false;
    bool NullData = false;
    bool NullDigest = false;
    bool NullDataSize = false;
    UINTN DigestSize = 32;
    bool NullPkcs7 = false;
    UINTN Pkcs7Size = 0; // 0: the real size
    bool NullTrusted = false;
    UINT8 Operation = PKCS7_OP_VERIFY_TRUSTED;
    UINT32 Mode = SIGNATURE_MODE_VERIFY;
    EFI_STATUS Expected = EFI_INVALID_PARAMETER;
  };
  // Designated initializers must follow the order of the members, so a new field has to be placed
  // with the rows in mind. An unknown code gives EFI_UNSUPPORTED, not an invalid parameter. With a
  // 64-bit long, LONG_MAX is 2^63 - 1, so 1 << 63 is the first size beyond it.
  const Call calls[] = {
      {.Name = "the real call", .Expected = EFI_SUCCESS},
      {.Name = "no This", .NullThis = true},
      {.Name = "no Data", .NullData = true},
      {.Name = "Data points to null", .NullDigest = true},
      {.Name = "no DataSize", .NullDataSize = true},
      {.Name = "a 31-byte digest", .DigestSize = 31},
      {.Name = "a 48-byte digest", .DigestSize = 48},
      {.Name = "no trusted certificate for code 1", .NullTrusted = true},
      {.Name = "no trusted certificate for code 8",
       .NullTrusted = true,
       .Operation = PKCS7_OP_VERIFY_ANSWER_TRUSTED},
      {.Name = "mode 1 for code 1", .Mode = SIGNATURE_MODE_CHECK},
      {.Name = "mode 3 for code 9", .Operation = PKCS7_OP_SIGNER_DIGEST, .Mode = 3},
      {.Name = "unknown code 7", .Operation = 7, .Expected = EFI_UNSUPPORTED},
      {.Name = "unknown code 0", .Operation = 0, .Expected = EFI_UNSUPPORTED},
      {.Name = "no CertData", .NullPkcs7 = true},
      {.Name = "CertData one byte short",
       .Pkcs7Size = pkcs7.size() - 1,
       .Expected = EFI_SECURITY_VIOLATION},
      // Sizes an OpenSSL decoder cannot take are refused before anything is read.
      {.Name = "CertData size above LONG_MAX",
       .Pkcs7Size = UINTN{1} << 63,
       .Expected = EFI_SECURITY_VIOLATION},
      {.Name = "CertData size of all ones",
       .Pkcs7Size = ~UINTN{0},
       .Expected = EFI_SECURITY_VIOLATION},
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(call.Name);
    Digest32 digest = Sha256(kContent);
    UINT8 *data = call.NullDigest ? nullptr : digest.data();
    // Remembered before the call because `data` is an in/out argument. In the row where Data
    // points to null this is null as well, and the comparison then shows that no answer was put
    // there.
    UINT8 *const passed = data;
    UINTN size = call.DigestSize;
    const EFI_STATUS status = protocol->CheckPkcs7(
        call.NullThis ? nullptr : protocol, call.NullPkcs7 ? nullptr : pkcs7.data(),
        call.Pkcs7Size != 0 ? call.Pkcs7Size : pkcs7.size(),
        call.NullTrusted ? nullptr : trusted.data(), call.NullTrusted ? 0 : trusted.size(),
        call.NullData ? nullptr : &data, call.NullDataSize ? nullptr : &size, call.Operation,
        call.Mode);
    EXPECT_EQ(status, call.Expected);
    // A refused call must leave both in/out arguments as they were, whichever argument was wrong.
    // For a wrong digest size this means the wrong size itself stays in place.
    if (EFI_ERROR(status)) {
      EXPECT_EQ(data, passed);
      EXPECT_EQ(size, call.DigestSize);
    }
  }
}

// CertData that is garbage or cut short, of every size class, for every code: a failure
// status, the answer left alone. Each input sits in a buffer of exactly its size, so that
// AddressSanitizer sees any read past it.
TEST_F(SignatureServiceTest, GarbageAndTruncatedCertDataFailEveryCode) {
  const Pki &pki = Shared();
  const Bytes trusted = pki.Root.Der();
  std::vector<Bytes> inputs;
  // The seed is fixed and the C++ standard defines the generator's output, so each run tries the
  // same bytes and a failure can be repeated.
  std::mt19937 random(11);
  // The sizes sit on both sides of the points where a DER length needs another byte, such as 127
  // and 128 or 255 and 256. From 65541 bytes the four-byte header leaves 65537, too many for a
  // two-byte length.
  for (std::size_t size :
       {1u, 2u, 3u, 4u, 127u, 128u, 129u, 255u, 256u, 257u, 4095u, 65536u, 65541u}) {
    Bytes noise(size);
    for (auto &byte : noise) {
      byte = static_cast<std::uint8_t>(random());
    }
    inputs.push_back(noise);
    // The same bytes behind a SEQUENCE header that claims them all, and one claiming more.
    if (size >= 4) {
      // The header overwrites the first four noise bytes, so the total size stays the same. For
      // size 257 the body is 253 bytes: one input claims 0x00FD, which is exact, and the other
      // 0x00FE, one byte more than there is.
      Bytes framed = noise;
      const std::size_t body = size - 4;
      framed[0] = 0x30;
      framed[1] = 0x82;
      for (std::size_t claimed : {body, body + 1}) {
        // A length above 0xFFFF would be cut to its low 16 bits by the two writes below, so it is
        // skipped. This drops both framed inputs for size 65541, while 65536 still gives 65532 and
        // 65533.
        if (claimed <= 0xFFFF) {
          framed[2] = static_cast<std::uint8_t>(claimed >> 8);
          framed[3] = static_cast<std::uint8_t>(claimed);
          inputs.push_back(framed);
        }
      }
    }
  }
  // Every strict prefix of well-formed CertData, in both forms.
  for (const Bytes &whole :
       {Sign(pki.Root, pki.RootKey, {}), Sign(pki.Leaf, pki.LeafKey, {pki.Inter}, false, true)}) {
    // Lengths run from 1 to one less than the whole, because the complete input is well formed and
    // would not fail every code.
    for (std::size_t length = 1; length < whole.size(); ++length) {
      inputs.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    }
  }
  for (const Bytes &input : inputs) {
    const auto exact = std::make_unique<UINT8[]>(input.size());
    std::memcpy(exact.get(), input.data(), input.size());
    UINT8 byte = 0xEE;
    UINT8 *data = &byte;
    UINTN size = 0;
    // Code 6 is called apart from the others because it takes another mode, no trusted certificate
    // and a single byte as its data. The assertions are fatal so that one defect does not repeat
    // itself over thousands of inputs.
    ASSERT_EQ(protocol->CheckPkcs7(protocol, exact.get(), input.size(), nullptr, 0, &data, &size,
                                   PKCS7_OP_SINGLE_SIGNER, SIGNATURE_MODE_CHECK),
              EFI_SECURITY_VIOLATION)
        << "size " << input.size();
    ASSERT_EQ(byte, 0xEE);
    // Codes 9 and 11 get the trusted certificate too, although they do without one elsewhere, so
    // that one loop serves all four. The refusal has to come from the CertData either way.
    for (UINT8 operation : {PKCS7_OP_VERIFY_TRUSTED, PKCS7_OP_VERIFY_ANSWER_TRUSTED,
                            PKCS7_OP_SIGNER_DIGEST, PKCS7_OP_SIGNER_RSA_KEY}) {
      Digest32 digest = Sha256(kContent);
      // Both in/out arguments are set again for each code, since the code 6 call above used them
      // for its byte and a previous round for its own digest.
      data = digest.data();
      size = digest.size();
      ASSERT_EQ(protocol->CheckPkcs7(protocol, exact.get(), input.size(), trusted.data(),
                                     trusted.size(), &data, &size, operation,
                                     SIGNATURE_MODE_VERIFY),
                EFI_SECURITY_VIOLATION)
          << "size " << input.size() << " operation " << int(operation);
      ASSERT_EQ(data, digest.data());
      ASSERT_EQ(size, 32u);
    }
  }
}

// ---- CheckRsaSignature --------------------------------------------------------------------

TEST_F(SignatureServiceTest, CheckRsaSignatureVerifiesPkcs1OverTheDigest) {
  const Pki &pki = Shared();
  const Digest32 digest = Sha256(kContent);
  const Bytes modulus = pki.LeafKey.RsaModulus();
  const Bytes signature = SignDigest(pki.LeafKey, Digest::Sha256, digest);
  // The table passes the fixed size 256 for both, so these checks guard against reading past the
  // end of either vector.
  ASSERT_EQ(modulus.size(), 256u);
  ASSERT_EQ(signature.size(), 256u);

  struct Call {
    const char *Name;
    // Each row alters the arguments of an otherwise valid call through references to the key, the
    // hash, the signature bytes, the signature size and the mode, in that order.
    std::function<void(SIGNATURE_SERVICE_BLOB &, SIGNATURE_SERVICE_BLOB &, Bytes &, UINTN &,
                       UINT32 &)>
        Change;
    EFI_STATUS Expected;
  };
  // The rows store pointers into these vectors and arrays, so they have to outlive the loop over
  // the calls.
  const Bytes otherModulus = pki.OtherKey.RsaModulus();
  const Digest32 otherDigest = Sha256(kOtherContent);
  // The first 20 bytes of the real digest are signed as if they were a SHA-1 digest, which has
  // that length. The signature is made with the right key, so only the digest algorithm and length
  // inside it are wrong.
  const Bytes sha1Signature =
      SignDigest(pki.LeafKey, Digest::Sha1, Bytes(digest.begin(), digest.begin() + 20));
  Bytes lowModulus = modulus;
  // Clearing the top bit leaves a number below 2^2047, no longer a full 2048-bit modulus, while
  // the key still has 256 bytes. The size check therefore passes, and the refusal is a security
  // violation and not an invalid parameter.
  lowModulus[0] &= 0x7F;
  // Three kinds of failure are told apart: a signature that does not fit gives a security
  // violation, an unknown key or hash type is unsupported, and a wrong size, mode or null address
  // is an invalid parameter.
  const Call calls[] = {
      {"the real call", [](auto &, auto &, auto &, auto &, auto &) {}, EFI_SUCCESS},
      {"a changed signature", [](auto &, auto &, Bytes &s, auto &, auto &) { s[100] ^= 0x10; },
       EFI_SECURITY_VIOLATION},
      {"another key",
       [&](auto &k, auto &, auto &, auto &, auto &) { k.Bytes = otherModulus.data(); },
       EFI_SECURITY_VIOLATION},
      {"another digest",
       [&](auto &, auto &h, auto &, auto &, auto &) { h.Bytes = otherDigest.data(); },
       EFI_SECURITY_VIOLATION},
      // A signature over the same bytes taken as a SHA-1 digest: the DigestInfo differs.
      {"a SHA-1 DigestInfo", [&](auto &, auto &, Bytes &s, auto &, auto &) { s = sha1Signature; },
       EFI_SECURITY_VIOLATION},
      {"a modulus with its top bit clear",
       [&](auto &k, auto &, auto &, auto &, auto &) { k.Bytes = lowModulus.data(); },
       EFI_SECURITY_VIOLATION},
      {"key type RSA-2048/SHA-256",
       [](auto &k, auto &, auto &, auto &, auto &) { k.Algorithm = EFI_CERT_RSA2048_SHA256_GUID; },
       EFI_UNSUPPORTED},
      {"hash type SHA-1",
       [](auto &, auto &h, auto &, auto &, auto &) { h.Algorithm = EFI_CERT_SHA1_GUID; },
       EFI_UNSUPPORTED},
      {"a 255-byte key", [](auto &k, auto &, auto &, auto &, auto &) { k.Size = 255; },
       EFI_INVALID_PARAMETER},
      {"a 31-byte hash", [](auto &, auto &h, auto &, auto &, auto &) { h.Size = 31; },
       EFI_INVALID_PARAMETER},
      {"a 255-byte signature", [](auto &, auto &, auto &, UINTN &n, auto &) { n = 255; },
       EFI_INVALID_PARAMETER},
      {"mode 2", [](auto &, auto &, auto &, auto &, UINT32 &m) { m = SIGNATURE_MODE_VERIFY; },
       EFI_INVALID_PARAMETER},
      {"no key bytes", [](auto &k, auto &, auto &, auto &, auto &) { k.Bytes = nullptr; },
       EFI_INVALID_PARAMETER},
      {"no hash bytes", [](auto &, auto &h, auto &, auto &, auto &) { h.Bytes = nullptr; },
       EFI_INVALID_PARAMETER},
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(call.Name);
    // The blobs, the signature copy and the scalars are made anew for each row, so a change made
    // by one row cannot reach the next.
    SIGNATURE_SERVICE_BLOB key = {EFI_CERT_RSA2048_GUID, 256, modulus.data()};
    SIGNATURE_SERVICE_BLOB hash = {EFI_HASH_ALGORITHM_SHA256_GUID, 32, digest.data()};
    Bytes signatureBytes = signature;
    UINTN signatureSize = 256;
    UINT32 mode = SIGNATURE_MODE_CHECK;
    call.Change(key, hash, signatureBytes, signatureSize, mode);
    // The data pointer is taken only after Change has run, because assigning another signature to
    // the vector may move its storage.
    EXPECT_EQ(protocol->CheckRsaSignature(protocol, &key, &hash, signatureBytes.data(),
                                          signatureSize, mode),
              call.Expected);
  }
  SIGNATURE_SERVICE_BLOB key = {EFI_CERT_RSA2048_GUID, 256, modulus.data()};
  SIGNATURE_SERVICE_BLOB hash = {EFI_HASH_ALGORITHM_SHA256_GUID, 32, digest.data()};
  // Change can alter the arguments but not replace a pointer to one with null, so the missing
  // pointers are tried here, one at a time and with the rest of the call valid. The literal 1 is
  // the check mode.
  EXPECT_EQ(protocol->CheckRsaSignature(nullptr, &key, &hash, signature.data(), 256, 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->CheckRsaSignature(protocol, nullptr, &hash, signature.data(), 256, 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->CheckRsaSignature(protocol, &key, nullptr, signature.data(), 256, 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->CheckRsaSignature(protocol, &key, &hash, nullptr, 256, 1),
            EFI_INVALID_PARAMETER);
}

// ---- HashBuffers ----------------------------------------------------------------------------

Digest32 FromHex(const char *hex) {
  Digest32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return out;
}

TEST_F(SignatureServiceTest, HashBuffersIsSha256OfTheBuffersInOrder) {
  // The published SHA-256 of "abc" and of the empty message.
  const Digest32 abc = FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Digest32 empty =
      FromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const UINT8 a[] = {'a'};
  const UINT8 bc[] = {'b', 'c'};
  const UINT8 ab[] = {'a', 'b'};
  const UINT8 c[] = {'c'};
  const UINT8 abcBytes[] = {'a', 'b', 'c'};
  // Addresses and Lengths run in parallel and must have the same number of entries, because the
  // count passed to the service is taken from Addresses alone.
  struct Split {
    std::vector<const UINT8 *> Addresses;
    std::vector<UINTN> Lengths;
    Digest32 Expected;
  };
  const Split splits[] = {
      {{abcBytes}, {3}, abc},
      {{a, bc}, {1, 2}, abc},
      {{ab, nullptr, c}, {2, 0, 1}, abc}, // an empty buffer may have no address
      {{a, a, bc}, {1, 0, 2}, abc},
      {{bc, a}, {2, 1}, Sha256(Text("bca"))}, // the order counts
      {{}, {}, empty},
  };
  // In the row without buffers the data() of an empty vector may be null, so a count of 0 must be
  // accepted whatever the two array pointers are. The answer is then the digest of the empty
  // message.
  for (const Split &split : splits) {
    Digest32 digest{};
    ASSERT_EQ(protocol->HashBuffers(protocol, &EFI_HASH_ALGORITHM_SHA256_GUID,
                                    split.Addresses.size(), split.Addresses.data(),
                                    split.Lengths.data(), digest.data()),
              EFI_SUCCESS);
    EXPECT_EQ(digest, split.Expected);
  }

  const UINT8 *addresses[] = {a, bc};
  const UINTN lengths[] = {1, 2};
  // The null entry has length 2 here, which makes it an error. In the table above a null address
  // with length 0 is accepted, so the length decides.
  const UINT8 *missing[] = {a, nullptr};
  Digest32 digest{};
  // This GUID names SHA-256 as a kind of signature list entry and not as a hash algorithm. It is
  // refused as unsupported although the digest it stands for is the same.
  EXPECT_EQ(
      protocol->HashBuffers(protocol, &EFI_CERT_SHA256_GUID, 2, addresses, lengths, digest.data()),
      EFI_UNSUPPORTED);
  EXPECT_EQ(protocol->HashBuffers(protocol, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, missing, lengths,
                                  digest.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->HashBuffers(protocol, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, nullptr, lengths,
                                  digest.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->HashBuffers(protocol, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, addresses, nullptr,
                                  digest.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->HashBuffers(protocol, nullptr, 2, addresses, lengths, digest.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->HashBuffers(nullptr, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, addresses, lengths,
                                  digest.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->HashBuffers(protocol, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, addresses, lengths,
                                  nullptr),
            EFI_INVALID_PARAMETER);
  // The digest started as zeros and is shared by all the failing calls, so this one comparison at
  // the end covers every one of them.
  EXPECT_EQ(digest, Digest32{}); // no failed call wrote it
}

// ---- On the emulated machine ----------------------------------------------------------------

// The machine's firmware carries the service from the start unless the boot leaves it out;
// then it can be installed later, and it is the same service either way.
TEST(SignatureServiceOnTheMachine, PresentAtBootOrInstalledLate) {
  testkit::DriverMachine machine(Bytes(testkit::DriverMachine::kArea, 0xFF));
  machine.Prepare();
  void *found = machine.Firmware().FindSmmProtocol(SIGNATURE_SERVICE_PROTOCOL_GUID);
  ASSERT_NE(found, nullptr);
  // The protocol found by its GUID must be the one of the firmware's own service object, not
  // merely some non-null interface.
  EXPECT_EQ(found, machine.Firmware().SignatureService()->Protocol());

  // Preparing again restarts the same machine with the service left out. The two checks that
  // follow show that nothing registered by the first preparation is still to be found.
  machine.Prepare({.Firmware = {.InstallSignatureService = false}});
  EXPECT_EQ(machine.Firmware().FindSmmProtocol(SIGNATURE_SERVICE_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(machine.Firmware().SignatureService(), nullptr);
  // Installed after the machine was prepared, and from then on found by its GUID like one present
  // from the start. A complete code 1 verification is then run through the returned pointer, to
  // show that it works and is not only registered.
  SIGNATURE_SERVICE_PROTOCOL *late = machine.Firmware().InstallSignatureService();
  EXPECT_EQ(machine.Firmware().FindSmmProtocol(SIGNATURE_SERVICE_PROTOCOL_GUID), late);

  const Pki &pki = Shared();
  const Bytes pkcs7 = Sign(pki.Leaf, pki.LeafKey, {pki.Inter});
  const Bytes trusted = pki.Root.Der();
  Digest32 digest = Sha256(kContent);
  UINT8 *data = digest.data();
  UINTN size = digest.size();
  EXPECT_EQ(late->CheckPkcs7(late, pkcs7.data(), pkcs7.size(), trusted.data(), trusted.size(),
                             &data, &size, PKCS7_OP_VERIFY_TRUSTED, SIGNATURE_MODE_VERIFY),
            EFI_SUCCESS);
}

} // namespace
