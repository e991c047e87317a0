// GetNextVariableName across the StoreSet, with EnumCursor and the per-store Cursor as
// re-validated hints.
#include "services/get_next_variable_name.h"

#include "services/service_state.h"
#include "store/enumeration.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/store_view.h"

namespace {

// True when the caller's buffer holds a terminated name that fits its stated size. Only
// the bytes inside the stated size are looked at.
bool NameTerminatedInside(const CHAR16 *name, UINT64 sizeInBytes) {
  const UINT64 characters = sizeInBytes / sizeof(CHAR16);
  for (UINT64 i = 0; i < characters; ++i) {
    if (name[i] == 0) {
      return true;
    }
  }
  return false;
}

// Advances `candidate` in store `n` past every variable that an earlier store holds.
UINT8 *SkipShadowed(UINT8 *candidate, UINT32 n, bool runtimeOnly) {
  StoreEngineState &engine = StoreEngine();
  const VariableStore &store = engine.Set.Stores[n];
  UINT32 k = 0;
  while (candidate != nullptr && k < n) {
    const VariableStore &earlier = engine.Set.Stores[k];
    bool hit = false;
    for (UINT8 *r = FirstLiveRecord(earlier); r != nullptr; r = NextLiveRecord(r, earlier)) {
      if (SameVariable(r, earlier, candidate, store)) {
        hit = true;
        break;
      }
    }
    if (!hit) {
      ++k;
      continue;
    }
    do {
      candidate = NextLiveRecord(candidate, store);
    } while (runtimeOnly && candidate != nullptr && (RecordFlags(candidate) & NVAR_RUNTIME) == 0);
    k = 0; // test the new candidate from the first store again
  }
  return candidate;
}

} // namespace

EFI_STATUS GetNextVariableName(UINT64 *variableNameSize, CHAR16 *variableName,
                               EFI_GUID *vendorGuid) {
  if (variableNameSize == nullptr || variableName == nullptr || vendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!NameTerminatedInside(variableName, *variableNameSize)) {
    return EFI_INVALID_PARAMETER;
  }
  StoreEngineState &engine = StoreEngine();
  const bool runtimeOnly = RuntimeFilterActive();
  const CHAR16 firstCharacter = variableName[0];
  if (firstCharacter == 0) {
    engine.EnumCursor = 0;
  }
  UINT32 n = engine.EnumCursor;
  if (n >= engine.Set.Count) {
    engine.EnumCursor = 0;
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS result = EFI_INVALID_PARAMETER;
  while (n < engine.Set.Count) {
    VariableStore *store = &engine.Set.Stores[n];
    UINT8 *candidate = nullptr;
    EFI_STATUS storeResult =
        NextNameAfter(variableName, vendorGuid, store, runtimeOnly, &candidate);
    if (!EFI_ERROR(storeResult) && (store->StoreFlags & STORE_SHADOWED) && n > 0) {
      candidate = SkipShadowed(candidate, n, runtimeOnly);
      if (candidate == nullptr) {
        store->Cursor = nullptr;
        storeResult = EFI_NOT_FOUND;
      }
    }
    if (!EFI_ERROR(storeResult)) {
      const EFI_STATUS emitted =
          EmitName(candidate, variableName, variableNameSize, vendorGuid, store, runtimeOnly);
      if (emitted != EFI_NOT_FOUND) {
        if (EFI_ERROR(emitted)) {
          variableName[0] = firstCharacter;
        }
        engine.EnumCursor = n;
        return emitted;
      }
      store->Cursor = nullptr;
      storeResult = EFI_NOT_FOUND;
    }
    result = storeResult;
    if (storeResult == EFI_NOT_FOUND) {
      variableName[0] = 0; // the next store is listed from its first variable
      ++n;
      continue;
    }
    // The previous name is not in store n (or fails the runtime filter). When the search
    // started at a later store, look for it in every store once.
    if (n != 0 && n == engine.EnumCursor) {
      n = 0;
      engine.EnumCursor = 0;
      continue;
    }
    ++n;
  }
  engine.EnumCursor = 0;
  return result;
}
