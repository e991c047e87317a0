// The flash back-end.
#include "store/flash_store.h"

#include <type_traits>

#include "efi/le.h"
#include "platform/runtime_services.h"
#include "platform/status_code.h"
#include "smm/environment.h"
#include "store/area_header.h"
#include "store/image_changes.h"
#include "store/record.h"
#include "store/scratch_pool.h"

namespace {

constexpr UINT32 kFlashErrorCode = 0x00051008;
constexpr UINT8 kStateCommitted = 0xF0; // stored byte: logical 0x0F
constexpr UINT8 kStateFilling = 0xFC;   // stored byte: logical 0x03
constexpr UINT8 kRetireBits = 0x1C;     // cleared to retire an area (adds logical 0x1C)
constexpr UINT8 kCommitBits = 0x0C;     // cleared to commit a filled area

FlashStoreOps *Self(StoreOps *ops) {
  return reinterpret_cast<FlashStoreOps *>(ops);
}

EFI_PHYSICAL_ADDRESS Address(const void *pointer) {
  return static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The flash address that mirrors a memory-image address.
EFI_PHYSICAL_ADDRESS FlashAddress(const FlashStoreOps *self, const UINT8 *address) {
  return Address(address) + static_cast<UINT64>(self->AreaDelta);
}

void SetActive(FlashStoreOps *self, EFI_PHYSICAL_ADDRESS active, const UINT8 *image) {
  self->ActiveArea = active;
  self->AreaDelta = static_cast<INT64>(active - Address(image));
}

void SwapAreas(FlashStoreOps *self, const UINT8 *image) {
  const EFI_PHYSICAL_ADDRESS old = self->ActiveArea;
  self->ActiveArea = self->BackupArea;
  self->BackupArea = old;
  SetActive(self, self->ActiveArea, image);
}

void ReportFlashError(bool evenAtRuntime) {
  if (evenAtRuntime || !StoreAtRuntime()) {
    ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kFlashErrorCode);
  }
}

bool Enable(FlashDevice *device) {
  if (EFI_ERROR(device->WriteEnable())) {
    ReportFlashError(false);
    return false;
  }
  return true;
}

// Re-reads a memory range from its flash area after a failed step, so memory shows what the
// flash holds. The step failed all the same, so memory stays suspect until it is compared.
void ReadBack(FlashStoreOps *self, UINT8 *address, UINT64 length) {
  self->MayDiffer = true;
  if (length != 0) {
    self->Device->Read(FlashAddress(self, address), length, address);
  }
}

// True when `length` bytes of the memory image from `image` on equal the active area, read
// a piece at a time; false also when the area cannot be read.
bool ImageEqualsArea(FlashStoreOps *self, const UINT8 *image, UINT64 length) {
  UINT8 piece[256];
  for (UINT64 at = 0; at < length; at += sizeof piece) {
    const UINT64 size = length - at < sizeof piece ? length - at : sizeof piece;
    if (EFI_ERROR(self->Device->Read(self->ActiveArea + at, size, piece)) ||
        std::memcmp(piece, image + at, size) != 0) {
      return false;
    }
  }
  return true;
}

UINT32 StateOffset(UINT32 headerEnd) {
  return headerEnd + FFS_OFFSET_STATE;
}

// The state of an area from its probe (its first AREA_HEADER_PROBE_SIZE bytes, read into
// `probe`). Behind a large extended header the State byte lies beyond the probe; it is then
// read from the area itself, never from whatever follows the probe in memory.
UINT8 ProbedState(FlashDevice *device, EFI_PHYSICAL_ADDRESS area, const UINT8 *probe) {
  const UINT32 headerEnd = HeaderEnd(probe);
  if (headerEnd == 0 || StateOffset(headerEnd) < AREA_HEADER_PROBE_SIZE) {
    return AreaState(probe);
  }
  return FlashAreaState(device, area, headerEnd);
}

// True when the area's header is intact for `length` and the first record slot behind it
// is not erased: the area holds records that a repair must not throw away.
bool AreaHoldsRecords(FlashDevice *device, EFI_PHYSICAL_ADDRESS area, const UINT8 *probe,
                      UINT64 length) {
  const UINT32 headerEnd = HeaderEnd(probe);
  if (headerEnd == 0 || ReadU64(probe + FV_OFFSET_LENGTH) != length) {
    return false;
  }
  static_assert(FIRST_RECORD_PROBE_SIZE == NVAR_HEADER_SIZE);
  UINT8 first[FIRST_RECORD_PROBE_SIZE];
  const UINT64 start = headerEnd + FFS_FILE_HEADER_SIZE;
  if (start + sizeof first > length || EFI_ERROR(device->Read(area + start, sizeof first, first))) {
    return false;
  }
  return FirstRecordSlotProgrammed(first);
}

// Programs the bytes of `saved` from `start` on into the freshly formatted image, skipping
// erased runs (the area already reads 0xFF there).
bool WriteBackRecords(StoreOps *ops, UINT8 *image, const UINT8 *saved, UINT64 start,
                      UINT64 length) {
  if (!ops->BeginUpdate(ops, image, length)) {
    return false;
  }
  bool ok = true;
  for (UINT64 i = start; ok && i < length;) {
    if (saved[i] == 0xFF) {
      ++i;
      continue;
    }
    UINT64 end = i + 1;
    while (end < length && saved[end] != 0xFF) {
      ++end;
    }
    ok = ops->WriteRange(ops, image + i, end - i, saved + i) != 0;
    i = end;
  }
  ops->EndUpdate(ops, image, length);
  return ok;
}

// Makes an unusable area usable again. An area whose header is intact and that holds records
// (a state byte damaged or torn by a power cut, say) keeps its bytes: they are saved, the store
// is formatted (into the other area when there is one) and written back before the format is
// committed. Any other area is simply formatted. EFI_WARN_WRITE_FAILURE when the store was
// repaired, EFI_DEVICE_ERROR when the flash refused, EFI_OUT_OF_RESOURCES (nothing changed)
// when no scratch slice can hold the records.
EFI_STATUS RepairArea(StoreOps *ops, UINT8 *image, UINT64 length, bool keepRecords) {
  const ScratchSlice slice(length, keepRecords);
  UINT8 *saved = slice.get();
  if (keepRecords) {
    if (saved == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(saved, image, length);
  }
  const EFI_STATUS formatted = ops->FormatStore(ops, image, length);
  bool ok = !EFI_ERROR(formatted);
  if (ok && saved != nullptr) {
    ok = WriteBackRecords(ops, image, saved, AreaHeaderSize(image), length);
  }
  const EFI_STATUS committed = ops->CommitFormat(ops, !ok, image);
  return ok && !EFI_ERROR(committed) ? EFI_WARN_WRITE_FAILURE : EFI_DEVICE_ERROR;
}

// ---- The nine operations ------------------------------------------------------------------

BOOLEAN FlashBeginUpdate(StoreOps *ops, UINT8 *, UINT64) {
  if (!Enable(Self(ops)->Device)) {
    Self(ops)->MayDiffer = true; // the caller may have changed memory ahead of the write
    return false;
  }
  return true;
}

BOOLEAN FlashEndUpdate(StoreOps *ops, UINT8 *, UINT64) {
  return !EFI_ERROR(Self(ops)->Device->WriteDisable());
}

BOOLEAN FlashEraseRange(StoreOps *ops, UINT8 *address, UINT64 length) {
  FlashStoreOps *self = Self(ops);
  if (length == 0 || ReadsErased(address, length)) {
    return true;
  }
  const bool erased = EraseFlashRange(self->Device, FlashAddress(self, address), length);
  NoteImageChange(address, length); // erased or re-read, memory may have changed
  if (self->AreaDelta == 0) {
    return erased; // memory is the flash itself
  }
  if (erased) {
    std::memset(address, 0xFF, length);
    return true;
  }
  ReadBack(self, address, length);
  return false;
}

BOOLEAN FlashWriteRange(StoreOps *ops, UINT8 *address, UINT64 length, const void *source) {
  FlashStoreOps *self = Self(ops);
  if (length == 0) {
    return true;
  }
  NoteImageChange(address, length); // written or re-read, memory may have changed
  if (ProgramFlash(self->Device, FlashAddress(self, address), length, source)) {
    std::memmove(address, source, length);
    return true;
  }
  ReadBack(self, address, length);
  return false;
}

// Erases `area` and programs the first `headerBytes` of the image there; on failure the
// affected part of the image is re-read from the area.
EFI_STATUS RewriteArea(FlashStoreOps *self, UINT8 *image, UINT64 length, UINT32 headerBytes) {
  FlashDevice *device = self->Device;
  self->MayDiffer = true; // until the area is rewritten
  if (!Enable(device)) {
    return EFI_DEVICE_ERROR;
  }
  if (!EraseFlashRange(device, self->ActiveArea, length)) {
    device->WriteDisable();
    device->Read(self->ActiveArea, length, image);
    return EFI_DEVICE_ERROR;
  }
  const bool programmed = ProgramFlash(device, self->ActiveArea, headerBytes, image);
  device->WriteDisable();
  if (!programmed) {
    device->Read(self->ActiveArea, headerBytes, image);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FlashFormatStore(StoreOps *ops, UINT8 *image, UINT64 length) {
  FlashStoreOps *self = Self(ops);
  self->ImageLength = length;
  ReportFormatProgress();
  NoteImageRewritten(image);
  if (length < AREA_HEADER_PROBE_SIZE) {
    return EFI_UNSUPPORTED;
  }
  const bool intact = EnsureAreaHeader(image, length, true);
  const UINT32 headerEnd = HeaderEnd(image);
  if (headerEnd == 0) {
    return EFI_UNSUPPORTED;
  }
  const UINT32 start = headerEnd + FFS_FILE_HEADER_SIZE;
  if (self->BackupArea != 0) {
    if (!intact) {
      const EFI_STATUS refreshed = RewriteArea(self, image, length, start);
      if (EFI_ERROR(refreshed)) {
        return refreshed;
      }
    }
    SwapAreas(self, image);
    image[StateOffset(headerEnd)] = kStateFilling;
  } else {
    // One area is erased and rewritten in place: it must come out usable whatever state
    // byte it had, or every later write would find it unusable and format it again.
    image[StateOffset(headerEnd)] = kStateCommitted;
  }
  const EFI_STATUS status = RewriteArea(self, image, length, start);
  if (EFI_ERROR(status)) {
    return status;
  }
  std::memset(image + start, 0xFF, length - start);
  self->MayDiffer = false; // the erased area and its header, as in memory
  return EFI_SUCCESS;
}

EFI_STATUS FlashCommitFormat(StoreOps *ops, BOOLEAN failed, UINT8 *image) {
  FlashStoreOps *self = Self(ops);
  if (self->BackupArea == 0) {
    return EFI_SUCCESS;
  }
  if (failed) {
    SwapAreas(self, image); // the old area still holds the previous image
    return EFI_SUCCESS;
  }
  const UINT32 state = StateOffset(HeaderEnd(image));
  const UINT8 retired = static_cast<UINT8>(image[state] & ~kRetireBits);
  if (!Enable(self->Device)) {
    self->MayDiffer = true;
    return EFI_DEVICE_ERROR;
  }
  const bool programmed = ProgramFlash(self->Device, self->BackupArea + state, 1, &retired);
  self->Device->WriteDisable();
  if (!programmed) {
    self->MayDiffer = true;
    return EFI_DEVICE_ERROR;
  }
  const UINT8 committed = static_cast<UINT8>(image[state] & ~kCommitBits);
  if (!ops->BeginUpdate(ops, image + state, 1)) {
    return EFI_DEVICE_ERROR;
  }
  const BOOLEAN written = ops->WriteRange(ops, image + state, 1, &committed);
  ops->EndUpdate(ops, image + state, 1);
  return written ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS FlashVirtualAddressChange(StoreOps *ops, UINT8 *image) {
  FlashStoreOps *self = Self(ops);
  EFI_RUNTIME_SERVICES *runtime = Environment().RuntimeServicesInUse;
  if (runtime != nullptr && runtime->ConvertPointer != nullptr) {
    auto convert = [runtime](auto &field, UINTN disposition) {
      void *pointer = reinterpret_cast<void *>(field);
      runtime->ConvertPointer(disposition, &pointer);
      field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(pointer);
    };
    convert(self->ActiveArea, 0);
    if (self->BackupArea != 0) {
      convert(self->BackupArea, 0);
    }
    convert(self->Device, 0);
    convert(self->Ops.BeginUpdate, 0);
    convert(self->Ops.EndUpdate, 0);
    convert(self->Ops.EraseRange, 0);
    convert(self->Ops.WriteRange, 0);
    convert(self->Ops.FormatStore, 0);
    convert(self->Ops.CommitFormat, 0);
    convert(self->Ops.VirtualAddressChange, 0);
    convert(self->Ops.VerifyStore, 0);
    convert(self->Ops.ReloadStore, 0);
  }
  SetActive(self, self->ActiveArea, image);
  return EFI_SUCCESS;
}

EFI_STATUS FlashVerifyStore(StoreOps *ops, UINT8 *image) {
  FlashStoreOps *self = Self(ops);
  const UINT32 headerEnd = HeaderEnd(image);
  const UINT8 imageState = AreaState(image);
  if (headerEnd == 0 || (imageState & EFI_FILE_DATA_VALID) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 active = FlashAreaState(self->Device, self->ActiveArea, headerEnd);
  const UINT8 backup = self->BackupArea != 0
                           ? FlashAreaState(self->Device, self->BackupArea, headerEnd)
                           : EFI_FILE_HEADER_INVALID;
  // With a single area the state bytes agree even after a failed reclaim, which rewrites
  // that area in place: once a flash step failed, the whole image is compared.
  const bool bytesAgree =
      self->BackupArea != 0 || !self->MayDiffer || ImageEqualsArea(self, image, self->ImageLength);
  if (active == imageState && bytesAgree &&
      (backup == EFI_FILE_HEADER_INVALID || ChooseArea(active, backup))) {
    if (self->BackupArea == 0) {
      self->MayDiffer = false;
    }
    return EFI_SUCCESS;
  }
  if (active == AREA_STATE_COMMITTED) {
    return EFI_MEDIA_CHANGED;
  }
  if (self->BackupArea == 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  return backup == AREA_STATE_COMMITTED ? EFI_MEDIA_CHANGED : EFI_VOLUME_CORRUPTED;
}

EFI_STATUS FlashReloadStore(StoreOps *ops, UINT8 *image, UINT64 length, BOOLEAN noRepair,
                            UINT32 *headerSize) {
  FlashStoreOps *self = Self(ops);
  FlashDevice *device = self->Device;
  if (length < AREA_HEADER_PROBE_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  NoteImageRewritten(image); // the probes are read into the image
  EFI_STATUS status = device->Read(self->ActiveArea, AREA_HEADER_PROBE_SIZE, image);
  if (EFI_ERROR(status)) {
    return status;
  }
  const UINT8 stateA = ProbedState(device, self->ActiveArea, image);
  UINT8 stateB = EFI_FILE_HEADER_INVALID;
  if (self->BackupArea != 0) {
    if (length < 2 * AREA_HEADER_PROBE_SIZE) {
      return EFI_OUT_OF_RESOURCES;
    }
    status = device->Read(self->BackupArea, AREA_HEADER_PROBE_SIZE, image + AREA_HEADER_PROBE_SIZE);
    if (EFI_ERROR(status)) {
      return status;
    }
    stateB = ProbedState(device, self->BackupArea, image + AREA_HEADER_PROBE_SIZE);
  }
  bool bUsable = false;
  bool usable = ChooseArea(stateA, stateB, &bUsable);
  bool holdsRecords = false;
  if (!usable && bUsable) {
    SwapAreas(self, image);
    usable = true;
  } else if (!usable) {
    // Neither state is usable: the repair keeps the area that holds records, preferring one
    // that was not retired (the other was retired for it), and the active one on a tie.
    const bool aHolds = AreaHoldsRecords(device, self->ActiveArea, image, length);
    const bool bHolds =
        self->BackupArea != 0 &&
        AreaHoldsRecords(device, self->BackupArea, image + AREA_HEADER_PROBE_SIZE, length);
    const bool preferB =
        bHolds &&
        (!aHolds || ((stateA & EFI_FILE_DELETED) != 0 && (stateB & EFI_FILE_DELETED) == 0));
    if (preferB) {
      SwapAreas(self, image);
    }
    holdsRecords = aHolds || bHolds;
  }
  SetActive(self, self->ActiveArea, image);
  NoteImageRewritten(image);
  self->ImageLength = length;
  self->MayDiffer = true;
  status = device->Read(self->ActiveArea, length, image);
  if (EFI_ERROR(status)) {
    return status;
  }
  self->MayDiffer = false; // memory is the area, until a repair below fails
  status = EFI_SUCCESS;
  if (!usable) {
    if (noRepair) {
      return EFI_VOLUME_CORRUPTED;
    }
    status = RepairArea(ops, image, length, holdsRecords);
    if (status == EFI_OUT_OF_RESOURCES) {
      return status;
    }
  }
  if (status != EFI_DEVICE_ERROR && ReadU64(image + FV_OFFSET_LENGTH) != length) {
    status = EFI_INVALID_PARAMETER;
  }
  if (!noRepair && !EFI_ERROR(status) && AreaState(image) == AREA_STATE_COMMITTED) {
    UINT8 *state = image + StateOffset(HeaderEnd(image));
    const UINT8 marked = static_cast<UINT8>(*state & ~EFI_FILE_MARKED_FOR_UPDATE);
    const bool opened = ops->BeginUpdate(ops, state, 1) != 0;
    const bool written = opened && ops->WriteRange(ops, state, 1, &marked) != 0;
    ops->EndUpdate(ops, state, 1);
    status = written ? EFI_WARN_STALE_DATA : EFI_DEVICE_ERROR;
  }
  if (headerSize != nullptr) {
    *headerSize = AreaHeaderSize(image);
  }
  return status;
}

} // namespace

void InitFlashStoreOps(FlashStoreOps *object, EFI_PHYSICAL_ADDRESS activeArea,
                       EFI_PHYSICAL_ADDRESS backupArea, FlashDevice *device) {
  object->Ops = StoreOps{FlashBeginUpdate,          FlashEndUpdate,   FlashEraseRange,
                         FlashWriteRange,           FlashFormatStore, FlashCommitFormat,
                         FlashVirtualAddressChange, FlashVerifyStore, FlashReloadStore};
  object->BackupArea = backupArea;
  object->AreaDelta = 0;
  object->ActiveArea = activeArea;
  object->Device = device;
  object->MayDiffer = false;
  object->ImageLength = 0;
}

bool FormatCommittedLast(const StoreOps *ops) {
  return ops != nullptr && ops->FormatStore == FlashFormatStore &&
         reinterpret_cast<const FlashStoreOps *>(ops)->BackupArea != 0;
}

bool ReadBackFromDevice(StoreOps *ops, UINT8 *address, UINT64 length) {
  if (ops == nullptr || ops->FormatStore != FlashFormatStore) {
    return false;
  }
  // The step that needs this failed: MayDiffer stays set (the read itself may fail), and the
  // next verification of a single area compares the whole image.
  NoteImageChange(address, length);
  ReadBack(Self(ops), address, length);
  return true;
}

bool ProgramFlash(FlashDevice *device, EFI_PHYSICAL_ADDRESS address, UINT64 length,
                  const void *source) {
  if (length == 0) {
    return true;
  }
  if (EFI_ERROR(device->Write(address, length, source))) {
    ReportFlashError(false);
    return false;
  }
  return true;
}

bool EraseFlashRange(FlashDevice *device, EFI_PHYSICAL_ADDRESS address, UINT64 length) {
  if (length == 0) {
    return true;
  }
  const UINT64 head = address & (FLASH_BLOCK_SIZE - 1);
  const UINT64 tail = (FLASH_BLOCK_SIZE - 1) - ((address + length - 1) & (FLASH_BLOCK_SIZE - 1));
  const ScratchSlice slice(head + tail, head + tail > 0);
  UINT8 *edges = slice.get();
  if (head + tail > 0) {
    if (edges == nullptr) {
      return false;
    }
    if ((head > 0 && EFI_ERROR(device->Read(address - head, head, edges))) ||
        (tail > 0 && EFI_ERROR(device->Read(address + length, tail, edges + head)))) {
      return false;
    }
  }
  // The edges go back even when the erase failed: a failed erase may have cleared their
  // blocks all the same, and programming the saved bytes over either the erased or the
  // untouched bytes gives back exactly the saved bytes (programming only clears bits).
  const bool erased = !EFI_ERROR(device->Erase(address, length));
  bool edgesKept = true;
  if (head > 0) {
    edgesKept = ProgramFlash(device, address - head, head, edges);
  }
  if (edgesKept && tail > 0) {
    edgesKept = ProgramFlash(device, address + length, tail, edges + head);
  }
  const bool ok = erased && edgesKept;
  if (!ok) {
    ReportFlashError(true);
  }
  return ok;
}

bool ReadsErased(const UINT8 *address, UINT64 length) {
  // Bytes up to the first 8-byte boundary, then a word at a time, then the bytes left.
  UINT64 i = 0;
  for (; i < length && (reinterpret_cast<std::uintptr_t>(address + i) & 7) != 0; ++i) {
    if (address[i] != 0xFF) {
      return false;
    }
  }
  for (; i + 8 <= length; i += 8) {
    UINT64 word;
    std::memcpy(&word, address + i, 8);
    if (word != ~UINT64{0}) {
      return false;
    }
  }
  for (; i < length; ++i) {
    if (address[i] != 0xFF) {
      return false;
    }
  }
  return true;
}

bool EnsureAreaHeader(UINT8 *image, UINT64 length, bool rebuildAllowed) {
  if (HeaderEnd(image) != 0 && ReadU64(image + FV_OFFSET_LENGTH) == length) {
    return true;
  }
  if (rebuildAllowed) {
    WriteU32(image + FV_OFFSET_SIGNATURE, EFI_FVH_SIGNATURE);
    WriteU16(image + FV_OFFSET_HEADER_LENGTH, FV_HEADER_LENGTH);
    WriteU16(image + FV_OFFSET_EXT_HEADER_OFFSET, 0);
    WriteU64(image + FV_OFFSET_LENGTH, length);
    image[StateOffset(FV_HEADER_LENGTH)] = kStateCommitted;
  }
  return false;
}

UINT8 FlashAreaState(FlashDevice *device, EFI_PHYSICAL_ADDRESS area, UINT32 headerEnd) {
  UINT8 signature[4];
  UINT8 stored = 0xFF;
  if (EFI_ERROR(device->Read(area + FV_OFFSET_SIGNATURE, sizeof signature, signature)) ||
      ReadU32(signature) != EFI_FVH_SIGNATURE ||
      EFI_ERROR(device->Read(area + StateOffset(headerEnd), 1, &stored)) || stored == 0xFF) {
    return EFI_FILE_HEADER_INVALID;
  }
  return static_cast<UINT8>(stored ^ 0xFF);
}
