// The Secure Boot state: the mode (DeploymentModeNv, reflected in the volatile SetupMode),
// the vendor-keys flag (VendorKeysNv, reflected in VendorKeys), and the three Set hooks that
// keep them: the setup-page guard, the key-variable hook that switches the mode after PK
// changes, and the read-only guard of the mode variables. This code writes its own state
// through SetVariableCore directly, past the hooks, the lock list, the Super I/O bracket and
// mirroring (the pipeline of the request that caused the write mirrors it).
#pragma once

#include "efi/types.h"

// The modes as DeploymentModeNv stores them.
inline constexpr INT32 SECURE_BOOT_USER_MODE = 0;
inline constexpr INT32 SECURE_BOOT_SETUP_MODE = 1;
inline constexpr INT32 SECURE_BOOT_AUDIT_MODE = 2;
inline constexpr INT32 SECURE_BOOT_DEPLOYED_MODE = 3;

// The RTC CMOS register whose bit 0x04 lets the setup page be written at any time.
inline constexpr UINT8 SECURE_BOOT_CMOS_REGISTER = 0x78;
inline constexpr UINT8 SECURE_BOOT_CMOS_UNLOCK = 0x04;

// Called once by start-up, on the stores the driver will serve (after the sibling's stores are
// imported and the index is rebuilt): loads the mode (from DeploymentModeNv; without it, or
// when its byte names no mode, Setup Mode) and the vendor-keys flag, completes the mode change a
// cut PK write left undone (PK enrolled in Setup Mode: User Mode and DeploymentModeNv 0; PK missing
// in User Mode: Setup Mode and DeploymentModeNv 1), rewrites a DeploymentModeNv that names no mode
// with the mode in force, sets SetupMode (1 in Setup and Audit Mode, else 0) and VendorKeys to what
// the driver acts on, refreshes the setup-page copy, and locates the signature service (or
// registers to locate it when it is installed later). True when it wrote a store.
bool SecureBootStartup();

// Moves the mode: stores DeploymentModeNv and, where the mode's setup flag changes, SetupMode.
// Only User and Setup Mode are left this way; from any other mode EFI_INVALID_PARAMETER.
EFI_STATUS SetSecureBootMode(INT32 newMode);

// A one-byte volatile variable under EFI_GLOBAL_VARIABLE: overwritten in place when the
// volatile store holds it with one byte, written through SetVariableCore otherwise.
EFI_STATUS SetGlobalByte(const CHAR16 *variableName, UINT8 value);

// True for the variables ReadOnlyVariableHook guards: the names of the read-only list under
// EFI_GLOBAL_VARIABLE (SetupMode, SecureBoot, ..., the key defaults), DeploymentModeNv and
// VendorKeysNv under their own GUIDs.
bool IsReadOnlyVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid);

// The Set hooks, in chain order; EFI_UNSUPPORTED declines.
EFI_STATUS SecureBootSetupHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS KeyVariableHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                           UINT32 attributes, UINT64 dataSize, const void *data);
// The protected variables (the mode and vendor-keys variables, SecureBoot, SignatureSupport and
// the key defaults): EFI_WRITE_PROTECTED once one exists, once runtime has begun, and once
// the platform is ready to lock for every caller but SmmSetVariable; before that a protected
// variable that does not exist yet may be created.
EFI_STATUS ReadOnlyVariableHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                UINT32 attributes, UINT64 dataSize, const void *data);
