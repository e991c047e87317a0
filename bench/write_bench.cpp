// Write-path benchmarks on flash-backed main stores, set up with the tool's image session
// (an in-memory flash part booted the way start-up loads the main store):
// - BM_SetVariableUpdate: one 16-byte non-volatile variable updated with new data each
//   iteration, a data-only append through the flash back-end; the reclaims that happen when
//   the store fills are part of the cost;
// - BM_SetVariableCreate/N: a new variable each iteration into a store that already holds N
//   variables whose names share the new ones' first letter (the store is started over,
//   outside the timing, every kCreatesPerStore creations);
// - BM_MirroredUpdate/A: an update through the pipeline on an area of A bytes, the sibling's
//   copy of the store kept current after it;
// - BM_ListAll/N: what smmvars list does on a 16 MiB area holding N variables: every name
//   with GetNextVariableName, then each variable read with GetVariable;
// - BM_FlashWorkload: the flash part's work for SetVariable on a 0x10000-byte store with a
//   backup area: 200 variables of 1 to 512 bytes created, then 10,000 random updates (fixed
//   seed); the counters are the model's, per SetVariable (see FlashWorkloadCounters);
// - BM_GetVariable/N: a hit among N variables, and BM_GetVariableFloor/N, the same data
//   found in a std::unordered_map keyed by name and GUID and copied out;
// - BM_SmiGetVariable/N: the same request in a communication buffer through the SMI handler;
// - BM_QueryVariableInfo/N and BM_Reclaim/N on a 0x30000-byte store holding N variables;
// - BM_RandomUpdates: 10,000 random updates (fixed seed) of 200 variables of 8 to 64 bytes
//   on a 0x10000-byte store with a backup area, reporting the bytes programmed and erased
//   per byte of variable data written and the number of reclaims.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/store_fixture.h"
#include "driver/smi_buffer.h"
#include "driver/smi_handler.h"
#include "machine/image_store.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "store/reclaim.h"
#include "store/scratch_pool.h"

namespace {

constexpr EFI_GUID kVendor = {
    0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT64 kStoreSize = 0x30000;
constexpr int kCreatesPerStore = 100;

std::array<UINT8, 16> DataOf(std::uint64_t seed) {
  std::array<UINT8, 16> data;
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<UINT8>(seed >> (8 * (i % 8)));
  }
  data[15] = static_cast<UINT8>(seed * 31);
  return data;
}

// A booted session over a fresh image holding Var0..Var{count-1}, 16 bytes each, written
// through SetVariable. Null, after reporting to `state`, when that fails.
bench::BoundSession SessionWith(benchmark::State &state, int count, UINT64 areaSize = kStoreSize,
                                bool backup = false) {
  return bench::SessionHolding(state, count, kVendor, kNvBs, areaSize, backup, DataOf);
}

// The timed loop of the update benchmarks: `name` rewritten with new data each iteration.
void UpdateEachIteration(benchmark::State &state, const std::u16string &name) {
  std::uint64_t n = 1;
  for (auto _ : state) {
    const auto data = DataOf(++n);
    if (SetVariablePipeline(name.c_str(), &kVendor, kNvBs, data.size(), data.data()) !=
        EFI_SUCCESS) {
      state.SkipWithError("update failed");
      break;
    }
  }
}

void BM_SetVariableUpdate(benchmark::State &state) {
  const auto session = SessionWith(state, 1);
  if (session == nullptr) {
    return;
  }
  session->Part().ResetCounters();
  const std::u16string name = bench::NumberedName(0);
  UpdateEachIteration(state, name);
  // Each reclaim erases the store area once; appends never erase.
  state.counters["reclaims"] = static_cast<double>(session->Part().Counters().Erases);
}

void BM_SetVariableCreate(benchmark::State &state) {
  const int held = static_cast<int>(state.range(0));
  auto session = SessionWith(state, held);
  if (session == nullptr) {
    return;
  }
  int created = 0;
  const auto data = DataOf(7);
  for (auto _ : state) {
    if (created == kCreatesPerStore) {
      state.PauseTiming();
      session.reset();
      session = SessionWith(state, held);
      created = 0;
      state.ResumeTiming();
      if (session == nullptr) {
        break;
      }
    }
    // "VarNew..." shares the first letter, and the index prefix's first two letters, with
    // the variables the store holds.
    const std::u16string name = u"VarNew" + bench::NumberedName(created++);
    if (SetVariablePipeline(name.c_str(), &kVendor, kNvBs, data.size(), data.data()) !=
        EFI_SUCCESS) {
      state.SkipWithError("create failed");
      break;
    }
  }
}

void BM_MirroredUpdate(benchmark::State &state) {
  const auto session = SessionWith(state, 100, static_cast<UINT64>(state.range(0)));
  if (session == nullptr) {
    return;
  }
  const std::u16string name = bench::NumberedName(50);
  UpdateEachIteration(state, name);
}

void BM_GetVariable(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const auto session = SessionWith(state, count);
  if (session == nullptr) {
    return;
  }
  const std::u16string name = bench::NumberedName(count / 2);
  std::array<UINT8, 16> buffer;
  for (auto _ : state) {
    UINT32 attributes = 0;
    UINT64 size = buffer.size();
    const EFI_STATUS status =
        GetVariable(name.c_str(), &kVendor, &attributes, &size, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    if (status != EFI_SUCCESS) {
      state.SkipWithError("variable not found");
      break;
    }
  }
}

// The floor for a lookup: a hash map keyed by name and GUID, its data copied out.
struct VariableKey {
  std::u16string name;
  EFI_GUID guid;
  bool operator==(const VariableKey &other) const {
    return name == other.name && std::memcmp(&guid, &other.guid, sizeof guid) == 0;
  }
};
struct VariableKeyHash {
  size_t operator()(const VariableKey &key) const {
    size_t h = std::hash<std::u16string>()(key.name);
    std::uint64_t words[2];
    std::memcpy(words, &key.guid, sizeof words);
    return h ^ (std::hash<std::uint64_t>()(words[0]) * 31) ^ std::hash<std::uint64_t>()(words[1]);
  }
};

void BM_GetVariableFloor(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  std::unordered_map<VariableKey, std::vector<UINT8>, VariableKeyHash> variables;
  for (int i = 0; i < count; ++i) {
    const auto data = DataOf(static_cast<std::uint64_t>(i));
    variables[{bench::NumberedName(i), kVendor}] = std::vector<UINT8>(data.begin(), data.end());
  }
  const VariableKey key{bench::NumberedName(count / 2), kVendor};
  std::array<UINT8, 16> buffer;
  for (auto _ : state) {
    const auto it = variables.find(key);
    if (it == variables.end() || it->second.size() > buffer.size()) {
      state.SkipWithError("variable not found");
      break;
    }
    std::memcpy(buffer.data(), it->second.data(), it->second.size());
    benchmark::DoNotOptimize(buffer.data());
  }
}

// The same request as BM_GetVariable/N, sent through the SMI handler in a communication
// buffer, as code outside SMM sends it.
void BM_SmiGetVariable(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const auto session = SessionWith(state, count);
  if (session == nullptr) {
    return;
  }
  const std::u16string name = bench::NumberedName(count / 2);
  const UINT64 nameSize = 2 * (name.size() + 1);
  constexpr UINT64 kDataRoom = 16;
  constexpr UINT64 kNameRoom = 64;
  if (nameSize > kNameRoom) {
    state.SkipWithError("the name does not fit the request");
    return;
  }
  // A fixed-size buffer, the size a caller outside SMM would use for names this long.
  std::array<UINT8, VARIABLE_REQUEST_HEADER_SIZE + kNameRoom + kDataRoom> request{};
  std::span<UINT8> buffer(request.data(), VARIABLE_REQUEST_HEADER_SIZE + nameSize + kDataRoom);
  std::memcpy(buffer.data() + VARIABLE_REQUEST_GUID, &kVendor, sizeof kVendor);
  std::memcpy(buffer.data() + VARIABLE_REQUEST_NAME_SIZE, &nameSize, sizeof nameSize);
  std::memcpy(buffer.data() + VARIABLE_REQUEST_HEADER_SIZE, name.c_str(), nameSize);
  for (auto _ : state) {
    const UINT64 code = SMI_GET_VARIABLE;
    const UINT64 room = kDataRoom;
    std::memcpy(buffer.data() + SMI_STATUS, &code, sizeof code);
    std::memcpy(buffer.data() + VARIABLE_REQUEST_DATA_SIZE, &room, sizeof room);
    UINTN size = buffer.size();
    VariableSmiHandler(nullptr, nullptr, buffer.data(), &size);
    UINT64 status = 0;
    std::memcpy(&status, buffer.data() + SMI_STATUS, sizeof status);
    benchmark::DoNotOptimize(buffer.data());
    if (status != EFI_SUCCESS) {
      state.SkipWithError("the GetVariable command failed");
      break;
    }
  }
}

void BM_QueryVariableInfo(benchmark::State &state) {
  const auto session = SessionWith(state, static_cast<int>(state.range(0)));
  if (session == nullptr) {
    return;
  }
  for (auto _ : state) {
    UINT64 maximum = 0;
    UINT64 remaining = 0;
    UINT64 largest = 0;
    if (QueryVariableInfo(kNvBs, &maximum, &remaining, &largest) != EFI_SUCCESS) {
      state.SkipWithError("QueryVariableInfo failed");
      break;
    }
    benchmark::DoNotOptimize(remaining);
  }
}

// A full reclaim of the main store: copy into scratch, format, copy back through flash.
void BM_Reclaim(benchmark::State &state) {
  const auto session = SessionWith(state, static_cast<int>(state.range(0)));
  if (session == nullptr) {
    return;
  }
  VariableStore &main = session->Main();
  for (auto _ : state) {
    VariableStore scratch;
    EFI_STATUS status = ReclaimToScratch(&main, &scratch);
    if (status == EFI_SUCCESS) {
      status = CommitReclaim(&main, &scratch, main.Ops);
      FreeScratch(scratch.Begin);
    }
    if (status != EFI_SUCCESS) {
      state.SkipWithError("reclaim failed");
      break;
    }
  }
}

void BM_RandomUpdates(benchmark::State &state) {
  constexpr int kVariables = 200;
  constexpr int kUpdates = 10000;
  constexpr UINT64 kArea = 0x10000;
  double programmed = 0;
  double erased = 0;
  double written = 0;
  double reclaims = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> pick(0, kVariables - 1);
    std::uniform_int_distribution<int> length(8, 64);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<UINT8> data(64);
    const auto fill = [&](size_t size) {
      data.resize(size);
      for (UINT8 &b : data) {
        b = static_cast<UINT8>(byte(random));
      }
    };
    bench::BoundSession session(ImageSession::Fresh(kArea, true));
    bool ok = !EFI_ERROR(session->Boot({0, true}));
    for (int i = 0; ok && i < kVariables; ++i) {
      fill(static_cast<size_t>(length(random)));
      const std::u16string name = bench::NumberedName(i);
      ok = SetVariablePipeline(name.c_str(), &kVendor, kNvBs, data.size(), data.data()) ==
           EFI_SUCCESS;
    }
    if (!ok) {
      state.SkipWithError("setting up the variables failed");
      break;
    }
    session->Part().ResetCounters();
    state.ResumeTiming();

    for (int i = 0; ok && i < kUpdates; ++i) {
      fill(static_cast<size_t>(length(random)));
      const std::u16string name = bench::NumberedName(pick(random));
      ok = SetVariablePipeline(name.c_str(), &kVendor, kNvBs, data.size(), data.data()) ==
           EFI_SUCCESS;
      written += static_cast<double>(data.size());
    }
    if (!ok) {
      state.SkipWithError("update failed");
      break;
    }
    const FlashCounters &counters = session->Part().Counters();
    programmed += static_cast<double>(counters.BytesProgrammed);
    erased += static_cast<double>(counters.BytesErased);
    // Each reclaim erases the area it moves into once; appends never erase.
    reclaims += static_cast<double>(counters.Erases);
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  if (written > 0) {
    state.counters["programmed_per_byte"] = programmed / written;
    state.counters["erased_per_byte"] = erased / written;
    state.counters["reclaims"] = reclaims / static_cast<double>(state.iterations());
  }
}

// What the flash part did for the SetVariables of one kind (creates, plain updates, or the
// updates that reclaimed): program calls and page programs, the largest and the mean, and
// the worst ratio of busy time to its floor (the erases plus one page program per 256 bytes
// programmed).
struct FlashWorkloadCounters {
  double count = 0;
  double calls = 0;
  double pages = 0;
  double maxCalls = 0;
  double maxPages = 0;
  double maxBusyMs = 0;
  double worstRatio = 0;

  void Add(const FlashCounters &d, const FlashTiming &t) {
    ++count;
    calls += static_cast<double>(d.Writes);
    pages += static_cast<double>(d.ProgramOperations);
    maxCalls = std::max(maxCalls, static_cast<double>(d.Writes));
    maxPages = std::max(maxPages, static_cast<double>(d.ProgramOperations));
    const double busy = static_cast<double>(d.BusyNanoseconds);
    maxBusyMs = std::max(maxBusyMs, busy / 1e6);
    const double eraseNs =
        static_cast<double>(d.SectorErases * t.SectorEraseNs + d.BlockErases * t.BlockEraseNs);
    const double floorNs = eraseNs + static_cast<double>((d.BytesProgrammed + t.PageSize - 1) /
                                                         t.PageSize * t.PageProgramNs);
    if (floorNs > 0) {
      worstRatio = std::max(worstRatio, busy / floorNs);
    }
  }
  void Report(benchmark::State &state, const std::string &kind) const {
    if (count == 0) {
      return;
    }
    state.counters[kind + "_n"] = count;
    state.counters[kind + "_calls_mean"] = calls / count;
    state.counters[kind + "_calls_max"] = maxCalls;
    state.counters[kind + "_pages_mean"] = pages / count;
    state.counters[kind + "_pages_max"] = maxPages;
    state.counters[kind + "_busy_ms_max"] = maxBusyMs;
    state.counters[kind + "_busy_per_floor_max"] = worstRatio;
  }
};

void BM_FlashWorkload(benchmark::State &state) {
  constexpr int kVariables = 200;
  constexpr int kUpdates = 10000;
  constexpr UINT64 kArea = 0x10000;
  for (auto _ : state) {
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> pick(0, kVariables - 1);
    std::uniform_int_distribution<int> length(1, 512);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<UINT8> data;
    const auto fill = [&](size_t size) {
      data.resize(size);
      for (UINT8 &b : data) {
        b = static_cast<UINT8>(byte(random));
      }
    };
    bench::BoundSession session(ImageSession::Fresh(kArea, true));
    if (EFI_ERROR(session->Boot({0, true}))) {
      state.SkipWithError("the image session did not boot");
      return;
    }
    FlashPart &part = session->Part();
    const FlashTiming timing = part.Timing();
    FlashWorkloadCounters creates;
    FlashWorkloadCounters updates;
    FlashWorkloadCounters reclaiming;
    for (int i = 0; i < kVariables + kUpdates; ++i) {
      const bool create = i < kVariables;
      fill(static_cast<size_t>(length(random)));
      const std::u16string name = bench::NumberedName(create ? i : pick(random));
      const FlashCounters before = part.Counters();
      if (SetVariablePipeline(name.c_str(), &kVendor, kNvBs, data.size(), data.data()) !=
          EFI_SUCCESS) {
        state.SkipWithError("a write failed");
        return;
      }
      const FlashCounters d = part.Counters().Since(before);
      // The first create enters the GUID into the GuidTable; the others find it there.
      if (create && i > 0 && d.Erases == 0) {
        creates.Add(d, timing);
      } else if (!create) {
        (d.Erases != 0 ? reclaiming : updates).Add(d, timing);
      }
    }
    creates.Report(state, "create");
    updates.Report(state, "update");
    reclaiming.Report(state, "reclaim");
  }
}

void BM_ListAll(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const auto session = SessionWith(state, count, 0x1000000);
  if (session == nullptr) {
    return;
  }
  std::vector<std::pair<std::u16string, EFI_GUID>> names;
  std::array<UINT8, 64> buffer;
  for (auto _ : state) {
    names.clear();
    CHAR16 name[64] = {};
    EFI_GUID guid{};
    for (;;) {
      UINT64 size = sizeof name;
      if (GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) {
        break;
      }
      names.emplace_back(reinterpret_cast<const char16_t *>(name), guid);
    }
    // Each under its own GUID: start-up publishes variables of its own beside the store's.
    for (const auto &[n, g] : names) {
      UINT32 attributes = 0;
      UINT64 size = buffer.size();
      if (GetVariable(n.c_str(), &g, &attributes, &size, buffer.data()) != EFI_SUCCESS) {
        state.SkipWithError("a listed variable did not read");
        return;
      }
    }
    if (names.size() < static_cast<std::size_t>(count)) {
      state.SkipWithError("the listing is short");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_SetVariableUpdate);
BENCHMARK(BM_SetVariableCreate)->Arg(0)->Arg(100)->Arg(1000);
BENCHMARK(BM_MirroredUpdate)->Arg(0x40000)->Arg(0x1000000);
BENCHMARK(BM_ListAll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashWorkload)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetVariable)->Arg(1000);
BENCHMARK(BM_SmiGetVariable)->Arg(1000);
BENCHMARK(BM_GetVariableFloor)->Arg(1000);
BENCHMARK(BM_QueryVariableInfo)->Arg(250)->Arg(500)->Arg(1000);
BENCHMARK(BM_Reclaim)->Arg(250)->Arg(500)->Arg(1000);
BENCHMARK(BM_RandomUpdates)->Unit(benchmark::kMillisecond);

} // namespace
