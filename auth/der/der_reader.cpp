// The DER element level of the certificate reader.
#include "auth/der/der_reader.h"

// Decodes DER from a byte range: ReadDerHeader turns the bytes at a position into a DerElement,
// and the other readers work from that decoded element instead of parsing headers again. Content
// and Length are stored only once the content is known to fit, so ReadOid can index up to Length
// without knowing the outer range. ReadAlgorithmIdentifier decodes the header inside its SEQUENCE
// and passes it to ReadOid, and OidEquals compares the resulting components.
bool ReadDerHeader(const UINT8 *p, UINT64 n, DerElement *element) {
  if (n == 0) {
    return false;
  }
  UINT64 at = 0;
  const UINT8 identifier = p[at++];
  UINT32 tag = identifier & 0x1F;
  if (tag == 0x1F) {
    // High tag number: base 128, most significant first, while bit 7 is set.
    tag = 0;
    UINT8 byte = 0;
    do {
      if (at >= n) {
        return false;
      }
      byte = p[at++];
      // Seven bits are added per byte: 0x81 0x00 gives (1 << 7) | 0 = 128.
      tag = (tag << 7) | (byte & 0x7F);
    } while ((byte & 0x80) != 0);
  }

  if (at >= n) {
    return false;
  }
  const UINT8 first = p[at++];
  UINT32 length = first;
  if (first == 0xFF) {
    return false;
  }
  if ((first & 0x80) != 0) {
    const UINT32 count = first & 0x7F;
    if (count > 4) {
      return false;
    }
    length = 0;
    for (UINT32 i = 0; i < count; ++i) {
      if (at >= n) {
        return false;
      }
      // Length bytes are big-endian: 0x82 0x01 0x0A announces two bytes and gives 1 * 256 + 10 =
      // 266.
      length = (length << 8) | p[at++];
    }
  }
  // Comparing with n - at, not at + length with n, avoids an overflowing sum; at <= n is tested
  // first so that the subtraction cannot wrap.
  if (at > n || length > n - at) {
    return false;
  }

  element->Content = p + at;
  element->Identifier = identifier;
  element->Class = static_cast<UINT8>(identifier >> 6);
  element->Constructed = static_cast<UINT8>((identifier >> 5) & 1);
  element->Tag = tag;
  element->Length = length;

  // The length is tested before Content[0] is read. Callers rely on this check when they read the
  // single byte of a universal BOOLEAN without looking at Length.
  if (element->Class == DER_CLASS_UNIVERSAL && tag == DER_TAG_BOOLEAN) {
    return length == 1 && (element->Content[0] == 0x00 || element->Content[0] == 0xFF);
  }
  return true;
}

bool ReadUniversal(const UINT8 *p, UINT64 n, UINT32 tag, DerElement *element) {
  return ReadDerHeader(p, n, element) && element->Class == DER_CLASS_UNIVERSAL &&
         element->Tag == tag;
}

bool ReadOid(const DerElement &element, OidValue *oid, const UINT8 **next) {
  if (element.Class != DER_CLASS_UNIVERSAL || element.Tag != DER_TAG_OID || element.Length < 1) {
    return false;
  }
  oid->Count = 0;
  UINT32 at = 0;
  while (at < element.Length) {
    UINT32 value = 0;
    UINT8 byte = 0;
    do {
      if (at >= element.Length) {
        return false; // the last byte still announced a continuation
      }
      byte = element.Content[at++];
      value = (value << 7) | (byte & 0x7F);
    } while ((byte & 0x80) != 0);

    if (oid->Count == 0) {
      // Capped at 2 because arcs under 2 may exceed 39: 0x2A = 42 gives 1.2, while 0x55 = 85 gives
      // 2.5.
      const UINT32 top = value / 40 < 2 ? value / 40 : 2;
      oid->Components[0] = top;
      oid->Components[1] = value - 40 * top;
      oid->Count = 2;
    } else {
      if (oid->Count >= OID_MAX_COMPONENTS) {
        return false;
      }
      oid->Components[oid->Count++] = value;
    }
  }
  *next = DerEnd(element);
  return true;
}

bool ReadAlgorithmIdentifier(const UINT8 *p, UINT64 n, const DerElement &element,
                             OidValue *algorithm, const UINT8 **next) {
  if (element.Class != DER_CLASS_UNIVERSAL || element.Tag != DER_TAG_SEQUENCE ||
      element.Content < p || static_cast<UINT64>(DerEnd(element) - p) > n) {
    return false;
  }
  DerElement inner;
  const UINT8 *after = nullptr;
  // ReadOid checks class and tag itself, so a plain header read is enough here. Its end position
  // is dropped, since the caller continues after the whole SEQUENCE, parameters included.
  if (!ReadDerHeader(element.Content, element.Length, &inner) ||
      !ReadOid(inner, algorithm, &after)) {
    return false;
  }
  *next = DerEnd(element);
  return true;
}

bool OidEquals(const OidValue &oid, const UINT32 *components, UINT64 count) {
  if (oid.Count != count) {
    return false;
  }
  for (UINT64 i = 0; i < count; ++i) {
    if (oid.Components[i] != components[i]) {
      return false;
    }
  }
  return true;
}
