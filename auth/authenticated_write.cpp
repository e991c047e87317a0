// The authenticated-write check: the dispatch, the time-based path with its descriptor,
// stamp, signature and payload rules, and the counter-based deletion path.
#include "auth/authenticated_write.h"

#include <cstring>

#include "auth/auth_state.h"
#include "auth/auth_variable_class.h"
#include "auth/custom_mode.h"
#include "auth/der/time_to_seconds.h"
#include "auth/signature_lists.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "efi/signature_guids.h"
#include "efi/ucs2_name.h"
#include "smm/memory.h"

namespace {

constexpr UINT64 kDigestSize = 32;

// Can be null. VerifyAuthenticatedWrite tests it once per request, and the helpers below use the
// service without testing again.
SIGNATURE_SERVICE_PROTOCOL *Service() {
  return AuthVariables().SignatureService;
}

EFI_STATUS Sha256(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest) {
  SIGNATURE_SERVICE_PROTOCOL *service = Service();
  return service->HashBuffers(service, &EFI_HASH_ALGORITHM_SHA256_GUID, count, addresses, lengths,
                              digest);
}

// The time-based descriptor at the start of a request's data.
struct TimeBasedDescriptor {
  // Points into the request's own data, so the descriptor and its payload pointer hold only as
  // long as that buffer.
  const UINT8 *Bytes;
  UINT64 DataSize;
  UINT32 Length; // dwLength: the WIN_CERTIFICATE header and CertData

  const UINT8 *CertData() const { return Bytes + MIN_TIME_BASED_DESCRIPTOR_SIZE; }
  // With dwLength 72, CertData is 48 bytes at offset 40, Size() is 88 and the payload starts at
  // offset 88. The subtractions here and in PayloadSize() cannot wrap, because
  // ReadTimeBasedDescriptor bounds Length from both sides.
  UINT64 CertDataSize() const { return Length - WIN_CERTIFICATE_GUID_HEADER_SIZE; }
  UINT64 Size() const { return AUTH_TIME_STAMP_SIZE + Length; }
  const UINT8 *Payload() const { return Bytes + Size(); }
  UINT64 PayloadSize() const { return DataSize - Size(); }
};

EFI_STATUS ReadTimeBasedDescriptor(const UINT8 *data, UINT64 dataSize, TimeBasedDescriptor *out) {
  // Must come first: the header reads below reach offset 39, and the length test subtracts 16 from
  // dataSize.
  if (dataSize < MIN_TIME_BASED_DESCRIPTOR_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT32 length = ReadU32(data + 16);
  EFI_GUID certType;
  std::memcpy(&certType, data + 24, sizeof(certType));
  // For 100 bytes of data, dwLength may run from 24 (no CertData) to 84 (no payload).
  if (length > dataSize - AUTH_TIME_STAMP_SIZE || length < WIN_CERTIFICATE_GUID_HEADER_SIZE ||
      ReadU16(data + 22) != WIN_CERT_TYPE_EFI_GUID || !(certType == EFI_CERT_TYPE_PKCS7_GUID)) {
    return EFI_SECURITY_VIOLATION;
  }
  *out = {data, dataSize, length};
  return EFI_SUCCESS;
}

// The stamp a time-based request gives the variable, or EFI_SECURITY_VIOLATION.
EFI_STATUS NewTimeStamp(const UINT8 *stamp, bool append, bool exists, UINT64 stored,
                        UINT64 *result) {
  UINT64 seconds = 0;
  if (EFI_ERROR(TimeToSeconds(ReadU16(stamp), stamp[2], stamp[3], stamp[4], stamp[5], stamp[6],
                              &seconds))) {
    // Only an all-zero date and time stands for "no time" (stamp 0) outside an append.
    for (UINT64 i = 0; i < 7 && !append; ++i) {
      if (stamp[i] != 0) {
        return EFI_SECURITY_VIOLATION;
      }
    }
    // An append gets here with any date that cannot be converted; as 0 it cannot pass a stored
    // stamp, which then stays.
    seconds = 0;
  }
  // An append keeps the later of the two stamps, so an older request still adds its data without
  // moving the variable's stamp back.
  if (append) {
    *result = (exists && stored > seconds) ? stored : seconds;
    return EFI_SUCCESS;
  }
  // Pad1, Nanosecond, TimeZone, Daylight and Pad2 must all be zero.
  for (UINT64 i = 7; i < AUTH_TIME_STAMP_SIZE; ++i) {
    if (stamp[i] != 0) {
      return EFI_SECURITY_VIOLATION;
    }
  }
  // Equal stamps fail too, so the same signed request cannot be written twice. A variable that
  // does not exist yet has no stamp to beat, which is what lets stamp 0 through once.
  if (exists && seconds <= stored) {
    return EFI_SECURITY_VIOLATION;
  }
  *result = seconds;
  return EFI_SUCCESS;
}

// The digest a time-based request is signed over: name (without its terminator), GUID,
// effective attributes, time stamp and payload. Leaves it in the state's WriteDigest.
EFI_STATUS ComputeWriteDigest(const CHAR16 *name, const EFI_GUID *guid, UINT32 effective,
                              const TimeBasedDescriptor &descriptor) {
  SIGNATURE_SERVICE_PROTOCOL *service = Service();
  UINT8 singleSigner = 0;
  UINT8 *answer = &singleSigner;
  UINTN answerSize = 1;
  // The service gets the address of the answer pointer and may change it, hence the null test
  // before the byte is read. Only the value 1 lets the request go on.
  if (EFI_ERROR(service->CheckPkcs7(service, descriptor.CertData(), descriptor.CertDataSize(),
                                    nullptr, 0, &answer, &answerSize, PKCS7_OP_SINGLE_SIGNER,
                                    SIGNATURE_MODE_CHECK)) ||
      answer == nullptr || *answer != 1) {
    return EFI_UNSUPPORTED;
  }
  UINT8 attributes[4];
  WriteU32(attributes, effective);
  // The order of these pieces is part of what was signed. The descriptor adds only its first 16
  // bytes, the stamp. The attributes are the effective ones: an append to a 0x27 variable is
  // signed over 0x67.
  const UINT8 *const addresses[] = {reinterpret_cast<const UINT8 *>(name),
                                    reinterpret_cast<const UINT8 *>(guid), attributes,
                                    descriptor.Bytes, descriptor.Payload()};
  const UINTN lengths[] = {NameLength(name) * sizeof(CHAR16), sizeof(EFI_GUID), sizeof(attributes),
                           AUTH_TIME_STAMP_SIZE, descriptor.PayloadSize()};
  return Sha256(5, addresses, lengths, AuthVariables().WriteDigest);
}

// Checks the signature of a request that needs one, by the variable's class. Any failure
// is EFI_SECURITY_VIOLATION.
EFI_STATUS VerifySigner(AuthClass authClass, const CHAR16 *name, const EFI_GUID *guid,
                        UINT32 effective, const TimeBasedDescriptor &descriptor, bool exists,
                        AuthInfo *authInfo) {
  // Has to run before any check below, since each of them verifies against the WriteDigest it
  // fills.
  if (EFI_ERROR(ComputeWriteDigest(name, guid, effective, descriptor))) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8 *certData = descriptor.CertData();
  const UINT64 certSize = descriptor.CertDataSize();
  UINT8 *digest = AuthVariables().WriteDigest;
  const auto byDatabase = [&](const CHAR16 *db, const EFI_GUID *dbGuid) {
    return !EFI_ERROR(
        VerifyWithSignatureDatabase(db, dbGuid, certData, certSize, digest, kDigestSize));
  };
  const auto byPlatformKey = [&] {
    return !EFI_ERROR(VerifyWithPlatformKey(certData, certSize, digest, kDigestSize));
  };
  bool verified = false;
  switch (authClass) {
  case AuthClass::PlatformKey:
  case AuthClass::KeyExchangeKey:
    verified = byPlatformKey();
    break;
  case AuthClass::SignatureDatabase:
    // The platform key is tried only when no KEK entry verifies the request.
    verified = byDatabase(u"KEK", &EFI_GLOBAL_VARIABLE) || byPlatformKey();
    break;
  case AuthClass::OsRecoveryVariable:
    verified = byDatabase(u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID) ||
               byDatabase(u"KEK", &EFI_GLOBAL_VARIABLE) || byPlatformKey();
    break;
  case AuthClass::PrivateVariable: {
    // The signer's identity must be the one that created the variable.
    SIGNATURE_SERVICE_PROTOCOL *service = Service();
    // The answer buffer goes in holding the request's digest, which is how the service learns what
    // was signed. An answer written there replaces it, so WriteDigest must not be read as the
    // request's digest afterwards.
    UINT8 *answer = digest;
    UINTN answerSize = kDigestSize;
    if (EFI_ERROR(service->CheckPkcs7(service, certData, certSize, nullptr, 0, &answer, &answerSize,
                                      PKCS7_OP_SIGNER_DIGEST, SIGNATURE_MODE_VERIFY)) ||
        answer == nullptr || (answerSize != kDigestSize) ||
        (exists && std::memcmp(answer, authInfo->KeyDigest, kDigestSize) != 0)) {
      return EFI_SECURITY_VIOLATION;
    }
    // For a new variable this binds it to its signer; for an existing one the comparison above has
    // just shown the two digests to be equal.
    std::memcpy(authInfo->KeyDigest, answer, kDigestSize);
    verified = true;
    break;
  }
  }
  return verified ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// Filters an append's payload against the stored lists, in a copy of the request's data.
EFI_STATUS FilterAppend(const void **data, UINT64 *dataSize, const void *storedData,
                        UINT64 storedDataSize, UINT64 stampBefore, UINT64 stampAfter) {
  // The request's buffer belongs to its caller and is not edited.
  UINT8 *copy = static_cast<UINT8 *>(SmramAllocateCopy(*dataSize, *data));
  // Recorded at once, so that EndAuthenticatedWrite finds the copy whichever way the write ends.
  // That call has to come before the next append, which overwrites this pointer.
  AuthVariables().AppendCopy = copy;
  if (copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 size = *dataSize;
  const EFI_STATUS status =
      FilterKnownSignatures(copy, &size, static_cast<const UINT8 *>(storedData), storedDataSize);
  *data = copy;
  *dataSize = size;
  if (status == EFI_ALREADY_STARTED) {
    // Nothing new: the write only refreshes the stamp, or changes nothing at all.
    return stampAfter != stampBefore ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  }
  return EFI_SUCCESS;
}

// On entry authInfo holds the stored stamp and key digest, and on success the ones to store. On
// success data and dataSize describe the bare payload, either inside the request or in the
// filtered SMRAM copy.
EFI_STATUS TimeBasedWrite(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                          UINT32 effective, const void **data, UINT64 *dataSize,
                          const void *storedData, UINT64 storedDataSize, AuthInfo *authInfo) {
  TimeBasedDescriptor descriptor;
  EFI_STATUS status =
      ReadTimeBasedDescriptor(static_cast<const UINT8 *>(*data), *dataSize, &descriptor);
  if (EFI_ERROR(status)) {
    return status;
  }
  const bool exists = storedData != nullptr;
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool customMode = CustomModeActive();
  // In custom mode an existing variable can be deleted whatever the stamp. The stored stamp is
  // then left as it is.
  const bool stampBypass = customMode && exists && descriptor.PayloadSize() == 0;
  // Kept because NewTimeStamp overwrites AuthStamp, and FilterAppend needs both values to tell
  // whether the stamp moved.
  const UINT64 stampBefore = authInfo->AuthStamp;
  if (!stampBypass) {
    status =
        NewTimeStamp(descriptor.Bytes, append, exists, authInfo->AuthStamp, &authInfo->AuthStamp);
    if (EFI_ERROR(status)) {
      return status;
    }
  }

  const AuthClass authClass = AuthVariableClass(name, guid);
  bool signatureRequired = false;
  if (authClass == AuthClass::PrivateVariable) {
    // Custom mode alone does not lift the signature from a private variable; only the deletion
    // case above does.
    signatureRequired = !stampBypass;
  } else {
    // Also stops a key variable's deletion sent with attributes 0: effective is then just the
    // stored 0x20, without the non-volatile bit.
    if ((effective & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // Until a platform key is enrolled there is nothing to verify against, so the first PK, KEK
    // and databases go in unsigned, though their descriptor and stamp are still checked.
    signatureRequired = PkEnrolled() && !customMode;
  }
  if (signatureRequired) {
    status = VerifySigner(authClass, name, guid, effective, descriptor, exists, authInfo);
    if (EFI_ERROR(status)) {
      return status;
    }
  }

  *data = descriptor.Payload();
  *dataSize = descriptor.PayloadSize();
  // An empty payload has no lists to check, and the payloads of these two classes need not be
  // signature lists.
  if (*dataSize == 0 || authClass == AuthClass::OsRecoveryVariable ||
      authClass == AuthClass::PrivateVariable) {
    return status;
  }
  status = ValidateSignatureLists(static_cast<const UINT8 *>(*data), *dataSize);
  // A plain write replaces the whole value, so only an append has to be compared with the stored
  // lists.
  if (EFI_ERROR(status) || !append) {
    return status;
  }
  return FilterAppend(data, dataSize, storedData, storedDataSize, stampBefore, authInfo->AuthStamp);
}

// The deletion of a stored counter-based variable: an EFI_VARIABLE_AUTHENTICATION descriptor
// with a newer count, signed by the key that created the variable.
EFI_STATUS CounterBasedDeletion(const CHAR16 *name, const EFI_GUID *guid, const void **data,
                                UINT64 *dataSize, AuthInfo *authInfo) {
  const UINT8 *bytes = static_cast<const UINT8 *>(*data);
  // These 40 bytes cover the header fields read next. The full 560 are required below, before the
  // key, the signature or the payload is touched.
  if (*dataSize < MIN_TIME_BASED_DESCRIPTOR_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  EFI_GUID certType;
  std::memcpy(&certType, bytes + 16, sizeof(certType));
  if (ReadU16(bytes + 14) != WIN_CERT_TYPE_EFI_GUID ||
      !(certType == EFI_CERT_TYPE_RSA2048_SHA256_GUID) || *dataSize < COUNTER_DESCRIPTOR_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  if (IsKeyClass(AuthVariableClass(name, guid))) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 count = ReadU64(bytes);
  // For a counter-based variable AuthStamp holds the count, not a time. With 5 stored, 5 is
  // refused and 6 passes.
  if (count <= authInfo->AuthStamp) {
    return EFI_SECURITY_VIOLATION;
  }
  authInfo->AuthStamp = count;

  // The count takes 8 bytes, the certificate header 24 and HashType 16, which puts the key at 48.
  // The 256-byte key puts the signature at 304, and its 256 bytes end at 560.
  const UINT8 *publicKey = bytes + 48;
  const UINT8 *signature = bytes + 304;
  const UINT8 *payload = bytes + COUNTER_DESCRIPTOR_SIZE;
  const UINT64 payloadSize = *dataSize - COUNTER_DESCRIPTOR_SIZE;
  UINT8 *keyDigest = AuthVariables().CounterKeyDigest;
  UINT8 digest[kDigestSize];
  {
    // The signed message is the payload followed by the 8 count bytes, in that order.
    const UINT8 *const addresses[] = {payload, bytes};
    const UINTN lengths[] = {payloadSize, 8};
    if (EFI_ERROR(Sha256(2, addresses, lengths, digest))) {
      return EFI_SECURITY_VIOLATION;
    }
  }
  SIGNATURE_SERVICE_PROTOCOL *service = Service();
  const SIGNATURE_SERVICE_BLOB key = {EFI_CERT_RSA2048_GUID, 256, publicKey};
  const SIGNATURE_SERVICE_BLOB hash = {EFI_HASH_ALGORITHM_SHA256_GUID, kDigestSize, digest};
  // This shows only that the request's own key made the signature. The digest comparison below
  // ties that key to the variable, so neither test can stand alone.
  if (EFI_ERROR(
          service->CheckRsaSignature(service, &key, &hash, signature, 256, SIGNATURE_MODE_CHECK))) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8 *const keyAddress[] = {publicKey};
  const UINTN keyLength[] = {256};
  const EFI_STATUS hashed = Sha256(1, keyAddress, keyLength, keyDigest);
  if (EFI_ERROR(hashed)) {
    return hashed;
  }
  if (std::memcmp(keyDigest, authInfo->KeyDigest, kDigestSize) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  std::memcpy(authInfo->KeyDigest, keyDigest, kDigestSize);
  *data = payload;
  *dataSize = payloadSize;
  return hashed;
}

} // namespace

EFI_STATUS VerifyAuthenticatedWrite(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                    UINT32 *attributes, const void **data, UINT64 *dataSize,
                                    const void *storedData, UINT64 storedDataSize,
                                    AuthInfo *authInfo) {
  const UINT32 requested = *attributes;
  const UINT32 stored = authInfo->AuthFlags & VARIABLE_AUTH_BITS;
  // Tested before the stored attributes, so a counter-based request is refused for new and
  // existing variables alike.
  if (requested & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) {
    return EFI_UNSUPPORTED;
  }
  if ((requested & VARIABLE_AUTH_BITS) == 0 && stored == 0) {
    return EFI_SUCCESS;
  }
  // A stored authenticated variable may only be written with its own kind (or deleted).
  if (stored != 0 && requested != 0 && (requested & stored) == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  if (*dataSize == 0 || *data == nullptr) {
    return EFI_SECURITY_VIOLATION;
  }
  if (Service() == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // A deletion may carry attributes 0, so the stored bits have to choose the path: 0 with a stored
  // 0x20 is time-based.
  const UINT32 effective = requested | stored;
  if (effective & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
    return TimeBasedWrite(variableName, vendorGuid, requested, effective, data, dataSize,
                          storedData, storedDataSize, authInfo);
  }
  // A variable stored with the counter bit alone gets here only with attributes 0, as the tests
  // above turn every other request for it away.
  return CounterBasedDeletion(variableName, vendorGuid, data, dataSize, authInfo);
}

void EndAuthenticatedWrite() {
  // A reference to the state's own field, so clearing it below makes a second call, or one after a
  // write that was no append, do nothing.
  UINT8 *&copy = AuthVariables().AppendCopy;
  if (copy != nullptr) {
    RoutedFree(copy);
    copy = nullptr;
  }
}
