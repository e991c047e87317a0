// The emulated machine booted through the driver's entry point.
#include "tools/driver_machine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "driver/driver_entry.h"
#include "driver/driver_state.h"
#include "driver/smi_buffer.h"
#include "platform/smst.h"
#include "platform/store_hob.h"
#include "store/area_header.h"
#include "store/store_init.h"
#include "store/store_view.h"
#include "tools/smi_requests.h"

// Runs the driver against emulated hardware, with a process-wide pointer recording which machine
// the driver's layers are bound to. The constructors fix the flash part, the area size and whether
// a second area follows the first. Prepare then resets the driver state and builds a new firmware
// and sibling, seeding the sibling's main copy from flash unless the boot supplies one, and Enter
// calls the entry point. Requests go through Send and RaiseVariableSmi, which rebind this machine
// first. The firmware is null until Prepare has run, so Enter, the SMI calls and the table lookup
// must come after it.
DriverMachine::DriverMachine(const std::vector<UINT8> &active, UINT64 area)
    : DriverMachine(std::make_unique<FlashPart>(kBase, 2 * area), area) {
  // `active` may be at most 2 * area bytes long, because the copy is bounded only by its length.
  std::copy(active.begin(), active.end(), part_->Contents().begin());
}

DriverMachine::DriverMachine(std::unique_ptr<FlashPart> part, UINT64 area)
    : part_(std::move(part)), area_(area) {}

DriverMachine::~DriverMachine() {
  ResetDriverState();
}

EFI_STATUS DriverMachine::Boot(const DriverBoot &boot) {
  Prepare(boot);
  return Enter();
}

void DriverMachine::Prepare(const DriverBoot &boot) {
  ResetDriverState();
  sibling_.reset();
  firmware_.reset();
  firmware_ = std::make_unique<EmulatedFirmware>(boot.Firmware);
  part_->Bind();
  ports_.Bind();
  board_.Bind();
  if (boot.BoardService) {
    board_.Install(*firmware_);
  }
  if (boot.StoreHob) {
    InstallStorePlatform(*firmware_, *part_, StoreHobForPart(*part_, area_, boot.StoreConfig));
  }
  if (!boot.DefaultsFile.empty()) {
    AddDefaultsVolume(*firmware_, boot.DefaultsFile);
  }
  std::vector<UINT8> main = boot.SiblingMain.value_or(std::vector<UINT8>());
  if (!boot.SiblingMain) {
    if (boot.StoreHob) {
      const auto area = part_->Bytes(part_->Base(), area_);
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
  return DriverEntry(firmware_->ImageHandle(), firmware_->SystemTable());
}

EFI_STATUS DriverMachine::RaiseVariableSmi(void *buffer, UINTN *size) {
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
  // The reply is read from the same buffer that carried the request, and is returned even when the
  // SMI status is an error.
  return buffer.Request();
}

EFI_STATUS DriverMachine::SendStatus(const std::vector<UINT8> &request) {
  // Takes the status from the returned bytes; RaiseSmi's own result is dropped.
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
  const StoreEngineState &engine = StoreEngine();
  auto same = [](const VariableStore *store, const std::vector<UINT8> &copy) {
    return store != nullptr && copy.size() == store->Length &&
           std::memcmp(copy.data(), store->Begin, store->Length) == 0;
  };
  return same(engine.MainStore, sibling_->MainCopy()) &&
         same(engine.VolatileStore, sibling_->VolatileCopy());
}
