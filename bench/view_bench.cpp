// What the tool shows of an image: finding the store in a 32 MiB flash dump (locate), listing
// its variables through the booted driver (list), and the record view and the store map of a
// 16 MiB area of 10,000 variables (records, map).
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/store_fixture.h"
#include "image/store_locate.h"
#include "machine/image_store.h"
#include "store/area_image.h"
#include "view/store_map.h"
#include "view/store_records.h"

namespace {

constexpr UINT64 kDumpSize = 32u << 20;

// A 32 MiB dump: "code" bytes throughout, 64 other firmware volumes of 64 KiB (a header the
// locator checks whole, then finds no store file after), and the benchmark store of 1,000
// variables in its last 0x40000 bytes.
std::vector<UINT8> Dump() {
  std::vector<UINT8> dump(kDumpSize, 0x5A);
  for (UINT64 i = 0; i < 64; ++i) {
    UINT8 *volume = dump.data() + 0x100000 + i * 0x40000;
    WriteStoreAreaHeader(volume, 0x10000);
    std::memset(volume + FV_HEADER_LENGTH, 0xFF, FFS_FILE_HEADER_SIZE);
  }
  const std::vector<UINT8> store = bench::BenchStore::Build(1000);
  std::memcpy(dump.data() + kDumpSize - store.size(), store.data(), store.size());
  return dump;
}

// A 16 MiB area of `count` variables.
std::vector<UINT8> LargeArea(int count) {
  testkit::StoreImage image = testkit::MainStoreImage(IMAGE_MAX_AREA_SIZE);
  const UINT8 guid = image.AddGuid(testkit::kTestVendor);
  for (int i = 0; i < count; ++i) {
    image.Append(testkit::RecordBuilder::Full(bench::NumberedName(i), guid)
                     .Data(std::string(16, static_cast<char>('a' + i % 26))));
  }
  return image.bytes();
}

void BM_LocateDump(benchmark::State &state) {
  const std::vector<UINT8> dump = Dump();
  for (auto _ : state) {
    const std::vector<LocatedStore> stores = LocateStores(dump);
    if (stores.size() != 1) {
      state.SkipWithError("the store was not found");
      return;
    }
    benchmark::DoNotOptimize(stores);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDumpSize));
}

// What `list` does with a dump: locate the store, boot the driver over its bytes without
// repair, and read every variable's name and data through the SMI handler.
void BM_ListDump(benchmark::State &state) {
  const std::vector<UINT8> dump = Dump();
  for (auto _ : state) {
    const std::vector<LocatedStore> stores = LocateStores(dump);
    const LocatedStore &store = stores.at(0);
    std::vector<UINT8> bytes(dump.begin() + static_cast<std::ptrdiff_t>(store.Offset),
                             dump.begin() +
                                 static_cast<std::ptrdiff_t>(store.Offset + store.Bytes()));
    const auto session = ImageSession::FromBytes(std::move(bytes), store.Layout);
    if (EFI_ERROR(session->Boot({}))) {
      state.SkipWithError("start-up failed");
      return;
    }
    std::u16string name(64, u'\0');
    EFI_GUID guid{};
    int count = 0;
    for (;;) {
      UINT64 size = name.size() * sizeof(CHAR16);
      if (EFI_ERROR(session->GetNextVariableName(&size, name.data(), &guid))) {
        break;
      }
      UINT8 data[64];
      UINT64 dataSize = sizeof data;
      UINT32 attributes = 0;
      session->GetVariable(name.c_str(), &guid, &attributes, &dataSize, data);
      // Start-up publishes variables of its own (SetupMode, VendorKeys): count the store's.
      count += GuidEqual(&guid, &testkit::kTestVendor) ? 1 : 0;
    }
    if (count != 1000) {
      state.SkipWithError("not every variable was listed");
      return;
    }
  }
}

void BM_RecordsArea(benchmark::State &state) {
  const std::vector<UINT8> area = LargeArea(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const AreaView view = ViewArea(area);
    if (view.Records.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("records missing");
      return;
    }
    benchmark::DoNotOptimize(view);
  }
}

void BM_MapArea(benchmark::State &state) {
  const std::vector<UINT8> area = LargeArea(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string svg = RenderStoreMap("map", {{0, true, false, ViewArea(area)}});
    bytes = svg.size();
    benchmark::DoNotOptimize(svg);
  }
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK(BM_LocateDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsArea)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapArea)->Arg(10000)->Unit(benchmark::kMillisecond);
