// FlashPart: a host model of the NOR flash part behind FlashDevice, with counters and fault
// injection, for tests, benchmarks and the command-line tool.
//
// The part maps the flash addresses [Base, Base + Size) onto host memory (Size a non-zero
// multiple of 4 KiB, Base 4 KiB-aligned so that blocks sit at 4 KiB flash addresses). It
// starts erased (all 0xFF), from given bytes, or from an image file that Save() writes back.
//
// Device contract, as the FlashDevice functions and the member functions of the same names
// see it. Each call is checked in this order, and a rejected call changes nothing:
// 1. the range must lie inside the part (no wrap-around) and a non-empty Read or Write needs
//    a buffer: otherwise EFI_INVALID_PARAMETER;
// 2. after a power cut (see below) Erase, Write and WriteEnable give EFI_DEVICE_ERROR;
// 3. Erase and Write outside the write window (WriteEnable ... WriteDisable) give
//    EFI_ACCESS_DENIED;
// 4. an empty range succeeds with nothing done.
// Erase sets every 4 KiB block that the range touches to 0xFF. Write programs the way NOR
// does: each byte becomes old AND source, so a write that would set a bit leaves it cleared.
// WriteEnable and WriteDisable open and close the window; both may be repeated.
//
// Counters count calls of each function, whatever their result, and the bytes the part
// actually programmed or erased (erase in whole blocks), including those a failed or torn
// call changed before it stopped.
//
// Timing. The part is timed as a SPI NOR part (FlashTiming, settable with SetTiming): a
// program operation covers at most one page (256 bytes), so a Write costs one page program
// for each page its programmed bytes touch; an erase costs one 64 KiB block erase for each
// 64 KiB-aligned 64 KiB of flash the erased range covers whole, and one 4 KiB sector erase
// for each other 4 KiB block it touches. ProgramOperations, EraseOperations and BusyNanoseconds
// add up these operations and their times (the bytes a failed or torn call changed are
// charged as done). Reads and the write window cost nothing. EraseProgramOperations counts the
// Erase and Write calls that reached the array (passed the checks above with a non-empty range);
// the power cut counts the same operations, so a test can first measure a scenario and then cut
// power at each of its operations in turn.
//
// Fault modes (both cleared by Reboot()):
// - FailNth: the n-th call of a kind from now returns EFI_DEVICE_ERROR instead of its result.
//   A failed Erase first erases a given number of the range's blocks, a failed Write first
//   programs a given number of the range's bytes, a failed Read first copies a given number
//   of bytes into the buffer (only when the call was otherwise valid and could reach the
//   array). With persistent, every later call of the kind fails the same way. An injected
//   failure takes the place of the operation: it is not counted in EraseProgramOperations
//   and the power cut does not fall on it.
// - CutPowerAt: power is lost during the n-th erase-or-program operation from now. That
//   operation is torn: a prefix of its range is done, the byte at the cut has only some of
//   the bits it was to change changed, the rest is as it was, and it returns
//   EFI_DEVICE_ERROR. The cut position and the bit pattern are derived from n (or the tear
//   seed given) by a fixed hash, so the same n always tears the same way. From then on nothing
//   changes the flash: Erase, Write and WriteEnable return EFI_DEVICE_ERROR; Read and WriteDisable
//   still work.
//
// FlashDevice has no instance argument, so DeviceTable() dispatches to the part bound on the
// calling thread (host/thread_binding.h): constructing a part binds nothing; a
// FlashPart::Binding binds one for its lifetime and puts back the part bound before, and a
// part being destroyed unbinds itself on its own thread. With none bound the table's functions
// return EFI_NOT_READY, and LocatorProtocol()'s GetFlashDevice returns EFI_NOT_FOUND with a
// null table (no flash).
//
// Threads: a part is used by one thread at a time (its contents, counters and fault modes are
// not guarded); different parts may be used by different threads at once, each thread through
// its own binding. DeviceTable() and LocatorProtocol() are shared and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/types.h"
#include "host/held_bytes.h"
#include "host/thread_binding.h"
#include "platform/flash_device.h"

// One erase or program operation that reached the array (as EraseProgramOperations counts
// them), as a journal keeps it: offsets are from the part's base.
struct FlashOperationRecord {
  bool Erase = false;
  UINT64 Offset = 0;
  UINT64 Length = 0;
  bool Torn = false; // the power cut fell on it
};

// Told of each change to the array as it happens: an Erase or Write that changed bytes
// (failed and torn ones included), in the order the part received them, once the part's bytes
// over [offset, offset + length) (offsets from the part's base; whole blocks for an erase)
// are the new ones. Bytes of the range the call did not change are as they were. What the
// image file's in-place writes hang on (image/write_through.h).
class FlashChangeSink {
public:
  virtual void Changed(bool erase, UINT64 offset, UINT64 length) = 0;

protected:
  ~FlashChangeSink() = default;
};

// The kinds of call that FailNth can make fail.
enum class FlashCall { Read, Erase, Write, WriteEnable };

// The times of the part's operations. The defaults are common SPI NOR figures.
struct FlashTiming {
  UINT64 PageSize = 256;                  // bytes one program operation covers at most
  std::uint64_t PageProgramNs = 700000;   // 0.7 ms per page program
  std::uint64_t SectorEraseNs = 45000000; // 45 ms per 4 KiB sector erase
  std::uint64_t BlockEraseNs = 150000000; // 150 ms per 64 KiB block erase
};

// The size of the block a block erase clears.
inline constexpr UINT64 FLASH_ERASE_BLOCK_SIZE = 0x10000;

struct FlashCounters {
  std::uint64_t Reads = 0;
  std::uint64_t Erases = 0;
  std::uint64_t Writes = 0;
  std::uint64_t WriteEnables = 0;
  std::uint64_t WriteDisables = 0;
  std::uint64_t BytesProgrammed = 0;
  std::uint64_t BytesErased = 0; // whole blocks
  std::uint64_t EraseProgramOperations = 0;
  std::uint64_t ProgramOperations = 0; // page programs
  std::uint64_t EraseOperations = 0;   // sector and block erases
  std::uint64_t SectorErases = 0;
  std::uint64_t BlockErases = 0;
  std::uint64_t BusyNanoseconds = 0; // the time the part spent programming and erasing

  // The counters from `earlier` to these (for one command of a session).
  FlashCounters Since(const FlashCounters &earlier) const {
    FlashCounters d;
    d.Reads = Reads - earlier.Reads;
    d.Erases = Erases - earlier.Erases;
    d.Writes = Writes - earlier.Writes;
    d.WriteEnables = WriteEnables - earlier.WriteEnables;
    d.WriteDisables = WriteDisables - earlier.WriteDisables;
    d.BytesProgrammed = BytesProgrammed - earlier.BytesProgrammed;
    d.BytesErased = BytesErased - earlier.BytesErased;
    d.EraseProgramOperations = EraseProgramOperations - earlier.EraseProgramOperations;
    d.ProgramOperations = ProgramOperations - earlier.ProgramOperations;
    d.EraseOperations = EraseOperations - earlier.EraseOperations;
    d.SectorErases = SectorErases - earlier.SectorErases;
    d.BlockErases = BlockErases - earlier.BlockErases;
    d.BusyNanoseconds = BusyNanoseconds - earlier.BusyNanoseconds;
    return d;
  }

  // The count of calls of one kind.
  std::uint64_t Of(FlashCall kind) const {
    switch (kind) {
    case FlashCall::Read:
      return Reads;
    case FlashCall::Erase:
      return Erases;
    case FlashCall::Write:
      return Writes;
    case FlashCall::WriteEnable:
      return WriteEnables;
    }
    return 0;
  }
};

class FlashPart {
public:
  static constexpr UINT64 BlockSize = FLASH_BLOCK_SIZE;
  // Touch count meaning "the whole range" for FailNth.
  static constexpr UINT64 TouchAll = ~UINT64{0};

  // An erased part. Throws std::invalid_argument when base is not 4 KiB-aligned, size is not
  // a non-zero multiple of 4 KiB, or the range wraps around.
  FlashPart(EFI_PHYSICAL_ADDRESS base, UINT64 size);
  // A part holding these bytes; the same geometry rules.
  FlashPart(EFI_PHYSICAL_ADDRESS base, std::vector<UINT8> contents);
  // A part over bytes held in a vector or a private mapping of a file (host/held_bytes.h):
  // what a mapped part is never written touches nothing; the same geometry rules.
  FlashPart(EFI_PHYSICAL_ADDRESS base, HeldBytes contents);
  ~FlashPart();
  FlashPart(const FlashPart &) = delete;
  FlashPart &operator=(const FlashPart &) = delete;

  // A part holding the image in the file at path, which Save() then writes back. Null when
  // the file cannot be read or its size is not a non-zero multiple of 4 KiB; the reason goes
  // to *error when error is given.
  static std::unique_ptr<FlashPart> Load(const std::filesystem::path &path,
                                         EFI_PHYSICAL_ADDRESS base, std::string *error = nullptr);
  // Writes the contents to the file the part was loaded from (or last saved to). The file is
  // replaced as a whole: the image goes to a temporary file beside it first, so a failed save
  // leaves the old file in place. False, with the reason in *error, on failure or when the
  // part has no file. Nothing is saved implicitly (not on destruction).
  bool Save(std::string *error = nullptr);
  // The same to path, which becomes the part's file on success.
  bool SaveAs(const std::filesystem::path &path, std::string *error = nullptr);
  const std::filesystem::path &FilePath() const { return filePath_; }

  EFI_PHYSICAL_ADDRESS Base() const { return base_; }
  UINT64 Size() const { return contents_.size(); }
  // The backing memory, for inspection and for setting up images outside the device rules.
  std::span<UINT8> Contents() { return contents_; }
  std::span<const UINT8> Contents() const { return contents_; }
  // The bytes of [address, address + length); throws std::out_of_range outside the part.
  std::span<UINT8> Bytes(EFI_PHYSICAL_ADDRESS address, UINT64 length);
  std::span<const UINT8> Bytes(EFI_PHYSICAL_ADDRESS address, UINT64 length) const;
  // A copy of [address, address + length) that costs only the pages later written: a fresh
  // private mapping of the file the part's bytes are mapped from (HeldBytes::MapAgain), made
  // when the part still holds there what that file does. False otherwise (a part held in a
  // vector, a range changed since the file was mapped, or outside the part); *copy is then
  // empty.
  bool MapUnchanged(EFI_PHYSICAL_ADDRESS address, UINT64 length, HeldBytes *copy) const;

  // ---- Device operations -----------------------------------------------------------------
  EFI_STATUS Read(EFI_PHYSICAL_ADDRESS address, UINT64 length, void *buffer);
  EFI_STATUS Erase(EFI_PHYSICAL_ADDRESS address, UINT64 length);
  EFI_STATUS Write(EFI_PHYSICAL_ADDRESS address, UINT64 length, const void *source);
  EFI_STATUS WriteEnable();
  EFI_STATUS WriteDisable();
  bool WriteEnabled() const { return writeEnabled_; }

  // ---- Counters ----------------------------------------------------------------------------
  const FlashCounters &Counters() const { return counters_; }
  void ResetCounters() { counters_ = {}; }

  // ---- Timing ------------------------------------------------------------------------------
  // Throws std::invalid_argument for a page size of 0.
  void SetTiming(const FlashTiming &timing);
  const FlashTiming &Timing() const { return timing_; }

  // ---- Fault injection ---------------------------------------------------------------------
  // The n-th call of kind from now (n >= 1) fails with EFI_DEVICE_ERROR after touching
  // up to touch units of its range (blocks for Erase, bytes for Write and Read; ignored for
  // WriteEnable; TouchAll for the whole range). n = 0 disarms the kind.
  void FailNth(FlashCall kind, std::uint64_t n, UINT64 touch = 0, bool persistent = false);
  // Power is lost during the n-th erase-or-program operation from now (n >= 1); n = 0
  // disarms a cut that has not happened yet. The tear (where the operation stops and which
  // bits the byte at the cut keeps) is derived from `tearSeed`, n unless given: a sweep tries
  // several tears at one cut point by giving several seeds.
  void CutPowerAt(std::uint64_t n);
  void CutPowerAt(std::uint64_t n, std::uint64_t tearSeed);
  // True once the armed power cut has happened.
  bool PowerCutReached() const { return powerLost_; }

  // ---- Journal -----------------------------------------------------------------------------
  // While `journal` is set (null to stop), each erase or program operation that reaches the
  // array is appended to it in order, the torn one included: the operations a power cut can
  // fall on, numbered as CutPowerAt numbers them. The journal must outlive the part or be
  // unset first; Reboot() keeps it.
  void SetJournal(std::vector<FlashOperationRecord> *journal) { journal_ = journal; }
  // ---- Change sink -------------------------------------------------------------------------
  // While `sink` is set (null to stop), each Erase or Write that changed the array tells it
  // so (FlashChangeSink). The sink must outlive the part or be unset first; Reboot() keeps it.
  void SetChangeSink(FlashChangeSink *sink) { changeSink_ = sink; }

  // Power back and fault modes cleared; the contents stay, the write window is closed.
  // Counters are kept.
  void Reboot();

  // ---- Changes since a baseline ------------------------------------------------------------
  // From KeepBaseline() on, the part keeps what each 4 KiB block held just before the first
  // Erase or Write (failed and torn ones included) that reaches it, and
  // DiffersFromBaseline() tells whether the contents differ from those at KeepBaseline().
  // Only the blocks such calls reached are held, so a session over a large image that writes
  // little keeps little. Changes made through Contents() or Bytes() are not seen. Calling
  // KeepBaseline() again takes the contents as they then stand as the new baseline.
  void KeepBaseline();
  bool DiffersFromBaseline() const;

  // ---- Binding -----------------------------------------------------------------------------
  // Binds a part for DeviceTable() on this thread while it lives: Binding bound(&part).
  using Binding = ThreadBinding<FlashPart>::Scope;
  // The part bound on this thread, or null.
  static FlashPart *Current();
  // The FlashDevice table; its functions act on the part bound at the time of the call.
  static FlashDevice *DeviceTable();
  // A FLASH_LOCATOR_PROTOCOL whose GetFlashDevice yields DeviceTable() while a part is bound.
  static FLASH_LOCATOR_PROTOCOL *LocatorProtocol();

private:
  struct Failure {
    std::uint64_t Remaining = 0; // calls until the failing one; 0 = disarmed
    UINT64 Touch = 0;
    bool Persistent = false;
    bool Fired = false; // a persistent failure fails every call once it has fired
  };

  // Offset of address in the part when [address, address + length) lies inside it.
  bool Offset(EFI_PHYSICAL_ADDRESS address, UINT64 length, UINT64 *offset) const;
  // The contract checks shared by Erase and Write, in the documented order: the status of a
  // call that is refused or has nothing to do, or nothing when it reaches the array. `fail`
  // is whether an injected failure falls on this call.
  std::optional<EFI_STATUS> CheckChange(EFI_PHYSICAL_ADDRESS address, UINT64 length, bool hasSource,
                                        bool fail, UINT64 *offset) const;
  // Advances the failure of kind by one call; true when this call is to fail.
  bool TakeFailure(FlashCall kind);
  // Advances the power cut by one operation; true when this operation is torn.
  bool TakePowerCut();
  // Keeps the baseline bytes of the blocks [offset, offset + length) touches that are not
  // kept yet (when a baseline is kept).
  void KeepOriginal(UINT64 offset, UINT64 length);
  void EraseBlocks(UINT64 firstBlock, UINT64 count);
  void Program(UINT64 offset, UINT64 length, const UINT8 *source);
  // Charges the page programs that [offset, offset + length) touches.
  void ChargeProgram(UINT64 offset, UINT64 length);
  // Charges the block and sector erases of the 4 KiB blocks [firstBlock, firstBlock + count).
  void ChargeErase(UINT64 firstBlock, UINT64 count);
  // Tears an erase of blocks [firstBlock, firstBlock + count) or a program of
  // [offset, offset + length): the cut and bit pattern come from the operation number.
  void TearErase(UINT64 firstBlock, UINT64 count);
  void TearProgram(UINT64 offset, UINT64 length, const UINT8 *source);
  // Tells the change sink, when one is set, of a change to [offset, offset + length).
  void TellChange(bool erase, UINT64 offset, UINT64 length) {
    if (changeSink_ != nullptr && length != 0) {
      changeSink_->Changed(erase, offset, length);
    }
  }

  EFI_PHYSICAL_ADDRESS base_;
  HeldBytes contents_;
  std::filesystem::path filePath_;
  bool writeEnabled_ = false;
  FlashCounters counters_;
  FlashTiming timing_;
  std::array<Failure, 4> failures_{};
  std::uint64_t cutRemaining_ = 0; // operations until the torn one; 0 = disarmed
  std::uint64_t cutNumber_ = 0;    // the tear seed given to CutPowerAt
  bool powerLost_ = false;
  std::vector<FlashOperationRecord> *journal_ = nullptr;
  FlashChangeSink *changeSink_ = nullptr;
  bool keepBaseline_ = false;
  std::map<UINT64, std::vector<UINT8>> baseline_; // block number -> its bytes at the baseline
};
