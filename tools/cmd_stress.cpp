// smmvars stress: one write of the tool swept with a power cut at each of its flash
// operations (stress/power_cut_stress.h). The write is one of the tool's own commands, run in
// this process over a copy of IMAGE in a directory of its own, with a flash watch set so that
// the image it opens journals its operations and has power cut where the sweep says.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "stress/power_cut_stress.h"
#include "tools/cli.h"

namespace {

// The commands a sweep runs: those that open an image to write it.
const char *const kWrites[] = {"set", "delete", "import", "smi", "enroll", "apply"};

// Prints a progress bar on stderr while a terminal shows it.
void ShowProgress(std::size_t done, std::size_t total) {
  constexpr int kWidth = 40;
  const int filled = total == 0 ? kWidth : static_cast<int>(kWidth * done / total);
  std::cerr << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
            << done << "/" << total << " cut points" << (done == total ? "\n" : "") << std::flush;
}

// The report in the form asked for; exit 0 when every cut point held and the write ran.
Status Print(const StressCommandOptions &request, const stress::StressReport &report) {
  std::cout << (request.json ? stress::ReportJson(report) + "\n" : stress::ReportText(report));
  return report.exitCode == 0 && report.AllHeld() ? Status::Ok() : AlreadyReported();
}

Status Merge(const StressCommandOptions &request) {
  std::vector<stress::StressReport> reports;
  for (const std::string &path : request.reports) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return Fail(DisplayText(path) + ": cannot be read");
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    auto report = stress::ParseReportJson(text, &error);
    if (!report) {
      return Fail(DisplayText(path) + ": " + error);
    }
    reports.push_back(std::move(*report));
  }
  std::string error;
  const auto merged = stress::MergeReports(reports, &error);
  if (!merged) {
    return Fail(error);
  }
  return Print(request, *merged);
}

// The write's command line parsed as the tool parses its own, over `image`.
std::optional<std::string> PrepareWrite(const StressCommandOptions &request,
                                        const std::string &image, const Command **command,
                                        std::unique_ptr<PreparedCommand> *write) {
  const std::string &name = request.write.front();
  if (std::find(std::begin(kWrites), std::end(kWrites), name) == std::end(kWrites)) {
    return "stress sweeps a writing command (set, delete, import, smi), not '" + DisplayText(name) +
           "'";
  }
  *command = FindCommand(name);
  if (*command == nullptr) {
    return "unknown command '" + DisplayText(name) + "'";
  }
  std::vector<std::string> words = {"smmvars", name, image};
  words.insert(words.end(), request.write.begin() + 1, request.write.end());
  std::vector<char *> argv;
  for (std::string &w : words) {
    argv.push_back(w.data());
  }
  std::string error;
  const auto args = ParseArguments(static_cast<int>(argv.size()), argv.data(), &error);
  if (!args) {
    return "the write: " + error;
  }
  if (args->Has("--power-cut-after") || args->Has("--output") || args->Has("--help")) {
    return "the write takes no --power-cut-after, --output or --help: stress cuts the power";
  }
  if (auto problem = (*command)->runner->prepare(**command, *args, write)) {
    return "the write: " + *problem;
  }
  return std::nullopt;
}

} // namespace

Status RunStress(const StressCommandOptions &request) {
  if (request.merge) {
    return Merge(request);
  }
  OpenedImage source;
  if (Status opened = OpenForCommand(request, OpenPurpose::Select, &source); !opened.ok()) {
    return opened;
  }
  const std::vector<UINT8> bytes = source.Bytes();
  const std::optional<ImageLayout> layout = DetectLayout(bytes);
  if (!layout) {
    return Fail(DisplayText(request.image) + ": " + DescribeImage(bytes, std::nullopt) +
                "; stress sweeps writes over store area images");
  }
  source = {}; // the lock is not held during the sweep: IMAGE is only read

  std::error_code ec;
  char pattern[] = "/tmp/smmvars-stress-XXXXXX";
  const char *made = mkdtemp(pattern);
  if (made == nullptr) {
    return Fail("cannot make a working directory in /tmp");
  }
  const std::filesystem::path dir = made;
  struct Cleanup {
    std::filesystem::path dir;
    pid_t owner = getpid();
    ~Cleanup() {
      if (getpid() == owner) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    }
  } cleanup{dir};

  const Command *command = nullptr;
  std::unique_ptr<PreparedCommand> write;
  if (auto problem = PrepareWrite(request, (dir / "image").string(), &command, &write)) {
    return UsageError(*problem);
  }
  // An smi script is read once and given to every run of the write.
  std::string script;
  const bool smi = std::string(command->name) == "smi";
  if (smi) {
    script.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::ofstream(dir / "script", std::ios::binary) << script;
  }

  const stress::WriteRunner runner = [&](const std::vector<UINT8> &image, std::uint64_t cutAt,
                                         std::uint64_t tearSeed) {
    stress::WriteResult result;
    // Each run writes its own copy, named for the worker process that runs it.
    std::string &path = write->Families().Get<ImageOptions>()->image;
    path = (dir / ("image-" + std::to_string(getpid()))).string();
    std::string error;
    if (!CreateImageFile(path, image, true, &error)) {
      result.exitCode = kExitFailed;
      result.status = error;
      result.image = image;
      return result;
    }
    if (smi) {
      const int fd = open((dir / "script").c_str(), O_RDONLY);
      if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        close(fd);
      }
    }
    FlashWatch watch{cutAt, tearSeed, {}};
    ActiveFlashWatch() = &watch;
    result.exitCode = Finish(write->Run());
    ActiveFlashWatch() = nullptr;
    result.status = "exit " + std::to_string(result.exitCode);
    result.operations = std::move(watch.operations);
    bool over = false;
    if (!ReadBoundedFile(path, IMAGE_MAX_AREA_SIZE * 2, &result.image, &over, &error)) {
      result.image = image;
    }
    return result;
  };

  stress::StressOptions options;
  options.command = request.write;
  options.layout = *layout;
  const OptionSink written = write->Families();
  options.storeConfig = request.config != 0 ? request.config : written.Get<ImageOptions>()->config;
  options.tears = request.tears;
  options.jobs = request.jobs;
  options.shard = request.shard;
  options.shards = request.shards;
  if (const VariableOptions *variable = written.Get<VariableOptions>();
      variable != nullptr && !variable->name.empty()) {
    options.addressed.push_back(stress::KeyOf(variable->name, variable->guid));
  }
  if (!request.json && isatty(STDERR_FILENO)) {
    options.progress = ShowProgress;
  }
  std::string error;
  const auto report = stress::RunStress(bytes, runner, options, &error);
  if (!report) {
    return Fail(DisplayText(request.image) + ": " + error);
  }
  return Print(request, *report);
}
