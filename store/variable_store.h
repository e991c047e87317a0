// The store descriptor and the store set: how the system sees each store area in memory.
//
// A VariableStore locates one store area (main, defaults, volatile or scratch) and keeps
// the bookkeeping that walks and writers need. The StoreSet is the ordered array of
// descriptors that lookups and the name enumeration walk; its order is the order of
// precedence. Descriptors own nothing: the areas belong to the store set-up, and a nested
// defaults store is the data of a variable inside another store, read in place.
#pragma once

#include "efi/types.h"
#include "platform/dxe_services.h"
#include "store/flash_store.h"
#include "store/scratch_pool.h"

struct StoreOps;

inline constexpr UINT8 STORE_NV = 0x01;       // variables are non-volatile
inline constexpr UINT8 STORE_DEFAULTS = 0x02; // a match here is only a fallback
inline constexpr UINT8 STORE_SHADOWED = 0x04; // enumeration hides variables of earlier stores

struct VariableStore {
  UINT8 *Begin = nullptr;    // first byte of the store area
  UINT64 Length = 0;         // size of the area in bytes
  UINT8 *GuidBase = nullptr; // GuidTable entry 0: Begin + Length - 16
  UINT8 *Free = nullptr;     // end of the record area; bound of every walk
  UINT8 *First = nullptr;    // record at which walks start
  INT16 GuidCount = 0;       // GuidTable entries in use
  UINT16 LastRecordSize = 0; // size of the record appended last
  UINT8 *Cursor = nullptr;   // record that name enumeration returned last, or null
  UINT8 StoreFlags = 0;      // STORE_NV | STORE_DEFAULTS | STORE_SHADOWED
  UINT32 HeaderSize = 0;     // offset of the first record from Begin
  StoreOps *Ops = nullptr;   // update back-end; null for a store that is never written
  // Set by ScanStoreEnd when some record's Next points at Free or beyond, at bytes not
  // written yet (damage: the writer links only to records it has written): a record
  // written there would join that chain, so the store is not clean until a reclaim.
  bool LinkBeyondFree = false;
};

inline constexpr UINT32 STORE_SET_CAPACITY = 10;

struct StoreSet {
  VariableStore Stores[STORE_SET_CAPACITY];
  UINT32 Count = 0;
};

// The bytes of the main or the volatile store image that changed since the image was last
// copied out (store/image_changes.h).
// The ranges one image keeps; a change beyond them counts the whole image as changed.
inline constexpr UINT32 IMAGE_CHANGE_RANGES = 8;

struct ImageChanges {
  // The image the ranges are of, as it was last copied out; any other image (none yet, or
  // one a store move put in its place) is changed whole.
  const UINT8 *CopiedImage = nullptr;
  UINT64 CopiedLength = 0;
  bool Whole = true; // everything changed (or more ranges than are kept)
  UINT32 Count = 0;
  struct Range {
    UINT64 Offset;
    UINT64 Length;
  } Ranges[IMAGE_CHANGE_RANGES] = {};
};

// What a reclaim of the main or the volatile store would leave, kept current as the store
// changes (store/reclaim_tally.h), so that QueryVariableInfo reads it instead of measuring.
// The GuidTable entries a reclaimed copy can hold without recording GUIDs in full.
inline constexpr UINT32 TALLY_GUIDS = 256;

struct ReclaimTally {
  // The figures hold for the store whose Begin, Length, HeaderSize and Free are these; false
  // (or another store state) until measured again.
  bool Known = false;
  const UINT8 *Begin = nullptr;
  UINT64 Length = 0;
  UINT32 HeaderSize = 0;
  const UINT8 *Free = nullptr;
  UINT64 Used = 0;      // HeaderSize plus the full record of every variable the copy holds
  UINT64 Variables = 0; // the variables it holds
  UINT32 GuidCount = 0; // the GUIDs its GuidTable holds: Guids[0 .. GuidCount)
  struct GuidUse {
    EFI_GUID Guid;
    UINT32 Variables; // of the copy, named through this entry
  } Guids[TALLY_GUIDS] = {};
};

// Everything the store engine keeps between requests.
struct StoreEngineState {
  StoreSet Set;
  UINT32 EnumCursor = 0; // store in which name enumeration stands
  VariableStore *MainStore = nullptr;
  VariableStore *VolatileStore = nullptr;
  UINT32 StoreConfig = 0;
  ScratchPool Scratch;
  FlashStoreOps Flash{}; // the one flash back-end object, for the main store
  // For each nested defaults entry, the variable it was opened from ("StdDefaults" or
  // "MfgDefaults"), so it can be opened again after the main store's bytes moved.
  const CHAR16 *NestedName[STORE_SET_CAPACITY] = {};
  // The memory-space window that holds the main store's flash areas; only BaseAddress and
  // Length are used. Length 1 before start-up asks start-up to look the window up; {0, 0}
  // (no window known) makes MoveStoreAreas refuse every move.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR FlashWindow{};
  // Bytes of the SMRAM allocation that holds the main store image (at least its Length,
  // more after a move to smaller areas).
  UINT64 MainImageBytes = 0;
  // What loading the main store from flash answered at start-up: EFI_SUCCESS, or the warning
  // of a store that was repaired (EFI_WARN_WRITE_FAILURE) or upgraded (EFI_WARN_STALE_DATA).
  EFI_STATUS ReloadStatus = EFI_SUCCESS;
  // What the store engine asks of the layers above it, filled by start-up (null: none):
  // - MainStoreRebuilt: called after MoveStoreAreas or a replacing MergeStoreImage rebuilt the
  //   main store, so that the layer that mirrors the store images into the sibling's copies
  //   can do so;
  // - AtRuntime: whether the operating system runs (the variable services' runtime mode).
  void (*MainStoreRebuilt)() = nullptr;
  bool (*AtRuntime)() = nullptr;
  // What changed in the main and the volatile store images since they were last copied out
  // (store/image_changes.h).
  ImageChanges MainChanges;
  ImageChanges VolatileChanges;
  // What a reclaim of the main and of the volatile store would leave.
  ReclaimTally MainTally;
  ReclaimTally VolatileTally;
};

// True once the operating system runs: the store engine then reports only the status codes
// that must never be silent (a failed flash write-enable at runtime, an emergency reclaim).
// False while no AtRuntime is filled in.
bool StoreAtRuntime();
