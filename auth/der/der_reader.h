// The DER element level of the certificate reader: one element header, an OBJECT IDENTIFIER
// and an AlgorithmIdentifier.
//
// Every reader is given a position and the number of bytes it may look at, answers true on
// success and never reads outside those bytes. A reader that is given a position gives back
// the position after the element it read.
#pragma once

#include "efi/types.h"

// Identifier classes (bits 7-6 of the identifier byte).
inline constexpr UINT8 DER_CLASS_UNIVERSAL = 0;
inline constexpr UINT8 DER_CLASS_CONTEXT = 2;

// Universal tag numbers the reader knows.
inline constexpr UINT32 DER_TAG_BOOLEAN = 1;
inline constexpr UINT32 DER_TAG_INTEGER = 2;
inline constexpr UINT32 DER_TAG_BIT_STRING = 3;
inline constexpr UINT32 DER_TAG_OCTET_STRING = 4;
inline constexpr UINT32 DER_TAG_OID = 6;
inline constexpr UINT32 DER_TAG_SEQUENCE = 16;
inline constexpr UINT32 DER_TAG_SET = 17;
inline constexpr UINT32 DER_TAG_UTC_TIME = 23;
inline constexpr UINT32 DER_TAG_GENERALIZED_TIME = 24;

// One decoded element header.
struct DerElement {
  const UINT8 *Content; // first content byte
  UINT8 Identifier;     // the first identifier byte
  UINT8 Class;          // identifier bits 7-6
  UINT8 Constructed;    // identifier bit 5
  UINT32 Tag;
  UINT32 Length;
};

inline constexpr UINT64 OID_MAX_COMPONENTS = 20;

// A decoded OBJECT IDENTIFIER, one component per arc.
struct OidValue {
  UINT32 Components[OID_MAX_COMPONENTS];
  UINT64 Count;
};

// The position after an element.
inline const UINT8 *DerEnd(const DerElement &element) {
  return element.Content + element.Length;
}

// Decodes the element header at p: identifier (high tag numbers in base 128, in 32 bits),
// then a short or long length of up to four bytes (0x80 reads as length 0; 0xFF and more
// than four length bytes fail). Fails when the content would not fit the n bytes, and for a
// universal BOOLEAN that is not one byte of 0x00 or 0xFF.
bool ReadDerHeader(const UINT8 *p, UINT64 n, DerElement *element);

// ReadDerHeader, then the element must be of universal class with the given tag.
bool ReadUniversal(const UINT8 *p, UINT64 n, UINT32 tag, DerElement *element);

// Decodes a universal OBJECT IDENTIFIER of at least one content byte into oid: the first
// sub-identifier X gives two components (X / 40, at most 2, and the rest), every further one
// a component, each accumulated in 32 bits. Fails on a sub-identifier that runs past the
// content or that would make more than OID_MAX_COMPONENTS components.
bool ReadOid(const DerElement &element, OidValue *oid, const UINT8 **next);

// The element decoded at p must be a universal SEQUENCE that ends inside the n bytes and
// begins with an OBJECT IDENTIFIER, which goes to algorithm; the parameters are not read.
bool ReadAlgorithmIdentifier(const UINT8 *p, UINT64 n, const DerElement &element,
                             OidValue *algorithm, const UINT8 **next);

// True when oid is exactly the count components given.
bool OidEquals(const OidValue &oid, const UINT32 *components, UINT64 count);
