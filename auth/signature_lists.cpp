// Signature lists: reading them in place, verifying against PK and the database variables,
// validating a payload and filtering an append.
#include "auth/signature_lists.h"

#include <cstring>

#include "auth/auth_state.h"
#include "auth/der/certificate.h"
#include "auth/stored_variable.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "efi/signature_guids.h"
#include "smm/memory.h"

namespace {

// The signature types a key variable may hold, in table order.
constexpr EFI_GUID kCertTypeTable[] = {
    EFI_CERT_X509_SHA256_GUID,    EFI_CERT_X509_SHA384_GUID,  EFI_CERT_X509_SHA512_GUID,
    EFI_CERT_SHA256_GUID,         EFI_CERT_X509_GUID,         EFI_CERT_RSA2048_GUID,
    EFI_CERT_RSA2048_SHA256_GUID, EFI_CERT_RSA2048_SHA1_GUID, EFI_CERT_EXTERNAL_MANAGEMENT_GUID,
};

// CheckPkcs7 with the digest as the in/out pair, verification mode.
EFI_STATUS CheckAgainst(const UINT8 *certData, UINT64 certDataSize, const UINT8 *trusted,
                        UINT64 trustedSize, const UINT8 *digest, UINT64 digestSize, UINT8 operation,
                        UINT8 **answer, UINTN *answerSize) {
  // The callers treat this status differently: the PK check hands EFI_UNSUPPORTED on, while the
  // database check ends in EFI_SECURITY_VIOLATION.
  SIGNATURE_SERVICE_PROTOCOL *service = AuthVariables().SignatureService;
  if (service == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *answer = const_cast<UINT8 *>(digest);
  *answerSize = digestSize;
  // The pair goes in as the digest, and operations that answer something replace it with their
  // result, so after the call it must not be read as the digest.
  return service->CheckPkcs7(service, certData, certDataSize, trusted, trustedSize, answer,
                             answerSize, operation, SIGNATURE_MODE_VERIFY);
}

// Removes size bytes at offset from a buffer of *length bytes.
void RemoveBytes(UINT8 *buffer, UINT64 *length, UINT64 offset, UINT64 size) {
  // The two ranges can overlap, hence memmove. The caller must keep offset + size within *length,
  // or the unsigned count wraps. Removing 20 bytes at 28 from 100 moves the last 52.
  std::memmove(buffer + offset, buffer + offset + size, *length - offset - size);
  *length -= size;
}

// Filters one stored entry out of the new lists of its type and entry size.
void FilterEntry(UINT8 *newData, UINT64 *newDataSize, const SignatureListView &stored,
                 const UINT8 *entryData) {
  // The owner is left out of the comparison, so a signature already stored under another owner
  // still counts as known.
  const UINT64 dataSize = stored.EntryDataSize();
  UINT64 offset = 0;
  SignatureListView list;
  while (ReadSignatureList(newData + offset, *newDataSize - offset, &list)) {
    // Equal entry sizes also keep the comparison below, which uses the stored entry's length,
    // inside each new entry.
    if (!(list.Type == stored.Type) || list.SignatureSize != stored.SignatureSize ||
        list.EntryCount == 0) {
      offset += list.ListSize;
      continue;
    }
    const UINT64 count = list.EntryCount;
    const UINT64 entriesOffset = offset + SIGNATURE_LIST_HEADER_SIZE + list.HeaderSize;
    UINT64 listSize = list.ListSize;
    UINT64 index = 0;
    bool listRemoved = false;
    for (UINT64 looked = 0; looked < count; ++looked) {
      // looked counts the original entries, index the position among those kept. For A, B, C with
      // B known, B is removed at index 1; the next round looks at index 1 again and finds C there.
      const UINT64 entryOffset = entriesOffset + index * list.SignatureSize;
      if (std::memcmp(newData + entryOffset + SIGNATURE_OWNER_SIZE, entryData, dataSize) != 0) {
        ++index;
        continue;
      }
      if (count == 1) {
        // The list's only entry: the whole list goes, and the list now in its place is next.
        RemoveBytes(newData, newDataSize, offset, listSize);
        listRemoved = true;
        break;
      }
      // The entry goes; the one that moves into its place is compared next.
      RemoveBytes(newData, newDataSize, entryOffset, list.SignatureSize);
      listSize -= list.SignatureSize;
      // The size field in the buffer must follow each removal, because the next read of this list
      // takes its end from there. A list of three 48-byte entries goes from 172 to 124 bytes.
      WriteU32(newData + offset + 16, static_cast<UINT32>(listSize));
    }
    if (!listRemoved) {
      // This is the reduced size: the following lists have moved down, and the size first read
      // would step past the start of the next one.
      offset += listSize;
    }
  }
}

} // namespace

bool AcceptedSignatureType(const EFI_GUID &type) {
  for (const EFI_GUID &known : kCertTypeTable) {
    if (known == type) {
      return true;
    }
  }
  return false;
}

bool ReadSignatureList(const UINT8 *p, UINT64 remaining, SignatureListView *list) {
  if (remaining < SIGNATURE_LIST_HEADER_SIZE) {
    return false;
  }
  const UINT32 listSize = ReadU32(p + 16);
  // Refusing a size below the header guarantees that a caller stepping by ListSize moves forward
  // and its loop ends.
  if (listSize < SIGNATURE_LIST_HEADER_SIZE || listSize > remaining) {
    return false;
  }
  SignatureListView view;
  view.Start = p;
  std::memcpy(&view.Type, p, sizeof(EFI_GUID));
  view.ListSize = listSize;
  view.HeaderSize = ReadU32(p + 20);
  view.SignatureSize = ReadU32(p + 24);
  // These tests prevent a division by zero and a wrapping subtraction. A list that fails them is
  // still returned, without entries set, so that callers can step over it.
  if (view.SignatureSize >= SIGNATURE_OWNER_SIZE &&
      view.HeaderSize <= listSize - SIGNATURE_LIST_HEADER_SIZE) {
    view.Entries = p + SIGNATURE_LIST_HEADER_SIZE + view.HeaderSize;
    // The division rounds down: 100 bytes of 48-byte entries give two, and the last 4 bytes are
    // ignored.
    view.EntryCount =
        (listSize - SIGNATURE_LIST_HEADER_SIZE - view.HeaderSize) / view.SignatureSize;
  }
  *list = view;
  return true;
}

EFI_STATUS VerifyWithPlatformKey(const UINT8 *certData, UINT64 certDataSize, const UINT8 *digest,
                                 UINT64 digestSize) {
  const UINT8 *pk = nullptr;
  UINT64 pkSize = 0;
  SignatureListView list;
  // Only the first entry of PK's first list is ever consulted.
  if (!StoredData(u"PK", &EFI_GLOBAL_VARIABLE, &pk, &pkSize) ||
      !ReadSignatureList(pk, pkSize, &list) || list.EntryCount == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8 *entry = list.EntryData(0);
  const UINT64 entrySize = list.EntryDataSize();
  UINT8 operation = 0;
  const UINT8 *trusted = nullptr;
  UINT64 trustedSize = 0;
  if (list.Type == EFI_CERT_RSA2048_GUID) {
    // No trusted certificate is passed here, so success alone says nothing about PK; the
    // comparison of the answered modulus with the entry below ties the signer to it.
    operation = PKCS7_OP_SIGNER_RSA_KEY;
  } else if (list.Type == EFI_CERT_X509_GUID) {
    operation = PKCS7_OP_VERIFY_ANSWER_TRUSTED;
    trusted = entry;
    trustedSize = entrySize;
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  UINT8 *answer = nullptr;
  UINTN answerSize = 0;
  const EFI_STATUS status = CheckAgainst(certData, certDataSize, trusted, trustedSize, digest,
                                         digestSize, operation, &answer, &answerSize);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The sizes are compared first, so that memcmp never reads past the answer.
  if (answer == nullptr || answerSize != entrySize || std::memcmp(answer, entry, entrySize) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VerifyWithSignatureDatabase(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                       const UINT8 *certData, UINT64 certDataSize,
                                       const UINT8 *digest, UINT64 digestSize) {
  const UINT8 *data = nullptr;
  UINT64 size = 0;
  if (!StoredData(variableName, vendorGuid, &data, &size)) {
    return EFI_SECURITY_VIOLATION;
  }
  SignatureListView list;
  for (UINT64 offset = 0; ReadSignatureList(data + offset, size - offset, &list);
       offset += list.ListSize) {
    // Hashes and bare RSA keys in the database cannot vouch for a signer here; the loop step still
    // moves past their list.
    if (!(list.Type == EFI_CERT_X509_GUID)) {
      continue;
    }
    for (UINT64 i = 0; i < list.EntryCount; ++i) {
      UINT8 *answer = nullptr;
      UINTN answerSize = 0;
      const EFI_STATUS status =
          CheckAgainst(certData, certDataSize, list.EntryData(i), list.EntryDataSize(), digest,
                       digestSize, PKCS7_OP_VERIFY_TRUSTED, &answer, &answerSize);
      // The first certificate that verifies decides. A failure only moves on to the next entry,
      // and its status is dropped.
      if (!EFI_ERROR(status)) {
        return status;
      }
    }
  }
  return EFI_SECURITY_VIOLATION;
}

EFI_STATUS ValidateSignatureLists(const UINT8 *data, UINT64 dataSize) {
  if (data == nullptr || dataSize == 0 || dataSize > SIGNATURE_PAYLOAD_MAX_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  EFI_STATUS result = EFI_SECURITY_VIOLATION;
  UINT64 offset = 0;
  while (dataSize - offset >= SIGNATURE_LIST_HEADER_SIZE) {
    const UINT8 *p = data + offset;
    const UINT64 listSize = ReadU32(p + 16);
    if (listSize > dataSize - offset) {
      break;
    }
    EFI_GUID type;
    std::memcpy(&type, p, sizeof(type));
    const UINT32 headerSize = ReadU32(p + 20);
    const UINT32 signatureSize = ReadU32(p + 24);
    if (!AcceptedSignatureType(type) || listSize < SIGNATURE_LIST_MIN_SIZE ||
        listSize > SIGNATURE_LIST_MAX_SIZE || headerSize != 0 ||
        signatureSize < SIGNATURE_OWNER_SIZE ||
        (listSize - SIGNATURE_LIST_HEADER_SIZE) % signatureSize != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (type == EFI_CERT_X509_GUID) {
      // Only the first certificate is read; the pool is emptied around the reading so that
      // nothing the reader allocated outlives the check.
      PoolReset();
      const bool readable = ReadCertificate(p + SIGNATURE_LIST_HEADER_SIZE + SIGNATURE_OWNER_SIZE,
                                            signatureSize - SIGNATURE_OWNER_SIZE) != nullptr;
      PoolReset();
      if (!readable) {
        return EFI_INVALID_PARAMETER;
      }
    }
    result = EFI_SUCCESS;
    offset += listSize;
  }
  return result;
}

EFI_STATUS FilterKnownSignatures(UINT8 *newData, UINT64 *newDataSize, const UINT8 *storedData,
                                 UINT64 storedDataSize) {
  // Filtering a buffer against itself would move the stored entries while they are being read.
  if (storedData == nullptr || storedDataSize == 0 || newData == storedData) {
    return EFI_SUCCESS;
  }
  SignatureListView stored;
  for (UINT64 offset = 0; ReadSignatureList(storedData + offset, storedDataSize - offset, &stored);
       offset += stored.ListSize) {
    for (UINT64 i = 0; i < stored.EntryCount; ++i) {
      FilterEntry(newData, newDataSize, stored, stored.EntryData(i));
    }
  }
  // An empty result tells the caller that there is nothing left to append.
  return *newDataSize == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}
