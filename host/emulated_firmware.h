// The emulated firmware around the driver on a host: one object owns every table and protocol
// the driver reaches at start-up and afterwards, so a test, or a simulated reboot, builds a
// fresh firmware in one line.
//
// What it provides:
// - an SMRAM arena, a dedicated memory region from which SmmAllocatePool and SmmAllocatePages
//   are served, reported through EFI_SMM_ACCESS2_PROTOCOL, so "inside SMRAM" is a real
//   address test. The arena is anonymous memory the system zeroes on demand; fresh SMRAM is
//   filled with a non-zero pattern (of a large page block, by choice, only its first and last
//   page: FillLargePageBlocks), free arena bytes are poisoned for AddressSanitizer, and every pool
//   block is followed by a poisoned red zone. The Nth allocation can be made to fail; live
//   allocations are counted, and a free of an address that was not handed out is counted rather
//   than crashing; released blocks can be recorded as they were left;
// - the boot services (pool memory outside SMRAM, tracked the same way, and a protocol
//   database with LocateProtocol, LocateHandleBuffer and HandleProtocol);
// - the SMST: the SMRAM allocators, an SMM protocol database with notifications, SMI handler
//   registration (a test raises SMIs with RaiseSmi) and the SMM configuration table;
// - the system table with its configuration table, a HOB list, the DXE services table, two
//   EFI_RUNTIME_SERVICES tables (the system table's and the SMM one) whose variable slots are
//   stubs answering EFI_UNSUPPORTED and whose ConvertPointer adds a settable delta (0);
// - EFI_SMM_BASE2_PROTOCOL, EFI_SMM_ACCESS2_PROTOCOL, a status-code recorder and a
//   buffer-validation protocol that refuses buffers overlapping SMRAM or wrapping around the
//   address space;
// - firmware volumes that a test fills with files and sections, each an
//   EFI_FIRMWARE_VOLUME2_PROTOCOL on its own boot-services handle whose ReadSection returns
//   a section's bytes (in a boot-services pool buffer when the caller passes none);
// - the signature service over OpenSSL (host/openssl_signature_service.h) as an SMM protocol,
//   installed at construction or, for a machine that starts without it, later.
//
// UEFI tables are called without an instance argument, so each firmware fills its tables with
// functions of its own (host/thread_binding.h): a service reached through a firmware's tables
// acts on that firmware, whoever calls it and whatever the calling thread has bound.
// Constructing a firmware binds nothing. A machine that runs a driver on the firmware gives it
// a DriverBinding: the firmware then runs each call it makes into code installed in it (an SMI
// handler, a protocol notification) inside the binding's Around, and keeps in its SMM
// database and SMM configuration table what the binding's Interface makes of an interface
// installed there, so the driver's published entry points bind their machine too.
//
// Threads: a firmware (its memory, databases and records) is used by one thread at a time;
// different firmwares may be used by different threads at once. Tables and pointers handed out stay
// valid for the life of the object; configuration tables and the HOB list are rebuilt when
// changed, so change them before the driver starts over it. Driver state that points into a
// firmware (the environment record, the block pool) must be reset with ResetDriverState() before
// that firmware is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "efi/types.h"
#include "host/openssl_signature_service.h"
#include "host/thread_binding.h"
#include "platform/boot_services.h"
#include "platform/buffer_validation.h"
#include "platform/dxe_services.h"
#include "platform/firmware_volume2.h"
#include "platform/runtime_services.h"
#include "platform/smm_access2.h"
#include "platform/smm_base2.h"
#include "platform/smst.h"
#include "platform/status_code.h"
#include "platform/system_table.h"

// Page blocks of more pages than this are large (EmulatedFirmwareOptions::FillLargePageBlocks).
inline constexpr std::size_t LARGE_PAGE_BLOCK_PAGES = 16;

struct EmulatedFirmwareOptions {
  std::size_t SmramSize = 8 * 1024 * 1024; // rounded up to whole pages
  std::size_t SmramRangeCount = 1;         // the arena is reported as this many descriptors
  bool InSmm = true;                       // what EFI_SMM_BASE2_PROTOCOL.InSmm answers
  bool InstallSmmBase2 = true;
  bool InstallSmmAccess2 = true;
  bool InstallStatusCode = true;
  bool InstallBufferValidation = true;
  bool InstallSmmRuntimeServices = true; // SMM configuration table SmmRuntimeServicesTableGuid
  bool InstallDxeServices = true;
  bool InstallHobList = true; // a list of the handoff HOB and the end HOB to start with
  // Each SmmAllocatePages block is followed by a poisoned page that no allocation takes, so
  // that AddressSanitizer sees an access past the pages (as the pool blocks' red zones do).
  bool SmramPageGuard = false;
  // Whether a page block of more than LARGE_PAGE_BLOCK_PAGES pages is filled whole with the
  // fresh pattern when handed out and with the freed pattern when returned. Without it only
  // its first and last page are; the pages between are the arena's memory as the system gives
  // it (zero until first written, and given back to the system when the block is freed), so a
  // machine over a large store makes resident only the pages it uses. Pool blocks and smaller
  // page blocks are always filled whole.
  bool FillLargePageBlocks = true;
  // The signature service in the SMM database from the start; false: only once
  // InstallSignatureService() is called.
  bool InstallSignatureService = true;
};

// Services whose result a test can force (see ForceStatus).
enum class FirmwareService {
  LocateProtocol,
  LocateHandleBuffer,
  HandleProtocol,
  InSmm,
  GetSmstLocation,
  GetCapabilities,
  SmmLocateProtocol,
  SmmInstallProtocolInterface,
  SmmRegisterProtocolNotify,
  SmiHandlerRegister,
  SmmInstallConfigurationTable,
  ReportStatusCode,
  ValidateBuffer,
  GetMemorySpaceDescriptor,
  ConvertPointer,
  ReadSection, // of every firmware volume
};

class EmulatedFirmware {
public:
  struct SmramAllocation {
    std::size_t Size; // bytes asked for (pages × 4096 for page allocations)
    bool Pages;       // from SmmAllocatePages
    UINTN PageCount;
    EFI_MEMORY_TYPE Type;
  };
  struct SmiHandlerRecord {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    std::optional<EFI_GUID> HandlerType; // none for a root handler
    EFI_HANDLE DispatchHandle;
  };
  struct StatusCodeRecord {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
    std::optional<EFI_GUID> CallerId;
    bool HasData;
  };

  explicit EmulatedFirmware(const EmulatedFirmwareOptions &options = {});
  ~EmulatedFirmware();
  EmulatedFirmware(const EmulatedFirmware &) = delete;
  EmulatedFirmware &operator=(const EmulatedFirmware &) = delete;

  // What a call through this firmware's tables binds for its duration.
  using CallScope = ThreadBinding<EmulatedFirmware>::Scope;
  // The firmware whose service is running on this thread, or null.
  static EmulatedFirmware *Current();

  // What the machine running a driver on this firmware adds around the driver's code.
  struct DriverBinding {
    // Runs `call`, a call into code installed in the firmware, with the driver's machine bound.
    std::function<void(const std::function<void()> &)> Around;
    // The interface to keep for one installed under `guid` in the SMM database or the SMM
    // configuration table: the given one, or a stand-in that binds the machine around each of
    // its members.
    std::function<void *(const EFI_GUID &guid, void *interface)> Interface;
  };
  void SetDriverBinding(DriverBinding binding);

  // ---- Tables --------------------------------------------------------------------------
  EFI_HANDLE ImageHandle() const { return imageHandle_; }
  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtimeServices_; }
  EFI_RUNTIME_SERVICES *SmmRuntimeServices() { return &smmRuntimeServices_; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return &smst_; }
  EFI_SMM_BASE2_PROTOCOL *SmmBase2() { return &smmBase2_; }
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess2() { return &smmAccess2_; }
  EFI_SMM_STATUS_CODE_PROTOCOL *StatusCodeProtocol() { return &statusCode_; }
  BUFFER_VALIDATION_PROTOCOL *BufferValidation() { return &bufferValidation_; }
  EFI_DXE_SERVICES *DxeServices() { return &dxeServices_; }

  void SetInSmm(bool inSmm) { options_.InSmm = inSmm; }
  // Every later call of the service returns status and has no other effect.
  void ForceStatus(FirmwareService service, EFI_STATUS status);
  void ClearForcedStatus(FirmwareService service);

  // ---- SMRAM ---------------------------------------------------------------------------
  UINT8 *SmramBase() const { return smram_; }
  std::size_t SmramSize() const { return smramSize_; }
  // True when [address, address + length) lies inside the arena.
  bool InSmram(const void *address, std::size_t length = 1) const;
  // The n-th SMRAM allocation call from now (pool or pages; n >= 1) fails with
  // EFI_OUT_OF_RESOURCES, and with persistent every later one too. n = 0 disarms.
  void FailSmramAllocation(std::uint64_t n, bool persistent = false);
  // The same for boot-services AllocatePool.
  void FailBootPoolAllocation(std::uint64_t n, bool persistent = false);
  std::uint64_t SmramAllocationCalls() const { return smramFailure_.Calls; }
  std::size_t LiveSmramAllocations() const { return smramAllocations_.size(); }
  std::size_t LiveSmramBytes() const;
  std::optional<SmramAllocation> FindSmramAllocation(const void *address) const;
  std::size_t LiveBootPoolAllocations() const { return bootPool_.size(); }
  std::size_t LiveBootPoolBytes() const;
  bool IsLiveBootPoolAllocation(const void *address) const;
  // Frees of addresses that were not handed out (or through the wrong service).
  std::size_t InvalidFrees() const { return invalidFrees_; }
  // While recording, every SMRAM pool or page release keeps the block's bytes as the
  // releasing code left them (before the firmware fills freed memory), so a test can look at
  // what a driver left behind in memory it gave back.
  struct ReleasedBlock {
    std::uintptr_t Address;
    std::vector<UINT8> Bytes;
  };
  void RecordReleases(bool on) { recordReleases_ = on; }
  const std::vector<ReleasedBlock> &Releases() const { return releases_; }
  void ClearReleases() { releases_.clear(); }
  // True when the bytes occur in a live SMRAM allocation.
  bool LiveSmramHolds(std::span<const UINT8> bytes) const;

  // ---- Protocol databases ----------------------------------------------------------------
  // Installs into the boot-services database, on a new handle when handle is null.
  EFI_HANDLE InstallProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);
  // Installs into the SMM database and runs the notifications registered for guid.
  EFI_HANDLE InstallSmmProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);
  // First interface of guid in the SMM database, or null.
  void *FindSmmProtocol(const EFI_GUID &guid) const;

  // ---- Signature service -----------------------------------------------------------------
  // Installs the signature service under SIGNATURE_SERVICE_PROTOCOL_GUID in the SMM database
  // on a new handle, running the notifications registered for it, unless it is installed
  // already; its protocol.
  SIGNATURE_SERVICE_PROTOCOL *InstallSignatureService();
  // The installed signature service, or null.
  OpenSslSignatureService *SignatureService() { return signatureService_.get(); }

  // ---- Configuration tables --------------------------------------------------------------
  // Appends an entry (an existing entry of the same GUID stays in front of it).
  void AddConfigurationTable(const EFI_GUID &guid, void *table);
  void AddSmmConfigurationTable(const EFI_GUID &guid, void *table);
  // TableSize given with the last SmmInstallConfigurationTable of guid, if any.
  std::optional<UINTN> SmmConfigurationTableSize(const EFI_GUID &guid) const;

  // ---- HOB list --------------------------------------------------------------------------
  // Appends a GUID-extension HOB (its length padded to a multiple of 8) before the end HOB.
  void AddGuidHob(const EFI_GUID &name, std::span<const UINT8> data);
  // Appends a HOB of any type: header, then body padded to a multiple of 8.
  void AddHob(UINT16 type, std::span<const UINT8> body);
  // Replaces the whole list with these bytes, taken as they are (no end HOB added).
  void SetHobList(std::span<const UINT8> bytes);
  // Removes the HOB list from the configuration table.
  void RemoveHobList();
  const UINT8 *HobList() const;

  // ---- SMIs ------------------------------------------------------------------------------
  const std::vector<SmiHandlerRecord> &SmiHandlers() const { return smiHandlers_; }
  // Calls every handler registered for handlerType (in registration order) with the buffer;
  // EFI_NOT_FOUND when there is none, otherwise the last handler's status.
  EFI_STATUS RaiseSmi(const EFI_GUID &handlerType, void *commBuffer, UINTN *commBufferSize,
                      const void *context = nullptr);

  // ---- Reports and counters --------------------------------------------------------------
  const std::vector<StatusCodeRecord> &StatusCodes() const { return statusCodes_; }
  void ClearStatusCodes() { statusCodes_.clear(); }
  std::size_t BufferValidationCalls() const { return bufferValidationCalls_; }
  // SMIs raised through RaiseSmi since this firmware was made.
  std::size_t SmiCalls() const { return smiCalls_; }
  std::size_t ConvertPointerCalls() const { return convertPointerCalls_; }
  void SetConvertPointerDelta(std::int64_t delta) { convertPointerDelta_ = delta; }
  // Adds a region that GetMemorySpaceDescriptor reports for the addresses inside it.
  void AddMemorySpace(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &descriptor);

  // ---- Firmware volumes ------------------------------------------------------------------
  // Installs an empty firmware volume: EFI_FIRMWARE_VOLUME2_PROTOCOL on a new boot-services
  // handle (so LocateHandleBuffer ByProtocol lists volumes in the order added). Returns it.
  EFI_HANDLE AddFirmwareVolume();
  // Adds a section of sectionType holding bytes to file fileGuid of the volume, creating the
  // file on first use. Sections of one type in one file are instances 0, 1, ... in the order
  // added. Throws for a handle that is not a volume.
  void AddSection(EFI_HANDLE volume, const EFI_GUID &fileGuid, EFI_SECTION_TYPE sectionType,
                  std::span<const UINT8> bytes);
  // The protocol installed on the volume's handle, or null for another handle.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *FirmwareVolume(EFI_HANDLE volume);
  // ReadSection calls on all volumes so far (forced ones included).
  std::size_t ReadSectionCalls() const { return readSectionCalls_; }

private:
  friend struct EmulatedFirmwareServices;

  // This firmware's function for the service Fn.
  template <auto Fn>
  auto Own() const {
    return SlotBound<EmulatedFirmware, Fn>::For(slot_.Index());
  }
  void RunDriverCall(const std::function<void()> &call);
  void *DriverInterface(const EFI_GUID &guid, void *interface);

  struct FailureSwitch {
    std::uint64_t Calls = 0;
    std::uint64_t FailAt = 0; // call number that fails; 0 = none
    bool Persistent = false;
    // Counts one call; true when it is to fail.
    bool Next();
  };
  struct ProtocolEntry {
    EFI_GUID Guid;
    void *Interface;
  };
  struct HandleRecord {
    std::vector<ProtocolEntry> Protocols;
  };
  struct ProtocolDatabase {
    std::vector<std::unique_ptr<HandleRecord>> Handles; // in creation order
    HandleRecord *Find(EFI_HANDLE handle) const;
    // EFI_SUCCESS, EFI_INVALID_PARAMETER (the handle already carries guid or is unknown).
    EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
    void *First(const EFI_GUID &guid) const;
  };
  struct Notification {
    EFI_GUID Guid;
    EFI_SMM_NOTIFY_FN Function;
    std::uint64_t LastSeen = 0; // install sequence number last returned by SmmLocateProtocol
  };
  struct InstallEvent {
    std::uint64_t Sequence;
    EFI_GUID Guid;
    void *Interface;
  };
  struct ConfigurationEntry {
    EFI_GUID Guid;
    void *Table;
    std::optional<UINTN> Size; // TableSize of SmmInstallConfigurationTable
  };
  struct SectionRecord {
    EFI_GUID File;
    EFI_SECTION_TYPE Type;
    std::vector<UINT8> Bytes;
  };
  struct FirmwareVolumeRecord {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol{}; // ReadSection's This names the record
    EFI_HANDLE Handle = nullptr;
    std::vector<SectionRecord> Sections; // in the order added
  };

  std::optional<EFI_STATUS> Forced(FirmwareService service) const;
  // Makes the SMRAM arena and its map from the options; frees it and the boot pool's blocks.
  void SetUpSmram();
  void ReleaseMemory();
  // Fills a page block handed out (fresh) or returned with `fill`, as FillLargePageBlocks says.
  void FillPageBlock(UINT8 *start, std::size_t length, UINT8 fill, bool returned) const;
  EFI_STATUS SmramAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS SmramFreePool(void *buffer);
  EFI_STATUS SmramAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS SmramFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // First free arena range that holds length bytes at an alignment-aligned offset at or above
  // minimum and ending at or below limit; the offset, or none.
  std::optional<std::size_t> FindFree(std::size_t length, std::size_t alignment,
                                      std::size_t minimum, std::size_t limit) const;
  void TakeRange(std::size_t offset, std::size_t length);
  void ReleaseRange(std::size_t offset, std::size_t length);
  EFI_STATUS InstallSmm(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
  void RebuildSystemConfiguration();
  void RebuildSmmConfiguration();
  void RebuildHobList();
  void CountInvalidFree() { ++invalidFrees_; }
  FirmwareVolumeRecord *FindVolume(const EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol) const;

  EmulatedFirmwareOptions options_;
  BindingSlot<EmulatedFirmware> slot_{this};
  DriverBinding driverBinding_;

  // SMRAM arena.
  UINT8 *smram_ = nullptr;
  std::size_t smramSize_ = 0;
  std::map<std::size_t, std::size_t> smramFree_; // offset -> length of each free range
  struct Block {
    std::size_t Length; // arena bytes reserved, red zone included
    SmramAllocation Info;
  };
  std::map<std::size_t, Block> smramAllocations_; // offset -> live allocation
  std::vector<EFI_SMRAM_DESCRIPTOR> smramMap_;
  FailureSwitch smramFailure_;
  bool recordReleases_ = false;
  std::vector<ReleasedBlock> releases_;

  // Boot-services pool.
  std::map<void *, std::size_t> bootPool_;
  FailureSwitch bootPoolFailure_;
  std::size_t invalidFrees_ = 0;

  // Databases and tables.
  ProtocolDatabase bootDatabase_;
  ProtocolDatabase smmDatabase_;
  std::vector<std::unique_ptr<Notification>> notifications_;
  std::vector<InstallEvent> smmInstalls_;
  std::uint64_t installSequence_ = 0;
  std::vector<SmiHandlerRecord> smiHandlers_;
  std::vector<std::unique_ptr<UINT8>> dispatchHandles_; // unique addresses for the handles
  std::vector<ConfigurationEntry> systemEntries_;
  std::vector<EFI_CONFIGURATION_TABLE> systemConfiguration_;
  std::vector<ConfigurationEntry> smmEntries_;
  std::vector<EFI_CONFIGURATION_TABLE> smmConfiguration_;
  std::map<FirmwareService, EFI_STATUS> forced_;

  // HOB list.
  std::vector<std::vector<UINT8>> hobs_; // HOBs between the handoff HOB and the end HOB
  std::optional<std::vector<UINT8>> rawHobList_;
  bool hobListInstalled_ = false;
  std::vector<UINT64> hobStorage_; // 8-byte aligned bytes of the list in use

  std::vector<StatusCodeRecord> statusCodes_;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> memorySpace_;
  std::size_t bufferValidationCalls_ = 0;
  std::size_t smiCalls_ = 0;
  std::size_t convertPointerCalls_ = 0;
  std::int64_t convertPointerDelta_ = 0;

  std::unique_ptr<OpenSslSignatureService> signatureService_;

  // Firmware volumes, in the order added.
  std::vector<std::unique_ptr<FirmwareVolumeRecord>> volumes_;
  std::size_t readSectionCalls_ = 0;

  EFI_HANDLE imageHandle_ = nullptr;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  EFI_RUNTIME_SERVICES smmRuntimeServices_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_SMM_BASE2_PROTOCOL smmBase2_{};
  EFI_SMM_ACCESS2_PROTOCOL smmAccess2_{};
  EFI_SMM_STATUS_CODE_PROTOCOL statusCode_{};
  BUFFER_VALIDATION_PROTOCOL bufferValidation_{};
  EFI_DXE_SERVICES dxeServices_{};
};
