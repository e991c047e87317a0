// The keep lists: which variables reclaim, store recovery and the defaults-store rebuild
// keep when they copy a store selectively, and the post-copy step that re-creates the boot
// options after such a copy.
//
// A (name, GUID) list names variables; the name "*" stands for every name under its GUID.
// Filters are predicates on (name, GUID) and never fail; a filter list is a null-terminated
// table of them, and AnyFilter turns one into the copy filter that reclaim calls. Post-copy
// steps run after the copy with two operations that reclaim supplies for its duration. All
// tables are constant.
#pragma once

#include "efi/guids.h"
#include "efi/types.h"
#include "store/variable_store.h"
#include "store/vendor_guids.h"

// ---- (name, GUID) lists -----------------------------------------------------------------

// One entry of a (name, GUID) list; a list ends with a null name.
struct NameGuidEntry {
  const CHAR16 *Name;
  EFI_GUID Guid;
};

// The name that matches every name under an entry's GUID.
inline constexpr CHAR16 NAME_LIST_ANY[] = u"*";

// True when an entry with this GUID (byte for byte) has the name "*" or exactly `name`.
// False when `list`, `name` or `guid` is null or the list is empty.
bool MatchNameList(const NameGuidEntry *list, const CHAR16 *name, const EFI_GUID *guid);

// Variables that every selective copy keeps: the Secure Boot keys and state, the console
// devices, the memory-overwrite control, firmware update state and a few platform values.
inline constexpr NameGuidEntry ProtectedVariables[] = {
    {u"KEK", EFI_GLOBAL_VARIABLE},
    {u"PK", EFI_GLOBAL_VARIABLE},
    {NAME_LIST_ANY, EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"SecureBootSetup", SECURE_BOOT_SETUP_GUID},
    {NAME_LIST_ANY, PROTECTED_VENDOR_GUID},
    {u"ConIn", EFI_GLOBAL_VARIABLE},
    {u"ConOut", EFI_GLOBAL_VARIABLE},
    {u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID},
    {u"FmpVersion", FMP_STATE_GUID},
    {u"LastAttemptStatus", FMP_STATE_GUID},
    {u"LastAttemptVersion", FMP_STATE_GUID},
    {u"TlsCaCertificate", TLS_CA_CERTIFICATE_GUID},
    {u"NetworkStackVar", NETWORK_STACK_VAR_GUID},
    {u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID},
    {u"VendorKeysNv", VENDOR_KEYS_NV_GUID},
    {u"VexaSecureVerifyKey", VEXA_SECURE_VERIFY_KEY_GUID},
    {u"SaveKOVRANSetup", SAVE_KOVRAN_SETUP_GUID},
    {nullptr, {}},
};

// Vendors whose variables an emergency reclaim keeps as a whole.
inline constexpr NameGuidEntry PreservedGuids[] = {
    {NAME_LIST_ANY, EFI_GLOBAL_VARIABLE},
    {NAME_LIST_ANY, PRESERVED_VENDOR_GUID},
    {nullptr, {}},
};

// ---- Filters ----------------------------------------------------------------------------

// A member of a filter list.
using VariableFilter = bool (*)(const CHAR16 *name, const EFI_GUID *guid);
// What reclaim calls for each variable it might copy; `context` belongs to the filter.
using CopyFilter = bool (*)(const void *context, const CHAR16 *name, const EFI_GUID *guid);

// MatchNameList on ProtectedVariables.
bool IsProtectedVariable(const CHAR16 *name, const EFI_GUID *guid);
// MatchNameList on PreservedGuids.
bool IsInPreservedGuids(const CHAR16 *name, const EFI_GUID *guid);
// "StdDefaults" or "MfgDefaults" under DefaultsImageGuid: a whole defaults image.
bool IsDefaultsImage(const CHAR16 *name, const EFI_GUID *guid);
// A defaults image, or a variable with a live record in some StoreSet entry that has
// STORE_DEFAULTS (so that it can be had back from the defaults).
bool IsDefaultsBacked(const CHAR16 *name, const EFI_GUID *guid);

// The filter of store recovery and of the defaults restore.
inline constexpr VariableFilter RecoveryKeepList[] = {IsProtectedVariable, nullptr};
// The filter of reclaim's selective second pass.
inline constexpr VariableFilter EmergencyKeepList[] = {IsProtectedVariable, IsInPreservedGuids,
                                                       IsDefaultsBacked, nullptr};

// CopyFilter over a filter list: `context` is a null-terminated `const VariableFilter *`
// list. True as soon as one member, called in order, is true; false for a null or empty list.
bool AnyFilter(const void *context, const CHAR16 *name, const EFI_GUID *guid);

// DefaultsRestoreContext options.
inline constexpr UINT8 KEEP_UNDEFAULTED = 0x01; // keep what the defaults store lacks
inline constexpr UINT8 KEEP_PROTECTED = 0x02;   // keep ProtectedVariables

struct DefaultsRestoreContext {
  const VariableStore *Defaults; // the defaults store the rebuild draws on; may be null
  UINT8 Options;                 // KEEP_UNDEFAULTED | KEEP_PROTECTED
};

// CopyFilter of the defaults-store rebuild; `context` is a `const DefaultsRestoreContext *`
// or null. The defaults images themselves are never chosen (the rebuild writes them); with
// no context everything else is; otherwise a variable is chosen under KEEP_UNDEFAULTED when
// the defaults store cannot supply it, and under KEEP_PROTECTED when RecoveryKeepList keeps
// it.
bool DefaultsRestoreFilter(const void *context, const CHAR16 *name, const EFI_GUID *guid);

// ---- Post-copy steps --------------------------------------------------------------------

// The two services a post-copy step gets from the reclaim pass it follows; `Pass` is handed
// back to both and belongs to the pass.
struct PostStepServices {
  void *Pass;
  // Reads a variable of the store being replaced (attributes may be null). EFI_NOT_FOUND for a
  // variable the pass leaves out; EFI_INVALID_PARAMETER for a null name.
  EFI_STATUS(*ReadSource)
  (void *pass, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINT64 *size,
   void *buffer);
  // Copies a variable from the store being replaced into the new one; EFI_ALREADY_STARTED when
  // the new store holds it already (or the pass leaves it out), EFI_NOT_FOUND when the old one
  // lacks it.
  EFI_STATUS (*CopyToTarget)(void *pass, const CHAR16 *name, const EFI_GUID *guid);
};

// A step run once after a successful reclaim pass.
using PostCopyStep = EFI_STATUS (*)(const PostStepServices &services);

// Copies "BootOrder" and every Boot#### it lists into the new store. A missing BootOrder,
// one of more than 50 entries, and missing Boot#### variables are nothing to do; the first
// other copy error is returned, the options copied so far staying in place.
EFI_STATUS RestoreBootOptions(const PostStepServices &services);

// The post-copy steps of reclaim's selective pass and of store recovery.
inline constexpr PostCopyStep ReclaimPostSteps[] = {RestoreBootOptions, nullptr};
inline constexpr PostCopyStep RecoveryPostSteps[] = {RestoreBootOptions, nullptr};

// Runs each step of the null-terminated `list` in order and returns the first error at
// once; EFI_SUCCESS otherwise, and for a null list.
EFI_STATUS RunPostSteps(const PostCopyStep *list, const PostStepServices &services);
EFI_STATUS RunReclaimPostSteps(const PostStepServices &services);
EFI_STATUS RunRecoveryPostSteps(const PostStepServices &services);
