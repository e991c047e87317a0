// Building the StoreSet in its configured order.
#include "store/store_setup.h"

#include "store/store_view.h"

namespace {

// Opens `name` from `main` into the next free entry; keeps it only when found.
void AddNested(StoreEngineState &engine, const CHAR16 *name, const VariableStore &main) {
  // The entry is opened in place, past the counted ones. Count advances on success, so a missing
  // defaults store leaves no gap and the next store takes the slot.
  const UINT32 index = engine.Set.Count;
  if (OpenNestedStore(name, main, &engine.Set.Stores[index]) != nullptr) {
    engine.NestedName[index] = name;
    engine.Set.Count = index + 1;
  }
}

void AddMain(StoreEngineState &engine, const VariableStore &main, bool shadowed) {
  VariableStore &entry = engine.Set.Stores[engine.Set.Count++];
  entry = main;
  if (shadowed) {
    entry.StoreFlags |= STORE_SHADOWED;
  }
  // MainStore points at the copy inside the set, not at the caller's descriptor.
  engine.MainStore = &entry;
}

} // namespace

void BuildStoreSet(const VariableStore &main) {
  StoreEngineState &engine = StoreEngine();
  engine.EnumCursor = 0;
  engine.Set.Count = 0;
  for (auto &name : engine.NestedName) {
    name = nullptr;
  }
  const UINT32 config = engine.StoreConfig;
  if (config & STORE_CONFIG_MFG_DEFAULTS) {
    AddNested(engine, MFG_DEFAULTS_NAME, main);
  }
  if (config & STORE_CONFIG_STD_FIRST) {
    AddNested(engine, STD_DEFAULTS_NAME, main);
    AddMain(engine, main, true);
  } else {
    // With 0x01 the order is MfgDefaults, main, StdDefaults. Main is marked shadowed by the config
    // bit, even when no MfgDefaults variable was found.
    AddMain(engine, main, (config & STORE_CONFIG_MFG_DEFAULTS) != 0);
    AddNested(engine, STD_DEFAULTS_NAME, main);
  }
  ScanStoreEnd(engine.MainStore);
}

void RebuildStoreSet() {
  StoreEngineState &engine = StoreEngine();
  if (engine.MainStore == nullptr) {
    return;
  }
  // Both descriptors live in the set that is rebuilt: they are copied out first.
  VariableStore main = *engine.MainStore;
  // AddMain sets this flag but does not clear it, so a copy that kept it would stay shadowed
  // whatever the new order.
  main.StoreFlags = static_cast<UINT8>(main.StoreFlags & ~STORE_SHADOWED);
  const bool hasVolatile = engine.VolatileStore != nullptr;
  const VariableStore volatileStore = hasVolatile ? *engine.VolatileStore : VariableStore{};
  BuildStoreSet(main);
  // The old pointer names a slot that may now hold another store.
  engine.VolatileStore = nullptr;
  if (hasVolatile) {
    VariableStore &entry = engine.Set.Stores[engine.Set.Count++];
    entry = volatileStore;
    engine.VolatileStore = &entry;
  }
}
