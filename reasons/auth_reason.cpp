// The authenticated-write check told in words. The request is read as the driver's check reads
// it, in the same order (auth/authenticated_write.cpp), with the driver's own functions and
// tables where they are public (the class rule, the time conversion, the custom-mode rule,
// the signature-list reader and validator), and the signer is looked at over OpenSSL with the
// host's signature service, which verifies exactly as the driver's does.
#include "reasons/auth_reason.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "auth/auth_state.h"
#include "auth/auth_variable_class.h"
#include "auth/authenticated_write.h"
#include "auth/custom_mode.h"
#include "auth/der/time_to_seconds.h"
#include "auth/signature_lists.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "efi/signature_guids.h"
#include "host/openssl_signature_service.h"
#include "host/owned.h"
#include "host/text.h"
#include "reasons/attribute_text.h"
#include "reasons/guid_choice.h"
#include "store/lookup.h"

namespace {

using host::Owned;
using Bytes = std::vector<UINT8>;

// Length of a SHA-256 digest. DriverTrustsSigner also demands this size of the signer digest
// before it compares 32 bytes against the stored KeyDigest.
constexpr UINT64 kDigestSize = 32;

// Width is the minimum number of digits and pads with zeros: Hex(5, 2) gives "0x05", Hex(5) gives
// "0x5".
std::string Hex(UINT64 value, int width = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

std::string Name(const WriteRequest &request) {
  return Ucs2ToUtf8(request.name);
}

// ---- Certificates ------------------------------------------------------------------------

struct CertificateText {
  // Stays false when the bytes do not parse as X.509. The digest is filled in regardless, so such
  // an entry can still be identified by its sha256.
  bool read = false;
  std::string subject; // RFC 2253, as `secureboot --json` shows it
  std::string sha256;  // of the DER
};

// Hashes the raw bytes before parsing them, so a failed parse returns with sha256 set, read false
// and an empty subject.
CertificateText DescribeCertificate(const UINT8 *der, UINT64 size) {
  CertificateText out;
  UINT8 digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der, size, digest, &length, EVP_sha256(), nullptr) == 1) {
    out.sha256 = HexString(digest, length);
  }
  // d2i_X509 advances the pointer it is given, so it works on a copy and leaves der alone.
  const unsigned char *p = der;
  Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!cert) {
    return out;
  }
  out.read = true;
  Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  // Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F unescaped, so a non-ASCII subject stays
  // readable. With these flags the call reports failure as a negative value, hence the test
  // against 0; on failure the subject stays empty.
  if (bio && X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0,
                                XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char *text = nullptr;
    // The text belongs to the BIO and is not null-terminated, so it is copied out by length before
    // the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &text);
    out.subject.assign(text, static_cast<size_t>(n));
  }
  return out;
}

// Covers three cases: bytes that are no certificate, a certificate with an empty subject, and the
// usual "subject (sha256 ...)". The digest is given in each, since two certificates can share a
// subject.
std::string Shown(const CertificateText &cert) {
  if (!cert.read) {
    return "an entry that is no certificate (sha256 " + cert.sha256 + ")";
  }
  return (cert.subject.empty() ? std::string("a certificate without subject") : cert.subject) +
         " (sha256 " + cert.sha256 + ")";
}

// True when `issuer`'s key signed `subject` and its subject is the subject's issuer name.
bool IssuedBy(const Bytes &issuerDer, const Bytes &subjectDer) {
  // Both sides must parse. p is reused for the second parse because the first has moved it past
  // the issuer's DER.
  const unsigned char *p = issuerDer.data();
  Owned<X509, X509_free> issuer(d2i_X509(nullptr, &p, static_cast<long>(issuerDer.size())));
  p = subjectDer.data();
  Owned<X509, X509_free> subject(d2i_X509(nullptr, &p, static_cast<long>(subjectDer.size())));
  if (!issuer || !subject) {
    return false;
  }
  // The key is borrowed from the issuer certificate and must not be freed here. X509_verify can
  // also return a negative value on error, so only 1 counts as signed. Validity dates and
  // extensions play no part in this test.
  EVP_PKEY *key = X509_get0_pubkey(issuer.get());
  return key != nullptr &&
         X509_NAME_cmp(X509_get_subject_name(issuer.get()), X509_get_issuer_name(subject.get())) ==
             0 &&
         X509_verify(subject.get(), key) == 1;
}

// ---- Key variables -----------------------------------------------------------------------

struct KeyEntry {
  EFI_GUID type{};
  Bytes data;
};

// The entries of a stored key variable, list by list, as the driver reads them in place.
std::vector<KeyEntry> StoredEntries(const CHAR16 *name, const EFI_GUID &guid, bool *found) {
  // A variable that cannot be read and one with no data both give found = false and no entries. A
  // variable that is there but whose first list cannot be read gives found = true with no entries,
  // and callers word the two cases differently.
  std::vector<KeyEntry> entries;
  UINT8 *data = nullptr;
  UINT64 size = 0;
  *found =
      !EFI_ERROR(PeekVariable(name, &guid, nullptr, &data, &size)) && data != nullptr && size != 0;
  if (!*found) {
    return entries;
  }
  UINT64 offset = 0;
  SignatureListView list;
  // Each round hands the reader what is left after the lists already taken and moves on by
  // ListSize. The walk stops at the first position where no list can be read, keeping the entries
  // gathered so far.
  while (ReadSignatureList(data + offset, size - offset, &list)) {
    for (UINT64 i = 0; i < list.EntryCount; ++i) {
      // The entry bytes are copied, so the result does not depend on the store memory that
      // PeekVariable pointed into.
      entries.push_back(
          {list.Type, Bytes(list.EntryData(i), list.EntryData(i) + list.EntryDataSize())});
    }
    offset += list.ListSize;
  }
  return entries;
}

// "KEK (CN=a, CN=b)", the X.509 entries of a database variable by subject.
std::string Subjects(const char *label, const std::vector<KeyEntry> &entries, bool found) {
  if (!found) {
    return std::string(label) + " (not set)";
  }
  std::string out;
  // Counts X.509 entries alone, so a database holding nothing but hashes or RSA keys reads "(no
  // X.509 entry)". An X.509 entry that does not parse is still counted and named as unreadable.
  size_t count = 0;
  for (const KeyEntry &entry : entries) {
    if (entry.type == EFI_CERT_X509_GUID) {
      const CertificateText cert = DescribeCertificate(entry.data.data(), entry.data.size());
      out += (count++ == 0 ? "" : "; ") + (cert.read ? cert.subject : "an unreadable entry");
    }
  }
  return std::string(label) + (count == 0 ? " (no X.509 entry)" : " (" + out + ")");
}

// ---- The signature -----------------------------------------------------------------------

// The digest the driver computes for a time-based write with `effective` attributes.
Bytes WriteDigest(const WriteRequest &request, UINT32 effective, UINT64 descriptorSize) {
  // The attributes are hashed as four little-endian bytes, whatever the byte order of the host.
  UINT8 attributes[4];
  WriteU32(attributes, effective);
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  Bytes digest(kDigestSize);
  unsigned int length = 0;
  // The hash covers the name without its terminator, the GUID, the attributes, the 16-byte time
  // stamp and the payload, in that order. For "PK" that is 4 + 16 + 4 + 16 bytes and then the
  // payload. The certificate part between time stamp and payload is skipped, since a signature
  // cannot cover itself. The caller must have checked that descriptorSize does not exceed the data
  // size.
  const UINT8 *stamp = request.data.data();
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), request.name.data(), request.name.size() * 2) != 1 ||
      EVP_DigestUpdate(context.get(), &request.guid, sizeof(EFI_GUID)) != 1 ||
      EVP_DigestUpdate(context.get(), attributes, 4) != 1 ||
      EVP_DigestUpdate(context.get(), stamp, AUTH_TIME_STAMP_SIZE) != 1 ||
      EVP_DigestUpdate(context.get(), stamp + descriptorSize,
                       request.data.size() - descriptorSize) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    // An empty digest stands for an OpenSSL failure; SignatureCovers and DriverTrustsSigner both
    // take it as not verified.
    return {};
  }
  return digest;
}

// True when the signature of certData verifies over `digest` with the embedded signer
// certificate `signer`: the service's own verification, with that certificate as the trust.
bool SignatureCovers(const UINT8 *certData, UINT64 certSize, const Bytes &signer, Bytes digest) {
  // digest is taken by value because the service receives a writable pointer to it as its answer
  // buffer. The caller's bytes are not touched.
  if (digest.empty()) {
    return false;
  }
  OpenSslSignatureService service;
  SIGNATURE_SERVICE_PROTOCOL *protocol = service.Protocol();
  UINT8 *answer = digest.data();
  UINTN answerSize = digest.size();
  return !EFI_ERROR(protocol->CheckPkcs7(protocol, certData, certSize, signer.data(), signer.size(),
                                         &answer, &answerSize, PKCS7_OP_VERIFY_ANSWER_TRUSTED,
                                         SIGNATURE_MODE_VERIFY));
}

// What the platform key holds, said for a signer that is not it.
std::string AgainstPlatformKey(const Bytes &signer, const CertificateText &signerText) {
  // Tells the cases apart in order: no usable entry, an RSA-2048 key, a type that verifies
  // nothing, a PK certificate that issued the signer, and last a PK that is simply another
  // certificate. The issuer case must come before the last one, which would otherwise hide the
  // more useful reason.
  bool found = false;
  const std::vector<KeyEntry> pk = StoredEntries(u"PK", EFI_GLOBAL_VARIABLE, &found);
  if (!found || pk.empty()) {
    return "PK holds no usable entry";
  }
  // Only the first entry of PK's first list counts.
  const KeyEntry &entry = pk.front();
  if (entry.type == EFI_CERT_RSA2048_GUID) {
    return "PK holds an RSA-2048 key, not the key of " + signerText.subject;
  }
  if (!(entry.type == EFI_CERT_X509_GUID)) {
    return "PK's first list is of type " + GuidToString(entry.type) +
           ", which verifies no signature (only an X.509 certificate or an RSA-2048 key does)";
  }
  const CertificateText pkText = DescribeCertificate(entry.data.data(), entry.data.size());
  if (IssuedBy(entry.data, signer)) {
    return "the signer is a certificate PK (" + pkText.subject +
           ") issued, offered as PK: a write checked against PK must be signed by the PK "
           "certificate itself";
  }
  return "PK holds " + Shown(pkText);
}

// Why a signature the driver required did not verify.
std::string SignerReason(const WriteRequest &request, AuthClass authClass, UINT32 effective,
                         UINT64 descriptorSize, UINT32 length, bool exists) {
  // Runs after the shape checks of ExplainAuthenticatedWrite, which guarantee length >= 24, so the
  // subtraction below cannot wrap. The reasons go from the container outwards: parseable
  // SignedData, one signer, an embedded certificate, a digest that matches, and only then who the
  // signer is.
  const UINT8 *certData = request.data.data() + MIN_TIME_BASED_DESCRIPTOR_SIZE;
  const UINT64 certSize = length - WIN_CERTIFICATE_GUID_HEADER_SIZE;
  SignedDataSigners signers;
  if (!ReadSignedDataSigners(certData, certSize, &signers)) {
    return "the CertData at byte 40 (" + std::to_string(certSize) +
           " bytes) is no PKCS #7 SignedData";
  }
  if (signers.signerInfos != 1) {
    return "the SignedData holds " + std::to_string(signers.signerInfos) +
           " SignerInfos; the driver takes exactly one signer";
  }
  if (signers.signer.empty()) {
    return "the signer's certificate is not embedded in the SignedData";
  }
  const CertificateText signerText =
      DescribeCertificate(signers.signer.data(), signers.signer.size());
  const std::string signedBy = "signed by " + Shown(signerText);
  // Separates a signature that does not match this write from a sound one by the wrong signer.
  // Everything after this block may assume that the signature covers the write.
  if (!SignatureCovers(certData, certSize, signers.signer,
                       WriteDigest(request, effective, descriptorSize))) {
    // Tries the digest again with only the append bit flipped, to recognise a file signed for the
    // other kind of write. With effective 0x27 (NV,BS,RT,AT), other is 0x67; if that verifies, the
    // file was signed for an append and the advice is to add AP.
    const UINT32 other = effective ^ EFI_VARIABLE_APPEND_WRITE;
    if (SignatureCovers(certData, certSize, signers.signer,
                        WriteDigest(request, other, descriptorSize))) {
      const bool signedForAppend = (other & EFI_VARIABLE_APPEND_WRITE) != 0;
      return "the descriptor was signed for attributes " + AttributeText(other) +
             ", the write carries " + AttributeText(effective) + ": " +
             (signedForAppend ? "it was signed for an append, so write it with AP"
                              : "it was signed for a replacement, so write it without AP");
    }
    return "the signature (" + signedBy +
           ") does not cover this write: it was made over "
           "another name, GUID, attributes, time stamp or payload than " +
           Name(request) + " " + GuidToString(request.guid) + " with " + AttributeText(effective);
  }
  bool found = false;
  // The signature is known to match here, so what remains is that the class does not accept this
  // signer. Each case names the keys that DriverTrustsSigner tries for the same class; the two
  // switches must be kept in step.
  switch (authClass) {
  case AuthClass::PlatformKey:
  case AuthClass::KeyExchangeKey:
    return signedBy + ", but " + Name(request) +
           " must be signed by PK: " + AgainstPlatformKey(signers.signer, signerText);
  case AuthClass::SignatureDatabase: {
    const std::vector<KeyEntry> kek = StoredEntries(u"KEK", EFI_GLOBAL_VARIABLE, &found);
    return signedBy +
           ", which is neither a KEK entry nor chained to one, nor PK: the signers "
           "that could sign it are " +
           Subjects("KEK", kek, found) + " and PK; " +
           AgainstPlatformKey(signers.signer, signerText);
  }
  case AuthClass::OsRecoveryVariable: {
    const std::vector<KeyEntry> dbr =
        StoredEntries(u"dbr", EFI_IMAGE_SECURITY_DATABASE_GUID, &found);
    // The dbr text must be built before the KEK lookup, because both lookups write their result to
    // the same found variable.
    const std::string dbrText = Subjects("dbr", dbr, found);
    const std::vector<KeyEntry> kek = StoredEntries(u"KEK", EFI_GLOBAL_VARIABLE, &found);
    return signedBy + ", which is no entry of dbr, KEK or PK: the signers that could sign it are " +
           dbrText + ", " + Subjects("KEK", kek, found) + " and PK; " +
           AgainstPlatformKey(signers.signer, signerText);
  }
  case AuthClass::PrivateVariable:
    return exists ? signedBy + ", not by the signer that created " + Name(request) +
                        " (a variable of its own keeps the signer it was created with)"
                  : signedBy + ": the signer has no CommonName to identify it by";
  }
  return {};
}

// True when the driver's own verification takes the signer: the checks of its class against
// PK and the database variables as they stand, over the digest the driver computes.
bool DriverTrustsSigner(const WriteRequest &request, AuthClass authClass, UINT32 effective,
                        UINT64 descriptorSize, UINT32 length, bool exists,
                        const AuthInfo &authInfo) {
  // CertData starts at byte 40, after the time stamp and the 24-byte certificate header. As in
  // SignerReason, length must already be known to be at least 24.
  const UINT8 *certData = request.data.data() + MIN_TIME_BASED_DESCRIPTOR_SIZE;
  const UINT64 certSize = length - WIN_CERTIFICATE_GUID_HEADER_SIZE;
  Bytes digest = WriteDigest(request, effective, descriptorSize);
  SIGNATURE_SERVICE_PROTOCOL *service = AuthVariables().SignatureService;
  if (digest.empty() || service == nullptr) {
    return false;
  }
  // The single-signer query answers with one byte, 1 meaning exactly one signer. It is asked
  // before any trust check, so a SignedData with several signers is refused for every class.
  UINT8 single = 0;
  UINT8 *answer = &single;
  UINTN answerSize = 1;
  if (EFI_ERROR(service->CheckPkcs7(service, certData, certSize, nullptr, 0, &answer, &answerSize,
                                    PKCS7_OP_SINGLE_SIGNER, SIGNATURE_MODE_CHECK)) ||
      answer == nullptr || *answer != 1) {
    return false;
  }
  const auto byDatabase = [&](const CHAR16 *name, const EFI_GUID *guid) {
    // The verifier takes a writable digest pointer, so each attempt gets its own copy. Otherwise a
    // later attempt, such as PK after KEK, could start from altered bytes.
    Bytes copy = digest;
    return !EFI_ERROR(
        VerifyWithSignatureDatabase(name, guid, certData, certSize, copy.data(), copy.size()));
  };
  const auto byPlatformKey = [&] {
    Bytes copy = digest;
    return !EFI_ERROR(VerifyWithPlatformKey(certData, certSize, copy.data(), copy.size()));
  };
  switch (authClass) {
  case AuthClass::PlatformKey:
  case AuthClass::KeyExchangeKey:
    return byPlatformKey();
  case AuthClass::SignatureDatabase:
    // The attempts stop at the first key that verifies; PK is the fallback when no KEK entry does.
    return byDatabase(u"KEK", &EFI_GLOBAL_VARIABLE) || byPlatformKey();
  case AuthClass::OsRecoveryVariable:
    return byDatabase(u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID) ||
           byDatabase(u"KEK", &EFI_GLOBAL_VARIABLE) || byPlatformKey();
  case AuthClass::PrivateVariable: {
    // The answer buffer serves both ways: it goes in holding the write's digest and comes back
    // holding the signer's digest. For an existing variable that must equal the stored KeyDigest;
    // for a new one there is nothing to compare with, so a signature that verifies is enough.
    answer = digest.data();
    answerSize = digest.size();
    return !EFI_ERROR(service->CheckPkcs7(service, certData, certSize, nullptr, 0, &answer,
                                          &answerSize, PKCS7_OP_SIGNER_DIGEST,
                                          SIGNATURE_MODE_VERIFY)) &&
           answer != nullptr && answerSize == kDigestSize &&
           (!exists || std::memcmp(answer, authInfo.KeyDigest, kDigestSize) == 0);
  }
  }
  return false;
}

// ---- The time stamp ----------------------------------------------------------------------

std::string StampText(const UINT8 *stamp) {
  // Prints the raw fields without judging them, so an invalid stamp can be shown too. The year is
  // two little-endian bytes and the rest one byte each: E8 07 03 0F 0A 1E 00 reads "2024-03-15
  // 10:30:00".
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", ReadU16(stamp), stamp[2],
                stamp[3], stamp[4], stamp[5], stamp[6]);
  return text;
}

// The first field of an EFI_TIME out of the driver's range, in words.
std::string InvalidField(const UINT8 *stamp) {
  const UINT32 year = ReadU16(stamp);
  // Tested before the table, so a zero month is named with its likely cause even when the year is
  // also out of range.
  if (stamp[2] == 0) {
    return "Month 0 (months run 1 to 12; sbvarsign writes a 0-based month, so every file it "
           "signs in January carries Month 0: sign it again with sign-efi-sig-list -t, or "
           "outside January)";
  }
  struct Field {
    const char *name;
    UINT32 value, low, high;
  };
  const Field fields[] = {{"Year", year, 1970, 0xFFFF}, {"Month", stamp[2], 1, 12},
                          {"Day", stamp[3], 1, 31},     {"Hour", stamp[4], 0, 23},
                          {"Minute", stamp[5], 0, 59},  {"Second", stamp[6], 0, 60}};
  for (const Field &field : fields) {
    if (field.value < field.low || field.value > field.high) {
      return std::string(field.name) + " " + std::to_string(field.value) + " (from " +
             std::to_string(field.low) + " to " + std::to_string(field.high) + ")";
    }
  }
  // Reached when each field lies within its own range and yet the time conversion refused the
  // whole.
  return "a field out of range";
}

} // namespace

// Falls back to the bare number of seconds when the value cannot be expressed as a calendar date.
// DateText(86400) gives "1970-01-02 00:00:00 UTC".
std::string DateText(UINT64 seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) {
    return std::to_string(seconds) + " s";
  }
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Returns no value when the write is not an authenticated one, EFI_SUCCESS with empty text when no
// check objects, and otherwise the status and reason of the first check that fails. The order
// matters twice over: it decides which reason is reported, and later steps rely on sizes and
// fields that earlier ones have checked.
std::optional<CheckReason> ExplainAuthenticatedWrite(const WriteRequest &request, bool exists,
                                                     const AuthInfo &authInfo) {
  const UINT32 requested = request.attributes;
  // Read whether or not exists is set, so the AuthInfo passed for a missing variable must carry no
  // authentication bits. Otherwise the write would be judged as one to an authenticated variable.
  const UINT32 storedBits = authInfo.AuthFlags & VARIABLE_AUTH_BITS;
  const std::string name = Name(request);
  if (requested & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) {
    return CheckReason{EFI_UNSUPPORTED,
                       "the write carries AW (counter-based authentication), which the driver no "
                       "longer accepts: only time-based authenticated writes (AT) create or change "
                       "a variable"};
  }
  if ((requested & VARIABLE_AUTH_BITS) == 0 && storedBits == 0) {
    return std::nullopt; // not an authenticated write
  }
  // Attributes of 0 are let through here, as a delete may carry none. A plain write with 0x07 to a
  // variable stored with AT (0x20) shares no bit with it and is refused.
  if (storedBits != 0 && requested != 0 && (requested & storedBits) == 0) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       name + " is stored as " +
                           (storedBits & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS
                                ? std::string("a time-based authenticated variable (AT)")
                                : std::string("a counter-based authenticated variable (AW)")) +
                           "; a write must carry the same kind, and the write's attributes " +
                           AttributeText(requested) + " do not"};
  }
  const std::span<const UINT8> data = request.data;
  if (data.empty()) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       name + " is an authenticated variable: a write or delete needs an "
                              "EFI_VARIABLE_AUTHENTICATION_2 descriptor (a signed .auth file), "
                              "and this one carries no data"};
  }
  if (AuthVariables().SignatureService == nullptr) {
    return CheckReason{EFI_UNSUPPORTED,
                       "the platform's signature service is not there, so the driver verifies "
                       "no authenticated write"};
  }
  // Adds the stored authentication bits, so a delete with attributes 0 of a variable stored with
  // AT is checked as 0x20. This combined value, not the requested one, goes into the digest.
  const UINT32 effective = requested | storedBits;
  // Requests carrying AW or sharing no bit with the stored kind have been refused above, so this
  // is left for attributes of 0 on a counter-based variable.
  if ((effective & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       name + " is a counter-based variable: only its deletion with a newer "
                              "count signed by its key is accepted"};
  }

  // The descriptor's shape.
  const UINT64 size = data.size();
  // Makes the fixed-offset reads up to byte 40 valid, and keeps the subtraction of the time stamp
  // size below from wrapping.
  if (size < MIN_TIME_BASED_DESCRIPTOR_SIZE) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       "the data is " + std::to_string(size) +
                           " bytes, shorter than the 40 bytes an EFI_VARIABLE_AUTHENTICATION_2 "
                           "descriptor begins with (EFI_TIME, then the WIN_CERTIFICATE_UEFI_GUID "
                           "header): it is no signed descriptor"};
  }
  const UINT32 length = ReadU32(data.data() + 16);
  const UINT16 certificateType = ReadU16(data.data() + 22);
  EFI_GUID certType;
  std::memcpy(&certType, data.data() + 24, sizeof certType);
  // dwLength counts the 24-byte header and CertData but not the time stamp. This bound keeps
  // descriptorSize within the data, so payloadSize cannot wrap.
  if (length > size - AUTH_TIME_STAMP_SIZE) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       "the descriptor is malformed: dwLength at byte 16 is " +
                           std::to_string(length) + ", more than the " +
                           std::to_string(size - AUTH_TIME_STAMP_SIZE) +
                           " bytes after the time stamp"};
  }
  // A smaller length would make the CertData size, length minus 24, wrap to a huge number in the
  // signer checks.
  if (length < WIN_CERTIFICATE_GUID_HEADER_SIZE) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       "the descriptor is malformed: dwLength at byte 16 is " +
                           std::to_string(length) +
                           ", less than the 24 bytes of its own WIN_CERTIFICATE_UEFI_GUID header"};
  }
  if (certificateType != WIN_CERT_TYPE_EFI_GUID) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       "the descriptor is malformed: wCertificateType at byte 22 is " +
                           Hex(certificateType, 4) + ", not WIN_CERT_TYPE_EFI_GUID (0x0EF1)"};
  }
  if (!(certType == EFI_CERT_TYPE_PKCS7_GUID)) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       "the descriptor is malformed: CertType at byte 24 is " +
                           GuidToString(certType) + ", not EFI_CERT_TYPE_PKCS7_GUID " +
                           GuidToString(EFI_CERT_TYPE_PKCS7_GUID)};
  }
  // With 1000 bytes of data and dwLength 900, the descriptor takes 916 bytes and the payload is
  // the last 84.
  const UINT64 descriptorSize = AUTH_TIME_STAMP_SIZE + length;
  const UINT64 payloadSize = size - descriptorSize;

  // The time stamp.
  const UINT8 *stamp = data.data();
  const bool append = (requested & EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool customMode = CustomModeActive();
  // Deleting an existing variable in custom mode, that is, a write without payload. It skips the
  // time stamp checks and, for a private variable, the signature as well.
  const bool stampBypass = customMode && exists && payloadSize == 0;
  if (!stampBypass) {
    UINT64 seconds = 0;
    const bool valid = !EFI_ERROR(
        TimeToSeconds(ReadU16(stamp), stamp[2], stamp[3], stamp[4], stamp[5], stamp[6], &seconds));
    // An invalid date is tolerated in an append, and also when the seven date and time bytes are
    // all 0; that zero stamp counts as 0 seconds below.
    if (!valid && !append) {
      bool zero = true;
      for (UINT64 i = 0; i < 7; ++i) {
        zero = zero && stamp[i] == 0;
      }
      if (!zero) {
        return CheckReason{EFI_SECURITY_VIOLATION, "the time stamp " + StampText(stamp) +
                                                       " is no valid date: " + InvalidField(stamp)};
      }
    }
    if (!append) {
      for (UINT64 i = 7; i < AUTH_TIME_STAMP_SIZE; ++i) {
        if (stamp[i] != 0) {
          return CheckReason{EFI_SECURITY_VIOLATION,
                             "the time stamp's Pad1, Nanosecond, TimeZone, Daylight and Pad2 "
                             "(bytes 7 to 15) must be 0 outside an append; byte " +
                                 std::to_string(i) + " is " + Hex(stamp[i], 2)};
        }
      }
      // The stamp must be strictly newer: with 1000 stored, 1000 is refused and 1001 passes. A
      // zero stamp can therefore create a variable but not replace one. Appends skip this
      // comparison, so they may carry an older stamp.
      if (exists && (valid ? seconds : 0) <= authInfo.AuthStamp) {
        return CheckReason{EFI_SECURITY_VIOLATION,
                           "the time stamp " + (valid ? DateText(seconds) : StampText(stamp)) +
                               " is not newer than the stored one, " +
                               DateText(authInfo.AuthStamp) +
                               ": a descriptor replayed or older than the value it replaces"};
      }
    }
  }

  // The class and the signature.
  const AuthClass authClass = AuthVariableClass(request.name.c_str(), &request.guid);
  bool signatureRequired = false;
  if (authClass == AuthClass::PrivateVariable) {
    signatureRequired = !stampBypass;
  } else {
    // Tested on key variables before the signature, so a missing NV is reported even when the
    // signature would fail too.
    if ((effective & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return CheckReason{EFI_INVALID_PARAMETER,
                         name +
                             " is a key variable of Secure Boot and must be non-volatile: "
                             "the attributes " +
                             AttributeText(effective) + " lack NV"};
    }
    // Key variables need no valid signature while no PK is enrolled or while custom mode is
    // active, though the descriptor must still be well formed. Private variables do not depend on
    // either state, apart from the custom-mode delete.
    signatureRequired = PkEnrolled() && !customMode;
  }
  // The real verification decides; SignerReason runs only after a refusal, to find words for it.
  if (signatureRequired && !DriverTrustsSigner(request, authClass, effective, descriptorSize,
                                               length, exists, authInfo)) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       SignerReason(request, authClass, effective, descriptorSize, length, exists)};
  }

  // The payload of a key variable.
  if (payloadSize == 0 || !IsKeyClass(authClass) || authClass == AuthClass::OsRecoveryVariable) {
    return CheckReason{EFI_SUCCESS, {}};
  }
  const UINT8 *payload = data.data() + descriptorSize;
  if (payloadSize > SIGNATURE_PAYLOAD_MAX_SIZE) {
    return CheckReason{EFI_SECURITY_VIOLATION,
                       "the payload after the descriptor is " + std::to_string(payloadSize) +
                           " bytes, more than the " + Hex(SIGNATURE_PAYLOAD_MAX_SIZE) +
                           " a key variable holds"};
  }
  UINT64 offset = 0;
  // Counts lists from 1 for the message, so a value still at 1 after the loop means that no whole
  // list was found.
  size_t index = 1;
  // Comparing the remaining bytes first ensures that the type and the three size fields can be
  // read from p.
  while (payloadSize - offset >= SIGNATURE_LIST_HEADER_SIZE) {
    const UINT8 *p = payload + offset;
    const UINT32 listSize = ReadU32(p + 16);
    // A list that claims more bytes than remain ends the walk instead of being reported as
    // malformed. If it is the first one, the test after the loop refuses the payload; after a
    // whole list, the remainder is ignored.
    if (listSize > payloadSize - offset) {
      break;
    }
    EFI_GUID type;
    std::memcpy(&type, p, sizeof type);
    const UINT32 headerSize = ReadU32(p + 20);
    const UINT32 signatureSize = ReadU32(p + 24);
    // The position counts from the start of the data, descriptor included, so it can be looked up
    // directly in the signed file.
    const std::string at = "signature list " + std::to_string(index) + " (at byte " +
                           std::to_string(descriptorSize + offset) + " of the data)";
    std::string wrong;
    // The order of the tests matters: SignatureSize is known to be at least the owner GUID's 16
    // bytes before it is used as a divisor. A list of 76 bytes with SignatureSize 48 has 76 - 28 =
    // 48 bytes of entries, exactly one; with 77 bytes one is left over and the list is refused.
    if (!AcceptedSignatureType(type)) {
      wrong = "its SignatureType " + GuidToString(type) + " is not a type a key variable holds";
    } else if (listSize < SIGNATURE_LIST_MIN_SIZE || listSize > SIGNATURE_LIST_MAX_SIZE) {
      wrong = "its SignatureListSize " + std::to_string(listSize) + " is outside " +
              std::to_string(SIGNATURE_LIST_MIN_SIZE) + " to " + Hex(SIGNATURE_LIST_MAX_SIZE);
    } else if (headerSize != 0) {
      wrong = "its SignatureHeaderSize is " + std::to_string(headerSize) + ", not 0";
    } else if (signatureSize < SIGNATURE_OWNER_SIZE) {
      wrong = "its SignatureSize " + std::to_string(signatureSize) +
              " is less than the 16 bytes of an owner GUID";
    } else if ((listSize - SIGNATURE_LIST_HEADER_SIZE) % signatureSize != 0) {
      wrong = "its entries (" + std::to_string(listSize - SIGNATURE_LIST_HEADER_SIZE) +
              " bytes) are no whole number of SignatureSize " + std::to_string(signatureSize);
    } else if (EFI_ERROR(ValidateSignatureLists(p, listSize))) {
      wrong = "its first X.509 entry is no certificate the driver's reader takes";
    }
    if (!wrong.empty()) {
      return CheckReason{EFI_INVALID_PARAMETER, "the payload's " + at + " is malformed: " + wrong};
    }
    offset += listSize;
    ++index;
  }
  if (index == 1) {
    return CheckReason{EFI_SECURITY_VIOLATION, "the payload after the descriptor (" +
                                                   std::to_string(payloadSize) +
                                                   " bytes) holds no whole EFI_SIGNATURE_LIST"};
  }
  // Also reached when bytes remain after the last whole list, either too few for a header or a
  // list cut short; they do not cause a refusal here.
  return CheckReason{EFI_SUCCESS, {}};
}
