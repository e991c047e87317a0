// FindVariable and PeekVariable: the lookup of a variable across the StoreSet.
#include "store/lookup.h"

#include "store/name_index.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/store_view.h"

namespace {

// The live outputs of a match: its first record, latest instance, store and name length.
void SetLive(VariableMatch &out, UINT8 *record, UINT8 *latest, VariableStore *store,
             UINT64 nameSize) {
  out.LiveRecord = record;
  out.LiveLatest = latest;
  out.LiveStore = store;
  out.LiveNameSize = nameSize;
}

} // namespace

bool FindVariable(const CHAR16 *name, const EFI_GUID *guid, VariableMatch *match,
                  LookupDepth depth) {
  const bool wantLive = depth == LookupDepth::WithLive;
  VariableMatch local;
  VariableMatch &out = match != nullptr ? *match : local;
  out = VariableMatch{};
  StoreEngineState &engine = StoreEngine();
  UINT32 start = 0;
  bool found = false;

  // The name index, while it is on, answers most lookups without a walk.
  IndexNode *node = nullptr;
  VariableStore *nodeStore = nullptr;
  UINT64 nodeNameSize = 0;
  switch (IndexLookup(name, guid, &node, &nodeStore, &nodeNameSize)) {
  case IndexAnswer::Absent:
    return false;
  case IndexAnswer::Undecided:
    break;
  case IndexAnswer::Node:
    out.NameSize = nodeNameSize;
    out.Store = nodeStore;
    out.Record = node->Record;
    out.Latest = node->Latest;
    if (!wantLive) {
      return true;
    }
    if ((nodeStore->StoreFlags & STORE_DEFAULTS) == 0) {
      SetLive(out, node->Record, node->Latest, nodeStore, nodeNameSize);
      return true;
    }
    found = true;
    start = node->StoreIndex + 1;
    break;
  }

  for (UINT32 i = start; i < engine.Set.Count; ++i) {
    VariableStore &store = engine.Set.Stores[i];
    if (found && (store.StoreFlags & STORE_DEFAULTS)) {
      continue;
    }
    UINT64 nameSize = 0;
    UINT8 *record = FindInStore(name, guid, store, &nameSize);
    if (record == nullptr) {
      continue;
    }
    UINT8 *latest = LatestInstance(record, store);
    if (!found) {
      out.NameSize = nameSize;
      out.Store = &store;
      out.Record = record;
      out.Latest = latest;
      if (!wantLive) {
        return true;
      }
      found = true;
      if (store.StoreFlags & STORE_DEFAULTS) {
        continue; // the live match, if any, is in a later store that is not a defaults store
      }
    }
    SetLive(out, record, latest, &store, nameSize);
    return true;
  }
  return found; // a match only in defaults stores leaves the live outputs null
}

UINT8 *FindInSetStore(const CHAR16 *name, const EFI_GUID *guid, const VariableStore &store) {
  const UINT32 position = StoreIndexOf(&store);
  if (position < StoreEngine().Set.Count && name != nullptr && guid != nullptr) {
    IndexNode *node = nullptr;
    VariableStore *nodeStore = nullptr;
    UINT64 nameSize = 0;
    switch (IndexLookup(name, guid, &node, &nodeStore, &nameSize)) {
    case IndexAnswer::Absent:
      return nullptr;
    case IndexAnswer::Node:
      if (node->StoreIndex == position) {
        return node->Record;
      }
      if (node->StoreIndex > position) {
        return nullptr; // the first store that holds the variable comes after this one
      }
      break; // an earlier store holds it too: this store's record is found by its walk
    case IndexAnswer::Undecided:
      break;
    }
  }
  return FindInStore(name, guid, store);
}

EFI_STATUS PeekVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                        UINT8 **dataPointer, UINT64 *dataSize) {
  VariableMatch match;
  if (!FindVariable(name, guid, &match)) {
    return EFI_NOT_FOUND;
  }
  if (dataPointer == nullptr || dataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (attributes != nullptr) {
    const EFI_STATUS status = RecordAttributes(match.Record, match.Store, attributes);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  if (match.Latest == nullptr ||
      !InstanceData(match.Latest, match.NameSize, dataPointer, dataSize)) {
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}
