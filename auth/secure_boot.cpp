// Secure Boot start-up, the mode transitions and the three Set hooks.
#include "auth/secure_boot.h"

#include "auth/auth_state.h"
#include "auth/auth_variable_class.h"
#include "auth/custom_mode.h"
#include "auth/secure_boot_variables.h"
#include "auth/stored_variable.h"
#include "efi/guids.h"
#include "efi/ucs2_name.h"
#include "platform/port_access.h"
#include "platform/signature_service.h"
#include "services/lock_list.h"
#include "services/service_state.h"
#include "services/set_variable.h"
#include "smm/environment.h"
#include "store/image_changes.h"
#include "store/lookup.h"
#include "store/record.h"
#include "store/store_view.h"

namespace {

// The RTC CMOS index and data ports.
constexpr UINT16 kCmosIndexPort = 0x70;
constexpr UINT16 kCmosDataPort = 0x71;

// Names under EFI_GLOBAL_VARIABLE that only this code writes once they exist.
constexpr const CHAR16 *kReadOnlyGlobals[] = {
    u"SetupMode", u"SecureBoot", u"AuditMode",  u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault", u"dbxDefault", u"dbtDefault", u"dbrDefault",   u"PKDefault",  u"KEKDefault",
};

// The first data byte of a stored variable, or `otherwise`.
UINT8 FirstByteOr(const CHAR16 *name, const EFI_GUID *guid, UINT8 otherwise) {
  const UINT8 *data = nullptr;
  UINT64 size = 0;
  return StoredData(name, guid, &data, &size) ? data[0] : otherwise;
}

// The mode DeploymentModeNv stores, when its first byte names one (User, Setup, Audit or
// Deployed Mode); false when it is missing, empty or holds any other value.
bool StoredModeByte(INT32 *mode) {
  const UINT8 byte = FirstByteOr(DEPLOYMENT_MODE_NV_NAME, &DEPLOYMENT_MODE_NV_GUID, 0xFF);
  if (byte > SECURE_BOOT_DEPLOYED_MODE) {
    return false;
  }
  *mode = byte;
  return true;
}

// True when the variable is stored, with data or without.
bool Exists(const CHAR16 *name, const EFI_GUID *guid) {
  UINT8 *data = nullptr;
  UINT64 size = 0;
  return !EFI_ERROR(PeekVariable(name, guid, nullptr, &data, &size));
}

void LocateSignatureService() {
  EFI_SMM_SYSTEM_TABLE2 *smst = Environment().Smst;
  void *interface = nullptr;
  if (smst != nullptr &&
      !EFI_ERROR(smst->SmmLocateProtocol(&SIGNATURE_SERVICE_PROTOCOL_GUID, nullptr, &interface))) {
    AuthVariables().SignatureService = static_cast<SIGNATURE_SERVICE_PROTOCOL *>(interface);
  }
}

// Runs when a signature service is installed after start-up.
EFI_STATUS SignatureServiceInstalled(const EFI_GUID *, void *, EFI_HANDLE) {
  LocateSignatureService();
  return EFI_SUCCESS;
}

bool IsSetupPage(const CHAR16 *name, const EFI_GUID *guid) {
  return *guid == SECURE_BOOT_SETUP_GUID && NameEqual(name, SECURE_BOOT_SETUP_NAME);
}

// The first key-variable write in custom mode outside Setup and Audit Mode clears the
// vendor-keys flag, once.
EFI_STATUS ClearVendorKeys() {
  AuthState &auth = AuthVariables();
  if (auth.VendorKeysState == 0) {
    return EFI_SUCCESS;
  }
  auth.VendorKeysState = 0;
  const UINT8 zero = 0;
  const EFI_STATUS status =
      SetVariableCore(VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID,
                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &zero);
  return EFI_ERROR(status) ? status : SetGlobalByte(u"VendorKeys", 0);
}

// The mode change a PK write calls for: enrolled in Setup or Audit Mode, deleted in User or
// Deployed Mode. -1: none.
INT32 ModeAfterPkWrite(bool enrolled, INT32 mode) {
  if (enrolled && mode == SECURE_BOOT_SETUP_MODE) {
    return SECURE_BOOT_USER_MODE;
  }
  if (enrolled && mode == SECURE_BOOT_AUDIT_MODE) {
    return SECURE_BOOT_DEPLOYED_MODE;
  }
  if (!enrolled && (mode == SECURE_BOOT_USER_MODE || mode == SECURE_BOOT_DEPLOYED_MODE)) {
    return SECURE_BOOT_SETUP_MODE;
  }
  return -1;
}

// SetGlobalByte, unless the variable already holds exactly that one byte; true when it wrote.
bool ReflectGlobalByte(const CHAR16 *name, UINT8 value) {
  const UINT8 *data = nullptr;
  UINT64 size = 0;
  if (StoredData(name, &EFI_GLOBAL_VARIABLE, &data, &size) && size == 1 && data[0] == value) {
    return false;
  }
  SetGlobalByte(name, value);
  return true;
}

} // namespace

bool IsReadOnlyVariable(const CHAR16 *name, const EFI_GUID *guid) {
  if (*guid == EFI_GLOBAL_VARIABLE) {
    for (const CHAR16 *readOnly : kReadOnlyGlobals) {
      if (NameEqual(name, readOnly)) {
        return true;
      }
    }
    return false;
  }
  return (*guid == DEPLOYMENT_MODE_NV_GUID && NameEqual(name, DEPLOYMENT_MODE_NV_NAME)) ||
         (*guid == VENDOR_KEYS_NV_GUID && NameEqual(name, VENDOR_KEYS_NV_NAME));
}
bool SecureBootStartup() {
  AuthState &auth = AuthVariables();
  // Without a stored mode the store is taken as a fresh one, in Setup Mode; nothing is
  // stored for it, so that a boot of a store without keys adds nothing to it. A stored byte
  // that names no mode was not written by this code and is taken the same way.
  INT32 storedMode = SECURE_BOOT_SETUP_MODE;
  const bool modeStored = StoredModeByte(&storedMode);
  auth.SecureBootMode = storedMode;
  auth.VendorKeysState = FirstByteOr(VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID, 1);
  // A PK write and the mode write after it are two flash writes: power lost between them
  // leaves a mode that disagrees with PK (stored, or on a fresh store not stored yet). The
  // mode change that write called for is made now.
  bool wrote = false;
  const INT32 pending = ModeAfterPkWrite(PkEnrolled(), auth.SecureBootMode);
  if (pending >= 0) {
    SetSecureBootMode(pending);
    wrote = true;
  } else if (!modeStored && Exists(DEPLOYMENT_MODE_NV_NAME, &DEPLOYMENT_MODE_NV_GUID)) {
    // A DeploymentModeNv that names no mode is rewritten with the mode in force, so that the
    // next boot reads that mode.
    SetSecureBootMode(auth.SecureBootMode);
    wrote = true;
  }
  // The volatile mode variables show what the driver acts on, whatever an earlier phase or
  // a cut left in the volatile store.
  const INT32 mode = auth.SecureBootMode;
  wrote |= ReflectGlobalByte(
      u"SetupMode", mode == SECURE_BOOT_SETUP_MODE || mode == SECURE_BOOT_AUDIT_MODE ? 1 : 0);
  wrote |= ReflectGlobalByte(u"VendorKeys", auth.VendorKeysState);
  RefreshSecureBootSetupCopy();
  LocateSignatureService();
  EFI_SMM_SYSTEM_TABLE2 *smst = Environment().Smst;
  if (auth.SignatureService == nullptr && smst != nullptr) {
    void *registration = nullptr;
    smst->SmmRegisterProtocolNotify(&SIGNATURE_SERVICE_PROTOCOL_GUID, SignatureServiceInstalled,
                                    &registration);
  }
  return wrote;
}

EFI_STATUS SetGlobalByte(const CHAR16 *variableName, UINT8 value) {
  VariableMatch match;
  UINT8 *data = nullptr;
  UINT64 size = 0;
  // Only the memory-only volatile store may change without its store operations.
  if (FindVariable(variableName, &EFI_GLOBAL_VARIABLE, &match) &&
      match.Store == StoreEngine().VolatileStore && match.Latest != nullptr &&
      InstanceData(match.Latest, match.NameSize, &data, &size) && size == 1) {
    data[0] = value;
    NoteImageChange(data, 1); // changed past the store operations: the mirror must copy it
    return PeekVariable(variableName, &EFI_GLOBAL_VARIABLE, nullptr, &data, &size);
  }
  return SetVariableCore(variableName, &EFI_GLOBAL_VARIABLE,
                         EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &value);
}

EFI_STATUS SetSecureBootMode(INT32 newMode) {
  AuthState &auth = AuthVariables();
  const INT32 current = auth.SecureBootMode;
  if (current != SECURE_BOOT_USER_MODE && current != SECURE_BOOT_SETUP_MODE) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 stored = static_cast<UINT8>(newMode);
  const EFI_STATUS status = SetVariableCore(
      DEPLOYMENT_MODE_NV_NAME, &DEPLOYMENT_MODE_NV_GUID,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1,
      &stored);
  if (EFI_ERROR(status)) {
    return status;
  }
  auth.SecureBootMode = newMode;
  if (current == SECURE_BOOT_USER_MODE &&
      (newMode == SECURE_BOOT_SETUP_MODE || newMode == SECURE_BOOT_AUDIT_MODE)) {
    return SetGlobalByte(u"SetupMode", 1);
  }
  if (current == SECURE_BOOT_SETUP_MODE && newMode == SECURE_BOOT_USER_MODE) {
    return SetGlobalByte(u"SetupMode", 0);
  }
  return status;
}

EFI_STATUS SecureBootSetupHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32,
                               UINT64, const void *) {
  if (!IsSetupPage(variableName, vendorGuid)) {
    return EFI_UNSUPPORTED;
  }
  // Every CMOS user writes the index before its access, and port 0x70 cannot be read back
  // on the chipsets this serves, so the index is not restored.
  PortWrite8(kCmosIndexPort, SECURE_BOOT_CMOS_REGISTER);
  if (PortRead8(kCmosDataPort) & SECURE_BOOT_CMOS_UNLOCK) {
    return EFI_UNSUPPORTED;
  }
  if (Services().RuntimeMode != 0) {
    return EFI_WRITE_PROTECTED;
  }
  return AuthorisedUserPresent() ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

EFI_STATUS KeyVariableHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                           UINT32 attributes, UINT64 dataSize, const void *data) {
  const AuthClass authClass = AuthVariableClass(variableName, vendorGuid);
  if (!IsKeyClass(authClass)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS status = SetVariableCore(variableName, vendorGuid, attributes, dataSize, data);
  if (EFI_ERROR(status)) {
    return status;
  }
  AuthState &auth = AuthVariables();
  if (CustomModeActive() && auth.SecureBootMode != SECURE_BOOT_SETUP_MODE &&
      auth.SecureBootMode != SECURE_BOOT_AUDIT_MODE) {
    status = ClearVendorKeys();
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  if (authClass != AuthClass::PlatformKey) {
    return status;
  }
  const INT32 next = ModeAfterPkWrite(PkEnrolled(), auth.SecureBootMode);
  return next >= 0 ? SetSecureBootMode(next) : EFI_SUCCESS;
}

EFI_STATUS ReadOnlyVariableHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32,
                                UINT64, const void *) {
  if (!IsReadOnlyVariable(variableName, vendorGuid)) {
    return EFI_UNSUPPORTED;
  }
  // A protected variable is never changed by others. It may be created while the platform's
  // own code is the only caller: before ready-to-lock, and through SmmSetVariable (SMM code)
  // until runtime. After ready-to-lock the requests from outside SMM come from code the
  // platform does not vouch for (boot loaders, option ROMs, shells), which must not choose
  // the mode of the next boot by creating DeploymentModeNv or a key default.
  if (Services().RuntimeMode != 0 || LocksInForce() || Exists(variableName, vendorGuid)) {
    return EFI_WRITE_PROTECTED;
  }
  return EFI_UNSUPPORTED;
}
