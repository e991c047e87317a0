// The extension readers.
#include "auth/der/extensions.h"

namespace {

// Walks a certificate's Extensions list and records keyUsage and basicConstraints in the
// ParsedCertificate. ReadExtensions steps through the list and hands each element to
// ReadExtension, which decodes the OID, steps over the critical flag and picks a value reader by
// the last arc. The value readers share the record and OR their bits into ExtensionFlags, which
// tells a value that was read from one that was absent. Nothing is rolled back, so after a failure
// the record may be partly filled.
constexpr UINT32 EXTENSION_ID_KEY_USAGE = 15;
constexpr UINT32 EXTENSION_ID_BASIC_CONSTRAINTS = 19;
constexpr UINT8 PRIMITIVE_OCTET_STRING = 0x04;

UINT8 ReverseBits(UINT8 byte) {
  UINT8 reversed = 0;
  for (int bit = 0; bit < 8; ++bit) {
    // The lowest bit of byte enters first and ends up highest: 0x06 becomes 0x60.
    reversed = static_cast<UINT8>((reversed << 1) | ((byte >> bit) & 1));
  }
  return reversed;
}

// keyUsage: a BIT STRING whose first four bytes after the unused-bits byte map, byte by
// byte and bit-reversed, onto KeyUsage, so that bit k of KeyUsage is named bit k.
bool ReadKeyUsage(const DerElement &value, ParsedCertificate *certificate) {
  DerElement bits;
  if (!ReadUniversal(value.Content, value.Length, DER_TAG_BIT_STRING, &bits) || bits.Length < 1) {
    return false;
  }
  certificate->ExtensionFlags |= EXTENSION_KEY_USAGE;
  UINT32 usage = 0;
  // Content[0] is the unused-bits count, so i starts at 1 and byte i lands at bit 8 * (i - 1). A
  // content of 03 02 01 06 has the bits 01 06 and gives 0x60, that is named bits 5 and 6. With no
  // byte after the count, usage stays 0.
  for (UINT32 i = 1; i < bits.Length && i <= 4; ++i) {
    usage |= static_cast<UINT32>(ReverseBits(bits.Content[i])) << (8 * (i - 1));
  }
  certificate->KeyUsage = usage;
  return true;
}

// One Extension SEQUENCE.
bool ReadExtension(const DerElement &extension, ParsedCertificate *certificate) {
  const UINT8 *end = DerEnd(extension);
  DerElement id;
  OidValue oid;
  const UINT8 *at = nullptr;
  if (!ReadDerHeader(extension.Content, extension.Length, &id) || !ReadOid(id, &oid, &at)) {
    return false;
  }
  DerElement value;
  // When the OID fills the whole extension, end - at is 0 and the header read fails, so a missing
  // value is rejected.
  if (!ReadDerHeader(at, static_cast<UINT64>(end - at), &value) ||
      value.Class != DER_CLASS_UNIVERSAL) {
    return false;
  }
  if (value.Tag == DER_TAG_BOOLEAN) {
    // critical: only an explicit TRUE is accepted, and a primitive OCTET STRING follows.
    if (value.Content[0] != 0xFF) {
      return false;
    }
    at = DerEnd(value);
    // The identifier byte 0x04 fixes class, form and tag at once, so value needs no further check
    // after it is decoded again. Testing at >= end first keeps at[0] inside the extension.
    if (at >= end || at[0] != PRIMITIVE_OCTET_STRING ||
        !ReadDerHeader(at, static_cast<UINT64>(end - at), &value)) {
      return false;
    }
  } else if (value.Tag != DER_TAG_OCTET_STRING) {
    return false;
  }

  // Count comes first because ReadOid leaves components past Count unset.
  if (oid.Count < 4 || oid.Components[0] != 2 || oid.Components[1] != 5 ||
      oid.Components[2] != 29) {
    return true;
  }
  switch (oid.Components[3]) {
  case EXTENSION_ID_KEY_USAGE:
    return ReadKeyUsage(value, certificate);
  case EXTENSION_ID_BASIC_CONSTRAINTS:
    return ReadBasicConstraints(value.Content, value.Length, certificate);
  default:
    return true;
  }
}

} // namespace

bool ReadBasicConstraints(const UINT8 *content, UINT64 length, ParsedCertificate *certificate) {
  DerElement sequence;
  if (!ReadUniversal(content, length, DER_TAG_SEQUENCE, &sequence)) {
    return false;
  }
  certificate->ExtensionFlags |= EXTENSION_BASIC_CONSTRAINTS;
  const UINT8 *end = DerEnd(sequence);
  // An empty SEQUENCE is valid: only the presence flag is set, and CA and PathLength keep what the
  // caller put there.
  if (sequence.Length == 0) {
    return true;
  }
  DerElement element;
  if (!ReadDerHeader(sequence.Content, sequence.Length, &element) ||
      element.Class != DER_CLASS_UNIVERSAL) {
    return false;
  }
  if (element.Tag == DER_TAG_BOOLEAN) {
    // ReadDerHeader has already limited a universal BOOLEAN to one byte, so CA becomes 0x00 or
    // 0xFF.
    certificate->CA = element.Content[0];
    const UINT8 *at = DerEnd(element);
    if (at == end) {
      return true;
    }
    if (!ReadUniversal(at, static_cast<UINT64>(end - at), DER_TAG_INTEGER, &element)) {
      return false;
    }
  } else if (element.Tag != DER_TAG_INTEGER) {
    return false;
  }
  UINT32 pathLength = 0;
  // Big-endian accumulation: content 01 00 gives 256.
  for (UINT32 i = 0; i < element.Length; ++i) {
    pathLength = (pathLength << 8) | element.Content[i];
  }
  certificate->PathLength = pathLength;
  // Set only after an INTEGER was read, which lets a path length of 0 be told from none.
  certificate->ExtensionFlags |= EXTENSION_PATH_LENGTH;
  return true;
}

bool ReadExtensions(const UINT8 *content, UINT64 length, ParsedCertificate *certificate) {
  DerElement list;
  if (!ReadUniversal(content, length, DER_TAG_SEQUENCE, &list)) {
    return false;
  }
  const UINT8 *at = list.Content;
  const UINT8 *end = DerEnd(list);
  while (at < end) {
    DerElement extension;
    // Each element must fit in end - at, so the walk can only stop exactly at end, and it always
    // advances because a header takes at least two bytes.
    if (!ReadUniversal(at, static_cast<UINT64>(end - at), DER_TAG_SEQUENCE, &extension) ||
        !ReadExtension(extension, certificate)) {
      return false;
    }
    at = DerEnd(extension);
  }
  return true;
}
