// The memory-overwrite key check: its time must not depend on where a guess differs from the
// key. BM_SecretEqual/N compares an 8-byte guess whose first difference is at byte N with the
// key (N = 8: the guess is the key); BM_MorWrongKey/N (N up to 7, always a wrong key) sends such a
// guess as an unlock attempt through MorFilter, with the lock set with the key anew before each
// attempt. The figures should be the same for every N.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "driver/driver_state.h"
#include "efi/guids.h"
#include "efi/secret.h"
#include "services/mor_filter.h"
#include "services/service_state.h"

namespace {

constexpr UINT8 kKey[8] = {0x4B, 0x65, 0x79, 0x21, 0x9C, 0x3E, 0x71, 0xD2};

// A guess equal to the key before byte `first`, different from it at and after that byte.
void Guess(UINT8 (&guess)[8], int first) {
  for (int i = 0; i < 8; ++i) {
    guess[i] = i < first ? kKey[i] : static_cast<UINT8>(~kKey[i]);
  }
}

void BM_SecretEqual(benchmark::State &state) {
  UINT8 guess[8];
  Guess(guess, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(guess);
    bool equal = SecretEqual(kKey, guess, sizeof kKey);
    benchmark::DoNotOptimize(equal);
  }
}

void BM_MorWrongKey(benchmark::State &state) {
  ResetDriverState();
  ServiceState &s = Services();
  s.MorActive = 1;
  UINT8 guess[8];
  Guess(guess, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    s.MorLocked = 1;
    std::copy_n(kKey, 8, s.MorKey);
    const EFI_STATUS status = MorFilter(MOR_LOCK_NAME, &MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_GUID,
                                        MOR_ATTRIBUTES, sizeof guess, guess);
    if (status != EFI_ACCESS_DENIED) {
      state.SkipWithError("the wrong key was not refused");
      break;
    }
  }
  ResetDriverState();
}

} // namespace

BENCHMARK(BM_SecretEqual)->DenseRange(0, 8);
BENCHMARK(BM_MorWrongKey)->DenseRange(0, 7);
