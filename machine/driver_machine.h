// The emulated machine that the driver boots on through its entry point: a flash part holding
// the store areas, an I/O port bus (host/port_bus.h: the Super I/O chip, the RTC CMOS, the
// delay port) and a board item service model (host/emulated_board_service.h), and at each
// Boot() a fresh driver state, a fresh firmware carrying the store HOB, the flash window, the
// flash locator, the signature service (unless the boot's firmware options leave it out;
// EmulatedFirmware::InstallSignatureService adds it later) and (when given) the defaults
// volume, and a sibling driver with its mailbox, store copies and status bytes. The port bus
// and the board model keep their contents across boots; the board service is published only
// when asked for, at boot or at any time after. Requests reach the driver only as SMI
// communication buffers and through what it published. The smmvars tool boots its images on
// it, and the tests boot their stores on it.
//
// Binding. Constructing a machine binds nothing. Every call into its driver runs inside a
// CallScope, which binds the machine's driver state, flash part, port bus, board model,
// firmware and sibling on the calling thread and puts back what was bound before when the
// call returns, so a machine may call while another is bound. The machine's own calls (Boot,
// Prepare, Enter, the SMIs, the board service) open one; so does every entry point the driver
// published in the machine's firmware, which the firmware keeps as stand-ins of this machine's
// own (the SMM variable protocols, the store maintenance protocol, the runtime access table,
// the SMM runtime services' variable slots), and every call the firmware makes into the driver
// (SMI handlers, protocol notifications). A pointer taken from a machine's firmware therefore
// reaches that machine's driver whoever calls it. Code that calls the core's functions itself
// holds a CallScope for as long as it does (the test fixtures hold one for a test).
//
// Threads: a machine, and everything it holds, is used by one thread at a time; different
// machines may be used by different threads at once. A machine must not be destroyed while
// a call into it is running on another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "driver/driver_state.h"
#include "efi/types.h"
#include "host/emulated_board_service.h"
#include "host/emulated_firmware.h"
#include "host/emulated_sibling.h"
#include "host/emulated_store_platform.h"
#include "host/flash_part.h"
#include "host/port_bus.h"
#include "host/thread_binding.h"
#include "platform/runtime_access_override.h"
#include "platform/smm_variable.h"
#include "platform/store_maintenance.h"

class DriverMachine;

// What the machine holds at one boot.
struct DriverBoot {
  EmulatedFirmwareOptions Firmware = {};
  bool StoreHob = true;   // false: no store HOB (the main store lives in memory only)
  UINT32 StoreConfig = 0; // of the store HOB
  // The sibling's main copy; none: the area start-up loads, as the flash holds it (the first
  // area, or the second when only it is usable or it wins the choice between the two), and
  // an erased store of the length without a HOB when there is none. Its descriptor's
  // HeaderSize is the copy's area header size.
  std::optional<std::vector<UINT8>> SiblingMain = std::nullopt;
  std::optional<std::vector<UINT8>> SiblingVolatile = std::nullopt; // none: erased
  std::vector<UINT8> DefaultsFile = {}; // when not empty, the defaults volume
  bool BoardService = false;            // the board item service published before entry
  // Runs after the platform is built, before the entry point.
  std::function<void(DriverMachine &)> BeforeEntry = nullptr;
};

class DriverMachine {
public:
  static constexpr EFI_PHYSICAL_ADDRESS kBase = 0xFF000000;
  static constexpr UINT64 kArea = 0x10000;

  // A part of two areas of `area` bytes, the first holding `active`.
  explicit DriverMachine(const std::vector<UINT8> &active, UINT64 area = kArea);
  // A machine over `part`, which holds one area of `area` bytes at its base, or two back to
  // back (the first taken as the active one) when it is at least twice that size.
  DriverMachine(std::unique_ptr<FlashPart> part, UINT64 area);
  // The same with the number of areas given: two back to back with `backup`, else one.
  DriverMachine(std::unique_ptr<FlashPart> part, UINT64 area, bool backup);
  // A machine whose part holds one area of `area`'s bytes (its length any from
  // AREA_HEADER_PROBE_SIZE up) at kBase, erased after it up to a whole number of blocks.
  static std::unique_ptr<DriverMachine> OverArea(const std::vector<UINT8> &area);
  ~DriverMachine();
  DriverMachine(const DriverMachine &) = delete;
  DriverMachine &operator=(const DriverMachine &) = delete;

  // A fresh driver state, firmware and sibling over the flash as it stands, then DriverEntry.
  EFI_STATUS Boot(const DriverBoot &boot = {});
  // The two halves of Boot: the platform built, then the entry point called.
  void Prepare(const DriverBoot &boot = {});
  EFI_STATUS Enter();

  FlashPart &Part() { return *part_; }
  const FlashPart &Part() const { return *part_; }
  EmulatedFirmware &Firmware() { return *firmware_; }
  EmulatedSibling &Sibling() { return *sibling_; }
  PortBus &Ports() { return ports_; }
  EmulatedBoardService &Board() { return board_; }
  // Publishes or withdraws the board item service in the firmware of the current boot.
  EFI_STATUS InstallBoardService() {
    CallScope scope(this);
    return board_.Install(*firmware_);
  }
  EFI_STATUS RemoveBoardService() {
    CallScope scope(this);
    return board_.Remove(*firmware_);
  }

  // Binds the machine on the calling thread for the scope's lifetime (see above).
  class CallScope {
  public:
    explicit CallScope(DriverMachine *machine);
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

  private:
    DriverStateBinding previous_;
    FlashPart::Binding part_;
    PortBus::Binding ports_;
    EmulatedBoardService::CallScope board_;
    EmulatedFirmware::CallScope firmware_;
    EmulatedSibling::Binding sibling_;
  };
  // True when the calling thread has this machine's driver state bound.
  bool Bound() const;
  // The variable protocol the driver itself published under `guid` (the SMM one or the
  // private one) at this boot, of which the firmware keeps this machine's stand-in; null
  // before it was published.
  const EFI_SMM_VARIABLE_PROTOCOL *PublishedVariableProtocol(const EFI_GUID &guid) const;
  // The SMM runtime services' four variable slots as the driver set them at this boot.
  const EFI_SMM_VARIABLE_PROTOCOL &PublishedRuntimeSlots() const { return published_.Runtime; }
  // This machine's driver state, starting over (as at a reset of the platform).
  void ResetState();
  DriverState &State() { return *state_; }
  UINT64 Area() const { return area_; }
  bool Backup() const { return backup_; }
  // Offset in the part of the area a start-up loads without repair: the second when only it
  // is usable or it wins the choice between the two, else the first.
  UINT64 LoadedAreaOffset() const;

  // Raises the variable SMI over the buffer as it stands: RaiseSmi's result.
  EFI_STATUS RaiseVariableSmi(void *buffer, UINTN *size);
  // Raises the variable SMI over `request` placed at `misalignment` modulo 8, with the
  // buffer's size; the request bytes as they stand afterwards. *smiStatus: RaiseSmi's result.
  std::vector<UINT8> Send(const std::vector<UINT8> &request, unsigned misalignment = 0,
                          EFI_STATUS *smiStatus = nullptr);
  // The command status of Send(request).
  EFI_STATUS SendStatus(const std::vector<UINT8> &request);

  // The table the driver published under `guid` in the SMM configuration table, or null.
  void *SmmConfigurationTable(const EFI_GUID &guid) const;

  // True when the sibling's copies hold the SMRAM images of the main and volatile stores.
  bool CopiesMatchStores() const;

private:
  // The firmware's DriverBinding for this machine.
  EmulatedFirmware::DriverBinding FirmwareBinding();
  // The stand-in kept for an interface installed under `guid`, or `interface` itself.
  void *StandIn(const EFI_GUID &guid, void *interface);
  // The SMM runtime services' variable slots forwarded through this machine.
  void ForwardRuntimeSlots();

  // The entry points the driver published, and the stand-ins that bind this machine around
  // them; each set is taken again at every boot.
  struct Published {
    EFI_SMM_VARIABLE_PROTOCOL SmmVariable{};
    EFI_SMM_VARIABLE_PROTOCOL PrivateVariable{};
    STORE_MAINTENANCE_PROTOCOL Maintenance{};
    RUNTIME_ACCESS_OVERRIDE_TABLE AccessOverride{};
    EFI_SMM_VARIABLE_PROTOCOL Runtime{}; // the SMM runtime services' four variable slots
  };
  Published published_;
  Published standIns_;
  // Member `Member` of the published set `Set`, called with this machine bound.
  template <auto Set, auto Member, typename Fn>
  struct Forward;

  BindingSlot<DriverMachine> slot_{this};
  std::unique_ptr<DriverState> state_ = std::make_unique<DriverState>();
  std::unique_ptr<FlashPart> part_;
  UINT64 area_;
  bool backup_;
  PortBus ports_;
  EmulatedBoardService board_;
  std::unique_ptr<EmulatedSibling> sibling_;
  std::unique_ptr<EmulatedFirmware> firmware_;
};

// One store area of a fresh, committed area header followed by `records`: how the platform
// presents a store of which only the records are at hand (a test image, a file of bare
// records). The area is the header's length plus the records' long, so the records, and the
// GuidTable at their end, keep their place relative to each other and to the area's end.
std::vector<UINT8> AreaAroundRecords(std::span<const UINT8> records);
