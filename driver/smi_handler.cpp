// The variable SMI handler and its six commands (buffer layouts in driver/smi_buffer.h).
#include "driver/smi_handler.h"

#include "driver/smi_buffer.h"
#include "efi/le.h"
#include "efi/secret.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/lock_list.h"
#include "services/query_variable_info.h"
#include "services/service_state.h"
#include "services/set_variable.h"
#include "smm/environment.h"
#include "smm/memory.h"
#include "store/name_index.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

// An SMRAM pool copy of bytes from the buffer, zeroed and released when the command's scope
// ends, so that no path out of a command can keep it, nor leave its bytes in freed SMRAM: the
// data of a request may be a secret (the memory-overwrite lock key is one).
class PoolCopy {
public:
  PoolCopy() = default;
  PoolCopy(const PoolCopy &) = delete;
  PoolCopy &operator=(const PoolCopy &) = delete;
  ~PoolCopy() {
    if (copy_ != nullptr) {
      WipeSecret(copy_, size_);
      RoutedFree(copy_);
    }
  }

  // False when no SMRAM was to be had.
  bool Take(const UINT8 *source, UINT64 size) {
    copy_ = SmramAllocateCopy(size, source);
    size_ = copy_ != nullptr ? size : 0;
    return copy_ != nullptr;
  }
  UINT8 *Bytes() const { return static_cast<UINT8 *>(copy_); }
  CHAR16 *Name() const { return static_cast<CHAR16 *>(copy_); }

private:
  void *copy_ = nullptr;
  UINT64 size_ = 0;
};

// How a command's name must be terminated.
enum class NameRule {
  LastCharacterZero, // the name fills NameSize bytes: an even size, its last character 0
  TerminatedWithin,  // a 0 character somewhere within NameSize bytes (any size)
};

bool NameTerminated(const UINT8 *name, UINT64 nameSize, NameRule rule) {
  if (rule == NameRule::LastCharacterZero) {
    return ReadU16(name + nameSize - 2) == 0;
  }
  for (UINT64 offset = 0; offset + 2 <= nameSize; offset += 2) {
    if (ReadU16(name + offset) == 0) {
      return true;
    }
  }
  return false;
}

// Copies the name into SMRAM and checks the copy's termination.
EFI_STATUS CopyName(const UINT8 *source, UINT64 nameSize, NameRule rule, PoolCopy *name) {
  if (!name->Take(source, nameSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  return NameTerminated(name->Bytes(), nameSize, rule) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The fields of a request header, decoded from its SMRAM copy.
struct RequestHeader {
  EFI_GUID VendorGuid;
  UINT32 Attributes;
  UINT64 NameSize;
  UINT64 DataSize;
};

// GetVariable and SetVariable: copies the 48-byte header (the handler's stack is SMRAM),
// checks the sizes in the copy against the request size, and copies the name.
EFI_STATUS TakeVariableRequest(const UINT8 *request, UINT64 size, RequestHeader *header,
                               PoolCopy *name) {
  if (size <= VARIABLE_REQUEST_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 copy[VARIABLE_REQUEST_HEADER_SIZE];
  std::memcpy(copy, request, sizeof(copy));
  std::memcpy(&header->VendorGuid, copy + VARIABLE_REQUEST_GUID, sizeof(EFI_GUID));
  header->Attributes = ReadU32(copy + VARIABLE_REQUEST_ATTRIBUTES);
  header->NameSize = ReadU64(copy + VARIABLE_REQUEST_NAME_SIZE);
  header->DataSize = ReadU64(copy + VARIABLE_REQUEST_DATA_SIZE);
  // Compared by difference, so no sum of the two sizes can wrap around to the request size.
  const UINT64 room = size - VARIABLE_REQUEST_HEADER_SIZE;
  if (header->NameSize < 2 || header->NameSize % 2 != 0 || header->NameSize > room ||
      header->DataSize != room - header->NameSize) {
    return EFI_INVALID_PARAMETER;
  }
  return CopyName(request + VARIABLE_REQUEST_HEADER_SIZE, header->NameSize,
                  NameRule::LastCharacterZero, name);
}

// GetNextVariableName and the lock request: the same, over the 32-byte header.
EFI_STATUS TakeNameRequest(const UINT8 *request, UINT64 size, NameRule rule, RequestHeader *header,
                           PoolCopy *name) {
  if (size <= NAME_REQUEST_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 copy[NAME_REQUEST_HEADER_SIZE];
  std::memcpy(copy, request, sizeof(copy));
  std::memcpy(&header->VendorGuid, copy + NAME_REQUEST_GUID, sizeof(EFI_GUID));
  header->Attributes = 0;
  header->NameSize = ReadU64(copy + NAME_REQUEST_NAME_SIZE);
  header->DataSize = 0;
  if (header->NameSize != size - NAME_REQUEST_HEADER_SIZE || header->NameSize < 2 ||
      (rule == NameRule::LastCharacterZero && header->NameSize % 2 != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  return CopyName(request + NAME_REQUEST_HEADER_SIZE, header->NameSize, rule, name);
}

EFI_STATUS GetVariableCommand(UINT8 *request, UINT64 size) {
  RequestHeader header;
  PoolCopy name;
  const EFI_STATUS taken = TakeVariableRequest(request, size, &header, &name);
  if (EFI_ERROR(taken)) {
    return taken;
  }
  // The data goes straight into the request. The attribute word is written back where
  // GetVariable reports one (with the data, or with the size it needs), the size always.
  UINT32 attributes = header.Attributes;
  UINT64 dataSize = header.DataSize;
  UINT8 *data = dataSize == 0 ? nullptr : request + VARIABLE_REQUEST_HEADER_SIZE + header.NameSize;
  const EFI_STATUS status =
      GetVariable(name.Name(), &header.VendorGuid, &attributes, &dataSize, data);
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
    WriteU32(request + VARIABLE_REQUEST_ATTRIBUTES, attributes);
  }
  WriteU64(request + VARIABLE_REQUEST_DATA_SIZE, dataSize);
  return status;
}

EFI_STATUS GetNextVariableNameCommand(UINT8 *request, UINT64 size) {
  RequestHeader header;
  PoolCopy name;
  const EFI_STATUS taken =
      TakeNameRequest(request, size, NameRule::TerminatedWithin, &header, &name);
  if (EFI_ERROR(taken)) {
    return taken;
  }
  UINT64 nameSize = header.NameSize;
  EFI_GUID guid = header.VendorGuid;
  EFI_STATUS status = GetNextVariableName(&nameSize, name.Name(), &guid);
  if (status == EFI_SUCCESS) {
    if (nameSize <= header.NameSize) {
      std::memcpy(request + NAME_REQUEST_HEADER_SIZE, name.Bytes(), nameSize);
      std::memcpy(request + NAME_REQUEST_GUID, &guid, sizeof(EFI_GUID));
    } else {
      status = EFI_BUFFER_TOO_SMALL; // never copy past the request's name field
    }
  }
  WriteU64(request + NAME_REQUEST_NAME_SIZE, nameSize);
  return status;
}

EFI_STATUS SetVariableCommand(const UINT8 *request, UINT64 size) {
  RequestHeader header;
  PoolCopy name;
  const EFI_STATUS taken = TakeVariableRequest(request, size, &header, &name);
  if (EFI_ERROR(taken)) {
    return taken;
  }
  PoolCopy data;
  if (header.DataSize != 0 &&
      !data.Take(request + VARIABLE_REQUEST_HEADER_SIZE + header.NameSize, header.DataSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  return PrivateSetVariable(name.Name(), &header.VendorGuid, header.Attributes, header.DataSize,
                            data.Bytes());
}

EFI_STATUS QueryVariableInfoCommand(UINT8 *request, UINT64 size) {
  if (size != QUERY_REQUEST_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 attributes = ReadU32(request + QUERY_REQUEST_ATTRIBUTES);
  UINT64 maximumStorage = 0;
  UINT64 remainingStorage = 0;
  UINT64 maximumVariable = 0;
  const EFI_STATUS status =
      QueryVariableInfo(attributes, &maximumStorage, &remainingStorage, &maximumVariable);
  if (!EFI_ERROR(status)) {
    WriteU64(request + QUERY_REQUEST_MAXIMUM_STORAGE_SIZE, maximumStorage);
    WriteU64(request + QUERY_REQUEST_REMAINING_STORAGE_SIZE, remainingStorage);
    WriteU64(request + QUERY_REQUEST_MAXIMUM_VARIABLE_SIZE, maximumVariable);
  }
  return status;
}

EFI_STATUS LockVariableCommand(const UINT8 *request, UINT64 size) {
  RequestHeader header;
  PoolCopy name;
  const EFI_STATUS taken =
      TakeNameRequest(request, size, NameRule::LastCharacterZero, &header, &name);
  if (EFI_ERROR(taken)) {
    return taken;
  }
  return AddLockEntry(name.Name(), &header.VendorGuid);
}

// From here on variables without runtime access are hidden while the runtime-access rule is
// enforced, and new values must be non-volatile. The name index stays on (it answers what a
// walk of the stores would, faster) unless the platform's StoreConfig asks for lookups that
// walk the stores at runtime (STORE_CONFIG_RUNTIME_WALK).
EFI_STATUS EnterRuntimeCommand(UINT64 size) {
  if (size != ENTER_RUNTIME_REQUEST_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  if (StoreEngine().StoreConfig & STORE_CONFIG_RUNTIME_WALK) {
    IndexSwitchOff();
  }
  Services().RuntimeMode = 1;
  return EFI_SUCCESS;
}

EFI_STATUS RunCommand(UINT64 code, UINT8 *request, UINT64 size) {
  switch (code) {
  case SMI_GET_VARIABLE:
    return GetVariableCommand(request, size);
  case SMI_GET_NEXT_VARIABLE_NAME:
    return GetNextVariableNameCommand(request, size);
  case SMI_SET_VARIABLE:
    return SetVariableCommand(request, size);
  case SMI_QUERY_VARIABLE_INFO:
    return QueryVariableInfoCommand(request, size);
  case SMI_LOCK_VARIABLE:
    return LockVariableCommand(request, size);
  case SMI_ENTER_RUNTIME:
    return EnterRuntimeCommand(size);
  default:
    return EFI_INVALID_PARAMETER;
  }
}

} // namespace

EFI_STATUS VariableSmiHandler(EFI_HANDLE dispatchHandle, const void *context, void *commBuffer,
                              UINTN *commBufferSize) {
  static_cast<void>(dispatchHandle);
  static_cast<void>(context);
  const BUFFER_VALIDATION_PROTOCOL *validation = Environment().BufferValidation;
  if (validation == nullptr || validation->ValidateBuffer == nullptr || commBuffer == nullptr ||
      commBufferSize == nullptr) {
    return EFI_SUCCESS;
  }
  // The size is read once: the value validated is the value used.
  const UINTN bufferSize = *commBufferSize;
  if (EFI_ERROR(validation->ValidateBuffer(commBuffer, bufferSize))) {
    return EFI_SUCCESS;
  }
  if (bufferSize < SMI_CODE_SIZE) {
    return EFI_SUCCESS;
  }
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(commBuffer);
  const UINTN skip =
      (SMI_REQUEST_ALIGNMENT - start % SMI_REQUEST_ALIGNMENT) % SMI_REQUEST_ALIGNMENT;
  if (bufferSize - skip < SMI_CODE_SIZE) {
    return EFI_SUCCESS;
  }
  UINT8 *request = static_cast<UINT8 *>(commBuffer) + skip;
  const UINT64 size = bufferSize - skip;
  const EFI_STATUS status = RunCommand(ReadU64(request + SMI_STATUS), request, size);
  WriteU64(request + SMI_STATUS, status);
  return EFI_SUCCESS;
}
