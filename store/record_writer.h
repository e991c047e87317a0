// The record writer: the only code that adds records to a store.
//
// It appends a full record for a variable the store does not hold yet, appends a data-only
// record with new data and links it into the variable's chain, copies a variable from one
// store into another (collapsing its chain into one full record), gathers the
// authenticated-write information a new record must carry over, clears a record's valid
// flag, and puts the store's bookkeeping right after a write that stopped half way. Every
// byte goes through the store's StoreOps; the writer only programs erased bytes and, for
// links and flags, clears bits. A record becomes visible only when its "NVAR" signature is
// written, and a data-only record is linked after that.
#pragma once

#include "efi/types.h"
#include "store/variable_store.h"

// Authenticated-write information that travels from the stored variable through the
// authenticated-write check into a new record.
struct AuthInfo {
  UINT8 AuthFlags = 0; // AUTH_INFO_NV | the base record's ExtFlags & 0x30
  UINT64 AuthStamp = 0;
  UINT8 KeyDigest[32] = {};
};
inline constexpr UINT8 AUTH_INFO_NV = 0x01;

// A link distance the 24-bit Next field can hold (0xFFFFFF means "none").
inline constexpr UINT64 NVAR_MAX_LINK = 0xFFFFFE;

// A full record for a variable: what AppendRecord writes.
struct NewRecord {
  const CHAR16 *Name = nullptr;
  const EFI_GUID *Guid = nullptr;
  UINT32 Attributes = 0;
  UINT64 DataSize = 0;
  const void *Data = nullptr;
  // With EFI_VARIABLE_APPEND_WRITE: the variable's current data, stored before Data.
  const void *Prefix = nullptr;
  UINT64 PrefixSize = 0;
  // The record a copy is made from: the new record keeps its GUID form (GuidIndex or Guid).
  const UINT8 *Template = nullptr;
  // The authenticated-write information an authenticated record carries (null: none).
  const AuthInfo *Auth = nullptr;
};

// How a full record is laid out: what the writer decides before it writes a byte.
struct FullRecordLayout {
  UINT64 Size = 0;
  UINT8 Flags = 0;
  UINT32 GuidIndex = 0;   // the GuidTable entry the record names (GuidCount when new)
  bool NewGuid = false;   // the GUID is not in the GuidTable: room for an entry is reserved
  bool FullGuid = false;  // the record carries the GUID itself (NVAR_GUID)
  bool EightBit = false;  // the name is stored in 8-bit characters (NVAR_ASCII_NAME)
  UINT64 Characters = 0;  // the name's characters, terminator left out
  UINT64 PrefixBytes = 0; // current data stored before the new data (appending)
};

// The layout of `record` in a store whose GuidTable holds `guidCount` entries, of which
// `guidIndex` is the record's GUID (guidCount when it is not there). False when the size
// overflows or a 16-bit Size cannot hold it.
bool LayoutFullRecord(const NewRecord &record, UINT32 guidCount, UINT32 guidIndex,
                      FullRecordLayout *layout);
// The same for a name already measured: `characters` before its terminator, all of them below
// 0x100 when `eightBit` (record.Name is not read).
bool LayoutMeasuredName(const NewRecord &record, UINT64 characters, bool eightBit, UINT32 guidCount,
                        UINT32 guidIndex, FullRecordLayout *layout);

// The free-space rule: a record of `size` bytes appended after `used` bytes of an area of
// `length` bytes whose GuidTable holds `guidCount` entries (and a new entry with `newGuid`)
// must end at least 10 bytes below the next free GuidTable slot.
bool RoomForRecord(UINT64 length, UINT64 used, INT16 guidCount, UINT64 size, bool newGuid);

// Appends a full record for a variable the store does not hold yet, and files it in the
// name index. The record is composed in the store's erased free space and programmed with
// its signature erased in one write, then its GuidTable entry (a new GUID), then its
// signature (the index keeps pointing into an earlier store of the StoreSet that holds the
// variable, as a rebuild would). On success *appended, when asked for, is the new record.
// EFI_OUT_OF_RESOURCES when it does not fit or a size overflows, EFI_DEVICE_ERROR after a
// failed write (the store's bookkeeping is put right), EFI_UNSUPPORTED without StoreOps.
EFI_STATUS AppendRecord(VariableStore *store, const NewRecord &record, UINT8 **appended = nullptr);

// A new instance of a variable the store holds: what AppendUpdateRecord writes.
struct NewInstance {
  UINT8 *Base = nullptr;   // the variable's first record
  UINT64 NameSize = 0;     // its stored name length
  UINT8 *Latest = nullptr; // its latest instance, which the new one is linked from
  UINT32 Attributes = 0;
  UINT64 DataSize = 0;
  const void *Data = nullptr;
  const AuthInfo *Auth = nullptr;
};

// Appends a data-only record with the new data (after the current data when appending) and
// links it from the latest instance: the record with its signature erased in one write, the
// signature, then the link; EFI_SUCCESS without a write when a replacing write brings the
// current data and, for an authenticated variable, the stamp it holds (a newer stamp is always
// stored, so that a descriptor older than it is refused from then on). EFI_INVALID_PARAMETER
// when the attributes do not match the variable's, EFI_ABORTED when the latest instance cannot
// be read, EFI_OUT_OF_RESOURCES when there is no room in place (the record does not fit, the
// link would be too long, or the latest instance's link was torn), EFI_DEVICE_ERROR after a
// failed write.
EFI_STATUS AppendUpdateRecord(VariableStore *store, const NewInstance &instance);

// Copies the variable whose first record in `source` is `first` (stored name length
// `nameSize`; `name` and `guid` are its name and GUID) into `destination` as one full record
// with its latest data, its attributes, its GUID form and its authenticated-write
// information. EFI_NOT_FOUND for a record that is not well-formed, EFI_ABORTED when its data
// cannot be read.
EFI_STATUS CopyRecord(UINT8 *first, UINT64 nameSize, const VariableStore &source,
                      const CHAR16 *name, const EFI_GUID *guid, VariableStore *destination);

// CopyRecord of the variable `name`/`guid` of `source`; EFI_ALREADY_STARTED when
// `destination` holds it already, EFI_NOT_FOUND when `source` does not.
EFI_STATUS CopyVariable(const CHAR16 *name, const EFI_GUID *guid, const VariableStore &source,
                        VariableStore *destination);

void GatherAuthInfo(const UINT8 *baseRecord, const VariableStore *store, AuthInfo *info);

// The time stamp an instance's ExtHeader holds (a first record's and a data-only record's
// both start with ExtFlags and the stamp), 0 when it has none.
UINT64 StoredStamp(const UINT8 *instance);

// True when a write with `attributes` and `auth` would store the time stamp that the instance
// `latest` holds: always for a write that is not authenticated.
bool KeepsStoredStamp(const UINT8 *latest, UINT32 attributes, const AuthInfo *auth);

EFI_STATUS InvalidateRecord(UINT8 *record, VariableStore *store);

// Called by the two appends only: `stop` is where writing stopped, `size` the attempted
// record size, `chainStart` the record whose latest instance tells whether the record counts.
void RecoverFailedWrite(VariableStore *store, UINT8 *stop, UINT64 size, UINT8 *chainStart);
