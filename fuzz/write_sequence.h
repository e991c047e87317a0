// The write-path fuzzer's body: one input is a store image and a sequence of SetVariable
// requests, run through the driver's write path on the flash part model, with power cuts,
// and checked after each request against a model of the variables. The libFuzzer target and
// the replay program (which runs the inputs kept in fuzz/regressions/ under CTest) both call
// RunWriteSequence; write_sequence.cpp describes the input and the checks.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

struct WriteSequenceResult {
  enum class Outcome {
    Passed,
    Skipped, // the starting store is not one the checks can hold to (see the message)
    Failed,
  };
  Outcome outcome = Outcome::Passed;
  std::string message; // the failed check or the reason for skipping
};

struct WriteSequenceOptions {
  // Where every request, its status and what the checks saw are written; none when null.
  std::ostream *trace = nullptr;
};

WriteSequenceResult RunWriteSequence(std::span<const std::uint8_t> input,
                                     const WriteSequenceOptions &options = {});

// The same requests with `image` as the starting flash contents.
std::vector<std::uint8_t> WithStartingImage(std::span<const std::uint8_t> input,
                                            std::span<const std::uint8_t> image);
