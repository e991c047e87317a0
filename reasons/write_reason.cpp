// The reasons of a refused SetVariable, in the order the driver decides: the parameter rules,
// the lock list, the Set hooks (the setup page, the read-only variables), then the write
// itself (where the variable lives, the authenticated-write check, deletion, room).
#include "reasons/write_reason.h"

#include <cstdio>

#include "auth/auth_variable_class.h"
#include "auth/custom_mode.h"
#include "auth/secure_boot.h"
#include "auth/secure_boot_variables.h"
#include "efi/guids.h"
#include "efi/ucs2_name.h"
#include "host/attribute_names.h"
#include "host/text.h"
#include "reasons/attribute_text.h"
#include "reasons/auth_reason.h"
#include "reasons/guid_choice.h"
#include "services/attribute_policy.h"
#include "services/lock_list.h"
#include "services/service_state.h"
#include "store/keep_lists.h"
#include "store/lookup.h"
#include "store/record.h"
#include "store/record_writer.h"
#include "store/store_view.h"

namespace {

std::string Hex2(UINT32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

bool IsDeletion(UINT32 attributes, UINT64 size) {
  return ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && size == 0) ||
         (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}

const VariableAttributeEntry *FindEntry(const VariableAttributeEntry *table, const CHAR16 *name) {
  for (const VariableAttributeEntry *entry = table; entry->Name != nullptr; ++entry) {
    if (NameEqual(entry->Name, name)) {
      return entry;
    }
  }
  return nullptr;
}

const VariableAttributeEntry *FindPattern(const CHAR16 *name) {
  for (const VariableAttributeEntry *entry = NumberedVariableTable; entry->Name != nullptr;
       ++entry) {
    if (MatchNumberedPattern(entry->Name, name)) {
      return entry;
    }
  }
  return nullptr;
}

std::string PatternText(const CHAR16 *pattern) {
  std::string text = Ucs2ToUtf8(pattern);
  for (char &c : text) {
    c = c == '*' ? '#' : c;
  }
  return text;
}

// "must carry exactly 0x07 (NV,BS,RT), AP aside; the write carries 0x03 (NV,BS)".
std::string MustCarry(const std::string &what, UINT32 wanted, UINT32 attributes) {
  return what + " must carry exactly " + AttributeText(wanted) + " (AP aside); the write carries " +
         AttributeText(attributes);
}

// Which of the driver's parameter rules the request breaks (ValidateVariableParameters said
// it breaks one).
std::string ParameterReason(const WriteRequest &request) {
  const UINT32 attributes = request.attributes;
  const CHAR16 *name = request.name.c_str();
  const std::string shown = Ucs2ToUtf8(request.name);
  const ServiceState &services = Services();
  if (request.name.empty()) {
    return "the name is empty";
  }
  if (attributes & VARIABLE_ATTRIBUTES_UNKNOWN) {
    return "the attribute bits " + Hex2(attributes & VARIABLE_ATTRIBUTES_UNKNOWN) +
           " have no meaning: the driver takes only NV,BS,RT,HR,AW,AT,AP (0x7F)";
  }
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) &&
      !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return "RT without BS: a variable the OS may read must be readable at boot too";
  }
  if (services.RuntimeMode == 1 && attributes != 0) {
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) {
      return "at runtime only non-volatile variables may be written, and the attributes " +
             AttributeText(attributes) + " lack NV";
    }
    if (services.EnforceRuntimeAccess == 1 && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) {
      return "at runtime a write must carry RT, and the attributes " + AttributeText(attributes) +
             " lack it";
    }
  }
  const UINT32 a = attributes & ~static_cast<UINT32>(EFI_VARIABLE_APPEND_WRITE);
  const std::optional<GuidChoice> home = GuidForName(request.name);
  if (request.guid == EFI_GLOBAL_VARIABLE) {
    if (const VariableAttributeEntry *entry = FindEntry(GlobalVariableTable, name)) {
      return MustCarry(shown + " under EFI_GLOBAL_VARIABLE", entry->Attributes, attributes);
    }
    if (const VariableAttributeEntry *entry = FindPattern(name)) {
      return MustCarry(shown + " falls under " + PatternText(entry->Name) + ", which",
                       entry->Attributes, attributes);
    }
    if (home && !(home->guid == EFI_GLOBAL_VARIABLE)) {
      return shown + " is " + home->why + ", kept under " + GuidWithLabel(home->guid) +
             "; under EFI_GLOBAL_VARIABLE the driver takes only the UEFI global variables";
    }
    return shown + " is not a UEFI global variable: under EFI_GLOBAL_VARIABLE the driver takes "
                   "only the names of its global table (BootOrder, PK, KEK, ...) and Boot####, "
                   "Driver####, Key####, SysPrep####, PlatformRecovery####; a variable of "
                   "one's own needs a GUID of one's own (--guid)";
  }
  if (request.guid == EFI_IMAGE_SECURITY_DATABASE_GUID) {
    if (const VariableAttributeEntry *entry = FindEntry(SecurityDatabaseTable, name)) {
      return MustCarry(shown, entry->Attributes, attributes);
    }
    return shown +
           " is not an image security database: under EFI_IMAGE_SECURITY_DATABASE_GUID "
           "the driver takes only db, dbx, dbt and dbr" +
           (home ? " (" + shown + " is " + home->why + ", kept under " + GuidWithLabel(home->guid) +
                       ")"
                 : std::string());
  }
  if (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    return "HR marks a hardware error record, which must be named HwErrRec#### under "
           "EFI_HARDWARE_ERROR_VARIABLE " +
           GuidToString(EFI_HARDWARE_ERROR_VARIABLE);
  }
  (void)a;
  return {};
}

// The stored state of the variable as SetVariableCore finds it.
struct Found {
  bool live = false;     // a store without STORE_DEFAULTS holds it
  bool defaults = false; // only a defaults store does
  bool inMain = false;   // the live match is in the main store
  AuthInfo auth;
  bool runtimeAccess = true; // the live first record has NVAR_RUNTIME
};

Found Lookup(const WriteRequest &request) {
  Found found;
  VariableMatch match;
  if (!FindVariable(request.name.c_str(), &request.guid, &match, LookupDepth::WithLive)) {
    return found;
  }
  if (match.LiveRecord != nullptr) {
    found.live = true;
    found.inMain = match.LiveStore == StoreEngine().MainStore;
    GatherAuthInfo(match.LiveRecord, match.LiveStore, &found.auth);
    found.runtimeAccess = (match.LiveRecord[NVAR_OFFSET_FLAGS] & NVAR_RUNTIME) != 0;
  } else {
    found.defaults = true;
    GatherAuthInfo(match.Record, match.Store, &found.auth);
  }
  return found;
}

std::string StoreRoom(ImageSession &session, const WriteRequest &request) {
  UINT64 maximum = 0, remaining = 0, largest = 0;
  if (EFI_ERROR(session.QueryVariableInfo(
          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
          &maximum, &remaining, &largest))) {
    return "the store has no room for it";
  }
  return "the store has no room for " + std::to_string(request.data.size()) +
         " bytes of data even after a reclaim: " + std::to_string(remaining) + " of its " +
         std::to_string(maximum) +
         " bytes remain (QueryVariableInfo), and one variable holds at "
         "most " +
         std::to_string(largest);
}

} // namespace

std::string AttributeText(UINT32 attributes) {
  // Built by appending: g++ 12 at -O3 sees a false overlap in `"," + std::string`.
  std::string names = KnownAttributeNames(attributes);
  if (attributes & VARIABLE_ATTRIBUTES_UNKNOWN) {
    if (!names.empty()) {
      names += ',';
    }
    names += Hex2(attributes & VARIABLE_ATTRIBUTES_UNKNOWN);
  }
  return Hex2(attributes) + " (" + (names.empty() ? "none" : names) + ")";
}

std::string ExplainWrite(ImageSession &session, const WriteRequest &request, EFI_STATUS status) {
  if (!EFI_ERROR(status) || !session.Booted()) {
    return {};
  }
  const std::string shown = Ucs2ToUtf8(request.name);
  const CHAR16 *name = request.name.c_str();
  const UINT64 size = request.data.size();
  const UINT8 *bytes = size == 0 ? nullptr : request.data.data();
  static const UINT8 kNoData = 0;
  std::string room;
  {
    DriverMachine::CallScope scope(&session.Machine());
    // The pipeline's checks before the hooks.
    if (!request.name.empty() &&
        EFI_ERROR(ValidateVariableParameters(name, &request.guid, request.attributes, size,
                                             bytes != nullptr ? bytes : &kNoData))) {
      return status == EFI_INVALID_PARAMETER ? ParameterReason(request) : std::string();
    }
    if (request.name.empty()) {
      return status == EFI_INVALID_PARAMETER ? "the name is empty" : std::string();
    }
    if (EFI_ERROR(CheckVariableLock(name, &request.guid))) {
      return status == EFI_WRITE_PROTECTED
                 ? shown + " is locked: it was entered in the lock list, which holds since SMM "
                           "ready-to-lock, and only SMM code may write it now"
                 : std::string();
    }
    // The Set hooks.
    if (request.guid == SECURE_BOOT_SETUP_GUID && NameEqual(name, SECURE_BOOT_SETUP_NAME) &&
        status == EFI_WRITE_PROTECTED) {
      return Services().RuntimeMode != 0
                 ? "the Secure Boot setup page cannot be written at runtime"
                 : "the Secure Boot setup page is written only while an authorised user is "
                   "present (SystemAccess 0, boot-services only), and none is";
    }
    const bool keyClass = IsKeyClass(AuthVariableClass(name, &request.guid));
    if (!keyClass && IsReadOnlyVariable(name, &request.guid) && status == EFI_WRITE_PROTECTED) {
      UINT8 *data = nullptr;
      UINT64 dataSize = 0;
      const bool exists = !EFI_ERROR(PeekVariable(name, &request.guid, nullptr, &data, &dataSize));
      return shown + " is read-only: the driver keeps it itself" +
             (Services().RuntimeMode != 0 ? std::string(", and runtime has begun")
              : exists                    ? std::string(", and it exists already")
                                          : std::string(", and the platform is ready to lock"));
    }
    // SetVariableCore.
    if (size > 0xFFFF && status == EFI_OUT_OF_RESOURCES) {
      return std::to_string(size) + " bytes of data, more than the 65535 the driver takes in one "
                                    "write";
    }
    const Found found = Lookup(request);
    const ServiceState &services = Services();
    if (found.live) {
      if (services.EnforceRuntimeAccess == 1 && services.RuntimeMode == 1 && !found.runtimeAccess &&
          status == EFI_INVALID_PARAMETER) {
        return shown + " is stored without RT, so it cannot be written at runtime";
      }
      const bool wantsMain = (request.attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
      if ((request.attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) && wantsMain != found.inMain &&
          status == EFI_INVALID_PARAMETER) {
        return shown +
               (found.inMain ? " is a non-volatile variable; a write without NV"
                             : " is a volatile variable; a write with NV") +
               " would move it to the other store, which the driver never does (delete it "
               "first)";
      }
    } else if (found.defaults && (request.attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) &&
               !(request.attributes & EFI_VARIABLE_NON_VOLATILE) &&
               status == EFI_INVALID_PARAMETER) {
      return shown + " has a default value in a defaults store, so it can only be non-volatile";
    }
    const std::optional<CheckReason> auth =
        ExplainAuthenticatedWrite(request, found.live || found.defaults, found.auth);
    if (auth && EFI_ERROR(auth->status)) {
      return auth->status == status ? auth->reason : std::string();
    }
    const UINT64 newSize = request.attributes != 0 ? size : 0;
    if (IsDeletion(request.attributes, newSize)) {
      if (!found.live && status == EFI_NOT_FOUND) {
        return found.defaults ? shown + " has only a default value, which a delete cannot "
                                        "remove"
                              : "there is no " + shown + " under " + GuidWithLabel(request.guid) +
                                    " to delete";
      }
      if (IsDefaultsImage(name, &request.guid) && status == EFI_WRITE_PROTECTED) {
        return shown + " is a defaults image, which cannot be deleted";
      }
      return {};
    }
    if (IsDefaultsImage(name, &request.guid) && status == EFI_INVALID_PARAMETER) {
      return "the data is no defaults image the driver takes in place of " + shown;
    }
  }
  if (status == EFI_OUT_OF_RESOURCES) {
    room = StoreRoom(session, request);
  }
  return room;
}
