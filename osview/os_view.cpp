// The emulated platform's boot up to the operating system, and the variable services as the
// operating system reaches them.
#include "osview/os_view.h"

#include <utility>

#include "driver/smi_buffer.h"
#include "efi/guids.h"
#include "machine/smi_requests.h"
#include "platform/smm_ready_to_lock.h"
#include "platform/smm_variable.h"

namespace {

// Takes an image session from boot to the running operating system and then passes variable
// requests through to it. EnterOs runs its steps in a fixed order: publish SecureBoot, signal
// ready to lock, run the caller's boot phase, then tell the driver that runtime has begun.
// entered_ lets that sequence start once per boot, and Restart clears it to boot again.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// A mask of two alternatives: either bit is enough for a variable to count as authenticated.
constexpr UINT32 kAuthenticated =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

} // namespace

// Gives 1 only if SetupMode reads as a single zero byte and PK exists with an authenticated
// attribute; a failed read of either gives 0.
UINT8 OsView::SecureBootToPublish(ImageSession &session) {
  // The mode as the driver publishes it, and whether PK is enrolled.
  OsView view(session);
  UINT32 attributes = 0;
  std::vector<UINT8> setupMode;
  const bool userMode =
      view.Read({u"SetupMode", EFI_GLOBAL_VARIABLE}, &attributes, &setupMode) == EFI_SUCCESS &&
      setupMode.size() == 1 && setupMode[0] == 0;
  UINT64 pkSize = 0;
  const bool pkEnrolled =
      view.Size({u"PK", EFI_GLOBAL_VARIABLE}, &attributes, &pkSize) == EFI_SUCCESS &&
      (attributes & kAuthenticated) != 0;
  return userMode && pkEnrolled ? 1 : 0;
}

EFI_STATUS OsView::EnterOs(const std::function<void(OsView &)> &bootPhase) {
  if (entered_) {
    return EFI_ALREADY_STARTED; // the boot happens once
  }
  // Set before the steps that can fail, so a boot that stops halfway is not resumed by a second
  // call; Restart is the way to try again.
  entered_ = true;
  secureBoot_ = SecureBootToPublish(session_);

  EmulatedFirmware &firmware = session_.Machine().Firmware();
  const auto *protocol = static_cast<const EFI_SMM_VARIABLE_PROTOCOL *>(
      firmware.FindSmmProtocol(EFI_SMM_VARIABLE_PROTOCOL_GUID));
  if (protocol == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Without the non-volatile attribute the value lasts for this boot only, so each boot publishes
  // it anew.
  const EFI_STATUS published =
      protocol->SmmSetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, kBsRt, 1, &secureBoot_);
  if (EFI_ERROR(published)) {
    return published;
  }
  firmware.InstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
  if (bootPhase) {
    bootPhase(*this);
  }
  // Sent after the boot phase, because variables without runtime access can no longer be reached
  // once runtime begins.
  const EFI_STATUS runtime =
      session_.Machine().SendStatus(smi_request::CodeOnly(SMI_ENTER_RUNTIME));
  if (EFI_ERROR(runtime)) {
    return runtime;
  }
  atRuntime_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS OsView::Restart(const SessionOptions &options,
                           const std::function<void(OsView &)> &bootPhase) {
  entered_ = false;
  atRuntime_ = false;
  secureBoot_ = 0;
  const EFI_STATUS boot = session_.Boot(options);
  if (EFI_ERROR(boot)) {
    entered_ = true; // nothing more is sent to a driver that did not start
    return boot;
  }
  return EnterOs(bootPhase);
}

std::vector<EfivarfsId> OsView::Names(EFI_STATUS *stop) {
  std::vector<EfivarfsId> names;
  for (VariableName &listed : session_.Names(stop)) {
    names.push_back({std::move(listed.name), listed.guid});
  }
  return names;
}

EFI_STATUS OsView::Size(const EfivarfsId &id, UINT32 *attributes, UINT64 *size) {
  *size = 0;
  // With no buffer and a size of 0, an existing variable that holds data answers Buffer Too Small
  // and fills in its size, which is success here.
  const EFI_STATUS status =
      session_.GetVariable(id.name.c_str(), &id.guid, attributes, size, nullptr);
  return status == EFI_BUFFER_TOO_SMALL ? EFI_SUCCESS : status;
}

EFI_STATUS OsView::Read(const EfivarfsId &id, UINT32 *attributes, std::vector<UINT8> *data) {
  return session_.Read(id.name, id.guid, attributes, data);
}

EFI_STATUS OsView::Write(const EfivarfsId &id, UINT32 attributes, std::span<const UINT8> data) {
  // An empty span may have a null data pointer, so a request without data points at this byte with
  // a size of 0.
  static const UINT8 kNoData = 0;
  return session_.SetVariable(id.name.c_str(), &id.guid, attributes, data.size(),
                              data.empty() ? &kNoData : data.data());
}

EFI_STATUS OsView::QueryInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage,
                             UINT64 *maximumVariable) {
  return session_.QueryVariableInfo(attributes, maximumStorage, remainingStorage, maximumVariable);
}

std::vector<OsVariable> OsView::Snapshot(EFI_STATUS *stop) {
  std::vector<OsVariable> variables;
  for (EfivarfsId &id : Names(stop)) {
    OsVariable variable;
    // A variable that cannot be read is left out without notice; stop reports on the listing
    // alone.
    if (Read(id, &variable.attributes, &variable.data) == EFI_SUCCESS) {
      variable.id = std::move(id);
      variables.push_back(std::move(variable));
    }
  }
  return variables;
}
