// Runs write-path fuzzer inputs without libFuzzer.
//
//   write_path_replay [--trace] [--image IMAGE] [--emit DIR] PATH...
//
// Runs each input file (each file of a directory, in name order) and prints one line for it;
// with --image, runs it a second time with IMAGE as the starting flash contents. --trace
// prints every request and what the checks saw. With --emit the inputs are written into DIR
// instead of run (a starting corpus for the fuzzer). Exit status 1 when an input fails, 2 on a
// usage error.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/write_sequence.h"

namespace {

namespace fs = std::filesystem;

bool ReadFile(const fs::path &path, std::vector<std::uint8_t> *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFile(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Runs one input and prints its line; false when it failed.
bool Replay(const std::string &name, const std::vector<std::uint8_t> &bytes,
            const WriteSequenceOptions &options) {
  const WriteSequenceResult result = RunWriteSequence(bytes, options);
  switch (result.outcome) {
  case WriteSequenceResult::Outcome::Passed:
    std::cout << "passed  " << name << "\n";
    return true;
  case WriteSequenceResult::Outcome::Skipped:
    std::cout << "skipped " << name << ": " << result.message << "\n";
    return true;
  case WriteSequenceResult::Outcome::Failed:
    break;
  }
  std::cout << "FAILED  " << name << ": " << result.message << "\n";
  return false;
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  WriteSequenceOptions options;
  std::string imagePath;
  std::string emit;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--trace") {
      options.trace = &std::cout;
    } else if (args[i] == "--image" && hasValue) {
      imagePath = args[++i];
    } else if (args[i] == "--emit" && hasValue) {
      emit = args[++i];
    } else if (args[i].starts_with("-")) {
      files.clear();
      break;
    } else if (fs::is_directory(args[i])) {
      std::vector<fs::path> entries;
      for (const fs::directory_entry &entry : fs::directory_iterator(args[i])) {
        if (entry.is_regular_file()) {
          entries.push_back(entry.path());
        }
      }
      std::sort(entries.begin(), entries.end());
      files.insert(files.end(), entries.begin(), entries.end());
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.empty()) {
    std::cerr << "usage: write_path_replay [--trace] [--image IMAGE] "
                 "[--emit DIR] PATH...\n";
    return 2;
  }
  std::vector<std::uint8_t> image;
  if (!imagePath.empty() && !ReadFile(imagePath, &image)) {
    std::cerr << "write_path_replay: cannot read " << imagePath << "\n";
    return 1;
  }

  bool ok = true;
  for (const fs::path &file : files) {
    std::vector<std::uint8_t> input;
    if (!ReadFile(file, &input)) {
      std::cerr << "write_path_replay: cannot read " << file.string() << "\n";
      return 1;
    }
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> runs = {{file.string(), input}};
    if (!image.empty()) {
      runs.push_back({file.string() + " on " + imagePath, WithStartingImage(input, image)});
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (emit.empty()) {
        ok = Replay(runs[i].first, runs[i].second, options) && ok;
      } else if (const fs::path out =
                     fs::path(emit) / (file.filename().string() + (i == 0 ? "" : "-on-image"));
                 !WriteFile(out, runs[i].second)) {
        std::cerr << "write_path_replay: cannot write " << out.string() << "\n";
        return 1;
      }
    }
  }
  return ok ? 0 : 1;
}
