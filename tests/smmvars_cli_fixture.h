// The fixture of the smmvars command-line tests: each test gets a fresh temporary directory,
// runs the tool as a program on images there, and reads its exit status, stdout and stderr.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace cli_test {

namespace fs = std::filesystem;

inline constexpr const char *kVendor = "3C1A5E0D-7B2F-4E91-8A46-215D90C37E12";
inline constexpr const char *kGlobal = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";

struct Result {
  int exit = -1;
  std::string out;
  std::string err;
};

inline std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> ReadBytes(const fs::path &path) {
  const std::string text = ReadText(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline void WriteBytes(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::string ShellQuote(const std::string &arg) {
  std::string quoted = "'";
  for (char c : arg) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The value of "key" in a one-line JSON object: a number, a string (without quotes) or a
// literal; none when the key is absent.
inline std::optional<std::string> JsonValue(const std::string &json, const std::string &key) {
  const std::string marker = "\"" + key + "\": ";
  const size_t at = json.find(marker);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  size_t start = at + marker.size();
  if (json[start] == '"') {
    const size_t end = json.find('"', start + 1);
    return json.substr(start + 1, end - start - 1);
  }
  const size_t end = json.find_first_of(",}", start);
  return json.substr(start, end - start);
}

inline std::uint64_t JsonNumber(const std::string &json, const std::string &key) {
  const auto value = JsonValue(json, key);
  EXPECT_TRUE(value.has_value()) << key << " missing in " << json;
  return value ? std::stoull(*value) : 0;
}

// `size` bytes counting up from `first`, as hex.
inline std::string HexOf(std::uint8_t first, size_t size) {
  std::string hex;
  char byte[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>((first + i) & 0xFF));
    hex += byte;
  }
  return hex;
}

// The arguments as one line, for traces.
inline std::string Shown(const std::vector<std::string> &args) {
  std::string shown;
  for (const auto &a : args) {
    shown += " " + a;
  }
  return shown;
}

// A program a test runs and the Debian package that brings it.
struct Tool {
  const char *command;
  const char *package;
};

// Fails the test, naming the package, for each tool that is not on PATH: a test that needs a
// client never passes without it.
inline void RequireTools(std::initializer_list<Tool> tools) {
  for (const Tool &tool : tools) {
    const std::string probe = "command -v " + std::string(tool.command) + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      ADD_FAILURE() << tool.command << " is not on PATH: install the Debian package "
                    << tool.package << " (.ci/run installs it when it is missing)";
    }
  }
}

class SmmvarsCli : public ::testing::Test {
public:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("smmvars_cli_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Path(const std::string &name) const { return dir_ / name; }

  // Runs the tool, with `input` on its stdin (none: /dev/null); safe to call from several
  // threads at once. `shell`, when given, is a shell command run first in the same shell (a
  // `ulimit`, say).
  Result Run(const std::vector<std::string> &args,
             const std::optional<std::string> &input = std::nullopt,
             const std::string &shell = "") const {
    std::string command = (shell.empty() ? "" : shell + "; ") + ShellQuote(SMMVARS_TOOL);
    for (const std::string &arg : args) {
      command += " " + ShellQuote(arg);
    }
    const std::string run = std::to_string(runs_++);
    const fs::path out = dir_ / ("stdout." + run + ".txt");
    const fs::path err = dir_ / ("stderr." + run + ".txt");
    const fs::path in = dir_ / ("stdin." + run + ".txt");
    if (input) {
      std::ofstream(in, std::ios::binary) << *input;
    }
    command += " >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string()) + " <" +
               (input ? ShellQuote(in.string()) : std::string("/dev/null"));
    // The command goes through a script file: an argument may be nearly as long as the
    // system allows one to be, more than a whole `sh -c` command line may be.
    const fs::path script = dir_ / ("run." + run + ".sh");
    std::ofstream(script) << command << "\n";
    const int status = std::system(("sh " + ShellQuote(script.string())).c_str());
    Result result;
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(out);
    result.err = ReadText(err);
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(err, ignored);
    fs::remove(script, ignored);
    fs::remove(in, ignored);
    return result;
  }

  // A run that must succeed.
  Result Ok(const std::vector<std::string> &args) const {
    Result r = Run(args);
    EXPECT_EQ(r.exit, 0) << Shown(args) << "\n" << r.out << r.err;
    return r;
  }

  // The data GetVariable answers, as hex, or the status text when it fails.
  std::string ValueOf(const fs::path &image, const std::string &name,
                      const std::string &guid = kVendor) const {
    const Result r = Run({"get", image.string(), name, "--guid", guid, "--json"});
    const auto status = JsonValue(r.out, "status");
    if (status != "Success") {
      EXPECT_EQ(r.exit, 1);
      return status.value_or("no status: " + r.out + r.err);
    }
    EXPECT_EQ(r.exit, 0);
    return JsonValue(r.out, "data").value_or("");
  }

  void Set(const fs::path &image, const std::string &name, const std::string &hex,
           const std::string &attributes = "NV,BS") const {
    const Result r = Ok({"set", image.string(), name, "--guid", kVendor, "--attributes", attributes,
                         "--data", hex, "--json"});
    EXPECT_EQ(JsonValue(r.out, "status"), "Success") << name << ": " << r.out << r.err;
  }

  fs::path dir_;
  mutable std::atomic<unsigned> runs_{0};
};

} // namespace cli_test
