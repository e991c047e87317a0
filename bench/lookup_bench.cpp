// Lookup and enumeration: a hit on the most recently created of N variables with the
// name index on and off, and a full GetNextVariableName enumeration of N variables.
#include <benchmark/benchmark.h>

#include "bench/store_fixture.h"
#include "services/get_next_variable_name.h"
#include "store/lookup.h"

namespace {

void FindNewest(benchmark::State &state, bool indexed) {
  const int count = static_cast<int>(state.range(0));
  bench::BenchStore store(count, indexed);
  if (!store.Booted()) {
    state.SkipWithError("start-up failed");
    return;
  }
  const std::u16string name = bench::NumberedName(count - 1);
  VariableMatch match;
  for (auto _ : state) {
    const bool found = FindVariable(name.c_str(), &testkit::kTestVendor, &match);
    benchmark::DoNotOptimize(found);
    if (!found) {
      state.SkipWithError("variable not found");
      break;
    }
  }
}

void BM_FindVariableIndexed(benchmark::State &state) {
  FindNewest(state, true);
}
void BM_FindVariableWalk(benchmark::State &state) {
  FindNewest(state, false);
}

void BM_EnumerateAll(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  bench::BenchStore store(count, false);
  if (!store.Booted()) {
    state.SkipWithError("start-up failed");
    return;
  }
  CHAR16 name[64];
  EFI_GUID guid;
  for (auto _ : state) {
    name[0] = 0;
    int listed = 0;
    for (;;) {
      UINT64 size = sizeof name;
      if (GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) {
        break;
      }
      // Start-up publishes variables of its own (SetupMode, VendorKeys): count the store's.
      listed += GuidEqual(&guid, &testkit::kTestVendor) ? 1 : 0;
    }
    if (listed != count) {
      state.SkipWithError("enumeration listed the wrong number of variables");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_FindVariableIndexed)->Arg(100)->Arg(1000);
BENCHMARK(BM_FindVariableWalk)->Arg(100)->Arg(1000);
BENCHMARK(BM_EnumerateAll)->Arg(100)->Arg(500)->Arg(1000);

} // namespace
