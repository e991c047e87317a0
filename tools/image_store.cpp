// An image session: a store image file opened as the main store's flash area.
#include "tools/image_store.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "driver/driver_state.h"
#include "efi/le.h"
#include "host/area_image.h"
#include "smm/memory.h"
#include "store/area_header.h"
#include "store/flash_store.h"
#include "store/name_index.h"
#include "store/scratch_pool.h"
#include "store/store_ops.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

// True when a valid area header at `offset` declares an area of `length` bytes.
bool DeclaresArea(std::span<const UINT8> bytes, UINT64 offset, UINT64 length) {
  if (offset + AREA_HEADER_PROBE_SIZE > bytes.size()) {
    return false;
  }
  const UINT8 *area = bytes.data() + offset;
  return HeaderEnd(area) != 0 && ReadU64(area + FV_OFFSET_LENGTH) == length;
}

// SMRAM for one session: the main image, the three scratch slices, the volatile store, the
// name index pool and the block pool, with room to spare for the environment's own blocks.
std::size_t SmramBytesFor(UINT64 areaSize) {
  const UINT64 slice = std::max(areaSize, VOLATILE_STORE_SIZE);
  return static_cast<std::size_t>(areaSize + SCRATCH_SLICES * slice + VOLATILE_STORE_SIZE +
                                  INDEX_POOL_SIZE + BLOCK_POOL_SIZE + 0x100000);
}

} // namespace

ImageLayout DetectLayout(std::span<const UINT8> bytes) {
  const UINT64 size = bytes.size();
  const UINT64 half = size / 2;
  ImageLayout layout{size, false};
  // A first area whose header claims the whole file is one area, whatever follows.
  if (DeclaresArea(bytes, 0, size) || size % (2 * FLASH_BLOCK_SIZE) != 0) {
    return layout;
  }
  // The second area's header decides when the first one's was erased, as an interrupted
  // reclaim into the first area leaves it.
  if (DeclaresArea(bytes, 0, half) || DeclaresArea(bytes, half, half)) {
    layout = {half, true};
  }
  return layout;
}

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

std::unique_ptr<ImageSession> ImageSession::Load(const std::filesystem::path &path,
                                                 std::string *error) {
  std::unique_ptr<FlashPart> part = FlashPart::Load(path, IMAGE_FLASH_BASE, error);
  if (part == nullptr) {
    return nullptr;
  }
  const ImageLayout layout = DetectLayout(part->Contents());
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
  EFI_STATUS status = firmware_->Boot();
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

bool ImageSession::SaveIfChanged(std::string *error) {
  if (!Changed()) {
    return true;
  }
  if (!part_->Save(error)) {
    return false;
  }
  original_.assign(part_->Contents().begin(), part_->Contents().end());
  return true;
}

// ---- Files that are not store area images -------------------------------------------------

bool IsStoreAreaImage(std::span<const UINT8> bytes) {
  if (bytes.empty() || bytes.size() % FlashPart::BlockSize != 0) {
    return false;
  }
  const auto hasHeader = [](std::span<const UINT8> area) {
    return area.size() >= AREA_HEADER_PROBE_SIZE && HeaderEnd(area.data()) != 0;
  };
  return hasHeader(bytes) || (bytes.size() % 2 == 0 && hasHeader(bytes.subspan(bytes.size() / 2)));
}

std::unique_ptr<RawImageView> RawImageView::Open(const std::filesystem::path &path,
                                                 UINT32 storeConfig, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path.string() + ": cannot open file";
    return nullptr;
  }
  std::unique_ptr<RawImageView> view(new RawImageView());
  view->bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path.string() + ": read error";
    return nullptr;
  }
  if (view->bytes_.size() < AREA_HEADER_PROBE_SIZE) {
    *error = path.string() + ": " + std::to_string(view->bytes_.size()) +
             " bytes are too small to be a store (at least " +
             std::to_string(AREA_HEADER_PROBE_SIZE) + ")";
    return nullptr;
  }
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
