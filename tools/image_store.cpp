// An image session: a store image file opened as the main store's flash area.
#include "tools/image_store.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "driver/driver_state.h"
#include "efi/le.h"
#include "smm/environment.h"
#include "smm/memory.h"
#include "store/area_header.h"
#include "store/area_image.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "store/scratch_pool.h"
#include "store/store_ops.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

// SMRAM for one session: the main image, the three scratch slices, the volatile store, the
// name index pool and the block pool, with room to spare for the environment's own blocks.
std::size_t SmramBytesFor(UINT64 areaSize) {
  const UINT64 slice = std::max(areaSize, VOLATILE_STORE_SIZE);
  return static_cast<std::size_t>(areaSize + SCRATCH_SLICES * slice + VOLATILE_STORE_SIZE +
                                  INDEX_POOL_SIZE + BLOCK_POOL_SIZE + 0x100000);
}

} // namespace

std::vector<UINT8> FreshImage(UINT64 areaSize, bool backup) {
  std::vector<UINT8> image((backup ? 2 : 1) * areaSize, 0xFF);
  WriteStoreAreaHeader(image.data(), areaSize);
  return image;
}

ImageSession::ImageSession(std::unique_ptr<FlashPart> part, ImageLayout layout)
    : part_(std::move(part)), layout_(layout),
      original_(part_->Contents().begin(), part_->Contents().end()) {}

ImageSession::~ImageSession() {
  Release();
}

std::unique_ptr<ImageSession> ImageSession::FromBytes(std::vector<UINT8> bytes,
                                                      ImageLayout layout) {
  auto part = std::make_unique<FlashPart>(IMAGE_FLASH_BASE, std::move(bytes));
  return std::make_unique<ImageSession>(std::move(part), layout);
}

std::unique_ptr<ImageSession> ImageSession::Fresh(UINT64 areaSize, bool backup) {
  auto part = std::make_unique<FlashPart>(IMAGE_FLASH_BASE, FreshImage(areaSize, backup));
  return std::make_unique<ImageSession>(std::move(part), ImageLayout{areaSize, backup});
}

void ImageSession::Release() {
  // The driver state points into the firmware's tables and SMRAM: reset it first.
  ResetDriverState();
  firmware_.reset();
  booted_ = false;
}

EFI_STATUS ImageSession::Boot(const SessionOptions &options) {
  Release();
  EmulatedFirmwareOptions firmwareOptions;
  firmwareOptions.SmramSize = SmramBytesFor(layout_.AreaSize);
  firmware_ = std::make_unique<EmulatedFirmware>(firmwareOptions);
  // The driver's firmware environment over the emulated firmware, as start-up finds it.
  firmware_->Bind();
  EnvironmentFirstStage(firmware_->ImageHandle(), firmware_->SystemTable());
  EFI_STATUS status = EnvironmentSecondStage(firmware_->ImageHandle(), firmware_->SystemTable());
  if (EFI_ERROR(status)) {
    return status;
  }
  part_->Bind();

  const UINT64 area = layout_.AreaSize;
  const UINT64 slice = std::max(area, VOLATILE_STORE_SIZE);
  ScratchPool &pool = Scratch();
  pool.ScratchBase = static_cast<UINT8 *>(SmramAllocatePages(SCRATCH_SLICES * slice));
  if (pool.ScratchBase == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  pool.ScratchSize = SCRATCH_SLICES * slice;

  auto *image = static_cast<UINT8 *>(SmramAllocatePages(area));
  if (image == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  StoreEngineState &engine = StoreEngine();
  FlashStoreOps &flash = engine.Flash;
  InitFlashStoreOps(&flash, part_->Base(), layout_.Backup ? part_->Base() + area : 0,
                    FlashPart::DeviceTable());
  UINT32 headerSize = 0;
  status = flash.Ops.ReloadStore(&flash.Ops, image, area, !options.Repair, &headerSize);
  if (EFI_ERROR(status)) {
    return status;
  }
  VariableStore main;
  main.Begin = image;
  main.Length = area;
  main.HeaderSize = headerSize;
  main.StoreFlags = STORE_NV;
  main.Ops = &flash.Ops;
  OpenStoreView(&main);
  engine.StoreConfig = options.StoreConfig & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST);
  BuildStoreSet(main);

  auto *volatileImage = static_cast<UINT8 *>(SmramAllocatePages(VOLATILE_STORE_SIZE));
  if (volatileImage == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(volatileImage, 0xFF, VOLATILE_STORE_SIZE);
  VariableStore &entry = engine.Set.Stores[engine.Set.Count++];
  entry = VariableStore{};
  entry.Begin = volatileImage;
  entry.Length = VOLATILE_STORE_SIZE;
  entry.HeaderSize = 0;
  entry.StoreFlags = 0;
  entry.Ops = &MemoryStoreOps;
  OpenStoreView(&entry);
  engine.VolatileStore = &entry;

  IndexStart();
  booted_ = true;
  return status;
}

VariableStore &ImageSession::Main() {
  return *StoreEngine().MainStore;
}

UINT64 ImageSession::ActiveAreaOffset() const {
  return StoreEngine().Flash.ActiveArea - part_->Base();
}

bool ImageSession::Changed() const {
  const std::span<const UINT8> now = std::as_const(*part_).Contents();
  return !std::equal(now.begin(), now.end(), original_.begin(), original_.end());
}

// ---- Files that are not store area images -------------------------------------------------

std::unique_ptr<RawImageView> RawImageView::Open(std::vector<UINT8> bytes, UINT32 storeConfig,
                                                 std::string *error) {
  if (bytes.size() < AREA_HEADER_PROBE_SIZE) {
    *error = std::to_string(bytes.size()) + " bytes are too small to be a store (at least " +
             std::to_string(AREA_HEADER_PROBE_SIZE) + ")";
    return nullptr;
  }
  std::unique_ptr<RawImageView> view(new RawImageView());
  view->bytes_ = std::move(bytes);
  ResetDriverState();
  VariableStore main;
  main.Begin = view->bytes_.data();
  main.Length = view->bytes_.size();
  main.HeaderSize = AreaHeaderSize(view->bytes_.data());
  main.StoreFlags = STORE_NV;
  main.Ops = nullptr;
  OpenStoreView(&main);
  StoreEngine().StoreConfig = storeConfig & (STORE_CONFIG_MFG_DEFAULTS | STORE_CONFIG_STD_FIRST);
  BuildStoreSet(main);
  return view;
}

RawImageView::~RawImageView() {
  ResetDriverState();
}
