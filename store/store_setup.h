// Building the StoreSet around the main store: the nested defaults stores "MfgDefaults"
// and "StdDefaults" and the main store, in the order the StoreConfig bits choose.
#pragma once

#include "efi/types.h"
#include "store/variable_store.h"

inline constexpr CHAR16 STD_DEFAULTS_NAME[] = u"StdDefaults";
inline constexpr CHAR16 MFG_DEFAULTS_NAME[] = u"MfgDefaults";

// StoreConfig bits.
inline constexpr UINT32 STORE_CONFIG_MFG_DEFAULTS = 0x01; // "MfgDefaults" joins, first
inline constexpr UINT32 STORE_CONFIG_RESET = 0x02;        // reset to defaults at start-up
inline constexpr UINT32 STORE_CONFIG_STD_FIRST = 0x04;    // "StdDefaults" precedes main
inline constexpr UINT32 STORE_CONFIG_MEMORY_ONLY = 0x08;  // main store lives in memory only
// The enter-runtime command switches the name index off for good, so that every lookup at
// runtime walks the stores. Without it the index stays on: it answers what the walk would.
inline constexpr UINT32 STORE_CONFIG_RUNTIME_WALK = 0x10;

// Fills the StoreSet from the main store descriptor by StoreEngine().StoreConfig, sets
// MainStore, resets EnumCursor, and scans the main store's end. Entries already in the set
// are discarded; the volatile store is appended by the caller.
void BuildStoreSet(const VariableStore &main);

// Builds the StoreSet again around the main store's current image, as BuildStoreSet does from
// it, and appends the volatile store after it again: after the main image was replaced, the
// defaults stores it holds now are the ones served. Does nothing without a main store.
void RebuildStoreSet();
