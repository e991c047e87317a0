// The Name reader: the attributes of an X.509 Name that the certificate record keeps.
#pragma once

#include "auth/der/der_reader.h"
#include "efi/types.h"

// NameEntry.Type: the attribute an entry holds.
inline constexpr UINT32 NAME_TYPE_DOMAIN_COMPONENT = 1;    // 0.9.2342.19200300.100.1.25
inline constexpr UINT32 NAME_TYPE_COMMON_NAME = 2;         // 2.5.4.3
inline constexpr UINT32 NAME_TYPE_COUNTRY = 3;             // 2.5.4.6
inline constexpr UINT32 NAME_TYPE_LOCALITY = 4;            // 2.5.4.7
inline constexpr UINT32 NAME_TYPE_STATE_OR_PROVINCE = 5;   // 2.5.4.8
inline constexpr UINT32 NAME_TYPE_ORGANIZATION = 6;        // 2.5.4.10
inline constexpr UINT32 NAME_TYPE_ORGANIZATIONAL_UNIT = 7; // 2.5.4.11

inline constexpr UINT64 NAME_MAX_ENTRIES = 20;

struct NameEntry {
  UINT32 Type;
  CHAR8 *Text; // the value's content bytes without its zero bytes, NUL-terminated
};

// The attributes of one Name, in the order they appear.
struct NameRecord {
  NameEntry Entries[NAME_MAX_ENTRIES];
  UINT64 Count;
  CHAR8 *Email; // the last emailAddress (1.2.840.113549.1.9.1): all content bytes and a NUL
};

// Reads the Name SEQUENCE at p, which must end inside the n bytes, into name (zero-filled
// by the caller). Every RelativeDistinguishedName SET contributes its first attribute only;
// attributes of other types are skipped. Texts are taken from the block pool. Fails on a
// structural mismatch, a 21st entry or a failed allocation.
bool ReadName(const UINT8 *p, UINT64 n, NameRecord *name, const UINT8 **next);
