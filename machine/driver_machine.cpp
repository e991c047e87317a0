// The emulated machine booted through the driver's entry point.
#include "machine/driver_machine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>

#include "driver/driver_entry.h"
#include "driver/driver_state.h"
#include "driver/smi_buffer.h"
#include "machine/smi_requests.h"
#include "platform/smst.h"
#include "platform/store_hob.h"
#include "store/area_header.h"
#include "store/area_image.h"
#include "store/store_init.h"
#include "store/store_view.h"

DriverMachine::DriverMachine(const std::vector<UINT8> &active, UINT64 area)
    : DriverMachine(std::make_unique<FlashPart>(kBase, 2 * area), area) {
  // `active` must fit in the two areas, as std::copy checks no bounds; a shorter one leaves the
  // rest of the part as it was constructed.
  std::copy(active.begin(), active.end(), part_->Contents().begin());
}

DriverMachine::DriverMachine(std::unique_ptr<FlashPart> part, UINT64 area)
    : DriverMachine(std::move(part), area, false) {
  // Asked of part_ because `part` has been moved from by now. With an area of 0x4000, a part of
  // 0x8000 bytes has a backup area and one of 0x7000 does not.
  backup_ = part_->Size() >= 2 * area_;
}

DriverMachine::DriverMachine(std::unique_ptr<FlashPart> part, UINT64 area, bool backup)
    : part_(std::move(part)), area_(area), backup_(backup) {}

std::unique_ptr<DriverMachine> DriverMachine::OverArea(const std::vector<UINT8> &area) {
  // Rounds up to whole blocks: one byte more than a block takes two. An empty area still gets one
  // block. The padding reads erased, and the machine keeps the unrounded area.size() as its area
  // size.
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
  // The second area is taken only when the first is not chosen and the second is usable; when
  // neither is, the offset falls back to 0.
  const bool first =
      ChooseArea(AreaState(flash.data()), AreaState(flash.data() + area_), &secondUsable);
  return !first && secondUsable ? area_ : 0;
}

DriverMachine::~DriverMachine() {
  // A binding of this machine left on this thread would point into it: the layers go back to
  // their own state.
  if (Bound()) {
    InstallDriverState(nullptr);
  }
}

// The previous binding is saved in the initialisers, before the body installs this machine's
// state, so scopes can nest: a call made from inside another machine's call returns to that
// machine's binding.
DriverMachine::CallScope::CallScope(DriverMachine *machine)
    : previous_(BoundDriverState()), part_(machine->part_.get()), ports_(&machine->ports_),
      board_(&machine->board_), firmware_(machine->firmware_.get()),
      sibling_(machine->sibling_.get()) {
  InstallDriverState(machine->state_.get());
}

DriverMachine::CallScope::~CallScope() {
  RestoreDriverState(previous_);
}

bool DriverMachine::Bound() const {
  // Compares addresses, not contents: two machines with equal states are still told apart.
  return BoundDriverState().Store == &state_->Store;
}

const EFI_SMM_VARIABLE_PROTOCOL *
DriverMachine::PublishedVariableProtocol(const EFI_GUID &guid) const {
  const EFI_SMM_VARIABLE_PROTOCOL *published =
      guid == EFI_SMM_VARIABLE_PROTOCOL_GUID   ? &published_.SmmVariable
      : guid == PRIVATE_VARIABLE_PROTOCOL_GUID ? &published_.PrivateVariable
                                               : nullptr;
  // Prepare() clears published_, so a null SmmGetVariable means that the driver has not published
  // this protocol in the current boot.
  return published != nullptr && published->SmmGetVariable != nullptr ? published : nullptr;
}

// Set picks a group in Published and Member a function pointer within it; the specialisation
// splits that pointer's type into R and A so that Call has exactly the same signature.
template <auto Set, auto Member, typename R, typename... A>
struct DriverMachine::Forward<Set, Member, R (*)(A...)> {
  // A plain function pointer carries no context, so the slot number is compiled into the function
  // and leads back to the machine at run time.
  template <std::size_t Slot>
  static R Call(A... args) {
    DriverMachine *machine = BindingSlots<DriverMachine>::At(Slot);
    CallScope scope(machine);
    return ((machine->published_.*Set).*Member)(args...);
  }
  // Turns a run-time slot into one of the compiled functions: slot 2 gives &Call<2>. The slot must
  // be below kBindingSlots, as the table is indexed unchecked.
  static R (*For(std::size_t slot))(A...) {
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<R (*)(A...), sizeof...(I)>{&Call<I>...};
    }
    (std::make_index_sequence<kBindingSlots>{});
    return table[slot];
  }
};

namespace {

// Extracts the type M of a member from the pointer-to-member type M C::*, here the function
// pointer type that Forward takes apart.
template <typename T>
struct MemberType;
template <typename C, typename M>
struct MemberType<M C::*> {
  using Type = M;
};

} // namespace

// The stand-in's member `Member` of set `Set`: the published one called with the machine bound.
#define FORWARD(Set, Member)                                                                       \
  standIns_.Set.Member =                                                                           \
      Forward<&Published::Set, &decltype(Published::Set)::Member,                                  \
              MemberType<decltype(&decltype(Published::Set)::Member)>::Type>::For(slot_.Index())

void *DriverMachine::StandIn(const EFI_GUID &guid, void *interface) {
  if (guid == EFI_SMM_VARIABLE_PROTOCOL_GUID || guid == PRIVATE_VARIABLE_PROTOCOL_GUID) {
    const bool smm = guid == EFI_SMM_VARIABLE_PROTOCOL_GUID;
    EFI_SMM_VARIABLE_PROTOCOL &kept = smm ? published_.SmmVariable : published_.PrivateVariable;
    kept = *static_cast<const EFI_SMM_VARIABLE_PROTOCOL *>(interface);
    if (smm) {
      FORWARD(SmmVariable, SmmGetVariable);
      FORWARD(SmmVariable, SmmGetNextVariableName);
      FORWARD(SmmVariable, SmmSetVariable);
      FORWARD(SmmVariable, SmmQueryVariableInfo);
      return &standIns_.SmmVariable;
    }
    FORWARD(PrivateVariable, SmmGetVariable);
    FORWARD(PrivateVariable, SmmGetNextVariableName);
    FORWARD(PrivateVariable, SmmSetVariable);
    FORWARD(PrivateVariable, SmmQueryVariableInfo);
    return &standIns_.PrivateVariable;
  }
  if (guid == STORE_MAINTENANCE_PROTOCOL_GUID) {
    published_.Maintenance = *static_cast<const STORE_MAINTENANCE_PROTOCOL *>(interface);
    FORWARD(Maintenance, MergeStoreImage);
    FORWARD(Maintenance, MoveStoreAreas);
    return &standIns_.Maintenance;
  }
  if (guid == RUNTIME_ACCESS_OVERRIDE_TABLE_GUID) {
    published_.AccessOverride = *static_cast<const RUNTIME_ACCESS_OVERRIDE_TABLE *>(interface);
    FORWARD(AccessOverride, SetRuntimeAccessOverride);
    return &standIns_.AccessOverride;
  }
  return interface;
}

void DriverMachine::ForwardRuntimeSlots() {
  EFI_RUNTIME_SERVICES *runtime = firmware_->SmmRuntimeServices();
  FORWARD(Runtime, SmmGetVariable);
  FORWARD(Runtime, SmmGetNextVariableName);
  FORWARD(Runtime, SmmSetVariable);
  FORWARD(Runtime, SmmQueryVariableInfo);
  if (runtime->GetVariable == standIns_.Runtime.SmmGetVariable) {
    return; // forwarded already at an earlier entry of this boot
  }
  published_.Runtime = {runtime->GetVariable, runtime->GetNextVariableName, runtime->SetVariable,
                        runtime->QueryVariableInfo};
  runtime->GetVariable = standIns_.Runtime.SmmGetVariable;
  runtime->GetNextVariableName = standIns_.Runtime.SmmGetNextVariableName;
  runtime->SetVariable = standIns_.Runtime.SmmSetVariable;
  runtime->QueryVariableInfo = standIns_.Runtime.SmmQueryVariableInfo;
}

#undef FORWARD

EmulatedFirmware::DriverBinding DriverMachine::FirmwareBinding() {
  EmulatedFirmware::DriverBinding binding;
  binding.Around = [this](const std::function<void()> &call) {
    CallScope scope(this);
    call();
  };
  binding.Interface = [this](const EFI_GUID &guid, void *interface) {
    return StandIn(guid, interface);
  };
  return binding;
}

// Assigns in place, so the state keeps its address and a binding to it, which Bound() recognises
// by address, stays valid.
void DriverMachine::ResetState() {
  *state_ = DriverState{};
}

EFI_STATUS DriverMachine::Boot(const DriverBoot &boot) {
  Prepare(boot);
  return Enter();
}

void DriverMachine::Prepare(const DriverBoot &boot) {
  {
    // The old firmware is released with this machine's state bound, so nothing of it is left
    // for the state to point into.
    CallScope scope(this);
    ResetState();
    sibling_.reset();
    firmware_.reset();
  }
  // Left uncleared, functions of the previous boot would still be reported as published in this
  // one.
  published_ = {};
  standIns_ = {};
  firmware_ = std::make_unique<EmulatedFirmware>(boot.Firmware);
  firmware_->SetDriverBinding(FirmwareBinding());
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
  // The sibling's main copy is made straight from its source: the area the load chooses is
  // not copied a second time on the way. A part mapped from an image file that still holds
  // the area as the file does gives it as a mapping of its own, whose pages the driver only
  // reads unless a write is mirrored into them.
  std::vector<UINT8> erased;
  std::span<const UINT8> main;
  HeldBytes mapped;
  // A main copy given by the caller wins over the flash; without a store HOB there is no area to
  // load, so an erased buffer of the default size stands in.
  if (boot.SiblingMain) {
    main = *boot.SiblingMain;
  } else if (boot.StoreHob) {
    const EFI_PHYSICAL_ADDRESS area = part_->Base() + LoadedAreaOffset();
    main = part_->MapUnchanged(area, area_, &mapped) ? std::span<const UINT8>(mapped)
                                                     : std::as_const(*part_).Bytes(area, area_);
  } else {
    erased.assign(STORE_SIZE_WITHOUT_HOB, 0xFF);
    main = erased;
  }
  // Read before the sibling is built: for a mapped area `main` views `mapped`, which the next
  // statement moves away.
  const UINT32 headerSize = AreaHeaderSize(main.data());
  sibling_ =
      mapped.Mapped()
          ? std::make_unique<EmulatedSibling>(std::move(mapped), headerSize, VOLATILE_STORE_LENGTH)
          : std::make_unique<EmulatedSibling>(main, headerSize, VOLATILE_STORE_LENGTH);
  if (boot.SiblingVolatile) {
    std::vector<UINT8> &copy = sibling_->VolatileCopy();
    // Copies the shorter of the two lengths: excess input is cut off, and a short input leaves the
    // rest of the volatile copy as constructed.
    std::copy_n(boot.SiblingVolatile->begin(), std::min(copy.size(), boot.SiblingVolatile->size()),
                copy.begin());
  }
  sibling_->Install(*firmware_);
  // The hook runs last, with the machine bound and everything installed, so it can still alter
  // what the driver will find at entry.
  if (boot.BeforeEntry) {
    CallScope scope(this);
    boot.BeforeEntry(*this);
  }
}

EFI_STATUS DriverMachine::Enter() {
  CallScope scope(this);
  const EFI_STATUS status = DriverEntry(firmware_->ImageHandle(), firmware_->SystemTable());
  // Done whatever status the entry returned, and still inside the scope.
  ForwardRuntimeSlots();
  return status;
}

EFI_STATUS DriverMachine::RaiseVariableSmi(void *buffer, UINTN *size) {
  return firmware_->RaiseSmi(PRIVATE_VARIABLE_PROTOCOL_GUID, buffer, size);
}

std::vector<UINT8> DriverMachine::Send(const std::vector<UINT8> &request, unsigned misalignment,
                                       EFI_STATUS *smiStatus) {
  smi_request::CommBuffer buffer(request, misalignment);
  // RaiseVariableSmi() takes the size by pointer, so it needs a variable of its own; the value
  // left there is not used.
  UINTN size = buffer.Size();
  const EFI_STATUS status = RaiseVariableSmi(buffer.Start(), &size);
  if (smiStatus != nullptr) {
    *smiStatus = status;
  }
  return buffer.Request();
}

EFI_STATUS DriverMachine::SendStatus(const std::vector<UINT8> &request) {
  // The SMI's own status is dropped here; the result is the one read from the returned request
  // bytes.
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
  // The lengths are compared first, so memcmp never reads past a shorter copy; a store that is not
  // set up counts as a mismatch.
  auto same = [](const VariableStore *store, std::span<const UINT8> copy) {
    return store != nullptr && copy.size() == store->Length &&
           std::memcmp(copy.data(), store->Begin, store->Length) == 0;
  };
  return same(engine.MainStore, sibling_->MainCopy()) &&
         same(engine.VolatileStore, sibling_->VolatileCopy());
}

std::vector<UINT8> AreaAroundRecords(std::span<const UINT8> records) {
  // The area is exactly the header plus the records, leaving no free space after them; empty
  // records give a header alone. The size written to the header is this total.
  std::vector<UINT8> area(STORE_AREA_HEADER_SIZE + records.size(), 0xFF);
  WriteStoreAreaHeader(area.data(), area.size());
  std::copy(records.begin(), records.end(), area.begin() + STORE_AREA_HEADER_SIZE);
  return area;
}
