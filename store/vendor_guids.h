// Vendor GUIDs of the platform variables that reclaim and store recovery keep (the
// protected and preserved lists), the Secure Boot state variables among them. Published GUIDs
// live in efi/guids.h.
#pragma once

#include "efi/types.h"

// "SecureBootSetup": the setup screen's Secure Boot page; byte 1 = 1 selects custom key
// management.
inline constexpr EFI_GUID SECURE_BOOT_SETUP_GUID = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};

// Every variable under this vendor is protected.
inline constexpr EFI_GUID PROTECTED_VENDOR_GUID = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

// "FmpVersion", "LastAttemptStatus", "LastAttemptVersion": firmware update state.
inline constexpr EFI_GUID FMP_STATE_GUID = {
    0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};

// "TlsCaCertificate".
inline constexpr EFI_GUID TLS_CA_CERTIFICATE_GUID = {
    0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};

// "NetworkStackVar".
inline constexpr EFI_GUID NETWORK_STACK_VAR_GUID = {
    0xD1405D16, 0x7AFC, 0x4695, {0xBB, 0x12, 0x41, 0x45, 0x9D, 0x36, 0x95, 0xA2}};

// "DeploymentModeNv": the Secure Boot mode as stored (User 0, Setup 1, Audit 2, Deployed 3),
// one byte.
inline constexpr EFI_GUID DEPLOYMENT_MODE_NV_GUID = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};

// "VendorKeysNv": the stored vendor-keys flag, one byte.
inline constexpr EFI_GUID VENDOR_KEYS_NV_GUID = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};

// "VexaSecureVerifyKey".
inline constexpr EFI_GUID VEXA_SECURE_VERIFY_KEY_GUID = {
    0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}};

// "SaveKOVRANSetup": the board's saved setup answer.
inline constexpr EFI_GUID SAVE_KOVRAN_SETUP_GUID = {
    0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};

// Every variable under this vendor is preserved by an emergency reclaim.
inline constexpr EFI_GUID PRESERVED_VENDOR_GUID = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
