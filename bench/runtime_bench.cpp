// The runtime phase beside the boot phase, QueryVariableInfo, and a delete beside an update,
// on a 16 MiB main store holding N variables Var0.. of 16 bytes (runtime access, so that the
// runtime phase sees them), written through SetVariable in an image session:
// - BM_GetVariablePhase/N/P: GetVariable of a different variable each iteration; P = 0 in the
//   boot phase, P = 1 after the enter-runtime command;
// - BM_NextNamePhase/N/P: one GetNextVariableName step from a name that is not the store's
//   cursor (a different one each iteration), in the same two phases;
// - BM_QueryVariableInfoAt/N: QueryVariableInfo of the main store;
// - BM_DeleteThenCreate/N and BM_UpdateTwice/N: a variable deleted and created again, beside
//   the same variable updated twice (the pairs write the same number of records).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "bench/store_fixture.h"
#include "driver/smi_buffer.h"
#include "driver/smi_handler.h"
#include "machine/image_store.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"

namespace {

constexpr EFI_GUID kVendor = {
    0x2C3B4A59, 0x6877, 0x4586, {0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF1, 0x02}};
constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT64 kArea = 0x1000000;

std::array<UINT8, 16> DataOf(std::uint64_t seed) {
  std::array<UINT8, 16> data;
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<UINT8>(seed >> (8 * (i % 8)) ^ i);
  }
  return data;
}

// A booted session holding `count` variables; with `runtime`, after the enter-runtime command.
// Null, after reporting to `state`, when that fails.
bench::BoundSession SessionAt(benchmark::State &state, int count, bool runtime) {
  bench::BoundSession session =
      bench::SessionHolding(state, count, kVendor, kNvBsRt, kArea, false, DataOf);
  if (session == nullptr) {
    return {};
  }
  if (runtime) {
    std::array<UINT8, ENTER_RUNTIME_REQUEST_SIZE> request{};
    const UINT64 code = SMI_ENTER_RUNTIME;
    std::memcpy(request.data() + SMI_STATUS, &code, sizeof code);
    UINTN size = request.size();
    VariableSmiHandler(nullptr, nullptr, request.data(), &size);
    UINT64 status = 1;
    std::memcpy(&status, request.data() + SMI_STATUS, sizeof status);
    if (status != EFI_SUCCESS) {
      state.SkipWithError("the enter-runtime command failed");
      return {};
    }
  }
  return session;
}

// The variable of iteration k among `count`: a stride through all of them, so that no two
// iterations in a row meet neighbours.
int Spread(std::uint64_t k, int count) {
  return static_cast<int>((k * 7919) % static_cast<std::uint64_t>(count));
}

void BM_GetVariablePhase(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const auto session = SessionAt(state, count, state.range(1) != 0);
  if (session == nullptr) {
    return;
  }
  std::uint64_t k = 0;
  for (auto _ : state) {
    const std::u16string name = bench::NumberedName(Spread(++k, count));
    std::array<UINT8, 16> data;
    UINT64 size = data.size();
    UINT32 attributes = 0;
    if (GetVariable(name.c_str(), &kVendor, &attributes, &size, data.data()) != EFI_SUCCESS) {
      state.SkipWithError("GetVariable failed");
      break;
    }
    benchmark::DoNotOptimize(data);
  }
}

void BM_NextNamePhase(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const auto session = SessionAt(state, count, state.range(1) != 0);
  if (session == nullptr) {
    return;
  }
  std::uint64_t k = 0;
  for (auto _ : state) {
    const std::u16string previous = bench::NumberedName(Spread(++k, count - 1));
    CHAR16 name[64] = {};
    std::copy(previous.begin(), previous.end(), name);
    EFI_GUID guid = kVendor;
    UINT64 size = sizeof name;
    if (GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) {
      state.SkipWithError("GetNextVariableName failed");
      break;
    }
    benchmark::DoNotOptimize(name);
  }
}

void BM_QueryVariableInfoAt(benchmark::State &state) {
  const auto session = SessionAt(state, static_cast<int>(state.range(0)), false);
  if (session == nullptr) {
    return;
  }
  for (auto _ : state) {
    UINT64 maximum = 0;
    UINT64 remaining = 0;
    UINT64 largest = 0;
    if (QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest) != EFI_SUCCESS) {
      state.SkipWithError("QueryVariableInfo failed");
      break;
    }
    benchmark::DoNotOptimize(remaining);
  }
}

// Two writes of a different variable each iteration: with `deleting`, a delete and a create,
// else two updates.
void WritePairs(benchmark::State &state, bool deleting) {
  const int count = static_cast<int>(state.range(0));
  const auto session = SessionAt(state, count, false);
  if (session == nullptr) {
    return;
  }
  std::uint64_t k = 0;
  for (auto _ : state) {
    const std::u16string name = bench::NumberedName(Spread(++k, count));
    const auto data = DataOf(k);
    const EFI_STATUS first =
        deleting ? SetVariablePipeline(name.c_str(), &kVendor, 0, 0, nullptr)
                 : SetVariablePipeline(name.c_str(), &kVendor, kNvBsRt, data.size(), data.data());
    const EFI_STATUS second =
        SetVariablePipeline(name.c_str(), &kVendor, kNvBsRt, data.size(), data.data());
    if (first != EFI_SUCCESS || second != EFI_SUCCESS) {
      state.SkipWithError("a write failed");
      break;
    }
  }
}

void BM_DeleteThenCreate(benchmark::State &state) {
  WritePairs(state, true);
}
void BM_UpdateTwice(benchmark::State &state) {
  WritePairs(state, false);
}

BENCHMARK(BM_GetVariablePhase)->ArgsProduct({{1000, 100000}, {0, 1}});
BENCHMARK(BM_NextNamePhase)->ArgsProduct({{1000, 100000}, {0, 1}});
BENCHMARK(BM_QueryVariableInfoAt)->Arg(1000)->Arg(100000);
// A fixed number of pairs, so that the store never fills and no reclaim is timed.
BENCHMARK(BM_DeleteThenCreate)->Arg(1000)->Arg(100000)->Iterations(20000);
BENCHMARK(BM_UpdateTwice)->Arg(1000)->Arg(100000)->Iterations(20000);

} // namespace
