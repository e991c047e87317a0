// The flash back-end of the main non-volatile store.
//
// Each change is programmed into the flash part first and mirrored into the memory image
// only on success; a failed change re-reads the affected range from flash, so memory never
// holds bytes the flash did not accept. The store may live in two flash areas, active and
// backup, whose roles swap at every format, so that an interrupted reclaim never loses the
// last complete image: the old area stays usable until the new one is committed.
#pragma once

#include "efi/types.h"
#include "platform/flash_device.h"
#include "store/store_ops.h"

struct FlashStoreOps {
  StoreOps Ops;                    // the nine operations; must stay first
  EFI_PHYSICAL_ADDRESS BackupArea; // second area, or 0 for none
  INT64 AreaDelta;                 // ActiveArea minus the memory image address
  EFI_PHYSICAL_ADDRESS ActiveArea; // area that mirrors the memory image
  FlashDevice *Device;
  // Set by every failed flash step and by a change made in memory that could not be read
  // back; cleared once memory is known to equal the active area again (a full read of it, a
  // completed format, a comparison). While it is set, VerifyStore of a store without a
  // backup area compares the whole image with the area, not the state bytes alone.
  BOOLEAN MayDiffer;
  UINT64 ImageLength; // of the memory image, as the last ReloadStore or FormatStore was told
};

// Fills `object` with the nine flash operations and the given areas and device.
void InitFlashStoreOps(FlashStoreOps *object, EFI_PHYSICAL_ADDRESS activeArea,
                       EFI_PHYSICAL_ADDRESS backupArea, FlashDevice *device);

// True when `ops` is the flash back-end with a backup area: a formatted area then stays
// unusable until CommitFormat marks it, so its records may be programmed in any order.
bool FormatCommittedLast(const StoreOps *ops);

// Reads [address, address + length) of the memory image of the flash back-end `ops` back from
// the active area, for bytes put into memory ahead of programming that the flash may not
// have accepted, and answers true. Does nothing for any other back-end, whose memory image is
// the store itself, and answers false.
bool ReadBackFromDevice(StoreOps *ops, UINT8 *address, UINT64 length);

// ---- Flash steps --------------------------------------------------------------------------
// The device-level steps the back-end's operations are made of; a failed step reports the
// flash error status code (at runtime only when the status code must never be silent).

// Erases a flash range of any alignment, keeping the bytes of its first and last 4 KiB
// blocks that lie outside it.
bool EraseFlashRange(FlashDevice *device, EFI_PHYSICAL_ADDRESS address, UINT64 length);
// Programs `length` bytes at `address` (nothing for 0); false when the device refused.
bool ProgramFlash(FlashDevice *device, EFI_PHYSICAL_ADDRESS address, UINT64 length,
                  const void *source);

// True when every byte of [bytes, bytes + length) reads erased (0xFF).
bool ReadsErased(const UINT8 *bytes, UINT64 length);

// The bytes of an area's first record slot that tell whether it holds records.
inline constexpr UINT32 FIRST_RECORD_PROBE_SIZE = 10; // an NVAR record header

// True when the first record slot (FIRST_RECORD_PROBE_SIZE bytes at AreaHeaderSize) is
// programmed: the area holds records, which a repair of the area must keep.
inline bool FirstRecordSlotProgrammed(const UINT8 *slot) {
  return !ReadsErased(slot, FIRST_RECORD_PROBE_SIZE);
}

// True when the image's header is intact for `length`; otherwise, when `rebuildAllowed`,
// writes the minimal header (signature, HeaderLength 72, no extended header, FvLength) and
// the committed state byte into the image, and answers false.
bool EnsureAreaHeader(UINT8 *image, UINT64 length, bool rebuildAllowed);

// The logical state of a flash area, read through the device (0x20 on any failure).
UINT8 FlashAreaState(FlashDevice *device, EFI_PHYSICAL_ADDRESS area, UINT32 headerEnd);
