// DefaultsImageCheck: walks every variable of a new defaults image and compares it with the
// same variable of the image in force (the nested defaults store of the main store). The new
// image may change values, but it may not add a variable, change attributes or sizes (the
// size of "PlatformLang" aside, when the whole image length difference is that change), nor
// change the value of a variable on the lock list. Nothing is written; both images are read
// in place and the three scratch slices are returned before the check ends.
#include "services/defaults_image_check.h"

#include <cstring>

#include "efi/guids.h"
#include "efi/ucs2_name.h"
#include "services/attribute_policy.h"
#include "services/lock_list.h"
#include "services/set_variable.h"
#include "store/enumeration.h"
#include "store/record_match.h"
#include "store/scratch_pool.h"
#include "store/store_view.h"

namespace {

// The one variable whose size a new image may change.
constexpr CHAR16 PLATFORM_LANG_NAME[] = u"PlatformLang";

struct CheckBuffers {
  CHAR16 *Name = nullptr;
  UINT8 *NewValue = nullptr;
  UINT8 *CurrentValue = nullptr;
};

// Compares every variable of `image` with `current`; `difference` is the image length
// difference still to be explained, cleared when the "PlatformLang" size change explains it.
EFI_STATUS CompareImages(VariableStore *image, const VariableStore &current, UINT64 bufferSize,
                         const CheckBuffers &buffers, UINT64 *difference) {
  EFI_GUID guid{};
  buffers.Name[0] = 0;
  for (;;) {
    UINT64 nameSize = bufferSize;
    EFI_STATUS status = NextNameInStore(&nameSize, buffers.Name, &guid, image);
    if (status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(status)) {
      return status;
    }

    UINT32 newAttributes = 0;
    UINT64 newSize = bufferSize;
    status = FindAndRead(buffers.Name, &guid, &newAttributes, &newSize, buffers.NewValue, *image);
    if (status == EFI_NOT_FOUND) {
      return EFI_ACCESS_DENIED;
    }
    if (EFI_ERROR(status)) {
      return status;
    }
    if (EFI_ERROR(ValidateVariableParameters(buffers.Name, &guid, newAttributes, newSize,
                                             buffers.NewValue))) {
      return EFI_ACCESS_DENIED; // a malformed variable
    }
    const bool locked = EFI_ERROR(CheckVariableLock(buffers.Name, &guid));

    UINT32 currentAttributes = 0;
    UINT64 currentSize = bufferSize;
    status = FindAndRead(buffers.Name, &guid, &currentAttributes, &currentSize,
                         buffers.CurrentValue, current);
    if (status == EFI_NOT_FOUND) {
      return EFI_ACCESS_DENIED; // the new image adds a variable
    }
    if (EFI_ERROR(status)) {
      return status;
    }

    if (currentSize != newSize) {
      const bool platformLang =
          NameEqual(buffers.Name, PLATFORM_LANG_NAME) && GuidEqual(&guid, &EFI_GLOBAL_VARIABLE);
      // Unsigned on both sides: a shrinking "PlatformLang" matches a shrinking image.
      if (!platformLang || *difference != newSize - currentSize) {
        return EFI_ACCESS_DENIED;
      }
      *difference = 0;
    }
    if (currentAttributes != newAttributes) {
      return EFI_ACCESS_DENIED;
    }
    // A locked default may not change. A value that became shorter has changed; comparing
    // the current size then would read bytes the new image does not hold.
    if (locked && (newSize < currentSize ||
                   std::memcmp(buffers.NewValue, buffers.CurrentValue, currentSize) != 0)) {
      return EFI_ACCESS_DENIED;
    }
  }
}

} // namespace

EFI_STATUS DefaultsImageCheck(const CHAR16 *name, UINT64 newSize, const void *newData) {
  if (name == nullptr || (newData == nullptr && newSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  StoreEngineState &engine = StoreEngine();
  if (engine.MainStore == nullptr) {
    return EFI_NOT_FOUND;
  }

  // The new image, read in place; only descriptor fields change while it is walked.
  VariableStore image;
  image.Begin = const_cast<UINT8 *>(static_cast<const UINT8 *>(newData));
  image.Length = newSize;
  image.HeaderSize = 0;
  image.Ops = nullptr;
  image.StoreFlags = STORE_NV | STORE_DEFAULTS | STORE_SHADOWED;
  OpenStoreView(&image);

  VariableStore current;
  if (OpenNestedStore(name, *engine.MainStore, &current) == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT64 difference = newSize - current.Length;

  // The name buffer must hold at least the empty name, even for an image of under 2 bytes.
  const UINT64 sliceSize = newSize < sizeof(CHAR16) ? sizeof(CHAR16) : newSize;
  void *nameSlice = AllocScratch(sliceSize);
  void *newSlice = AllocScratch(sliceSize);
  void *currentSlice = AllocScratch(sliceSize);
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  if (nameSlice != nullptr && newSlice != nullptr && currentSlice != nullptr) {
    const CheckBuffers buffers{static_cast<CHAR16 *>(nameSlice), static_cast<UINT8 *>(newSlice),
                               static_cast<UINT8 *>(currentSlice)};
    status = CompareImages(&image, current, newSize, buffers, &difference);
    if (difference != 0) {
      status = EFI_ACCESS_DENIED; // the length difference is not the "PlatformLang" change
    }
  }
  FreeScratch(currentSlice);
  FreeScratch(newSlice);
  FreeScratch(nameSlice);
  return status;
}
