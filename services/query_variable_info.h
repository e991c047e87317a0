// QueryVariableInfo: the size of the store a class of variables lives in, the space that
// would be free in it after a reclaim, and the largest variable that would still fit. It
// never changes a store: it measures a reclaimed copy built in scratch memory.
#pragma once

#include "efi/types.h"

EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximumVariableStorageSize,
                             UINT64 *remainingVariableStorageSize, UINT64 *maximumVariableSize);
