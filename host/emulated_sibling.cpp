// The sibling driver model: its context, store copies, status bytes, ready function and the
// NvramMailBox variable.
#include "host/emulated_sibling.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "efi/le.h"
#include "platform/sibling_driver.h"
#include "platform/smm_variable.h"

namespace {

UINT64 AddressOf(const void *pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

} // namespace

EmulatedSibling::EmulatedSibling(UINT64 mainLength, UINT32 mainHeaderSize, UINT64 volatileLength)
    : main_(std::vector<UINT8>(mainLength, 0xFF)), volatile_(volatileLength, 0xFF),
      status_(SIBLING_STATUS_SIZE, 0), context_(SIBLING_CONTEXT_SIZE, 0),
      mainDescriptor_(SIBLING_DESCRIPTOR_SIZE, 0), volatileDescriptor_(SIBLING_DESCRIPTOR_SIZE, 0) {
  Describe(mainHeaderSize);
}

EmulatedSibling::EmulatedSibling(std::span<const UINT8> main, UINT32 mainHeaderSize,
                                 UINT64 volatileLength)
    : EmulatedSibling(HeldBytes(std::vector<UINT8>(main.begin(), main.end())), mainHeaderSize,
                      volatileLength) {}

EmulatedSibling::EmulatedSibling(HeldBytes main, UINT32 mainHeaderSize, UINT64 volatileLength)
    : main_(std::move(main)), volatile_(volatileLength, 0xFF), status_(SIBLING_STATUS_SIZE, 0),
      context_(SIBLING_CONTEXT_SIZE, 0), mainDescriptor_(SIBLING_DESCRIPTOR_SIZE, 0),
      volatileDescriptor_(SIBLING_DESCRIPTOR_SIZE, 0) {
  Describe(mainHeaderSize);
}

void EmulatedSibling::Describe(UINT32 mainHeaderSize) {
  const UINT64 volatileLength = volatile_.size();
  WriteU64(mainDescriptor_.data() + SIBLING_DESCRIPTOR_BEGIN, AddressOf(main_.data()));
  WriteU64(mainDescriptor_.data() + SIBLING_DESCRIPTOR_LENGTH, main_.size());
  WriteU32(mainDescriptor_.data() + SIBLING_DESCRIPTOR_HEADER_SIZE, mainHeaderSize);
  WriteU64(volatileDescriptor_.data() + SIBLING_DESCRIPTOR_BEGIN, AddressOf(volatile_.data()));
  WriteU64(volatileDescriptor_.data() + SIBLING_DESCRIPTOR_LENGTH, volatileLength);
  WriteU64(context_.data() + SIBLING_CONTEXT_MAIN_DESCRIPTOR, AddressOf(mainDescriptor_.data()));
  WriteU64(context_.data() + SIBLING_CONTEXT_VOLATILE_DESCRIPTOR,
           AddressOf(volatileDescriptor_.data()));
  mailbox_ = MailboxFor(context_.data(), ReadyAddress(), status_.data());
}

EmulatedSibling::~EmulatedSibling() {
  ThreadBinding<EmulatedSibling>::Forget(this);
}

void EmulatedSibling::Install(EmulatedFirmware &firmware) {
  firmware.RuntimeServices()->GetVariable = GetVariable;
  firmware.RuntimeServices()->SetVariable = SetVariable;
}

EmulatedSibling *EmulatedSibling::Current() {
  return ThreadBinding<EmulatedSibling>::Current();
}

std::vector<UINT8> EmulatedSibling::MailboxFor(const void *context, UINT64 ready,
                                               const void *status) {
  std::vector<UINT8> bytes(NVRAM_MAILBOX_SIZE, 0);
  WriteU64(bytes.data() + MAILBOX_SIBLING_CONTEXT, AddressOf(context));
  WriteU64(bytes.data() + MAILBOX_SIBLING_READY, ready);
  WriteU64(bytes.data() + MAILBOX_SIBLING_STATUS, AddressOf(status));
  return bytes;
}

UINT64 EmulatedSibling::ReadyAddress() {
  return reinterpret_cast<std::uintptr_t>(&EmulatedSibling::Ready);
}

bool EmulatedSibling::IsMailbox(const CHAR16 *name, const EFI_GUID *guid) {
  if (name == nullptr || guid == nullptr ||
      std::memcmp(guid, &PRIVATE_VARIABLE_PROTOCOL_GUID, sizeof(EFI_GUID)) != 0) {
    return false;
  }
  // The first difference ends the comparison, so a shorter name is not read past its terminator:
  // "NvramMail" fails at index 9, where its 0 meets 'B'.
  std::size_t i = 0;
  for (; NVRAM_MAILBOX_NAME[i] != 0; ++i) {
    if (name[i] != NVRAM_MAILBOX_NAME[i]) {
      return false;
    }
  }
  // Rejects longer names that merely begin with the mailbox name.
  return name[i] == 0;
}

EFI_STATUS EmulatedSibling::GetVariable(const CHAR16 *name, const EFI_GUID *guid,
                                        UINT32 *attributes, UINTN *dataSize, void *data) {
  EmulatedSibling *current = Current();
  if (current == nullptr || !IsMailbox(name, guid) || !current->mailbox_) {
    return EFI_NOT_FOUND;
  }
  if (dataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<UINT8> &bytes = *current->mailbox_;
  if (*dataSize < bytes.size()) {
    *dataSize = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  *dataSize = bytes.size();
  if (attributes != nullptr) {
    *attributes = 0x06; // boot service and runtime access
  }
  return EFI_SUCCESS;
}

EFI_STATUS EmulatedSibling::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32,
                                        UINTN dataSize, const void *) {
  EmulatedSibling *current = Current();
  if (current == nullptr || !IsMailbox(name, guid)) {
    return EFI_NOT_FOUND;
  }
  if (dataSize != 0) {
    return EFI_WRITE_PROTECTED;
  }
  current->mailbox_.reset();
  current->deleted_ = true;
  return current->deleteStatus_;
}

EFI_STATUS EmulatedSibling::Ready() {
  EmulatedSibling *current = Current();
  if (current == nullptr) {
    std::abort();
  }
  ++current->readyCalls_;
  if (current->OnReady) {
    current->OnReady();
  }
  return current->readyStatus_;
}
