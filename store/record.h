// The NVAR record format: the byte layout every store is made of, the rule that decides
// whether a record is well-formed, the record checksum, the latest instance of an update
// chain, and how a variable's data, data size, GUID and UEFI attributes are read.
//
// A record at address R is only ever read inside its store's record area [First, Free):
// every function here is bounded by `Free` and by the record's own `Size`, so a damaged or
// hostile image can make a record invisible but never make a reader leave the store.
#pragma once

#include "efi/le.h"
#include "efi/types.h"
#include "store/variable_store.h"

// ---- NvarHeader -------------------------------------------------------------------------
//  offset 0  Signature "NVAR" (FF FF FF FF while under construction)
//  offset 4  Size      u16, whole record including header and ExtHeader
//  offset 6  Next      u24, offset to the next instance; 0xFFFFFF = none
//  offset 9  Flags     NVAR_* bits; 0xFF (erased) marks no record
inline constexpr UINT32 NVAR_SIGNATURE = 0x5241564E; // "NVAR"
inline constexpr UINT32 NVAR_NEXT_NONE = 0xFFFFFF;
inline constexpr UINT32 NVAR_HEADER_SIZE = 10;
inline constexpr UINT32 NVAR_MIN_SIZE = 11;
inline constexpr UINT32 NVAR_MAX_SIZE = 0xFFFE;
inline constexpr UINT32 NVAR_OFFSET_SIZE = 4;
inline constexpr UINT32 NVAR_OFFSET_NEXT = 6;
inline constexpr UINT32 NVAR_OFFSET_FLAGS = 9;
inline constexpr UINT32 NVAR_OFFSET_GUID = 10; // GuidIndex (1 byte) or Guid (16 bytes)

inline constexpr UINT8 NVAR_RUNTIME = 0x01;
inline constexpr UINT8 NVAR_ASCII_NAME = 0x02;
inline constexpr UINT8 NVAR_GUID = 0x04;
inline constexpr UINT8 NVAR_DATA_ONLY = 0x08;
inline constexpr UINT8 NVAR_EXT_HEADER = 0x10;
inline constexpr UINT8 NVAR_HW_ERROR = 0x20;
inline constexpr UINT8 NVAR_AUTH_WRITE = 0x40;
inline constexpr UINT8 NVAR_VALID = 0x80;

// ExtHeader: ExtFlags first, ExtSize (u16, the ExtHeader's whole size) in the record's last
// two bytes. ExtFlags bits 0x10/0x20 hold the authenticated-write attribute bits.
inline constexpr UINT8 NVAR_EXT_CHECKSUM = 0x01;
inline constexpr UINT8 NVAR_EXT_AUTH_MASK = 0x30;
inline constexpr UINT32 NVAR_EXT_MIN_SIZE = 3;
inline constexpr UINT32 NVAR_AUTH_EXT_SIZE = 43;        // full record: flags, stamp, digest, size
inline constexpr UINT32 NVAR_AUTH_UPDATE_EXT_SIZE = 11; // data-only record: flags, stamp, size

inline UINT32 RecordSignature(const UINT8 *r) {
  return ReadU32(r);
}
inline UINT16 RecordSize(const UINT8 *r) {
  return ReadU16(r + NVAR_OFFSET_SIZE);
}
inline UINT32 RecordNext(const UINT8 *r) {
  return ReadU24(r + NVAR_OFFSET_NEXT);
}
inline UINT8 RecordFlags(const UINT8 *r) {
  return r[NVAR_OFFSET_FLAGS];
}

// True for a live first record: well-formed records only.
inline bool IsLiveFlags(UINT8 flags) {
  return (flags & NVAR_VALID) != 0 && (flags & NVAR_DATA_ONLY) == 0;
}

// Offset of the name in a full record: after the one-byte GuidIndex or the 16-byte Guid.
inline constexpr UINT32 NVAR_NAME_AFTER_INDEX = NVAR_OFFSET_GUID + 1;
inline constexpr UINT32 NVAR_NAME_AFTER_GUID = NVAR_OFFSET_GUID + 16;
inline UINT32 NameOffset(UINT8 flags) {
  return (flags & NVAR_GUID) ? NVAR_NAME_AFTER_GUID : NVAR_NAME_AFTER_INDEX;
}

// Width in bytes of one stored name character: 8-bit names (NVAR_ASCII_NAME) or UCS-2.
inline UINT32 NameWidth(UINT8 flags) {
  return (flags & NVAR_ASCII_NAME) ? 1 : 2;
}
// The stored name character at `p`, widened to UCS-2.
inline CHAR16 StoredChar(const UINT8 *p, UINT32 width) {
  return width == 1 ? static_cast<CHAR16>(p[0]) : static_cast<CHAR16>(ReadU16(p));
}

// Bytes of the fixed part before the data-or-name area (used to bound the ExtHeader).
inline UINT32 FixedPartSize(UINT8 flags) {
  return (flags & NVAR_DATA_ONLY) ? NVAR_HEADER_SIZE : NameOffset(flags);
}

// ExtSize of a well-formed record that carries an ExtHeader, else 0.
inline UINT32 RecordExtSize(const UINT8 *r) {
  if ((RecordFlags(r) & NVAR_EXT_HEADER) == 0) {
    return 0;
  }
  return ReadU16(r + RecordSize(r) - 2);
}

// First byte (ExtFlags) of a well-formed record's ExtHeader; the record must carry one.
inline const UINT8 *RecordExtHeader(const UINT8 *r) {
  return r + RecordSize(r) - RecordExtSize(r);
}

// The 8-bit sum of Size, Flags and every byte from offset 10 to the end; 0 means intact.
UINT8 RecordChecksum(const UINT8 *r);

// The well-formed rule, bounded by store.Free. Does not require NVAR_VALID, and does not
// look at Next: a link is a property of the chain, not of the record (see LinkedInstance).
bool IsWellFormed(const UINT8 *r, const VariableStore &store);

// The record that a well-formed record's Next points at, or null when Next is 0xFFFFFF or not
// a valid distance (shorter than the record, or past Free). The writer programs a link last,
// over an erased Next; a power cut while it is programmed leaves a value that is neither, and
// the record then stays the end of its chain, exactly as before the link was begun.
UINT8 *LinkedInstance(UINT8 *record, const VariableStore &store);

// The latest instance of the variable whose first record is `first`, or null when `first`
// is not well-formed. A link that is not a valid distance, or that lands on a record that is
// not well-formed, ends the chain.
UINT8 *LatestInstance(UINT8 *first, const VariableStore &store);

// The data of one instance: `nameSize` is the stored name length (with terminator) of the
// variable's first record. False when the record's layout leaves no room for the data.
bool InstanceData(UINT8 *instance, UINT64 nameSize, UINT8 **data, UINT64 *size);

// The current data of the variable whose first record is `first`: its latest instance's.
bool VariableData(UINT8 *first, UINT64 nameSize, const VariableStore &store, UINT8 **data,
                  UINT64 *size);

// GuidTable entry `index`, or null when that entry would lie outside the store area.
const UINT8 *GuidTableEntry(const VariableStore &store, UINT32 index);

// The vendor GUID of a full record (16 bytes), or null when it cannot be read.
const UINT8 *RecordGuid(const UINT8 *first, const VariableStore &store);

// The UEFI attributes of a variable, from its first record.
EFI_STATUS RecordAttributes(const UINT8 *first, const VariableStore *store, UINT32 *attributes);
