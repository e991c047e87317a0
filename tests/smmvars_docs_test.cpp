// The examples of docs/smmvars.md marked "checked example" run as written: each block in a
// fresh directory, each `$ ` line through sh with the tool first on PATH, and what it prints
// on stdout must be the lines the reference shows after it.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/smmvars_cli_fixture.h"

namespace cli_test {
namespace {

struct Step {
  std::string command;
  std::string output;
};

struct Example {
  std::string name;
  std::vector<Step> steps;
};

std::vector<Example> CheckedExamples(const std::string &markdown) {
  std::vector<Example> examples;
  std::istringstream in(markdown);
  std::string line;
  const std::string marker = "<!-- checked example: ";
  while (std::getline(in, line)) {
    if (line.rfind(marker, 0) != 0) {
      continue;
    }
    Example example;
    example.name = line.substr(marker.size(), line.find(" -->") - marker.size());
    std::getline(in, line);
    EXPECT_EQ(line, "```console") << example.name;
    while (std::getline(in, line) && line != "```") {
      if (line.rfind("$ ", 0) == 0) {
        example.steps.push_back({line.substr(2), ""});
      } else if (!example.steps.empty()) {
        example.steps.back().output += line + "\n";
      }
    }
    examples.push_back(example);
  }
  return examples;
}

class SmmvarsDocs : public SmmvarsCli {};

TEST_F(SmmvarsDocs, TheReferenceExamplesPrintWhatTheyShow) {
  const std::string markdown = ReadText(fs::path(SMMVARS_SOURCE_DIR) / "docs" / "smmvars.md");
  const std::vector<Example> examples = CheckedExamples(markdown);
  // Every command the reference adds for seeing an image has one.
  std::vector<std::string> names;
  for (const Example &e : examples) {
    names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"raw", "locate", "records", "diff", "map", "boot",
                                             "decoded"}));
  const std::string toolDir = fs::path(SMMVARS_TOOL).parent_path().string();
  for (const Example &example : examples) {
    SCOPED_TRACE(example.name);
    const fs::path dir = Path(example.name);
    fs::create_directories(dir);
    for (size_t i = 0; i < example.steps.size(); ++i) {
      const Step &step = example.steps[i];
      const fs::path script = dir / ("step" + std::to_string(i) + ".sh");
      const fs::path out = dir / ("step" + std::to_string(i) + ".out");
      std::ofstream(script) << "PATH=" << ShellQuote(toolDir) << ":\"$PATH\"\n"
                            << step.command << "\n";
      const int status =
          std::system(("cd " + ShellQuote(dir.string()) + " && sh " + ShellQuote(script.string()) +
                       " >" + ShellQuote(out.string()) + " 2>&1")
                          .c_str());
      EXPECT_EQ(status, 0) << step.command << "\n" << ReadText(out);
      EXPECT_EQ(ReadText(out), step.output) << step.command;
    }
  }
}

// The Secure Boot walkthrough has one source, the block of the command reference between its
// markers: the README shows it as it stands and --help with two spaces before each line.
TEST_F(SmmvarsDocs, TheSecureBootWalkthroughIsTheSameEverywhere) {
  const std::string reference = ReadText(fs::path(SMMVARS_SOURCE_DIR) / "docs" / "smmvars.md");
  const std::string begin = "<!-- secure boot walkthrough -->\n\n";
  const std::string end = "\n\n<!-- end of the secure boot walkthrough -->";
  const size_t from = reference.find(begin);
  const size_t to = reference.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string block = reference.substr(from + begin.size(), to - from - begin.size());
  ASSERT_NE(block.find("smmvars secureboot sb.img"), std::string::npos) << block;

  const std::string readme = ReadText(fs::path(SMMVARS_SOURCE_DIR) / "README.md");
  EXPECT_NE(readme.find("\n" + block + "\n"), std::string::npos)
      << "README.md's walkthrough differs from docs/smmvars.md's";

  std::istringstream lines(block);
  std::string help = "Enrolling keys with openssl, efitools and sbsigntool:\n";
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.rfind("    ", 0), 0u) << line;
    help += "  " + line.substr(4) + "\n";
  }
  EXPECT_NE(Ok({"--help"}).out.find(help), std::string::npos)
      << "--help's walkthrough differs from docs/smmvars.md's";
}

// What `bash -c SCRIPT` prints on stdout.
std::string BashOutput(const std::string &script) {
  std::string out;
  FILE *pipe = ::popen(("bash -c " + ShellQuote(script)).c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "bash did not start";
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, n);
  }
  EXPECT_EQ(::pclose(pipe), 0) << script;
  return out;
}

// The commands --help lists, and the options each command's --help lists: what the manual
// page and the completions must hold.
std::map<std::string, std::set<std::string>> UsageCommandsAndOptions(const SmmvarsCli &cli) {
  std::map<std::string, std::set<std::string>> commands;
  std::istringstream general(cli.Ok({"--help"}).out);
  std::string line;
  bool inCommands = false;
  // The commands section runs from "commands:" to "options:"; a command's line begins two
  // spaces in, its description six.
  while (std::getline(general, line)) {
    if (line == "commands:" || line == "options:") {
      inCommands = line == "commands:";
    } else if (inCommands && line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ') {
      commands[line.substr(2, line.find(' ', 2) - 2)];
    }
  }
  const std::regex option("--[a-z][a-z0-9-]*"); // digits too: --from-edk2
  for (auto &[name, options] : commands) {
    std::istringstream usage(cli.Ok({name, "--help"}).out);
    bool inOptions = false;
    while (std::getline(usage, line)) {
      if (line == "options:") {
        inOptions = true;
        continue;
      }
      if (line.empty()) {
        inOptions = false;
      }
      if (inOptions && line.rfind("  -", 0) == 0) {
        const std::string head = line.substr(0, line.find("  ", 2));
        for (auto it = std::sregex_iterator(head.begin(), head.end(), option);
             it != std::sregex_iterator(); ++it) {
          options.insert(it->str());
        }
      }
    }
  }
  return commands;
}

// The manual page and both completions are written from the command table: each names every
// command and every option it takes, bash completes them, and zsh and man read the files.
TEST_F(SmmvarsDocs, TheManualPageAndCompletionsHoldEveryCommandAndOption) {
  const auto commands = UsageCommandsAndOptions(*this);
  ASSERT_GT(commands.size(), 10u);
  ASSERT_TRUE(commands.count("set") && commands.at("set").count("--attributes"));
  const std::string man = Ok({"--man"}).out;
  const fs::path bash = Path("smmvars.bash");
  std::ofstream(bash) << Ok({"--completion=bash"}).out;
  const fs::path zsh = Path("_smmvars");
  const std::string zshText = Ok({"--completion=zsh"}).out;
  std::ofstream(zsh) << zshText;
  const auto roff = [](std::string text) {
    return std::regex_replace(text, std::regex("-"), "\\-");
  };
  for (const auto &[name, options] : commands) {
    SCOPED_TRACE(name);
    EXPECT_NE(man.find(".B " + roff(name) + "\n"), std::string::npos);
    // What bash offers after the command for "--": exactly the options its --help lists.
    const std::string offered =
        BashOutput(". " + ShellQuote(bash.string()) + "; COMP_WORDS=(smmvars " + name +
                   " IMAGE --); COMP_CWORD=3; _smmvars; printf '%s\\n' \"${COMPREPLY[@]}\"");
    std::istringstream words(offered);
    std::set<std::string> completed;
    for (std::string word; std::getline(words, word);) {
      completed.insert(word);
    }
    EXPECT_EQ(completed, options);
    const size_t block = zshText.find("\n  " + name + ")\n");
    ASSERT_NE(block, std::string::npos);
    const std::string zshBlock = zshText.substr(block, zshText.find(";;", block) - block);
    for (const std::string &o : options) {
      EXPECT_NE(man.find(roff(o)), std::string::npos) << o;
      EXPECT_NE(zshBlock.find("'" + o + "["), std::string::npos) << o;
    }
  }
  // The first word completes to a command.
  EXPECT_EQ(
      BashOutput(". " + ShellQuote(bash.string()) +
                 "; COMP_WORDS=(smmvars reco); COMP_CWORD=1; _smmvars; echo \"${COMPREPLY[@]}\""),
      "records\n");
  // zsh reads its completion, and man renders the page without a warning.
  const fs::path page = Path("smmvars.1");
  std::ofstream(page) << man;
  EXPECT_EQ(BashOutput("zsh -n " + ShellQuote(zsh.string()) + " 2>&1"), "");
  EXPECT_EQ(
      BashOutput("man -l --warnings=w -P cat " + ShellQuote(page.string()) + " 2>&1 >/dev/null"),
      "");
}

// The README's table of other builds names every fuzz target of the one list of them.
TEST(SmmvarsReadme, NamesEveryFuzzTarget) {
  const std::string readme = ReadText(fs::path(SMMVARS_SOURCE_DIR) / "README.md");
  std::istringstream targets(ReadText(fs::path(SMMVARS_SOURCE_DIR) / "fuzz" / "targets"));
  std::string line;
  int listed = 0;
  while (std::getline(targets, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::string name = line.substr(0, line.find(' '));
    ++listed;
    EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name;
  }
  EXPECT_GT(listed, 0) << "fuzz/targets lists no target";
}

} // namespace
} // namespace cli_test
