// The memory back-end and what both back-ends share.
#include "store/store_ops.h"

#include "platform/status_code.h"
#include "smm/environment.h"
#include "store/area_header.h"
#include "store/image_changes.h"
#include "store/variable_store.h"

namespace {

constexpr UINT32 kFormatProgressCode = 0x03108001;

BOOLEAN MemoryBracket(StoreOps *, UINT8 *, UINT64) {
  return true;
}

BOOLEAN MemoryErase(StoreOps *, UINT8 *address, UINT64 length) {
  // Erased bytes read 0xFF, so a record header here shows size 0xFFFF, which ends the record
  // walks.
  std::memset(address, 0xFF, length);
  NoteImageChange(address, length);
  return true;
}

BOOLEAN MemoryWrite(StoreOps *, UINT8 *address, UINT64 length, const void *source) {
  // A write of no bytes succeeds without a change note or a look at the source. memmove allows the
  // source to overlap the target inside one image.
  if (length != 0) {
    std::memmove(address, source, length);
    NoteImageChange(address, length);
  }
  return true;
}

// The area header survives: with a 0x60-byte header in a 0x1000-byte image, the 0xFA0 bytes from
// 0x60 on are erased. EndUpdate closes the bracket even after a failed erase.
EFI_STATUS MemoryFormat(StoreOps *self, UINT8 *image, UINT64 length) {
  ReportFormatProgress();
  const UINT32 start = ImageRecordStart(image, length);
  if (!self->BeginUpdate(self, image, length)) {
    return EFI_DEVICE_ERROR;
  }
  const BOOLEAN erased = self->EraseRange(self, image + start, length - start);
  self->EndUpdate(self, image, length);
  return erased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS MemoryCommit(StoreOps *, BOOLEAN, UINT8 *) {
  return EFI_SUCCESS;
}
EFI_STATUS MemoryImageOnly(StoreOps *, UINT8 *) {
  return EFI_SUCCESS;
}
EFI_STATUS MemoryReload(StoreOps *, UINT8 *, UINT64, BOOLEAN, UINT32 *) {
  return EFI_SUCCESS;
}

} // namespace

constinit StoreOps MemoryStoreOps = {
    MemoryBracket, MemoryBracket,   MemoryErase,     MemoryWrite,  MemoryFormat,
    MemoryCommit,  MemoryImageOnly, MemoryImageOnly, MemoryReload,
};

void ReportFormatProgress() {
  if (!StoreAtRuntime()) {
    ReportStatusCode(EFI_PROGRESS_CODE, kFormatProgressCode);
  }
}

UINT32 ImageRecordStart(const UINT8 *image, UINT64 length) {
  if (length < AREA_HEADER_PROBE_SIZE) {
    return 0;
  }
  const UINT32 start = AreaHeaderSize(image);
  // A header that claims more than the image holds counts as none; start equal to length passes
  // and leaves no room for records.
  return start <= length ? start : 0;
}
