// GetVariable, the UEFI variable read service, and StoreGetVariable, the same contract
// answered from the stores only (for code that reads variables for its own decisions).
#pragma once

#include "efi/types.h"
#include "services/service_seams.h"

EFI_STATUS GetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 *attributes,
                       UINT64 *dataSize, void *data);

EFI_STATUS StoreGetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                            UINT32 *attributes, UINT64 *dataSize, void *data);
