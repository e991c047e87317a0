// Which GUID a name calls for, read off the driver's attribute tables and state variables.
#include "reasons/guid_choice.h"

#include "auth/secure_boot_variables.h"
#include "efi/guids.h"
#include "efi/ucs2_name.h"
#include "host/text.h"
#include "services/attribute_policy.h"

namespace {

bool InTable(const VariableAttributeEntry *table, const CHAR16 *name) {
  for (const VariableAttributeEntry *entry = table; entry->Name != nullptr; ++entry) {
    if (NameEqual(entry->Name, name)) {
      return true;
    }
  }
  return false;
}

bool MatchesNumbered(const CHAR16 *name) {
  for (const VariableAttributeEntry *entry = NumberedVariableTable; entry->Name != nullptr;
       ++entry) {
    if (MatchNumberedPattern(entry->Name, name)) {
      return true;
    }
  }
  return false;
}

struct StateVariable {
  const CHAR16 *name;
  const EFI_GUID *guid;
  const char *label;
};

// The variables the driver itself keeps under GUIDs of their own.
const StateVariable kStateVariables[] = {
    {DEPLOYMENT_MODE_NV_NAME, &DEPLOYMENT_MODE_NV_GUID, "the deployment-mode GUID"},
    {VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID, "the vendor-keys GUID"},
    {SECURE_BOOT_SETUP_NAME, &SECURE_BOOT_SETUP_GUID, "the Secure Boot setup GUID"},
    {u"StdDefaults", &DefaultsImageGuid, "the defaults-image GUID"},
    {u"MfgDefaults", &DefaultsImageGuid, "the defaults-image GUID"},
};

struct Label {
  const EFI_GUID *guid;
  const char *label;
};
const Label kLabels[] = {
    {&EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE"},
    {&EFI_IMAGE_SECURITY_DATABASE_GUID, "EFI_IMAGE_SECURITY_DATABASE_GUID"},
    {&EFI_HARDWARE_ERROR_VARIABLE, "EFI_HARDWARE_ERROR_VARIABLE"},
};

} // namespace

std::optional<GuidChoice> GuidForName(const std::u16string &name) {
  const CHAR16 *n = name.c_str();
  if (name.empty()) {
    return std::nullopt;
  }
  if (InTable(SecurityDatabaseTable, n)) {
    return GuidChoice{EFI_IMAGE_SECURITY_DATABASE_GUID, "EFI_IMAGE_SECURITY_DATABASE_GUID",
                      "an image security database"};
  }
  if (InTable(GlobalVariableTable, n)) {
    return GuidChoice{EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE", "a UEFI global variable"};
  }
  if (MatchesNumbered(n)) {
    return GuidChoice{EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE",
                      "a numbered UEFI global variable"};
  }
  if (IsHardwareErrorRecordName(n)) {
    return GuidChoice{EFI_HARDWARE_ERROR_VARIABLE, "EFI_HARDWARE_ERROR_VARIABLE",
                      "a hardware error record"};
  }
  for (const StateVariable &state : kStateVariables) {
    if (NameEqual(state.name, n)) {
      return GuidChoice{*state.guid, state.label, "a variable the driver keeps"};
    }
  }
  return std::nullopt;
}

const char *GuidLabel(const EFI_GUID &guid) {
  for (const Label &label : kLabels) {
    if (*label.guid == guid) {
      return label.label;
    }
  }
  return nullptr;
}

std::string GuidWithLabel(const EFI_GUID &guid) {
  const char *label = GuidLabel(guid);
  return label != nullptr ? std::string(label) + " " + GuidToString(guid) : GuidToString(guid);
}
