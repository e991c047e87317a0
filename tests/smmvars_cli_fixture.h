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

#include "host/json_output.h"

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

// `text` with each \\uXXXX escape of an unpaired surrogate as \\ufffd. The tool prints a UCS-2
// code unit in the surrogate range, which is no character, as its own escape, so that names
// that differ print differently; nlohmann's parser refuses such an escape.
inline std::string PairedSurrogatesOnly(const std::string &text) {
  const auto unit = [&](size_t at) -> long {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
      return -1;
    }
    char *end = nullptr;
    const std::string hex = text.substr(at + 2, 4);
    const long value = std::strtol(hex.c_str(), &end, 16);
    return end == hex.c_str() + 4 ? value : -1;
  };
  const auto high = [](long u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto low = [](long u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  for (size_t at = 0; at < text.size();) {
    if (text[at] != '\\' || at + 1 >= text.size()) {
      out += text[at++];
      continue;
    }
    const long u = unit(at);
    if (high(u) && low(unit(at + 6))) {
      out.append(text, at, 12);
      at += 12;
    } else if (high(u) || low(u)) {
      out += "\\ufffd";
      at += 6;
    } else {
      out.append(text, at, 2); // any other escape, kept whole
      at += 2;
    }
  }
  return out;
}

// The tool's JSON output read with nlohmann's parser (an unpaired surrogate's escape read as
// U+FFFD): one document, or a failure of the test (and a null value) when it is anything else.
inline Json ParseJson(const std::string &text) {
  Json value = Json::parse(PairedSurrogatesOnly(text), nullptr, false);
  if (value.is_discarded()) {
    ADD_FAILURE() << "not one JSON document:\n" << text;
    return nullptr;
  }
  return value;
}

// An object's keys in the order the output gives them.
inline std::vector<std::string> Keys(const Json &object) {
  std::vector<std::string> keys;
  for (const auto &member : object.items()) {
    keys.push_back(member.key());
  }
  return keys;
}

// The first member named `key` in the document, searched depth first in document order.
inline const Json *FindMember(const Json &value, const std::string &key) {
  if (value.is_object()) {
    for (const auto &member : value.items()) {
      if (member.key() == key) {
        return &member.value();
      }
      if (const Json *found = FindMember(member.value(), key)) {
        return found;
      }
    }
  } else if (value.is_array()) {
    for (const Json &item : value) {
      if (const Json *found = FindMember(item, key)) {
        return found;
      }
    }
  }
  return nullptr;
}

// The value of the first member `key` of a JSON document (see FindMember): a string without
// its quotes, anything else as JSON writes it; none when no member has that name.
inline std::optional<std::string> JsonValue(const std::string &json, const std::string &key) {
  const Json document = ParseJson(json);
  const Json *value = FindMember(document, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  return value->is_string() ? value->get<std::string>() : value->dump();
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
