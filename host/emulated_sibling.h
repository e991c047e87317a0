// The non-SMM sibling driver on the emulated machine: the driver that served the variables
// before the SMM driver starts. It holds its context structure (with the descriptors of its
// two store copies at 0x2E0 and 0x2E8), its copies of the main and volatile stores, the two
// SiblingStatus bytes and a ready function, and serves the variable "NvramMailBox" that
// tells where they are through the boot-time runtime services' GetVariable and SetVariable
// (the only variable it serves; deleting it is the only write it accepts).
//
// The runtime services it serves and its ready function take no instance argument: they act
// on the sibling bound on the calling thread (host/thread_binding.h), which the machine
// running the sibling binds around each call into its driver. Neither constructing nor
// installing a sibling binds it; one being destroyed unbinds itself on its own thread.
//
// Threads: a sibling is used by one thread at a time; different siblings may be used by
// different threads at once, each through its own binding.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "efi/types.h"
#include "host/emulated_firmware.h"
#include "host/held_bytes.h"
#include "host/thread_binding.h"

class EmulatedSibling {
public:
  // Copies of `mainLength` bytes (whose descriptor gives `mainHeaderSize`) and
  // `volatileLength` bytes, erased (0xFF); the status bytes 0; the mailbox pointing at all.
  EmulatedSibling(UINT64 mainLength, UINT32 mainHeaderSize, UINT64 volatileLength);
  // The same with a main copy that holds `main` (made once, not erased first).
  EmulatedSibling(std::span<const UINT8> main, UINT32 mainHeaderSize, UINT64 volatileLength);
  // The same with the main copy's bytes handed over (a vector, or a file's private mapping
  // that costs only the pages the driver's mirrored writes reach: host/held_bytes.h).
  EmulatedSibling(HeldBytes main, UINT32 mainHeaderSize, UINT64 volatileLength);
  ~EmulatedSibling();
  EmulatedSibling(const EmulatedSibling &) = delete;
  EmulatedSibling &operator=(const EmulatedSibling &) = delete;

  // Serves the mailbox through the firmware's boot-time runtime services.
  void Install(EmulatedFirmware &firmware);
  // Binds a sibling for its services on this thread while it lives.
  using Binding = ThreadBinding<EmulatedSibling>::Scope;
  // The sibling bound on this thread, or null.
  static EmulatedSibling *Current();

  std::span<UINT8> MainCopy() { return main_; }
  std::vector<UINT8> &VolatileCopy() { return volatile_; }
  UINT8 *Status() { return status_.data(); } // [0] StopMirror, [1] ImagesUpdated
  UINT8 *Context() { return context_.data(); }
  UINT8 *MainDescriptor() { return mainDescriptor_.data(); }
  UINT8 *VolatileDescriptor() { return volatileDescriptor_.data(); }

  // The mailbox data as served; none: the variable does not exist (also after its deletion).
  std::optional<std::vector<UINT8>> &Mailbox() { return mailbox_; }
  // The 24 mailbox bytes for these addresses.
  static std::vector<UINT8> MailboxFor(const void *context, UINT64 ready, const void *status);
  // The address of the ready function.
  static UINT64 ReadyAddress();
  bool MailboxDeleted() const { return deleted_; }
  // What SetVariable answers to the deletion (the mailbox goes in any case).
  void SetDeleteStatus(EFI_STATUS status) { deleteStatus_ = status; }

  // The ready function answers this, after running OnReady when set.
  void SetReadyStatus(EFI_STATUS status) { readyStatus_ = status; }
  std::function<void()> OnReady;
  std::size_t ReadyCalls() const { return readyCalls_; }

private:
  static EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                UINTN *dataSize, void *data);
  static EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                UINTN dataSize, const void *data);
  static EFI_STATUS Ready();
  static bool IsMailbox(const CHAR16 *name, const EFI_GUID *guid);
  // Fills the descriptors, the context and the mailbox for the copies as made.
  void Describe(UINT32 mainHeaderSize);

  HeldBytes main_;
  std::vector<UINT8> volatile_;
  std::vector<UINT8> status_;
  std::vector<UINT8> context_;
  std::vector<UINT8> mainDescriptor_;
  std::vector<UINT8> volatileDescriptor_;
  std::optional<std::vector<UINT8>> mailbox_;
  bool deleted_ = false;
  EFI_STATUS deleteStatus_ = EFI_SUCCESS;
  EFI_STATUS readyStatus_ = EFI_SUCCESS;
  std::size_t readyCalls_ = 0;
};
