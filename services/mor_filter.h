// MorFilter: looks at every write that enters through PrivateSetVariable before the
// pipeline. Before SMM ready-to-lock it declines every request (EFI_UNSUPPORTED), so the
// request goes on through the pipeline unchanged.
#pragma once

#include "efi/types.h"

EFI_STATUS MorFilter(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                     UINT64 dataSize, const void *data);
