// smmvars export and import run as programs, without the operating system's tools: what
// they print (text and JSON), their exit status, the directory rules, and import's progress,
// which shows on a terminal only.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "host/text.h"
#include "machine/smi_requests.h"
#include "tests/smmvars_cli_fixture.h"

namespace cli_test {
namespace {

// The tests run the tool as a child process and judge it by exit status, output and the files it
// leaves. Image() makes a small image, Run and Ok start the tool on it, and WriteBytes plants
// files for import. A variable's file holds four bytes of attributes, low byte first, then the
// data; its name is the variable's name followed by kVendorFile, a hyphen and the GUID in lower
// case. RunOnTerminal starts the tool with a pseudo-terminal as stderr, so that its progress
// output can be set against that of a plain Run.
const std::string kVendorFile = "-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12";

class SmmvarsOsView : public SmmvarsCli {
protected:
  // Fan carries RT and Setup does not: a plain export writes the first and leaves out the second,
  // which --all brings in.
  fs::path Image() const {
    const fs::path image = Path("vars.img");
    Ok({"create", image.string()});
    Set(image, "Fan", "717569657400", "NV,BS,RT");
    Set(image, "Setup", "01", "NV,BS");
    return image;
  }
};

TEST_F(SmmvarsOsView, ExportSaysWhatItWroteAndRefusesAFullDirectoryUnlessForced) {
  const fs::path image = Image();
  // The attributes are those of Fan, so the name alone is the reason for the skip.
  Set(image, "a/b", "00", "NV,BS,RT");
  const fs::path dir = Path("out");
  const Result first = Run({"export", image.string(), dir.string()});
  // A skip turns the exit status to 1 but does not stop the export: Fan's file is written, and the
  // next run relies on finding it.
  EXPECT_EQ(first.exit, 1) << "a variable was skipped";
  EXPECT_EQ(first.out.rfind("exported ", 0), 0u) << first.out;
  EXPECT_NE(first.out.find(", skipped 1\n"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("skipped a/b 3C1A5E0D-7B2F-4E91-8A46-215D90C37E12: the name holds a "
                           "'/'"),
            std::string::npos)
      << first.err;
  EXPECT_TRUE(fs::exists(dir / ("Fan" + kVendorFile)));
  EXPECT_FALSE(fs::exists(dir / ("Setup" + kVendorFile)));
  // The '/' must not have been taken as a path separator, which would have made a directory "a".
  EXPECT_FALSE(fs::exists(dir / "a"));

  const Result again = Run({"export", image.string(), dir.string()});
  EXPECT_EQ(again.exit, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
  EXPECT_TRUE(again.out.empty());

  // With a/b gone nothing is left to skip, so the forced run can exit 0. With Fan gone its file
  // from the first run is stale and has to turn up in "removed".
  Ok({"delete", image.string(), "a/b", "--guid", kVendor});
  Ok({"delete", image.string(), "Fan", "--guid", kVendor});
  const Result forced = Run({"export", image.string(), dir.string(), "--force", "--all", "--json"});
  EXPECT_EQ(forced.exit, 0) << forced.err;
  // The platform may add variables of its own, so the expected "written" is counted from the
  // directory. The count agrees only if the stale Fan file was really deleted; left behind, it
  // would make the count one too high.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir)) {
    ++files;
  }
  EXPECT_EQ(forced.out, "{\"status\": \"Success\", \"written\": " + std::to_string(files) +
                            ", \"removed\": [\"Fan" + kVendorFile + "\"], \"skipped\": []}\n");
  EXPECT_TRUE(fs::exists(dir / ("Setup" + kVendorFile))) << "--all: as the boot phase sees it";
}

// A file name is UTF-8, as the name it is made from: JSON shows its characters, the same
// escapes as the variable's "name" beside it, never the bytes of the UTF-8 one by one.
TEST_F(SmmvarsOsView, FileNamesInJsonAreShownAsTheirCharacters) {
  const fs::path image = Path("vars.img");
  Ok({"create", image.string()});
  const std::string name = "Caf\xc3\xa9\xe2\x82\xac"; // "Café€"
  Set(image, name, "01", "NV,BS,RT");
  const fs::path dir = Path("out");
  ASSERT_EQ(Run({"export", image.string(), dir.string()}).exit, 0);
  ASSERT_TRUE(fs::exists(dir / (name + kVendorFile)));

  // Import: the step of the file names it as it is on disk.
  WriteBytes(dir / (name + kVendorFile), {0x07, 0, 0, 0, 0x02});
  // The file just rewritten holds attributes 0x07 and the byte 02 where the image holds 01, which
  // makes this step an update.
  const Result import = Run({"import", image.string(), dir.string(), "--json"});
  ASSERT_EQ(import.exit, 0) << import.err;
  const Json steps = ParseJson(import.out).at("steps");
  // Found by name, not by position, as the export may have written files for other variables too.
  const auto step =
      std::find_if(steps.begin(), steps.end(), [&](const Json &s) { return s.at("name") == name; });
  // Has to be an ASSERT: the lines below dereference the iterator.
  ASSERT_NE(step, steps.end()) << import.out;
  EXPECT_EQ(step->at("file"), name + kVendorFile);
  EXPECT_EQ(step->at("action"), "updated");
  EXPECT_NE(import.out.find("\"file\": \"Caf\\u00e9\\u20ac" + kVendorFile + "\""),
            std::string::npos)
      << import.out;

  // Export --force: the file of a variable that no longer exists, in "removed".
  Ok({"delete", image.string(), name, "--guid", kVendor});
  const Result forced = Run({"export", image.string(), dir.string(), "--force", "--json"});
  ASSERT_EQ(forced.exit, 0) << forced.err;
  EXPECT_EQ(ParseJson(forced.out).at("removed"), Json::array({name + kVendorFile})) << forced.out;
}

TEST_F(SmmvarsOsView, ImportPrintsEachChangeAndASummaryAndFailsWhenSomethingWasSkipped) {
  const fs::path image = Image();
  const fs::path dir = Path("in");
  ASSERT_EQ(Run({"export", image.string(), dir.string()}).exit, 0);
  // 0x07 is NV, BS and RT (1 + 2 + 4). ValueOf shows the data without these four bytes, hence
  // 6c6f7564 for "loud" further down.
  WriteBytes(dir / ("Fan" + kVendorFile), {0x07, 0, 0, 0, 'l', 'o', 'u', 'd'});
  WriteBytes(dir / ("New" + kVendorFile), {0x07, 0, 0, 0, 'n'});
  const Result dry = Run({"import", image.string(), dir.string(), "--dry-run"});
  EXPECT_EQ(dry.exit, 0) << dry.err;
  EXPECT_NE(dry.out.find("would be updated  Fan" + kVendorFile + "\n"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("would be created  New" + kVendorFile + "\n"), std::string::npos);
  EXPECT_NE(dry.out.find("(dry run: "), std::string::npos);
  // The dry run printed its plan, but the image still has the old value.
  EXPECT_EQ(ValueOf(image, "Fan"), "717569657400");

  // Two kinds of failure: "notes" has no GUID in its name and is skipped, while Vol is a proper
  // variable file whose attributes 0x06 lack NV, and its write is refused.
  WriteBytes(dir / "notes", {'x'});
  WriteBytes(dir / ("Vol" + kVendorFile), {0x06, 0, 0, 0, 'v'});
  const Result run = Run({"import", image.string(), dir.string(), "--json"});
  EXPECT_EQ(run.exit, 1) << "a file was skipped and one refused";
  // "status" stays Success although the exit status is 1; a caller learns of the skipped and
  // refused files from the exit status and the counts.
  EXPECT_EQ(JsonValue(run.out, "status"), "Success") << run.out;
  EXPECT_EQ(JsonNumber(run.out, "created"), 1u);
  EXPECT_EQ(JsonNumber(run.out, "updated"), 1u);
  EXPECT_EQ(JsonNumber(run.out, "skipped"), 1u);
  EXPECT_EQ(JsonNumber(run.out, "refused"), 1u);
  EXPECT_NE(
      run.out.find("{\"file\": \"Vol" + kVendorFile +
                   "\", \"name\": \"Vol\", \"guid\": \"3C1A5E0D-7B2F-4E91-8A46-215D90C37E12\", "
                   "\"action\": \"refused\", \"status\": \"Invalid Parameter\", \"reason\": "
                   "null}"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(ValueOf(image, "Fan"), "6c6f7564") << "what was accepted is saved";
  EXPECT_EQ(ValueOf(image, "New"), "6e");

  const Result missing = Run({"import", image.string(), Path("nowhere").string()});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_NE(missing.err.find("cannot open the directory"), std::string::npos) << missing.err;
  // A wrong command line exits with 2, apart from the 1 of a command that ran and failed.
  const Result usage = Run({"import", image.string()});
  EXPECT_EQ(usage.exit, 2);
  EXPECT_NE(usage.err.find("'import' takes IMAGE and DIR"), std::string::npos) << usage.err;
}

TEST_F(SmmvarsOsView, ImportWithDeleteOfAnUntouchedExportLeavesTheImageAsItWas) {
  const fs::path image = Image();
  // Names no file can have, as an image may hold them: a '/', unpaired surrogates (written
  // through communication buffers, as code outside SMM can), and a file name over 255 bytes.
  Set(image, "a/b", "01", "NV,BS,RT");
  // kVendorFile is 37 bytes long, so the file name would take 219 + 37 = 256 bytes, one more than
  // the limit.
  Set(image, std::string(219, 'n'), "02", "NV,BS,RT");
  std::string script;
  // A high surrogate with no low one after it, and a low one with no high one before it. Neither
  // has a UTF-8 form to pass as an argument, so the names travel as hexadecimal buffers in a
  // script for `smi`.
  for (const std::u16string &name : {std::u16string(u"x\xd800"), std::u16string(u"\xdc00")}) {
    const smi_request::Bytes request = smi_request::VariableRequest(
        SMI_SET_VARIABLE, smi_request::Name(name), 0x07, {'s'}, std::nullopt, *ParseGuid(kVendor));
    script += "buffer " + HexString(request.data(), request.size()) + "\n";
  }
  ASSERT_EQ(Run({"smi", image.string()}, script).exit, 0);
  Set(image, ".cfg", "2e", "NV,BS,RT");
  const std::string before = Ok({"list", image.string(), "--json"}).out;

  const fs::path dir = Path("out");
  // The four are a/b, the long name and the two with surrogates. Setup is left out for want of RT
  // and is not counted as skipped.
  const Result exported = Run({"export", image.string(), dir.string()});
  EXPECT_EQ(exported.exit, 1) << "four variables were skipped";
  EXPECT_NE(exported.out.find(", skipped 4\n"), std::string::npos) << exported.out;
  EXPECT_TRUE(fs::exists(dir / (".cfg" + kVendorFile)));

  const Result text = Run({"import", image.string(), dir.string(), "--delete"});
  EXPECT_EQ(text.exit, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("kept  a/b" + kVendorFile +
                          ": no file can name it (the name holds a "
                          "'/'"),
            std::string::npos)
      << text.out;
  // --delete removes variables that have no file, yet it must spare those no file could name.
  // Setup has no file either and shows up in neither count. The number after "unchanged" is left
  // open because of the platform's own variables.
  EXPECT_NE(text.out.find("created 0, updated 0, deleted 0, unchanged "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(", skipped 0, refused 0, kept 4\n"), std::string::npos) << text.out;
  // Every variable is still there with its value (the platform's first boot to the OS adds
  // its memory-overwrite variables).
  const std::string after = Ok({"list", image.string(), "--json"}).out;
  std::istringstream entries(before);
  for (std::string entry; std::getline(entries, entry);) {
    // `list --json` puts an entry on a line of its own, indented by two. The comma at its end is
    // cut off, as an entry that was last before may be followed by others now.
    if (entry.rfind("  {", 0) == 0) {
      entry = entry.substr(0, entry.find_last_not_of(',') + 1);
      EXPECT_NE(after.find(entry), std::string::npos) << entry;
    }
  }
  // A second run has nothing at all to do.
  const std::vector<std::uint8_t> bytes = ReadBytes(image);
  const Result json = Run({"import", image.string(), dir.string(), "--delete", "--json"});
  EXPECT_EQ(json.exit, 0) << json.out;
  EXPECT_EQ(JsonNumber(json.out, "deleted"), 0u) << json.out;
  EXPECT_EQ(JsonNumber(json.out, "kept"), 4u);
  EXPECT_TRUE(ReadBytes(image) == bytes) << "an import of what export wrote changed the image";
}

// Runs the tool with stderr on a terminal (a pseudo-terminal this test reads) and stdout in a
// file; what each received.
Result RunOnTerminal(const std::vector<std::string> &args, const fs::path &out) {
  Result result;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // grantpt and unlockpt have to succeed before the other end can be opened.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return result;
  }
  // Copied at once, because ptsname returns a pointer to storage that a later call may overwrite.
  const std::string slave = ::ptsname(master);
  const pid_t child = ::fork();
  if (child == 0) {
    // Opened in the child alone. If the parent held this end open too, the read loop below would
    // not see the terminal close and would hang.
    const int terminal = ::open(slave.c_str(), O_RDWR);
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(terminal, STDERR_FILENO);
    ::dup2(file, STDOUT_FILENO);
    std::vector<std::string> words = {SMMVARS_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of `words`, which therefore must not change from here
    // until execv.
    std::vector<char *> argv;
    for (std::string &word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  char buffer[4096];
  for (;;) {
    // Reading comes before waitpid: a child that fills the terminal's buffer would block in its
    // write while the parent waited for it to exit.
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
      break; // EIO once the child has gone and closed the terminal
    }
    result.err.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  // -1 stands for a child ended by a signal, which has no exit status.
  result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadText(out);
  return result;
}

TEST_F(SmmvarsOsView, ImportShowsItsProgressOnATerminalOnly) {
  const fs::path image = Image();
  const fs::path dir = Path("many");
  fs::create_directories(dir);
  for (int i = 0; i < 120; ++i) {
    WriteBytes(dir / ("V" + std::to_string(i) + kVendorFile), {0x07, 0, 0, 0, 1});
  }
  const Result terminal = RunOnTerminal({"import", image.string(), dir.string()}, Path("out"));
  EXPECT_EQ(terminal.exit, 0) << terminal.err;
  EXPECT_NE(terminal.err.find("import: 120/120"), std::string::npos) << terminal.err;
  EXPECT_EQ(terminal.out.find("import:"), std::string::npos) << terminal.out;
  EXPECT_NE(terminal.out.find("created 120, updated 0, deleted 0, unchanged 0"), std::string::npos)
      << terminal.out;
  // The same files again: the image now holds the 120 variables with these values, so nothing is
  // written and they count as unchanged.
  const Result file = Run({"import", image.string(), dir.string()});
  EXPECT_EQ(file.exit, 0);
  EXPECT_NE(file.out.find("created 0, updated 0, deleted 0, unchanged 120"), std::string::npos)
      << file.out;
  EXPECT_EQ(file.err, "") << "stderr is not a terminal";
}

} // namespace
} // namespace cli_test
