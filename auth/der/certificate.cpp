// The certificate reader: the Certificate and TBSCertificate walk.
#include "auth/der/certificate.h"

#include "auth/der/extensions.h"
#include "auth/der/time_reader.h"
#include "smm/memory.h"

namespace {

constexpr UINT32 TBS_ISSUER_UNIQUE_ID = 1;
constexpr UINT32 TBS_SUBJECT_UNIQUE_ID = 2;
constexpr UINT32 TBS_EXTENSIONS = 3;
constexpr UINT32 VERSION_3 = 2;
// The order matters to ReadTbsTail, which passes over this list once. With [1] then [2] both are
// skipped; with [2] then [1] the pass is over when [1] turns up, and reading ends there.
constexpr UINT32 TBS_UNIQUE_IDS[] = {TBS_ISSUER_UNIQUE_ID, TBS_SUBJECT_UNIQUE_ID};

// Needs at <= end: a negative distance would turn into a huge unsigned length and lift the bound
// from the reads that use it.
UINT64 Left(const UINT8 *at, const UINT8 *end) {
  return static_cast<UINT64>(end - at);
}

// The header at p, which must be an AlgorithmIdentifier, into algorithm.
bool ReadAlgorithmAt(const UINT8 *p, const UINT8 *end, OidValue *algorithm, const UINT8 **next) {
  DerElement element;
  return ReadDerHeader(p, Left(p, end), &element) &&
         ReadAlgorithmIdentifier(p, Left(p, end), element, algorithm, next);
}

// The optional [0] version: a context-specific element whose content starts with a one-byte
// INTEGER of at most 2. Reading goes on after that INTEGER.
bool ReadVersion(const UINT8 **at, const UINT8 *end, ParsedCertificate *certificate) {
  DerElement element;
  if (!ReadDerHeader(*at, Left(*at, end), &element)) {
    return false;
  }
  // No version element means version 1. *at stays where it was, because the header just read
  // belongs to the serial number.
  if (element.Class != DER_CLASS_CONTEXT) {
    certificate->Version = 0;
    return true;
  }
  DerElement version;
  // The inner INTEGER is bounded by the element's own length, not by end. Its byte is compared
  // unsigned, so 0xFF is refused as too large.
  if (!ReadUniversal(element.Content, element.Length, DER_TAG_INTEGER, &version) ||
      version.Length != 1 || version.Content[0] > VERSION_3) {
    return false;
  }
  certificate->Version = version.Content[0];
  *at = DerEnd(version);
  return true;
}

// serialNumber: an INTEGER of 1 to 20 bytes, kept without its leading zero bytes.
bool ReadSerial(const UINT8 **at, const UINT8 *end, ParsedCertificate *certificate) {
  DerElement serial;
  if (!ReadUniversal(*at, Left(*at, end), DER_TAG_INTEGER, &serial) || serial.Length < 1 ||
      serial.Length > CERT_MAX_SERIAL_LENGTH) {
    return false;
  }
  // The length limit above counts the leading zeros too, which keeps the copy inside Serial.
  // Content 00 80 gives skip 1 and SerialLength 1; a serial of zero, content 00, gives
  // SerialLength 0.
  UINT32 skip = 0;
  while (skip < serial.Length && serial.Content[skip] == 0) {
    ++skip;
  }
  certificate->SerialLength = serial.Length - skip;
  for (UINT32 i = skip; i < serial.Length; ++i) {
    certificate->Serial[i - skip] = serial.Content[i];
  }
  *at = DerEnd(serial);
  return true;
}

// What follows subjectPublicKeyInfo in a version 2 or 3 certificate: the unique IDs are
// skipped, [3] extensions are read (version 3 only), and any other context-specific element
// ends the reading.
bool ReadTbsTail(const UINT8 *at, const UINT8 *end, ParsedCertificate *certificate) {
  DerElement element;
  if (!ReadDerHeader(at, Left(at, end), &element) || element.Class != DER_CLASS_CONTEXT) {
    return false;
  }
  for (UINT32 uniqueId : TBS_UNIQUE_IDS) {
    if (element.Tag != uniqueId) {
      continue;
    }
    at = DerEnd(element);
    // A certificate may end with a unique ID, so this is tested before another header is asked
    // for.
    if (at == end) {
      return true;
    }
    if (!ReadDerHeader(at, Left(at, end), &element) || element.Class != DER_CLASS_CONTEXT) {
      return false;
    }
  }
  if (element.Tag != TBS_EXTENSIONS) {
    return true;
  }
  // Extensions in a version 2 certificate (Version 1) make the whole read fail.
  return certificate->Version == VERSION_3 &&
         ReadExtensions(element.Content, element.Length, certificate);
}

} // namespace

bool ReadSubjectPublicKeyInfo(const UINT8 *p, UINT64 n, ParsedCertificate *certificate,
                              const UINT8 **next) {
  DerElement info;
  if (!ReadUniversal(p, n, DER_TAG_SEQUENCE, &info)) {
    return false;
  }
  // Bounds both reads below and also becomes *next, so the caller goes on after the whole
  // SEQUENCE.
  const UINT8 *end = DerEnd(info);
  const UINT8 *at = nullptr;
  DerElement key;
  if (!ReadAlgorithmAt(info.Content, end, &certificate->KeyAlgorithm, &at) ||
      !ReadUniversal(at, Left(at, end), DER_TAG_BIT_STRING, &key) || key.Length < 1) {
    return false;
  }
  // The length test above guarantees the unused-bits byte, so the subtraction below cannot wrap; a
  // BIT STRING holding just that byte gives an empty key.
  certificate->PublicKey = key.Content + 1;
  certificate->PublicKeyLength = key.Length - 1;
  *next = end;
  return true;
}

bool ReadTbsCertificate(const UINT8 *p, UINT64 n, ParsedCertificate *certificate,
                        const UINT8 **next) {
  DerElement tbs;
  if (!ReadUniversal(p, n, DER_TAG_SEQUENCE, &tbs)) {
    return false;
  }
  const UINT8 *end = DerEnd(tbs);
  const UINT8 *at = tbs.Content;
  // The fields have no lookup, just their fixed order: each call moves at to the start of the next
  // field, and || stops at the first failure, so no reader runs from a position that was never
  // set.
  if (!ReadVersion(&at, end, certificate) || !ReadSerial(&at, end, certificate) ||
      !ReadAlgorithmAt(at, end, &certificate->TbsSignatureAlgorithm, &at) ||
      !ReadName(at, Left(at, end), &certificate->Issuer, &at) ||
      !ReadValidity(at, Left(at, end), &certificate->NotBefore, &certificate->NotAfter, &at) ||
      !ReadName(at, Left(at, end), &certificate->Subject, &at) ||
      !ReadSubjectPublicKeyInfo(at, Left(at, end), certificate, &at)) {
    return false;
  }
  // Nothing after the key is looked at in a version 1 certificate.
  if (at != end && certificate->Version != 0 && !ReadTbsTail(at, end, certificate)) {
    return false;
  }
  *next = end;
  return true;
}

ParsedCertificate *ReadCertificate(const UINT8 *data, UINT64 length) {
  // The pool hands out zeroed memory, so fields the walk never reaches, such as ExtensionFlags in
  // version 1, read as 0.
  auto *certificate = static_cast<ParsedCertificate *>(PoolAllocate(sizeof(ParsedCertificate)));
  if (certificate == nullptr) {
    return nullptr;
  }
  certificate->CertificateStart = data;
  DerElement outer;
  if (!ReadUniversal(data, length, DER_TAG_SEQUENCE, &outer)) {
    return nullptr;
  }
  const UINT8 *end = DerEnd(outer);
  // Measured to the end of the outer SEQUENCE, header included, so it can be less than length.
  certificate->CertificateLength = Left(data, end);

  const UINT8 *at = outer.Content;
  // Saved now because at is moved past the element by the next call.
  certificate->TbsStart = at;
  if (!ReadTbsCertificate(at, Left(at, end), certificate, &at)) {
    return nullptr;
  }
  // at is now the end of the tbsCertificate, so start and length cover exactly that element.
  certificate->TbsLength = Left(certificate->TbsStart, at);

  DerElement signature;
  // The length is tested before Content[0] is read. The unused-bits byte must be 0, so the
  // signature is a whole number of bytes.
  if (!ReadAlgorithmAt(at, end, &certificate->SignatureAlgorithm, &at) ||
      !ReadUniversal(at, Left(at, end), DER_TAG_BIT_STRING, &signature) || signature.Length < 1 ||
      signature.Content[0] != 0) {
    return nullptr;
  }
  certificate->Signature = signature.Content + 1;
  certificate->SignatureLength = signature.Length - 1;
  return certificate;
}
