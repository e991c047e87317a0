// What a command costs against the size of the store it opens: the release tool run as a
// program on a 64 KiB and on a 16 MiB image (two areas each), both holding the same 500
// variables (Var0 .. Var499, 16 bytes each, NV,BS,RT, under a vendor GUID):
//  - BM_ToolGet: `smmvars get IMAGE Var250 --guid G`;
//  - BM_ToolInfo: `smmvars info IMAGE`;
//  - BM_ToolListJson: `smmvars list IMAGE --json`.
// Each iteration is one run of the program, wall time; the counter peak_rss_MiB is the largest
// resident set of a run (wait4's rusage). The goals: a 16 MiB image costs at most 5 times a
// 64 KiB one, and stays under 100 MiB. The images are made once, outside the timing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kVariables = 500;
const std::string kVendor = "3C1A5E0D-7B2F-4E91-8A46-215D90C37E12";

// Runs the tool with `args`, stdin from `input` when given, output discarded; the child's
// peak resident set in KiB. Aborts the benchmark when the tool fails.
long Run(const std::vector<std::string> &args, const std::string &input = "") {
  std::vector<char *> argv;
  std::string tool = SMMVARS_TOOL;
  argv.push_back(tool.data());
  std::vector<std::string> words = args;
  for (std::string &w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (!input.empty() && ::pipe(pipeFds) != 0) {
    std::abort();
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!input.empty()) {
      ::dup2(pipeFds[0], 0);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    std::FILE *null = std::fopen("/dev/null", "w");
    ::dup2(fileno(null), 1);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  if (!input.empty()) {
    ::close(pipeFds[0]);
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t put = ::write(pipeFds[1], input.data() + done, input.size() - done);
      if (put <= 0) {
        break;
      }
      done += static_cast<size_t>(put);
    }
    ::close(pipeFds[1]);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "smmvars failed\n");
    std::abort();
  }
  return usage.ru_maxrss;
}

// The image of two areas of `areaKiB` KiB each holding the variables, made once.
const std::string &Image(long areaKiB) {
  static std::map<long, std::string> made;
  auto it = made.find(areaKiB);
  if (it != made.end()) {
    return it->second;
  }
  const fs::path path =
      fs::temp_directory_path() /
      ("smmvars-size-bench-" + std::to_string(::getpid()) + "-" + std::to_string(areaKiB) + ".img");
  char size[32];
  std::snprintf(size, sizeof size, "0x%lx", areaKiB * 1024);
  Run({"create", path.string(), "--size", size, "--backup", "--force"});
  std::string lines;
  for (int i = 0; i < kVariables; ++i) {
    char data[17];
    std::snprintf(data, sizeof data, "%016d", i);
    std::string hex;
    for (int k = 0; k < 16; ++k) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(data[k]));
      hex += two;
    }
    lines += "smm-set Var" + std::to_string(i) + " " + kVendor + " 0x07 " + hex + "\n";
  }
  Run({"smi", path.string(), "--backup"}, lines);
  std::atexit([] {
    for (const auto &[area, file] : made) {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  });
  return made.emplace(areaKiB, path.string()).first->second;
}

void RunEach(benchmark::State &state, const std::vector<std::string> &args) {
  long peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, Run(args));
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_ToolGet(benchmark::State &state) {
  const std::string &image = Image(state.range(0));
  RunEach(state, {"get", image, "Var250", "--guid", kVendor});
}

void BM_ToolInfo(benchmark::State &state) {
  RunEach(state, {"info", Image(state.range(0))});
}

void BM_ToolListJson(benchmark::State &state) {
  RunEach(state, {"list", Image(state.range(0)), "--json"});
}

} // namespace

BENCHMARK(BM_ToolGet)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolInfo)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolListJson)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();
