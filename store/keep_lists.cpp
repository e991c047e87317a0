// The (name, GUID) list rule, the keep filters and the boot option post-copy step.
#include "store/keep_lists.h"

#include "efi/le.h"
#include "efi/ucs2_name.h"
#include "format/format.h"
#include "store/record_match.h"
#include "store/store_setup.h"
#include "store/store_view.h"

namespace {

// BootOrder is read into a fixed buffer: at most 50 entries are restored.
constexpr UINT64 kBootOrderBufferSize = 100;

// "Boot" and four hexadecimal digits, with terminator.
constexpr UINT64 kBootOptionNameLength = 9;

} // namespace

bool MatchNameList(const NameGuidEntry *list, const CHAR16 *name, const EFI_GUID *guid) {
  if (list == nullptr || name == nullptr || guid == nullptr) {
    return false;
  }
  // Several entries may share a GUID, so a name mismatch moves on to the next entry instead of
  // ending the search. "PK" fails on the "KEK" entry and matches the one after it.
  for (const NameGuidEntry *e = list; e->Name != nullptr; ++e) {
    if (!GuidEqual(&e->Guid, guid)) {
      continue;
    }
    // Only the list's own name is tested for "*"; a variable that is itself named "*" gets no
    // wildcard treatment.
    if (NameEqual(e->Name, NAME_LIST_ANY) || NameEqual(e->Name, name)) {
      return true;
    }
  }
  return false;
}

bool IsProtectedVariable(const CHAR16 *name, const EFI_GUID *guid) {
  return MatchNameList(ProtectedVariables, name, guid);
}

bool IsInPreservedGuids(const CHAR16 *name, const EFI_GUID *guid) {
  return MatchNameList(PreservedGuids, name, guid);
}

bool IsDefaultsImage(const CHAR16 *name, const EFI_GUID *guid) {
  if (name == nullptr || guid == nullptr || !GuidEqual(guid, &DefaultsImageGuid)) {
    return false;
  }
  return NameEqual(name, STD_DEFAULTS_NAME) || NameEqual(name, MFG_DEFAULTS_NAME);
}

bool IsDefaultsBacked(const CHAR16 *name, const EFI_GUID *guid) {
  if (name == nullptr || guid == nullptr) {
    return false;
  }
  if (IsDefaultsImage(name, guid)) {
    return true;
  }
  const StoreSet &set = StoreEngine().Set;
  for (UINT32 i = 0; i < set.Count; ++i) {
    const VariableStore &store = set.Stores[i];
    // The flag is tested first, so a record in a store without STORE_DEFAULTS never counts as
    // backing.
    if ((store.StoreFlags & STORE_DEFAULTS) != 0 && FindInStore(name, guid, store) != nullptr) {
      return true;
    }
  }
  return false;
}

bool AnyFilter(const void *context, const CHAR16 *name, const EFI_GUID *guid) {
  const auto *list = static_cast<const VariableFilter *>(context);
  if (list == nullptr) {
    return false;
  }
  // The list must end in a null entry, as that alone stops the loop. Name and GUID go to the
  // members unchecked, so each member must cope with nulls itself.
  for (const VariableFilter *filter = list; *filter != nullptr; ++filter) {
    if ((*filter)(name, guid)) {
      return true;
    }
  }
  return false;
}

bool DefaultsRestoreFilter(const void *context, const CHAR16 *name, const EFI_GUID *guid) {
  // This has to come first: both the null context and the options below could otherwise choose a
  // defaults image.
  if (IsDefaultsImage(name, guid)) {
    return false;
  }
  const auto *restore = static_cast<const DefaultsRestoreContext *>(context);
  if (restore == nullptr) {
    return true;
  }
  // Without a defaults store nothing can be supplied from it, so every variable reaching this test
  // is kept. One that the defaults do hold falls through to the protected test: with options 0x03,
  // a "PK" found in the defaults is still kept there. With options 0 nothing is chosen.
  if ((restore->Options & KEEP_UNDEFAULTED) != 0 &&
      (restore->Defaults == nullptr || name == nullptr || guid == nullptr ||
       FindInStore(name, guid, *restore->Defaults) == nullptr)) {
    return true;
  }
  if ((restore->Options & KEEP_PROTECTED) != 0) {
    return AnyFilter(RecoveryKeepList, name, guid);
  }
  return false;
}

EFI_STATUS RestoreBootOptions(const PostStepServices &services) {
  if (services.ReadSource == nullptr || services.CopyToTarget == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 bootOrder[kBootOrderBufferSize];
  // Goes in as the buffer's capacity and is read back below as the length of the data.
  UINT64 size = sizeof bootOrder;
  UINT32 attributes = 0;
  if (EFI_ERROR(services.ReadSource(services.Pass, u"BootOrder", &EFI_GLOBAL_VARIABLE, &attributes,
                                    &size, bootOrder))) {
    return EFI_SUCCESS; // no BootOrder, or one too long to restore: nothing to do
  }
  EFI_STATUS status = services.CopyToTarget(services.Pass, u"BootOrder", &EFI_GLOBAL_VARIABLE);
  // BootOrder was just read from the source, so EFI_NOT_FOUND counts as an error here, unlike in
  // the loop below. EFI_ALREADY_STARTED is accepted because the new store may already hold it.
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) {
    return status;
  }
  // Never trust a reported size beyond the buffer that was handed out.
  const UINT64 entries = (size <= sizeof bootOrder ? size : sizeof bootOrder) / 2;
  // Each entry takes two bytes and an odd last byte is dropped, so a size of 5 gives two entries.
  for (UINT64 i = 0; i < entries; ++i) {
    CHAR16 name[kBootOptionNameLength];
    // An entry of 0x000A becomes "Boot000A", whose eight characters and terminator exactly fill
    // `name`. The size passed is in bytes, not characters.
    UnicodeFormat(name, sizeof name, u"Boot%04X", ReadU16(bootOrder + 2 * i));
    status = services.CopyToTarget(services.Pass, name, &EFI_GLOBAL_VARIABLE);
    // An entry may name an option that no longer exists, or appear twice in the list; neither
    // stops the remaining options from being copied.
    if (EFI_ERROR(status) && status != EFI_NOT_FOUND && status != EFI_ALREADY_STARTED) {
      return status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunPostSteps(const PostCopyStep *list, const PostStepServices &services) {
  if (list == nullptr) {
    return EFI_SUCCESS;
  }
  // Steps after a failing one do not run, and what earlier steps copied is not undone.
  for (const PostCopyStep *step = list; *step != nullptr; ++step) {
    const EFI_STATUS status = (*step)(services);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return EFI_SUCCESS;
}

// Reclaim and recovery use separate tables, so a step added to one does not run for the other.
EFI_STATUS RunReclaimPostSteps(const PostStepServices &services) {
  return RunPostSteps(ReclaimPostSteps, services);
}

EFI_STATUS RunRecoveryPostSteps(const PostStepServices &services) {
  return RunPostSteps(RecoveryPostSteps, services);
}
