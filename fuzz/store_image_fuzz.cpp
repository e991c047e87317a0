// Boots the driver over arbitrary bytes as its main store (with its nested defaults stores in
// the order the first input byte chooses) and runs lookups and a full enumeration over it.
// Any input must be safe: no read outside the store image, no endless walk.
//
// The bytes after the first reach the driver as firmware presents a store: a whole-block input
// that begins with an area header is the flash area itself; anything else is taken as records
// (after its own area header when it has one) and put behind a fresh header. Start-up loads the
// area without repair (StoreConfig 0x08) and imports the sibling's copy of it, so nothing is
// written. Records behind a fresh header are preceded by one deleted record that fills the
// area up to whole pages: the input's last byte is the store's last byte, and the SMRAM image
// ends where its pages end. Each page block of the emulated SMRAM is followed by a poisoned
// guard page, so any read past the image is caught.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "machine/image_store.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/lock_list.h"
#include "smm/memory.h"
#include "store/area_header.h"
#include "store/area_image.h"
#include "store/flash_store.h"
#include "store/lookup.h"
#include "store/name_index.h"
#include "store/scratch_pool.h"
#include "store/store_init.h"
#include "store/store_setup.h"
#include "tests/driver_machine.h"
#include "tests/store_image_builder.h"

namespace {

void ReadEverything(const CHAR16 *name, const EFI_GUID &guid) {
  UINT32 attributes = 0;
  UINT64 size = 0;
  EFI_STATUS status = GetVariable(name, &guid, &attributes, &size, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) {
    std::vector<std::uint8_t> data(size);
    status = GetVariable(name, &guid, &attributes, &size, data.data());
    if (status != EFI_SUCCESS) {
      std::abort(); // the size just reported must be enough
    }
  }
  UINT8 *data = nullptr;
  PeekVariable(name, &guid, &attributes, &data, &size);
}

// The flash area that presents `bytes` to start-up.
std::vector<std::uint8_t> AreaOf(const std::vector<std::uint8_t> &bytes) {
  if (bytes.size() >= AREA_HEADER_PROBE_SIZE && bytes.size() % FLASH_BLOCK_SIZE == 0 &&
      HeaderEnd(bytes.data()) != 0) {
    return bytes;
  }
  const std::span<const std::uint8_t> records = RecordsOfFile(bytes);
  // A deleted record with its GUID in full (27 bytes at least) fills the gap.
  constexpr std::size_t kLeastFiller = 27;
  std::size_t filler =
      (FLASH_BLOCK_SIZE - (STORE_AREA_HEADER_SIZE + records.size()) % FLASH_BLOCK_SIZE) %
      FLASH_BLOCK_SIZE;
  if (filler != 0 && filler < kLeastFiller) {
    filler += FLASH_BLOCK_SIZE;
  }
  std::vector<std::uint8_t> padded;
  if (filler != 0) {
    padded = testkit::RecordBuilder::FullGuid(u"", EFI_GLOBAL_VARIABLE)
                 .Data(std::string(filler - kLeastFiller, '\0'))
                 .Deleted()
                 .Build();
    if (padded.size() != filler) {
      std::abort(); // the filler must end where the input's bytes begin
    }
  }
  padded.insert(padded.end(), records.begin(), records.end());
  return AreaAroundRecords(padded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint32_t config = input[0] & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST);
  const std::vector<std::uint8_t> area = AreaOf(std::vector<std::uint8_t>(input + 1, input + size));
  if (area.size() > 0x1000000) {
    return 0; // more than the HOB's 32-bit store size is meant for
  }
  const std::unique_ptr<testkit::DriverMachine> machine = testkit::DriverMachine::OverArea(area);
  testkit::DriverBoot boot;
  const UINT64 slice = std::max<UINT64>(area.size(), SCRATCH_LEAST_SLICE);
  boot.Firmware.SmramSize =
      static_cast<std::size_t>(SCRATCH_SLICES * slice + area.size() + VOLATILE_STORE_LENGTH +
                               INDEX_POOL_SIZE + LOCK_LIST_SIZE + BLOCK_POOL_SIZE + 0x80000);
  boot.Firmware.SmramPageGuard = true;
  boot.StoreConfig = config | STORE_CONFIG_MEMORY_ONLY;
  if (EFI_ERROR(machine->Boot(boot))) {
    return 0; // an area start-up refuses
  }

  ReadEverything(u"StdDefaults", DefaultsImageGuid);
  ReadEverything(u"Lang", EFI_GLOBAL_VARIABLE);
  ReadEverything(u"", EFI_GLOBAL_VARIABLE);

  CHAR16 name[512] = {};
  EFI_GUID guid{};
  // Each step moves forward through at most four stores of at most 64 KiB of records.
  for (int steps = 0;; ++steps) {
    if (steps > 200000) {
      std::abort(); // an enumeration that does not end
    }
    UINT64 nameSize = sizeof name;
    const EFI_STATUS status = GetNextVariableName(&nameSize, name, &guid);
    if (status != EFI_SUCCESS) {
      break;
    }
    ReadEverything(name, guid);
  }
  return 0;
}
