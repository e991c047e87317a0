// QueryVariableInfo: the size of the store a class of variables lives in, the space that
// would be free in it after a reclaim, and the largest variable that would still fit. It
// never changes a store: it measures a reclaimed copy built in scratch memory.
#pragma once

#include "efi/types.h"

// A variable is one record of at most 0xFFFF bytes, of which the fixed part of a full record
// carrying its 16-byte GUID (10 header bytes and the GUID) is not the variable's: the
// largest variable QueryVariableInfo reports holds LARGEST_VARIABLE bytes of name and data.
inline constexpr UINT64 LARGEST_RECORD = 0xFFFF;
inline constexpr UINT64 RECORD_OVERHEAD = 26;
inline constexpr UINT64 LARGEST_VARIABLE = LARGEST_RECORD - RECORD_OVERHEAD;

EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximumVariableStorageSize,
                             UINT64 *remainingVariableStorageSize, UINT64 *maximumVariableSize);
