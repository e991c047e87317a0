// GetVariable and StoreGetVariable.
#include "services/get_variable.h"

#include "services/service_state.h"
#include "store/lookup.h"
#include "store/record.h"
#include "store/record_match.h"

// Answers a variable read from the hooks or, when none takes it, from the stores. Hooks run in
// table order up to a null entry, and the first status other than EFI_UNSUPPORTED, error or not,
// is final. StoreGetVariable is the fallback: it finds the record, applies the runtime filter,
// then reads the data and the attributes.
EFI_STATUS GetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 *attributes,
                       UINT64 *dataSize, void *data) {
  if (variableName == nullptr || vendorGuid == nullptr || dataSize == nullptr ||
      (data == nullptr && *dataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const GetHook *hooks = Services().Seams.GetHooks;
  for (const GetHook *hook = hooks; hook != nullptr && *hook != nullptr; ++hook) {
    const EFI_STATUS status = (*hook)(variableName, vendorGuid, attributes, dataSize, data);
    if (status != EFI_UNSUPPORTED) {
      return status;
    }
  }
  return StoreGetVariable(variableName, vendorGuid, attributes, dataSize, data);
}

// The name is not checked here; a null one reaches FindVariable as it came.
EFI_STATUS StoreGetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                            UINT32 *attributes, UINT64 *dataSize, void *data) {
  if (vendorGuid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  VariableMatch match;
  if (!FindVariable(variableName, vendorGuid, &match)) {
    return EFI_NOT_FOUND;
  }
  if (RuntimeFilterActive() && (RecordFlags(match.Record) & NVAR_RUNTIME) == 0) {
    return EFI_NOT_FOUND;
  }
  // Reading from the latest instance follows the chain from where the lookup left it.
  UINT8 *from = match.Latest != nullptr ? match.Latest : match.Record;
  // EFI_BUFFER_TOO_SMALL does not end the call, so a size probe still gets its attributes.
  const EFI_STATUS status = ReadRecord(from, match.NameSize, nullptr, dataSize, data, *match.Store);
  if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) {
    return status;
  }
  if (attributes == nullptr) {
    return status;
  }
  // Attributes come from the matched record even when the data came from a later instance. An
  // error here replaces the read status.
  const EFI_STATUS attributeStatus = RecordAttributes(match.Record, match.Store, attributes);
  return EFI_ERROR(attributeStatus) ? attributeStatus : status;
}
