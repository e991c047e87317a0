// ValidateVariableParameters and the name rules behind it.
#include "services/attribute_policy.h"

#include "efi/guids.h"
#include "efi/ucs2_name.h"
#include "services/service_state.h"

namespace {

// Length of the numbered part of a pattern or name ("****" / four digits).
constexpr UINT64 kNumberDigits = 4;

// Walks to the entry with a null Name, which must end every table. Attributes must be equal, not
// merely include the listed bits, so a listed name with one extra bit is not found.
bool InTable(const VariableAttributeEntry *table, const CHAR16 *name, UINT32 attributes) {
  for (const VariableAttributeEntry *e = table; e->Name != nullptr; ++e) {
    if (e->Attributes == attributes && NameEqual(e->Name, name)) {
      return true;
    }
  }
  return false;
}

bool InNumberedTable(const CHAR16 *name, UINT32 attributes) {
  for (const VariableAttributeEntry *e = NumberedVariableTable; e->Name != nullptr; ++e) {
    if (e->Attributes == attributes && MatchNumberedPattern(e->Name, name)) {
      return true;
    }
  }
  return false;
}

} // namespace

// The last four characters of the pattern are never compared, only counted: "Boot****" against
// "Boot0001" gives length 8, compares the first 4 characters and requires hex digits in the rest.
// Names of four characters or fewer are refused, which also keeps the subtraction below from
// wrapping.
bool MatchNumberedPattern(const CHAR16 *pattern, const CHAR16 *name) {
  const UINT64 length = NameLength(name);
  if (length <= kNumberDigits || length != NameLength(pattern)) {
    return false;
  }
  const UINT64 fixed = length - kNumberDigits;
  for (UINT64 i = 0; i < fixed; ++i) {
    if (pattern[i] != name[i]) {
      return false;
    }
  }
  for (UINT64 i = fixed; i < length; ++i) {
    if (!IsHexDigit(name[i])) {
      return false;
    }
  }
  return true;
}

bool IsHardwareErrorRecordName(const CHAR16 *name) {
  constexpr UINT64 prefixLength = NameLength(HW_ERROR_RECORD_PREFIX);
  // Checking the exact length first keeps both loops inside the name and rejects trailing
  // characters.
  if (NameLength(name) != prefixLength + kNumberDigits) {
    return false;
  }
  for (UINT64 i = 0; i < prefixLength; ++i) {
    if (name[i] != HW_ERROR_RECORD_PREFIX[i]) {
      return false;
    }
  }
  for (UINT64 i = prefixLength; i < prefixLength + kNumberDigits; ++i) {
    if (!IsHexDigit(name[i])) {
      return false;
    }
  }
  return true;
}

EFI_STATUS ValidateVariableParameters(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                      UINT32 attributes, UINT64 dataSize, const void *data) {
  // The null test must precede the read of the first character.
  if (variableName == nullptr || variableName[0] == 0 || vendorGuid == nullptr ||
      (attributes & VARIABLE_ATTRIBUTES_UNKNOWN) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (dataSize != 0 && data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // At runtime only non-volatile values may be written, and, while the runtime-access rule
  // is enforced, only ones the OS can see. Attributes 0 (a deletion) always pass.
  const ServiceState &services = Services();
  if (services.RuntimeMode == 1 && attributes != 0) {
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0 && services.EnforceRuntimeAccess == 1) {
      return EFI_INVALID_PARAMETER;
    }
  }

  // A deletion is accepted whatever the name: it cannot leave a value with wrong attributes.
  if (((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && dataSize == 0) ||
      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_SUCCESS;
  }

  // The append bit tells how to write and is not part of a table entry, so it is dropped before
  // the exact comparison: 0x47 is looked up as 0x07.
  const UINT32 required = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // This namespace is closed: a name found in neither table is refused, even when its attributes
  // passed the general checks.
  if (GuidEqual(vendorGuid, &EFI_GLOBAL_VARIABLE)) {
    return InTable(GlobalVariableTable, variableName, required) ||
                   InNumberedTable(variableName, required)
               ? EFI_SUCCESS
               : EFI_INVALID_PARAMETER;
  }
  if (GuidEqual(vendorGuid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    return InTable(SecurityDatabaseTable, variableName, required) ? EFI_SUCCESS
                                                                  : EFI_INVALID_PARAMETER;
  }
  // Reached only for vendor GUIDs without a table. The record name and GUID are demanded only when
  // the hardware-error bit is set; without it, any name passes.
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) == 0) {
    return EFI_SUCCESS;
  }
  return GuidEqual(vendorGuid, &EFI_HARDWARE_ERROR_VARIABLE) &&
                 IsHardwareErrorRecordName(variableName)
             ? EFI_SUCCESS
             : EFI_INVALID_PARAMETER;
}
