// How the bytes of a store are used.
#include "machine/store_usage.h"

#include <algorithm>

#include "store/record.h"
#include "store/store_view.h"

StoreUsage MeasureStoreUsage(const VariableStore &store) {
  StoreUsage usage;
  usage.Header = store.HeaderSize;
  UINT64 wellFormed = 0;
  // From the start of the record area: First may already stand past leading records that are
  // no longer live, and those count as superseded.
  UINT8 *const start = store.Begin + std::min<UINT64>(store.HeaderSize, store.Length);
  UINT8 *record = IsWellFormed(start, store) ? start : NextRecord(start, store);
  for (; record != nullptr; record = NextRecord(record, store)) {
    wellFormed += RecordSize(record);
    if (!IsLiveFlags(RecordFlags(record))) {
      continue;
    }
    ++usage.LiveVariables;
    usage.Live += RecordSize(record);
    UINT8 *latest = LatestInstance(record, store);
    if (latest != nullptr && latest != record) {
      usage.Live += RecordSize(latest);
    }
  }
  usage.Superseded = wellFormed - usage.Live;
  const UINT64 recordArea = store.Free > start ? static_cast<UINT64>(store.Free - start) : 0;
  usage.Damaged = recordArea - wellFormed;
  usage.GuidEntries = store.GuidCount > 0 ? static_cast<UINT64>(store.GuidCount) : 0;
  usage.GuidBytes = 16 * usage.GuidEntries;
  const UINT8 *guidTableStart = store.Begin + store.Length - usage.GuidBytes;
  usage.Free = guidTableStart > store.Free ? static_cast<UINT64>(guidTableStart - store.Free) : 0;
  return usage;
}
