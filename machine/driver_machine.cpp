// The emulated machine booted through the driver's entry point.
#include "machine/driver_machine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "driver/driver_entry.h"
#include "driver/driver_state.h"
#include "driver/smi_buffer.h"
#include "platform/smst.h"
#include "platform/store_hob.h"
#include "store/area_header.h"
#include "store/area_image.h"
#include "store/store_init.h"
#include "store/store_view.h"
#include "machine/smi_requests.h"

DriverMachine::DriverMachine(const std::vector<UINT8> &active, UINT64 area)
    : DriverMachine(std::make_unique<FlashPart>(kBase, 2 * area), area) {
  std::copy(active.begin(), active.end(), part_->Contents().begin());
}

DriverMachine::DriverMachine(std::unique_ptr<FlashPart> part, UINT64 area)
    : DriverMachine(std::move(part), area, false) {
  backup_ = part_->Size() >= 2 * area_;
}

DriverMachine::DriverMachine(std::unique_ptr<FlashPart> part, UINT64 area, bool backup)
    : part_(std::move(part)), area_(area), backup_(backup) {}

std::unique_ptr<DriverMachine> DriverMachine::OverArea(const std::vector<UINT8> &area) {
  const UINT64 blocks = (area.size() + FlashPart::BlockSize - 1) / FlashPart::BlockSize;
  std::vector<UINT8> contents(std::max<UINT64>(blocks, 1) * FlashPart::BlockSize, 0xFF);
  std::copy(area.begin(), area.end(), contents.begin());
  return std::make_unique<DriverMachine>(std::make_unique<FlashPart>(kBase, std::move(contents)),
                                         area.size(), false);
}

UINT64 DriverMachine::LoadedAreaOffset() const {
  if (!backup_) {
    return 0;
  }
  const std::span<const UINT8> flash = std::as_const(*part_).Contents();
  bool secondUsable = false;
  const bool first =
      ChooseArea(AreaState(flash.data()), AreaState(flash.data() + area_), &secondUsable);
  return !first && secondUsable ? area_ : 0;
}

DriverMachine::~DriverMachine() {
  // What is bound points into this machine: the layers go back to their own state, which
  // starts over.
  if (CurrentMachine() == this) {
    InstallDriverState(nullptr);
    ResetDriverState();
    CurrentMachine() = nullptr;
  }
}

DriverMachine *&DriverMachine::CurrentMachine() {
  static DriverMachine *current = nullptr;
  return current;
}

void DriverMachine::MakeCurrent() {
  // Every piece is bound again: a machine built since binds its own pieces when they are made.
  InstallDriverState(state_.get());
  part_->Bind();
  ports_.Bind();
  board_.Bind();
  if (firmware_ != nullptr) {
    firmware_->Bind();
  }
  CurrentMachine() = this;
}

void DriverMachine::ResetState() {
  *state_ = DriverState{};
}

EFI_STATUS DriverMachine::Boot(const DriverBoot &boot) {
  Prepare(boot);
  return Enter();
}

void DriverMachine::Prepare(const DriverBoot &boot) {
  MakeCurrent();
  ResetState();
  sibling_.reset();
  firmware_.reset();
  firmware_ = std::make_unique<EmulatedFirmware>(boot.Firmware);
  if (boot.BoardService) {
    board_.Install(*firmware_);
  }
  if (boot.StoreHob) {
    InstallStorePlatform(*firmware_, *part_,
                         StoreHobForPart(*part_, area_, backup_, boot.StoreConfig));
  }
  if (!boot.DefaultsFile.empty()) {
    AddDefaultsVolume(*firmware_, boot.DefaultsFile);
  }
  std::vector<UINT8> main = boot.SiblingMain.value_or(std::vector<UINT8>());
  if (!boot.SiblingMain) {
    if (boot.StoreHob) {
      const auto area = part_->Bytes(part_->Base() + LoadedAreaOffset(), area_);
      main.assign(area.begin(), area.end());
    } else {
      main.assign(STORE_SIZE_WITHOUT_HOB, 0xFF);
    }
  }
  sibling_ = std::make_unique<EmulatedSibling>(main.size(), AreaHeaderSize(main.data()),
                                               VOLATILE_STORE_LENGTH);
  std::copy(main.begin(), main.end(), sibling_->MainCopy().begin());
  if (boot.SiblingVolatile) {
    std::vector<UINT8> &copy = sibling_->VolatileCopy();
    std::copy_n(boot.SiblingVolatile->begin(), std::min(copy.size(), boot.SiblingVolatile->size()),
                copy.begin());
  }
  sibling_->Install(*firmware_);
  if (boot.BeforeEntry) {
    boot.BeforeEntry(*this);
  }
}

EFI_STATUS DriverMachine::Enter() {
  MakeCurrent();
  return DriverEntry(firmware_->ImageHandle(), firmware_->SystemTable());
}

EFI_STATUS DriverMachine::RaiseVariableSmi(void *buffer, UINTN *size) {
  MakeCurrent();
  return firmware_->RaiseSmi(PRIVATE_VARIABLE_PROTOCOL_GUID, buffer, size);
}

std::vector<UINT8> DriverMachine::Send(const std::vector<UINT8> &request, unsigned misalignment,
                                       EFI_STATUS *smiStatus) {
  smi_request::CommBuffer buffer(request, misalignment);
  UINTN size = buffer.Size();
  const EFI_STATUS status = RaiseVariableSmi(buffer.Start(), &size);
  if (smiStatus != nullptr) {
    *smiStatus = status;
  }
  return buffer.Request();
}

EFI_STATUS DriverMachine::SendStatus(const std::vector<UINT8> &request) {
  return smi_request::StatusOf(Send(request));
}

void *DriverMachine::SmmConfigurationTable(const EFI_GUID &guid) const {
  const EFI_SMM_SYSTEM_TABLE2 *smst = firmware_->Smst();
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    if (smst->SmmConfigurationTable[i].VendorGuid == guid) {
      return smst->SmmConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

bool DriverMachine::CopiesMatchStores() const {
  const StoreEngineState &engine = state_->Store;
  auto same = [](const VariableStore *store, const std::vector<UINT8> &copy) {
    return store != nullptr && copy.size() == store->Length &&
           std::memcmp(copy.data(), store->Begin, store->Length) == 0;
  };
  return same(engine.MainStore, sibling_->MainCopy()) &&
         same(engine.VolatileStore, sibling_->VolatileCopy());
}

std::vector<UINT8> AreaAroundRecords(std::span<const UINT8> records) {
  std::vector<UINT8> area(STORE_AREA_HEADER_SIZE + records.size(), 0xFF);
  WriteStoreAreaHeader(area.data(), area.size());
  std::copy(records.begin(), records.end(), area.begin() + STORE_AREA_HEADER_SIZE);
  return area;
}
