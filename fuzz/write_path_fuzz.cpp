// Runs a store image and a sequence of SetVariable requests through the write path, with
// power cuts, and aborts when a check of write_sequence.cpp fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/write_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const WriteSequenceResult result = RunWriteSequence({data, size});
  if (result.outcome == WriteSequenceResult::Outcome::Failed) {
    std::fprintf(stderr, "write sequence failed: %s\n", result.message.c_str());
    std::abort();
  }
  return 0;
}
