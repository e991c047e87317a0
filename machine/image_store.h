// An image session: the bytes of a store image file opened as the main store's flash area,
// booted the way firmware boots the driver, so that every read and write goes through the
// driver's SMI handler and the flash back-end, and the bytes always hold what the flash part
// would hold.
//
// Threads: a session, with its machine, is used by one thread at a time; different sessions
// may be used by different threads at once. Its calls bind its machine for their duration
// only (machine/driver_machine.h); code that reads the driver's state itself holds a
// DriverMachine::CallScope of Machine() while it does.
//
// The bytes become a FlashPart at IMAGE_FLASH_BASE holding one store area, or two of half
// their size back to back (active and backup), as the layout says (image/image_check.h tells
// it from the file). Boot() builds the emulated machine (machine/driver_machine.h) over the part:
// a fresh firmware whose SMRAM serves every allocation, the store HOB of the layout with the
// chosen StoreConfig bits, the flash window and locator, and the sibling driver; then it runs
// DriverEntry. A session booted without repair sets StoreConfig bit 0x08: the area is loaded
// as it stands and nothing is written to the flash, the sibling's main copy (which the driver
// then imports) being the area the load chooses. A second Boot() is a reboot over the same
// flash contents.
//
// The variable calls of a session send their requests as SMI communication buffers, placed
// outside SMRAM, through the handler DriverEntry registered.
//
// A session never touches a file: the tool reads the image file, and writes the part's
// contents back (image/image_file.h) when Changed() says they differ from what was loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/types.h"
#include "host/emulated_firmware.h"
#include "host/flash_part.h"
#include "machine/driver_machine.h"
#include "store/variable_store.h"

// Flash address of the first byte of an image (4 KiB-aligned).
inline constexpr EFI_PHYSICAL_ADDRESS IMAGE_FLASH_BASE = 0xFF000000;
inline constexpr UINT64 IMAGE_DEFAULT_AREA_SIZE = 0x30000;
// Area sizes `create` accepts: whole 4 KiB blocks, at least one, and at most what the
// 24-bit size of the area's file header can describe.
inline constexpr UINT64 IMAGE_MIN_AREA_SIZE = 0x1000;
inline constexpr UINT64 IMAGE_MAX_AREA_SIZE = 0x1000000;

// How an image's bytes divide into store areas.
struct ImageLayout {
  UINT64 AreaSize = 0;
  bool Backup = false; // a second area of AreaSize bytes follows the first
};

// The bytes of a fresh image: an erased area that begins with a complete, committed store
// area header, and with `backup` a second, fully erased area after it.
std::vector<UINT8> FreshImage(UINT64 areaSize, bool backup);

struct SessionOptions {
  // StoreConfig bits: 0x01 ("MfgDefaults" joins the StoreSet, first) and 0x04 ("StdDefaults"
  // precedes the main store).
  UINT32 StoreConfig = 0;
  // Whether start-up may repair the flash (format an unusable area, upgrade a state); without
  // it the session boots with StoreConfig bit 0x08 and writes nothing.
  bool Repair = false;
};

// A variable's name and vendor GUID, as GetNextVariableName gives them.
struct VariableName {
  std::u16string name;
  EFI_GUID guid{};
};

class ImageSession {
public:
  // A session over a part (from a file or built in memory) with the given layout.
  ImageSession(std::unique_ptr<FlashPart> part, ImageLayout layout);
  // A session over a machine already built, whose areas the layout describes.
  ImageSession(std::unique_ptr<DriverMachine> machine, ImageLayout layout);
  ~ImageSession();
  ImageSession(const ImageSession &) = delete;
  ImageSession &operator=(const ImageSession &) = delete;

  // A session over a part holding these bytes: one area of layout.AreaSize bytes, or two
  // with layout.Backup. The size must be that of the layout.
  static std::unique_ptr<ImageSession> FromBytes(std::vector<UINT8> bytes, ImageLayout layout);
  // The same over bytes held in a vector or a file's private mapping (host/held_bytes.h).
  static std::unique_ptr<ImageSession> FromBytes(HeldBytes bytes, ImageLayout layout);
  // A session over an in-memory part holding FreshImage(areaSize, backup).
  static std::unique_ptr<ImageSession> Fresh(UINT64 areaSize, bool backup);
  // A session over one area that holds `records` behind a fresh, committed area header
  // (AreaAroundRecords): how `list` and `get` read a file of records without a usable area
  // around them. Booted without repair, it reads them as they stand; nothing writes them.
  static std::unique_ptr<ImageSession> OverRecords(std::span<const UINT8> records);

  // Boots the driver over the flash contents. Returns DriverEntry's status; after an error no
  // service may be called.
  EFI_STATUS Boot(const SessionOptions &options);
  // True after a Boot() that succeeded (possibly with a warning).
  bool Booted() const { return booted_; }

  FlashPart &Part() { return machine_->Part(); }
  DriverMachine &Machine() { return *machine_; }
  const ImageLayout &Layout() const { return layout_; }
  VariableStore &Main();
  // Offset in the image of the area that mirrors the memory image.
  UINT64 ActiveAreaOffset() const;

  // True when the flash contents differ from those the session started with (as the flash
  // calls changed them; FlashPart::KeepBaseline).
  bool Changed() const;

  // The variable services as code outside SMM reaches them: one SMI request each, with the
  // arguments and results of the service of the same name.
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                         UINT64 *dataSize, void *data);
  EFI_STATUS GetNextVariableName(UINT64 *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                         UINT64 dataSize, const void *data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage,
                               UINT64 *maximumVariable);

  // Every variable GetNextVariableName lists now, in its order. The status that ended the
  // walk goes to *stop when given (EFI_NOT_FOUND when it reached the end).
  std::vector<VariableName> Names(EFI_STATUS *stop = nullptr);
  // GetVariable with a buffer of the size the first call asks for: the attributes and the
  // data (empty after an error).
  EFI_STATUS Read(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes,
                  std::vector<UINT8> *data);

private:
  void Release();

  std::unique_ptr<DriverMachine> machine_;
  ImageLayout layout_;
  bool booted_ = false;
};

// The records of a file that is not a store area image but holds NVAR records (bare records
// from byte 0, or records after a store area header in a file that is not whole 4 KiB
// blocks): the bytes a session over records presents behind a fresh area header. Empty when
// the file's header ends past the file.
std::span<const UINT8> RecordsOfFile(std::span<const UINT8> bytes);
