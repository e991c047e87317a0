// SetVariable, the UEFI variable write service, in three layers:
// - SetVariableCore creates, updates, appends to and deletes one variable in the StoreSet,
//   falling back on reclaim when the store is full or damaged (the Secure Boot code calls it
//   directly as its internal write);
// - SetVariablePipeline wraps it for every outside caller: validation, the lock list, the
//   Super I/O bracket, the Set hook chains, and mirroring into the sibling's buffers;
// - PrivateSetVariable (MorFilter first) and SmmSetVariable (lock list off) are the entries.
#pragma once

#include "efi/types.h"

EFI_STATUS SetVariableCore(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                           UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS SetVariablePipeline(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS PrivateSetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                              UINT32 attributes, UINT64 dataSize, const void *data);
EFI_STATUS SmmSetVariable(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes,
                          UINT64 dataSize, const void *data);

// A Set hook takes the five request arguments; EFI_UNSUPPORTED declines.
using SetHook = EFI_STATUS (*)(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                               UINT32 attributes, UINT64 dataSize, const void *data);
// A result hook also gets the status of the write; its own status is never the caller's.
using SetResultHook = EFI_STATUS (*)(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                                     UINT32 attributes, UINT64 dataSize, const void *data,
                                     EFI_STATUS result);
extern const SetHook SetHookChain[];
extern const SetResultHook SetResultHookChain[];

// ---- Lock list ----------------------------------------------------------------------------

inline constexpr UINT64 LOCK_LIST_SIZE = 0x18000;
inline constexpr UINT64 LOCK_LIST_LIMIT = 0x17FE8;

// Formats a LockList in a block of LOCK_LIST_SIZE bytes and makes it the driver's list.
void LockListInit(UINT8 *block);
// EFI_WRITE_PROTECTED for a listed variable after ready-to-lock, outside SmmSetVariable.
EFI_STATUS CheckVariableLock(const CHAR16 *variableName, const EFI_GUID *vendorGuid);
// Adds an entry; refused after ready-to-lock (EFI_ACCESS_DENIED) or when the list is full
// (EFI_OUT_OF_RESOURCES), or without a list (EFI_NOT_READY).
EFI_STATUS AddLockEntry(const CHAR16 *variableName, const EFI_GUID *vendorGuid);

// ---- Mirroring ----------------------------------------------------------------------------

// Where MirrorStores copies the store images: the sibling's two copies and status bytes.
struct MirrorTargets {
  UINT8 *MainCopy = nullptr;
  UINT64 MainSize = 0;
  UINT32 MainHeaderSize = 0;
  UINT8 *VolatileCopy = nullptr;
  UINT64 VolatileSize = 0;
  UINT8 *SiblingStatus = nullptr; // byte 0 StopMirror, byte 1 ImagesUpdated
};
inline constexpr UINT8 IMAGES_UPDATED_MAIN = 0x01;
inline constexpr UINT8 IMAGES_UPDATED_VOLATILE = 0x02;

void RecordMirrorTargets(const MirrorTargets &targets);
void MirrorStores(bool mainChanged, bool volatileChanged);
