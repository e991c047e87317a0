// The hooks over single board variables, each steered by a flag variable read from the
// stores. A missing or disabling flag makes a hook step aside (EFI_UNSUPPORTED), and the
// stores answer.
#pragma once

#include "efi/types.h"

// Get hook: reads of "SIBoardItemControl" with a buffer are answered with the 31 bytes at 2
// of SIBoardFlagTable while its byte 1 is non-zero (EFI_BUFFER_TOO_SMALL with size 31 for a
// smaller buffer). Attributes are left as the caller passed them.
EFI_STATUS BoardItemControlGetHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                   UINT32 *attributes, UINT64 *dataSize, void *data);

// Get hook: reads of "KOVRANSetup" with a buffer are answered with the 81 bytes at 1 of
// SaveKOVRANSetup and attributes 0x07 while byte 0 of VEXAPSWFlagTable is non-zero.
EFI_STATUS SavedSetupGetHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                             UINT32 *attributes, UINT64 *dataSize, void *data);

// Set hook: a write of "BootFlow" whose first four bytes are the little-endian value 6 is
// taken and dropped (EFI_SUCCESS, nothing stored) while the stored SIBoardItemControl starts
// 01 00.
EFI_STATUS BootFlowHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                        UINT64 dataSize, const void *data);
