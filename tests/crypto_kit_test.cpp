// The crypto kit makes what it is asked for: OpenSSL reads back the fields of its
// certificates, and verifies its SignedData over the content with OpenSSL's own PKCS #7 code.
#include "tests/crypto_kit.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>

namespace {

using namespace testkit::crypto;

// Builds keys, certificates, signatures and SignedData with the kit and inspects them through
// direct OpenSSL calls. The SignedData tests sign these bytes, and OpenSslVerifies supplies them
// again as the detached content, so both sides must use the same constant. Text renders a name for
// comparison. Keys come from CachedKey, so tests that ask for the same type and index share one
// key and the slow generation is not repeated.
const Bytes kContent = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's'};

// Prints in RFC 2253 form, which lists the RDNs last to first and joins the parts of a
// multi-valued one with "+". Clearing the MSB flag leaves non-ASCII bytes unescaped.
std::string Text(const X509_NAME *name) {
  BIO *bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char *data = nullptr;
  // The pointer refers to the BIO's own buffer, which has no terminator, so the text is copied by
  // length before the BIO is freed.
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

TEST(CryptoKit, CertificateCarriesTheFieldsAskedFor) {
  const Key key = CachedKey(KeyType::Rsa2048);
  const Certificate cert = SelfSigned(key, {.Subject = {{"C", "FR"},
                                                        {"O", "Maker"},
                                                        {"OU", "Unit", StringType::Default, true},
                                                        {"CN", "Name"}},
                                            .Serial = {0x80, 0x01},
                                            .NotBefore = 0,
                                            .NotAfter = 2524608000, // 2050-01-01
                                            .Basic = CaBasic(2),
                                            .KeyUsage = "critical,keyCertSign",
                                            .KeyIdentifiers = true});
  X509 *x = cert.Native();
  EXPECT_EQ(X509_get_version(x), 2);
  // Three RDNs in reverse order. Inside the joined one, DER sorts by encoding: OU=Unit (30 0B)
  // comes before O=Maker (30 0C) because it is one byte shorter, and the reversed printout
  // therefore shows O first.
  EXPECT_EQ(Text(X509_get_subject_name(x)), "CN=Name,O=Maker+OU=Unit,C=FR");
  // Counts entries, not RDNs, so the joined O and OU count as two.
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 4);
  EXPECT_EQ(Text(X509_get_issuer_name(x)), Text(X509_get_subject_name(x)));
  BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  // The serial's top bit is set, so this also shows that it was encoded as a positive number.
  EXPECT_EQ(BN_get_word(serial), 0x8001u);
  BN_free(serial);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), 0), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), 2524608000), 0);
  // 2050 is the first year past the range of UTCTime, so the type must switch here.
  EXPECT_EQ(X509_get0_notAfter(x)->type, V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(X509_get_pathlen(x), 2);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN));
  EXPECT_NE(X509_get0_subject_key_id(x), nullptr);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);

  // The DER round-trips, and the tbsCertificate is the first element inside it.
  const Bytes der = cert.Der();
  EXPECT_EQ(Certificate::FromDer(der).Der(), der);
  const Bytes tbs = cert.TbsDer();
  ASSERT_LT(tbs.size(), der.size());
  EXPECT_EQ(tbs[0], 0x30);
  EXPECT_NE(std::search(der.begin(), der.end(), tbs.begin(), tbs.end()), der.end());
  // Without its last byte the outer length runs past the end of the input, so parsing has to fail.
  EXPECT_THROW(Certificate::FromDer(Bytes(der.begin(), der.end() - 1)), std::runtime_error);
}

// The CA key is EC and the leaf key is RSA, so a mix-up of subject key and issuer key would show
// in the signature check.
TEST(CryptoKit, VersionOneCertificateIssuedByACa) {
  const Key caKey = CachedKey(KeyType::EcP256);
  const Key key = CachedKey(KeyType::Rsa3072);
  const Certificate ca = SelfSigned(caKey, {.Subject = {{"CN", "CA"}}, .Basic = CaBasic()});
  const Certificate leaf = Issued(
      key, {.Subject = {{"CN", "Leaf"}, {"emailAddress", "a@b.c"}}, .Version = 1}, ca, caKey);
  EXPECT_EQ(X509_get_version(leaf.Native()), 0);
  EXPECT_EQ(X509_get_ext_count(leaf.Native()), 0);
  // Compares the encoded names, so string types and order must match as well as the text.
  EXPECT_EQ(leaf.IssuerDer(), ca.SubjectDer());
  EXPECT_EQ(X509_verify(leaf.Native(), X509_get0_pubkey(ca.Native())), 1);
  // 3072 bits are 384 bytes; the EC point below is one form byte plus two 32-byte coordinates, 65
  // in all.
  EXPECT_EQ(key.RsaModulus().size(), 384u);
  EXPECT_EQ(key.RsaExponent(), (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(caKey.EcPoint().size(), 65u);
  EXPECT_THROW(Issued(key, {.Version = 1, .Basic = CaBasic()}, ca, caKey), std::runtime_error);
  EXPECT_THROW(caKey.RsaModulus(), std::runtime_error);
}

TEST(CryptoKit, CachedKeysAreStablePerIndex) {
  // Equal pointers show that both calls return the same OpenSSL object, not just equal key
  // material.
  EXPECT_EQ(CachedKey(KeyType::Rsa2048, 0).Native(), CachedKey(KeyType::Rsa2048, 0).Native());
  EXPECT_NE(CachedKey(KeyType::Rsa2048, 0).RsaModulus(),
            CachedKey(KeyType::Rsa2048, 1).RsaModulus());
}

// Verifies `der` over kContent with OpenSSL's PKCS #7 verification, trusting `root`.
bool OpenSslVerifies(const Bytes &der, bool contentInfo, const Certificate &root) {
  const unsigned char *cursor = der.data();
  PKCS7 *p7 = nullptr;
  if (contentInfo) {
    p7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size()));
  } else {
    PKCS7_SIGNED *sd = d2i_PKCS7_SIGNED(nullptr, &cursor, static_cast<long>(der.size()));
    if (sd != nullptr) {
      // PKCS7_verify needs a full PKCS7 object, so the bare SignedData is placed in a new one.
      // PKCS7_set_type has already allocated an empty SignedData, which is freed first to avoid a
      // leak; p7 then owns sd.
      p7 = PKCS7_new();
      PKCS7_set_type(p7, NID_pkcs7_signed);
      PKCS7_SIGNED_free(p7->d.sign);
      p7->d.sign = sd;
    }
  }
  // Leftover bytes count as a parse failure, and PKCS7_free accepts null, so one exit serves both
  // cases.
  if (p7 == nullptr || cursor != der.data() + der.size()) {
    PKCS7_free(p7);
    return false;
  }
  // The store trusts just `root`. The signer's certificate is found among those embedded in the
  // SignedData.
  X509_STORE *store = X509_STORE_new();
  X509_STORE_add_cert(store, root.Native());
  BIO *content = BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size()));
  const int ok = PKCS7_verify(p7, nullptr, store, content, nullptr, PKCS7_BINARY);
  BIO_free(content);
  X509_STORE_free(store);
  PKCS7_free(p7);
  return ok == 1;
}

TEST(CryptoKit, SignedDataVerifiesWithOpenSsl) {
  const Key rootKey = CachedKey(KeyType::Rsa2048, 0);
  const Key signerKey = CachedKey(KeyType::Rsa2048, 1);
  const Certificate root = SelfSigned(rootKey, {.Subject = {{"CN", "Root"}}, .Basic = CaBasic()});
  // Root and signer both have the issuer name CN=Root. PKCS #7 identifies a signer by issuer and
  // serial, so serial 2 keeps it distinct from the root's default of 1.
  const Certificate signer =
      Issued(signerKey, {.Subject = {{"CN", "Signer"}}, .Serial = {2}}, root, rootKey);
  for (bool attributes : {true, false}) {
    for (bool contentInfo : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "attributes " << attributes << " ContentInfo " << contentInfo);
      const Bytes der = MakeSignedData(kContent, {.Signers = {{signer, signerKey}},
                                                  .SignedAttributes = attributes,
                                                  .ContentInfo = contentInfo});
      EXPECT_TRUE(OpenSslVerifies(der, contentInfo, root));
      // The other form does not parse as this one.
      EXPECT_FALSE(OpenSslVerifies(der, !contentInfo, root));
    }
  }
  // Another root does not verify it.
  const Certificate other =
      SelfSigned(CachedKey(KeyType::Rsa2048, 2), {.Subject = {{"CN", "Root"}}});
  // `other` has the expected issuer name but a different key, so a match by name is not enough to
  // pass.
  EXPECT_FALSE(
      OpenSslVerifies(MakeSignedData(kContent, {.Signers = {{signer, signerKey}}}), false, other));
}

TEST(CryptoKit, SignedDataShapes) {
  const Key key = CachedKey(KeyType::Rsa2048, 0);
  const Key key2 = CachedKey(KeyType::EcP256, 0);
  const Certificate cert = SelfSigned(key, {.Subject = {{"CN", "One"}}});
  const Certificate cert2 = SelfSigned(key2, {.Subject = {{"CN", "Two"}}});
  // The caller owns the result and releases it with PKCS7_SIGNED_free. The parsed structure does
  // not point into `der`, so a temporary may be passed.
  auto parse = [](const Bytes &der) {
    const unsigned char *cursor = der.data();
    return d2i_PKCS7_SIGNED(nullptr, &cursor, static_cast<long>(der.size()));
  };
  PKCS7_SIGNED *two = parse(MakeSignedData(
      kContent, {.Signers = {{cert, key}, {cert2, key2, Digest::Sha384}}, .Extra = {cert}}));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(two->signer_info), 2);
  // Two signer certificates plus the extra one. The extra repeats the first signer's, and the
  // repeat is kept.
  EXPECT_EQ(sk_X509_num(two->cert), 3);
  // DER orders the SignerInfos of the SET; both digests are there.
  const int first =
      OBJ_obj2nid(sk_PKCS7_SIGNER_INFO_value(two->signer_info, 0)->digest_alg->algorithm);
  const int second =
      OBJ_obj2nid(sk_PKCS7_SIGNER_INFO_value(two->signer_info, 1)->digest_alg->algorithm);
  // The sum and the inequality together accept the two digests in either order.
  EXPECT_EQ(first + second, NID_sha256 + NID_sha384);
  EXPECT_NE(first, second);
  EXPECT_EQ(two->contents->d.ptr, nullptr); // detached
  PKCS7_SIGNED_free(two);

  PKCS7_SIGNED *bare = parse(MakeSignedData(kContent, {.Signers = {{cert, key}},
                                                       .EmbedSignerCertificates = false,
                                                       .SignedAttributes = false,
                                                       .Detached = false}));
  ASSERT_NE(bare, nullptr);
  // The count is -1 for a missing stack and 0 for an empty one, so the test accepts both.
  EXPECT_LE(sk_X509_num(bare->cert), 0); // absent
  EXPECT_LE(sk_X509_ATTRIBUTE_num(sk_PKCS7_SIGNER_INFO_value(bare->signer_info, 0)->auth_attr), 0);
  ASSERT_NE(bare->contents->d.data, nullptr);
  EXPECT_EQ(bare->contents->d.data->length, static_cast<int>(kContent.size()));
  PKCS7_SIGNED_free(bare);

  // With no signers the result must still parse, with an empty set of SignerInfos.
  PKCS7_SIGNED *none = parse(MakeSignedData(kContent, {.Signers = {}}));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(sk_PKCS7_SIGNER_INFO_num(none->signer_info), 0);
  PKCS7_SIGNED_free(none);
}

TEST(CryptoKit, DigestsAndRawSignatures) {
  const std::string abc = "abc";
  const Bytes message(abc.begin(), abc.end());
  const auto digest = Sha256(message);
  // The first and last bytes of the well-known SHA-256 test value for "abc".
  EXPECT_EQ(digest[0], 0xBA);
  EXPECT_EQ(digest[31], 0xAD);
  EXPECT_EQ(Hash(Digest::Sha384, message).size(), 48u);
  const Key key = CachedKey(KeyType::Rsa2048);
  const Bytes signature = SignDigest(key, Digest::Sha256, digest);
  EXPECT_EQ(signature.size(), 256u);
  EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key.Native(), nullptr);
  EVP_PKEY_verify_init(context);
  EVP_PKEY_CTX_set_signature_md(context, EVP_sha256());
  // Verification gets the digest, as SignDigest did, so neither side hashes the message again.
  EXPECT_EQ(
      EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(), digest.size()),
      1);
  EVP_PKEY_CTX_free(context);
}

} // namespace
