// What an operating system sees of a store image: the driver booted over it, then the
// emulated platform's part of the boot up to the operating system, then the variable services
// as the operating system reaches them, through the SMI communication buffer.
//
// EnterOs() plays the platform after DriverEntry, in the order firmware runs it:
//  1. the platform publishes its SecureBoot variable (EFI_GLOBAL_VARIABLE, volatile,
//     BS|RT, one byte): 1 when the driver's SetupMode reads 0 (User or Deployed Mode) and PK
//     is enrolled (stored with an authenticated-write attribute), else 0. It is written
//     through EFI_SMM_VARIABLE_PROTOCOL, as platform code in SMM writes it. Nothing else is
//     published: the platform boots no load option, so BootCurrent is not set and a BootNext
//     stays as it is;
//  2. SMM ready-to-lock is signalled;
//  3. the boot phase goes on: the caller's `bootPhase` runs here, and sees every variable;
//  4. the enter-runtime command is sent, as at ExitBootServices. From then on only variables
//     with runtime access are visible and the runtime rules apply, exactly as for an OS.
//
// Threading: an OsView is used by one thread at a time, as the image session it drives is
// (machine/image_store.h); views over different sessions may run on different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "efi/types.h"
#include "machine/image_store.h"
#include "osview/efivarfs_names.h"

struct OsVariable {
  EfivarfsId id;
  UINT32 attributes = 0;
  std::vector<UINT8> data;
};

class OsView {
public:
  // Over a session whose Boot() succeeded.
  explicit OsView(ImageSession &session) : session_(session) {}

  // The steps above. The first error of the platform's own requests (publishing SecureBoot,
  // the enter-runtime command) ends it and is returned (when publishing failed, `bootPhase`
  // has not run). A second call answers EFI_ALREADY_STARTED and does nothing.
  EFI_STATUS EnterOs(const std::function<void(OsView &)> &bootPhase = nullptr);
  // A reset of the platform: the driver booted again over the flash as it stands, with
  // `options`, then the steps above again. The status of the boot when it failed (no service
  // may then be called), else that of the steps.
  EFI_STATUS Restart(const SessionOptions &options,
                     const std::function<void(OsView &)> &bootPhase = nullptr);
  bool AtRuntime() const { return atRuntime_; }
  // The value the platform published as SecureBoot (after EnterOs).
  UINT8 SecureBoot() const { return secureBoot_; }
  // The value step 1 publishes as SecureBoot, from the driver's variables as they stand now.
  static UINT8 SecureBootToPublish(ImageSession &session);

  // The variables GetNextVariableName lists now, in its order. *stop: the status that ended
  // the walk (EFI_NOT_FOUND at the end).
  std::vector<EfivarfsId> Names(EFI_STATUS *stop = nullptr);
  // GetVariable: the attributes and data.
  EFI_STATUS Read(const EfivarfsId &id, UINT32 *attributes, std::vector<UINT8> *data);
  // GetVariable with no room: the attributes and the data size.
  EFI_STATUS Size(const EfivarfsId &id, UINT32 *attributes, UINT64 *size);
  // SetVariable through the SMI handler.
  EFI_STATUS Write(const EfivarfsId &id, UINT32 attributes, std::span<const UINT8> data);
  // QueryVariableInfo for the variables of `attributes`.
  EFI_STATUS QueryInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage,
                       UINT64 *maximumVariable);
  // Every variable listed now, read.
  std::vector<OsVariable> Snapshot(EFI_STATUS *stop = nullptr);

  ImageSession &Session() { return session_; }

  // How often what this view answers may have changed: counts every SetVariable sent, every
  // boot to the operating system and every restart. An answer read while it stood still is
  // still the answer (nothing else writes the session's store), which is how EfivarfsTree
  // keeps the files it has read.
  std::uint64_t Changes() const { return changes_; }

  static constexpr UINT64 kReadRoom = 1024;

private:
  ImageSession &session_;
  bool entered_ = false;
  bool atRuntime_ = false;
  UINT8 secureBoot_ = 0;
  std::uint64_t changes_ = 0;
};
