// An image session: a store image file opened as the main store's flash area.
#include "machine/image_store.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "driver/driver_state.h"
#include "efi/le.h"
#include "machine/smi_requests.h"
#include "smm/memory.h"
#include "store/area_header.h"
#include "store/area_image.h"
#include "store/name_index.h"
#include "store/scratch_pool.h"
#include "store/store_init.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

// SMRAM for one session: the main image, the three scratch slices, the volatile store, the
// name index pool and the block pool, with room to spare for the environment's own blocks.
std::size_t SmramBytesFor(UINT64 areaSize) {
  const UINT64 slice = std::max(areaSize, VOLATILE_STORE_LENGTH);
  return static_cast<std::size_t>(areaSize + SCRATCH_SLICES * slice + VOLATILE_STORE_LENGTH +
                                  IndexBytesFor(areaSize) + BLOCK_POOL_SIZE + 0x100000);
}

} // namespace

std::vector<UINT8> FreshImage(UINT64 areaSize, bool backup) {
  std::vector<UINT8> image((backup ? 2 : 1) * areaSize, 0xFF);
  WriteStoreAreaHeader(image.data(), areaSize);
  return image;
}

ImageSession::ImageSession(std::unique_ptr<FlashPart> part, ImageLayout layout)
    : ImageSession(std::make_unique<DriverMachine>(std::move(part), layout.AreaSize, layout.Backup),
                   layout) {}

ImageSession::ImageSession(std::unique_ptr<DriverMachine> machine, ImageLayout layout)
    : machine_(std::move(machine)), layout_(layout) {
  // What Changed() compares with: the blocks the flash calls reach, kept as they were before
  // the first of them, not a second copy of the whole image.
  machine_->Part().KeepBaseline();
  // Nothing reads the port log or the board's call record of a session, which may serve any
  // number of requests.
  machine_->Ports().SetLogging(false);
  machine_->Board().SetRecording(false);
}

ImageSession::~ImageSession() {
  Release();
}

std::unique_ptr<ImageSession> ImageSession::FromBytes(std::vector<UINT8> bytes,
                                                      ImageLayout layout) {
  return FromBytes(HeldBytes(std::move(bytes)), layout);
}

std::unique_ptr<ImageSession> ImageSession::FromBytes(HeldBytes bytes, ImageLayout layout) {
  auto part = std::make_unique<FlashPart>(IMAGE_FLASH_BASE, std::move(bytes));
  return std::make_unique<ImageSession>(std::move(part), layout);
}

std::unique_ptr<ImageSession> ImageSession::Fresh(UINT64 areaSize, bool backup) {
  auto part = std::make_unique<FlashPart>(IMAGE_FLASH_BASE, FreshImage(areaSize, backup));
  return std::make_unique<ImageSession>(std::move(part), ImageLayout{areaSize, backup});
}

void ImageSession::Release() {
  // The driver state points into the firmware's tables and SMRAM: reset it first.
  machine_->ResetState();
  booted_ = false;
}

EFI_STATUS ImageSession::Boot(const SessionOptions &options) {
  Release();
  DriverBoot boot;
  boot.Firmware.SmramSize = SmramBytesFor(layout_.AreaSize);
  // A session over a 16 MiB store reserves some 73 MiB of SMRAM (the image, three scratch
  // slices of its size, the index), of which a read uses the image and a few pages: the
  // large page blocks are not filled whole, so only what the driver writes becomes resident.
  // The machines of the driver's own tests fill them, and catch code that expects zeroes.
  boot.Firmware.FillLargePageBlocks = false;
  boot.StoreConfig = options.StoreConfig & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST);
  if (!options.Repair) {
    // The main store lives in memory, imported from the sibling's copy of the area the load
    // chooses.
    boot.StoreConfig |= STORE_CONFIG_MEMORY_ONLY;
  }
  const EFI_STATUS status = machine_->Boot(boot);
  booted_ = !EFI_ERROR(status);
  return status;
}

VariableStore &ImageSession::Main() {
  return *machine_->State().Store.MainStore;
}

UINT64 ImageSession::ActiveAreaOffset() const {
  return machine_->State().Store.Flash.ActiveArea - machine_->Part().Base();
}

bool ImageSession::Changed() const {
  return std::as_const(*machine_).Part().DiffersFromBaseline();
}

// ---- The variable services through the SMI handler ----------------------------------------

namespace {

std::u16string NameOf(const CHAR16 *name) {
  return name == nullptr ? std::u16string() : std::u16string(name);
}

} // namespace

EFI_STATUS ImageSession::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                     UINT64 *dataSize, void *data) {
  using namespace smi_request;
  const UINT64 room = *dataSize;
  const Bytes reply =
      machine_->Send(VariableRequest(SMI_GET_VARIABLE, Name(NameOf(name)), 0, {}, room, *guid));
  const EFI_STATUS status = StatusOf(reply);
  if (attributes != nullptr) {
    *attributes = ReadU32(reply.data() + VARIABLE_REQUEST_ATTRIBUTES);
  }
  *dataSize = ReadU64(reply.data() + VARIABLE_REQUEST_DATA_SIZE);
  if (status == EFI_SUCCESS && data != nullptr) {
    const UINT64 nameSize = ReadU64(reply.data() + VARIABLE_REQUEST_NAME_SIZE);
    std::memcpy(data, reply.data() + VARIABLE_REQUEST_HEADER_SIZE + nameSize,
                std::min(*dataSize, room));
  }
  return status;
}

EFI_STATUS ImageSession::GetNextVariableName(UINT64 *nameSize, CHAR16 *name, EFI_GUID *guid) {
  using namespace smi_request;
  const UINT64 room = *nameSize;
  const Bytes reply = machine_->Send(NextNameRequest(NameOf(name), room, *guid));
  const EFI_STATUS status = StatusOf(reply);
  *nameSize = ReadU64(reply.data() + NAME_REQUEST_NAME_SIZE);
  if (status == EFI_SUCCESS) {
    std::memcpy(name, reply.data() + NAME_REQUEST_HEADER_SIZE, room);
    *guid = GuidAt(reply, NAME_REQUEST_GUID);
  }
  return status;
}

EFI_STATUS ImageSession::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                     UINT64 dataSize, const void *data) {
  using namespace smi_request;
  const auto *bytes = static_cast<const UINT8 *>(data);
  const Bytes value = bytes == nullptr ? Bytes() : Bytes(bytes, bytes + dataSize);
  return StatusOf(machine_->Send(
      VariableRequest(SMI_SET_VARIABLE, Name(NameOf(name)), attributes, value, dataSize, *guid)));
}

EFI_STATUS ImageSession::QueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage,
                                           UINT64 *remainingStorage, UINT64 *maximumVariable) {
  using namespace smi_request;
  const Bytes reply = machine_->Send(QueryRequest(attributes));
  const EFI_STATUS status = StatusOf(reply);
  if (status == EFI_SUCCESS) {
    *maximumStorage = ReadU64(reply.data() + QUERY_REQUEST_MAXIMUM_STORAGE_SIZE);
    *remainingStorage = ReadU64(reply.data() + QUERY_REQUEST_REMAINING_STORAGE_SIZE);
    *maximumVariable = ReadU64(reply.data() + QUERY_REQUEST_MAXIMUM_VARIABLE_SIZE);
  }
  return status;
}

// ---- Files that are not store area images -------------------------------------------------

std::span<const UINT8> RecordsOfFile(std::span<const UINT8> bytes) {
  const UINT32 start = bytes.size() >= AREA_HEADER_PROBE_SIZE ? AreaHeaderSize(bytes.data()) : 0;
  // The header's fields say where it ends, up to 400 bytes in: a header that ends past the
  // file leaves no records after it.
  return start <= bytes.size() ? bytes.subspan(start) : std::span<const UINT8>();
}

std::unique_ptr<ImageSession> ImageSession::OverRecords(std::span<const UINT8> records) {
  std::unique_ptr<DriverMachine> machine = DriverMachine::OverArea(AreaAroundRecords(records));
  const UINT64 area = machine->Area();
  return std::make_unique<ImageSession>(std::move(machine), ImageLayout{area, false});
}

std::vector<VariableName> ImageSession::Names(EFI_STATUS *stop) {
  std::vector<VariableName> names;
  std::u16string name(64, u'\0');
  EFI_GUID guid{};
  for (;;) {
    UINT64 size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / sizeof(CHAR16) + 1, u'\0');
      size = name.size() * sizeof(CHAR16);
      status = GetNextVariableName(&size, name.data(), &guid);
    }
    if (EFI_ERROR(status)) {
      if (stop != nullptr) {
        *stop = status;
      }
      return names;
    }
    names.push_back({std::u16string(name.c_str()), guid});
  }
}

EFI_STATUS ImageSession::Read(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes,
                              std::vector<UINT8> *data) {
  UINT64 size = 0;
  EFI_STATUS status = GetVariable(name.c_str(), &guid, attributes, &size, nullptr);
  data->clear();
  if (status == EFI_BUFFER_TOO_SMALL) {
    data->resize(size);
    status = GetVariable(name.c_str(), &guid, attributes, &size, data->data());
    data->resize(status == EFI_SUCCESS ? size : 0);
  }
  return status;
}
