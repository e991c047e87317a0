// Runs a store image and a sequence of SetVariable requests through the write path, with
// power cuts, and aborts when a check of write_sequence.cpp fails. WRITE_FUZZ_TOLERATE (a
// comma-separated list of failure tags) lets a run go on past known faults.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/write_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const WriteSequenceOptions options = [] {
    WriteSequenceOptions o;
    if (const char *list = std::getenv("WRITE_FUZZ_TOLERATE")) {
      o.tolerate = ParseTags(list);
    }
    return o;
  }();
  const WriteSequenceResult result = RunWriteSequence({data, size}, options);
  if (result.outcome == WriteSequenceResult::Outcome::Failed) {
    std::fprintf(stderr, "write sequence failed: %s\n", result.message.c_str());
    std::abort();
  }
  return 0;
}
