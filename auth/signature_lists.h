// The EFI_SIGNATURE_LIST buffers of the key variables (PK, KEK and the image security
// databases db, dbx, dbt, dbr): verifying a write's PKCS #7 signature against PK or against
// the X.509 entries of a database variable, validating a payload before it is stored, and
// removing from an append the entries the variable already holds.
#pragma once

#include "efi/types.h"

// EFI_SIGNATURE_LIST, little-endian and unaligned wherever it lies: SignatureType (16),
// SignatureListSize (4), SignatureHeaderSize (4), SignatureSize (4), the header, then the
// entries (an owner GUID followed by SignatureSize - 16 bytes of data each).
inline constexpr UINT64 SIGNATURE_LIST_HEADER_SIZE = 28;
inline constexpr UINT64 SIGNATURE_OWNER_SIZE = 16;

// Limits of a key variable's payload and of each of its lists (a list: the header, one owner
// and at least one data byte).
inline constexpr UINT64 SIGNATURE_PAYLOAD_MAX_SIZE = 0x30000;
inline constexpr UINT64 SIGNATURE_LIST_MIN_SIZE =
    SIGNATURE_LIST_HEADER_SIZE + SIGNATURE_OWNER_SIZE + 1;
inline constexpr UINT64 SIGNATURE_LIST_MAX_SIZE = 0x30000;

// True for the signature types a key variable may hold (the X.509 and hash types of the
// certificate type table, RSA-2048 keys and the external-management type).
bool AcceptedSignatureType(const EFI_GUID &type);

// One list read in place. Entries points at the first entry; EntryCount is 0 for a list that
// holds no usable entry (SignatureSize below 16, or a header larger than the list).
struct SignatureListView {
  const UINT8 *Start = nullptr;
  EFI_GUID Type{};
  UINT32 ListSize = 0;
  UINT32 HeaderSize = 0;
  UINT32 SignatureSize = 0;
  const UINT8 *Entries = nullptr;
  UINT64 EntryCount = 0;

  // The data of entry i, SignatureSize - 16 bytes after its owner GUID.
  const UINT8 *EntryData(UINT64 i) const {
    return Entries + i * SignatureSize + SIGNATURE_OWNER_SIZE;
  }
  UINT64 EntryDataSize() const { return SignatureSize - SIGNATURE_OWNER_SIZE; }
};

// Reads the list at p when it is present in the remaining bytes: at least a whole header,
// at least its SignatureListSize, and a SignatureListSize that covers its own header (a
// smaller one could not move a walk forward). False ends the walk.
bool ReadSignatureList(const UINT8 *p, UINT64 remaining, SignatureListView *list);

// Verifies CertData (the PKCS #7 data of a write's descriptor) over Digest against the first
// entry of PK's first list: an RSA-2048 key or an X.509 certificate. EFI_SECURITY_VIOLATION
// without a usable PK or when the signer differs; a failure of the signature service is
// returned unchanged.
EFI_STATUS VerifyWithPlatformKey(const UINT8 *certData, UINT64 certDataSize, const UINT8 *digest,
                                 UINT64 digestSize);

// Verifies CertData over Digest against the X.509 entries of (variableName, vendorGuid), in
// order; the first that verifies decides. EFI_SECURITY_VIOLATION when none does.
EFI_STATUS VerifyWithSignatureDatabase(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                       const UINT8 *certData, UINT64 certDataSize,
                                       const UINT8 *digest, UINT64 digestSize);

// Checks a key variable's payload list by list. EFI_SUCCESS once at least one whole list is
// accepted (bytes after the last whole list are not examined); EFI_SECURITY_VIOLATION for an
// empty, oversized or missing buffer or one whose first list does not fit;
// EFI_INVALID_PARAMETER for a malformed list or an X.509 list whose first certificate cannot
// be read.
EFI_STATUS ValidateSignatureLists(const UINT8 *data, UINT64 dataSize);

// Removes from newData, in place, every entry that the stored lists already hold (same list
// type and entry size, same data; owners are ignored), and lowers *newDataSize.
// EFI_ALREADY_STARTED when nothing is left, otherwise EFI_SUCCESS.
EFI_STATUS FilterKnownSignatures(UINT8 *newData, UINT64 *newDataSize, const UINT8 *storedData,
                                 UINT64 storedDataSize);
