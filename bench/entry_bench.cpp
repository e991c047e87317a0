// Start-up benchmark: BM_DriverEntry/N, the driver's entry point over a flash part whose
// active area holds N variables of 16 bytes (the lookup benchmarks' store), with the
// sibling's mailbox and store copies: the store loaded from flash, the volatile store
// imported, the index rebuilt and the services published. Building the emulated platform for
// each start-up is left out of the timing.
#include <benchmark/benchmark.h>

#include "bench/store_fixture.h"
#include "tests/driver_machine.h"

namespace {

void BM_DriverEntry(benchmark::State &state) {
  testkit::DriverMachine machine(bench::BenchStore::Build(static_cast<int>(state.range(0))),
                                 bench::BenchStore::kArea);
  for (auto _ : state) {
    state.PauseTiming();
    machine.Prepare();
    state.ResumeTiming();
    if (EFI_ERROR(machine.Enter())) {
      state.SkipWithError("start-up failed");
      break;
    }
  }
}

} // namespace

BENCHMARK(BM_DriverEntry)->Arg(1000)->Unit(benchmark::kMicrosecond);
