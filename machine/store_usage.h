// How the bytes of a store are used, measured by walking its records: what its live
// variables need, what a reclaim would give back, and what is still free. The figures add
// up to the store's Length:
//   Length = HeaderSize + Live + Superseded + Damaged + Free + GuidTable bytes.
#pragma once

#include <cstdint>

#include "store/variable_store.h"

struct StoreUsage {
  std::uint64_t Header = 0;     // store area header before the first record
  std::uint64_t Live = 0;       // records a live variable's current value is read from
  std::uint64_t Superseded = 0; // every other well-formed record
  std::uint64_t Damaged = 0;    // record-area bytes outside any well-formed record
  std::uint64_t Free = 0;       // from the end of the last record to the GuidTable
  std::uint64_t GuidEntries = 0;
  std::uint64_t GuidBytes = 0;
  std::uint64_t LiveVariables = 0;
};

// Live counts, for each live variable (a first record with NVAR_VALID), its first record
// (name, GUID, attributes) and, when the variable was updated, its latest instance (the
// current data). Superseded counts the instances between them and every record of a deleted
// variable: the bytes a reclaim frees. The store must have been scanned (ScanStoreEnd).
StoreUsage MeasureStoreUsage(const VariableStore &store);
