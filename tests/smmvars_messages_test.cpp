// What the smmvars tool tells its user: every command's --help, the messages of requests it
// cannot carry out, control characters kept from the terminal, and the variables a write
// had to drop to make room.
#include <regex>
#include <set>
#include <utility>

#include "host/text.h"
#include "machine/smi_requests.h"
#include "tests/smmvars_cli_fixture.h"

namespace {

using namespace cli_test;

TEST_F(SmmvarsCli, HelpForEveryCommandListsItsOwnOptions) {
  const std::vector<std::string> everyOption = {
      "--guid",  "--attributes", "--data",   "--data-file",       "--size", "--backup",
      "--force", "--repair",     "--config", "--power-cut-after", "--json", "--allow-drop"};
  const struct {
    const char *command;
    std::vector<std::string> options;
    const char *synopsis;
  } cases[] = {
      {"create", {"--size", "--backup", "--force"}, "create IMAGE [--size BYTES]"},
      {"list", {"--config", "--json"}, "list IMAGE [--config N] [--json]"},
      {"get", {"--guid", "--config", "--json"}, "get IMAGE NAME [--guid GUID]"},
      {"set",
       {"--guid", "--attributes", "--data", "--data-file", "--config", "--power-cut-after",
        "--backup", "--repair", "--allow-drop", "--json"},
       "set IMAGE NAME [--guid GUID] --attributes ATTRS (--data HEX | --data-file FILE)"},
      {"delete",
       {"--guid", "--config", "--power-cut-after", "--backup", "--repair", "--json"},
       "delete IMAGE NAME [--guid GUID]"},
      {"info", {"--attributes", "--config", "--json"}, "info IMAGE [--attributes ATTRS]"},
      {"secureboot", {"--config", "--json"}, "secureboot IMAGE [--config N] [--json]"},
  };
  const std::string general = Ok({"--help"}).out;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_NE(general.find(std::string("\n  ") + c.synopsis), std::string::npos) << general;
    // --help answers whether the rest of the line is complete or not.
    for (const std::vector<std::string> &args : {std::vector<std::string>{c.command, "--help"},
                                                 {c.command, "missing.img", "--help", "--json"}}) {
      const Result r = Run(args);
      ASSERT_EQ(r.exit, 0) << r.err;
      EXPECT_TRUE(r.err.empty()) << r.err;
      EXPECT_EQ(r.out.rfind(std::string("usage: smmvars ") + c.synopsis, 0), 0u) << r.out;
      for (const std::string &option : everyOption) {
        const bool takes = std::find(c.options.begin(), c.options.end(), option) != c.options.end();
        EXPECT_EQ(r.out.find("\n  " + option + " ") != std::string::npos, takes)
            << option << (takes ? " missing from" : " wrongly in") << "\n"
            << r.out;
      }
      EXPECT_NE(r.out.find("exit status: 0 success"), std::string::npos);
    }
  }
  EXPECT_EQ(Ok({"--version"}).out, "smmvars " SMMVARS_PROJECT_VERSION "\n");
}

TEST_F(SmmvarsCli, MessagesSayWhatIsWrong) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string()});
  // Every request goes to the driver, which stores a variable as one record of at most 65534
  // bytes: a 10-byte header, a GUID index byte, the name (one byte per character below 0x100
  // and the terminator, else two) and the data. "Big" holds 0xFFEF bytes, "X" 65521, the
  // one-character name U+03A9 65519.
  const size_t bigLimit = 0xFFEF;
  const fs::path fits = Path("fits.bin");
  const fs::path over = Path("over.bin");
  WriteBytes(fits, std::vector<std::uint8_t>(bigLimit, 0x5A));
  WriteBytes(over, std::vector<std::uint8_t>(bigLimit + 1, 0x5A));
  const std::string img = image.string();
  const auto tooLarge = [](const std::string &name, size_t size, size_t limit) {
    return "set: " + name + " " + kVendor + ": Out of Resources (" + std::to_string(size) +
           " bytes of data, more than the " + std::to_string(limit) +
           " a variable of this name holds: a variable is one record of at most 65534 bytes, its "
           "header and name included)";
  };
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string message;
  } cases[] = {
      {{"get", img, ""}, 2, "NAME is empty: a variable needs a name of at least one character"},
      {{"set", img, "", "--attributes", "3", "--data", "01"}, 2, "NAME is empty"},
      {{"delete", img, ""}, 2, "NAME is empty"},
      {{"set", img, "Big", "--guid", kVendor, "--attributes", "3", "--data-file", over.string()},
       1,
       tooLarge("Big", bigLimit + 1, bigLimit)},
      {{"set", img, "X", "--guid", kVendor, "--attributes", "3", "--data", HexOf(0, 65522)},
       1,
       tooLarge("X", 65522, 65521)},
      {{"set", img, "\u03a9", "--guid", kVendor, "--attributes", "3", "--data", HexOf(0, 65520)},
       1,
       tooLarge("\u03a9", 65520, 65519)},
      {{"set", img, "X", "--guid", kVendor, "--attributes", "3", "--data-file", "/dev/zero"},
       1,
       "/dev/zero: more than 16777216 bytes, far more than a variable holds"},
      // Without NV the write would go to the volatile store, which no image holds.
      {{"set", img, "X", "--guid", kVendor, "--attributes", "BS,RT", "--data", "01"},
       2,
       "set: attributes 0x06 (BS,RT) lack NV: a variable without it lives in the volatile store"},
      {{"set", img, "X", "--guid", kVendor, "--attributes", "3", "--data-file", dir_.string()},
       1,
       dir_.string() + ": is a directory"},
      {{"set", img, "X", "--guid", kVendor, "--attributes", "3", "--data-file",
        Path("missing.bin").string()},
       1,
       Path("missing.bin").string() + ": No such file or directory"},
      {{"list", img, "extra"}, 2, "'list' takes IMAGE only"},
      {{"frobnicate", img}, 2, "unknown command 'frobnicate'"},
  };
  const auto before = ReadBytes(image);
  for (const auto &c : cases) {
    SCOPED_TRACE(Shown(c.args).substr(0, 200));
    const Result r = Run(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find("smmvars: " + c.message), std::string::npos) << r.err;
    ASSERT_TRUE(ReadBytes(image) == before);
  }
  // The limits are the real ones: data of exactly that size is written and read back.
  Ok({"set", img, "Big", "--guid", kVendor, "--attributes", "3", "--data-file", fits.string()});
  EXPECT_EQ(JsonNumber(Ok({"get", img, "Big", "--guid", kVendor, "--json"}).out, "size"), bigLimit);
  Ok({"set", img, "X", "--guid", kVendor, "--attributes", "3", "--data", HexOf(0, 65521)});
  EXPECT_EQ(JsonNumber(Ok({"get", img, "X", "--guid", kVendor, "--json"}).out, "size"), 65521u);
}

TEST_F(SmmvarsCli, ControlCharactersNeverReachTheTerminal) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string()});
  const struct {
    const char *name;  // as given on the command line (UTF-8)
    const char *shown; // as the text output shows it
  } names[] = {
      {"\x1b[31mRed", "\\x1b[31mRed"},
      {"Title\x1b]0;owned\x07", "Title\\x1b]0;owned\\x07"},
      {"Csi\xc2\x9b"
       "2J",
       "Csi\\u009b2J"}, // U+009B, the one-character CSI
      {"Back\\slash", "Back\\\\slash"},
  };
  // Data with the same bytes: shown as hex, and as dots in the dump's text column.
  const std::string data = "1b5b324a07";
  const auto clean = [](const Result &r) {
    for (const std::string &stream : {r.out, r.err}) {
      EXPECT_EQ(stream.find('\x1b'), std::string::npos) << stream;
      EXPECT_EQ(stream.find('\x07'), std::string::npos) << stream;
      EXPECT_EQ(stream.find("\xc2\x9b"), std::string::npos) << stream;
    }
  };
  for (const auto &n : names) {
    SCOPED_TRACE(n.shown);
    Ok({"set", image.string(), n.name, "--guid", kVendor, "--attributes", "NV,BS", "--data", data});
    const Result get = Ok({"get", image.string(), n.name, "--guid", kVendor});
    clean(get);
    EXPECT_NE(get.out.find(std::string("Name:       ") + n.shown + "\n"), std::string::npos)
        << get.out;
    EXPECT_NE(get.out.find("1b 5b 32 4a 07"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find(".[2J."), std::string::npos) << get.out;
    // In error messages too.
    const Result missing =
        Run({"get", image.string(), std::string(n.name) + "?", "--guid", kVendor});
    EXPECT_EQ(missing.exit, 1);
    clean(missing);
    EXPECT_NE(missing.err.find(std::string(n.shown) + "?"), std::string::npos) << missing.err;
  }
  const Result list = Ok({"list", image.string()});
  clean(list);
  for (const auto &n : names) {
    EXPECT_NE(list.out.find(std::string("  ") + n.shown + "\n"), std::string::npos) << list.out;
  }
  // JSON escapes them as JSON does.
  const Result json = Ok({"list", image.string(), "--json"});
  clean(json);
  EXPECT_NE(json.out.find("\"\\u001b[31mRed\""), std::string::npos) << json.out;
  // A path with an escape sequence, in the message about it.
  const Result path = Run({"list", Path("\x1b[2Jmissing.img").string()});
  EXPECT_EQ(path.exit, 1);
  clean(path);
  EXPECT_NE(path.err.find("\\x1b[2Jmissing.img"), std::string::npos) << path.err;
}

// Names are UCS-2: a code unit in the surrogate range is no character, and shown as one (the
// replacement character) it made different names look alike. Text output escapes it as JSON
// does; a real U+FFFD is shown as itself.
TEST_F(SmmvarsCli, NamesThatDifferAreShownDifferently) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string()});
  const EFI_GUID vendor = *ParseGuid(kVendor);
  const struct {
    std::u16string name;
    const char *shown; // by list
    const char *json;
  } names[] = {
      {u"High\xD800", "High\\ud800", "High\\ud800"},
      {u"Low\xDC00", "Low\\udc00", "Low\\udc00"},
      {u"Pair\xD83D\xDE00", "Pair\\ud83d\\ude00", "Pair\\ud83d\\ude00"},
      {u"Replacement\xFFFD", "Replacement\xEF\xBF\xBD", "Replacement\\ufffd"},
  };
  // The command line takes names as UTF-8 text, which holds no such code unit: the names are
  // written through SetVariable requests in a session.
  std::string script;
  for (const auto &n : names) {
    const smi_request::Bytes request = smi_request::VariableRequest(
        SMI_SET_VARIABLE, smi_request::Name(n.name), 3, {0x01}, std::nullopt, vendor);
    script += "buffer " + HexString(request.data(), request.size()) + "\n";
  }
  const Result smi = Run({"smi", image.string()}, script);
  ASSERT_EQ(smi.exit, 0) << smi.out << smi.err;
  const std::string list = Ok({"list", image.string()}).out;
  const std::string json = Ok({"list", image.string(), "--json"}).out;
  EXPECT_NE(list.find("4 variables"), std::string::npos) << list;
  for (const auto &n : names) {
    SCOPED_TRACE(n.shown);
    EXPECT_NE(list.find(std::string("  ") + n.shown + "\n"), std::string::npos) << list;
    EXPECT_NE(json.find(std::string("\"name\": \"") + n.json + "\""), std::string::npos) << json;
  }
}

// ---- variables a write dropped ------------------------------------------------------------

using Variable = std::pair<std::string, std::string>; // name, GUID

// Every {"name": ..., "guid": ...} in a JSON text (the list, or a write's "dropped").
std::set<Variable> NamedIn(const std::string &json) {
  static const std::regex entry("\\{\"name\": \"([^\"]*)\", \"guid\": \"([^\"]*)\"");
  std::set<Variable> found;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), entry);
       it != std::sregex_iterator(); ++it) {
    found.insert({(*it)[1], (*it)[2]});
  }
  return found;
}

// The "  GUID  NAME" lines of the text report of dropped variables.
std::set<Variable> ListedIn(const std::string &text) {
  static const std::regex line("\n  ([0-9A-F-]{36})  ([^\n]*)");
  std::set<Variable> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    found.insert({(*it)[2], (*it)[1]});
  }
  return found;
}

// A write into a full store may drop other variables to make room (the emergency pass of a
// boot-critical write). Such a write is refused, naming what it would drop, and leaves the
// image as it was; with --allow-drop it is made, and whatever it drops is reported, in JSON and
// in text, and is exactly what disappeared from the store.
TEST_F(SmmvarsCli, AWriteThatWouldDropVariablesIsRefusedUnlessAllowed) {
  const fs::path base = Path("full.img");
  Ok({"create", base.string(), "--size", "0x8000"});
  Ok({"set", base.string(), "Timeout", "--attributes", "NV,BS,RT", "--data", "0500"});
  const std::string kilobyte = HexOf(0x10, 1000);
  int count = 0;
  for (;; ++count) {
    ASSERT_LT(count, 40) << "the store never filled";
    const Result r = Run({"set", base.string(), "Var" + std::to_string(count), "--guid", kVendor,
                          "--attributes", "NV,BS", "--data", kilobyte, "--json"});
    if (r.exit != 0) {
      EXPECT_EQ(JsonValue(r.out, "status"), "Out of Resources") << r.out << r.err;
      break;
    }
  }
  ASSERT_GT(count, 20);
  const std::vector<std::uint8_t> fullBytes = ReadBytes(base);
  const std::set<Variable> full = NamedIn(Ok({"list", base.string(), "--json"}).out);
  ASSERT_EQ(full.size(), static_cast<size_t>(count) + 1);

  const fs::path image = Path("store.img");
  const struct {
    const char *label;
    std::vector<std::string> write; // after IMAGE
    Variable target;
    bool mustDrop; // a write no compaction can make room for, of a keep-listed variable
  } cases[] = {
      {"one more vendor variable",
       {"More", "--guid", kVendor, "--attributes", "NV,BS", "--data", kilobyte},
       {"More", kVendor},
       false},
      {"an update of Timeout",
       {"Timeout", "--attributes", "NV,BS,RT", "--data", "0600"},
       {"Timeout", kGlobal},
       false},
      {"a large global variable",
       {"Boot0001", "--attributes", "NV,BS,RT", "--data", HexOf(0x20, 3000)},
       {"Boot0001", kGlobal},
       true},
  };
  size_t droppedSomewhere = 0;
  std::set<Variable> mustDropGone;
  for (const auto &c : cases) {
    for (const bool json : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (json ? ", --json" : ", text"));
      std::vector<std::string> args = {"set", image.string()};
      args.insert(args.end(), c.write.begin(), c.write.end());
      if (json) {
        args.push_back("--json");
      }
      // Allowed: what the write dropped is what it reports.
      fs::copy_file(base, image, fs::copy_options::overwrite_existing);
      std::vector<std::string> allowed = args;
      allowed.push_back("--allow-drop");
      const Result r = Run(allowed);
      const std::set<Variable> after = NamedIn(Ok({"list", image.string(), "--json"}).out);
      std::set<Variable> gone;
      for (const Variable &v : full) {
        if (after.count(v) == 0 && v != c.target) {
          gone.insert(v);
        }
      }
      const std::set<Variable> reported = json ? NamedIn(r.out) : ListedIn(r.err);
      EXPECT_EQ(reported, gone) << r.out << r.err;
      if (!json) {
        EXPECT_EQ(r.err.find("dropped") != std::string::npos, !gone.empty()) << r.err;
      }
      if (c.mustDrop) {
        EXPECT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_FALSE(gone.empty());
        mustDropGone = gone;
      }
      droppedSomewhere += gone.size();

      // Not allowed: a write that drops nothing is made as before; one that would drop
      // variables is refused, naming them, and changes nothing.
      fs::copy_file(base, image, fs::copy_options::overwrite_existing);
      const Result plain = Run(args);
      if (gone.empty()) {
        EXPECT_EQ(plain.exit, r.exit) << plain.err;
        EXPECT_EQ(plain.out, r.out);
        continue;
      }
      EXPECT_EQ(plain.exit, 2) << plain.out << plain.err;
      EXPECT_EQ(plain.out, "") << "a refusal prints nothing on stdout";
      EXPECT_NE(plain.err.find("the store has room for it only by dropping other variables"),
                std::string::npos)
          << plain.err;
      EXPECT_NE(plain.err.find("--allow-drop"), std::string::npos) << plain.err;
      EXPECT_EQ(ListedIn(plain.err), gone) << plain.err;
      EXPECT_TRUE(ReadBytes(image) == fullBytes) << "a refused write changed the image";
    }
  }
  EXPECT_GT(droppedSomewhere, 0u);

  // A power cut during the write may stop it before it drops anything (or, in this one-area
  // store, lose more): what it would drop is found on the image without the cut, and the
  // write is refused all the same.
  fs::copy_file(base, image, fs::copy_options::overwrite_existing);
  const Result cut = Run({"set", image.string(), "Boot0001", "--attributes", "NV,BS,RT", "--data",
                          HexOf(0x20, 3000), "--power-cut-after", "3"});
  EXPECT_EQ(cut.exit, 2) << cut.err;
  EXPECT_EQ(ListedIn(cut.err), mustDropGone) << cut.err;
  EXPECT_TRUE(ReadBytes(image) == fullBytes) << "a refused write changed the image";
}

// A write into a nearly full one-area store that fits once a reclaim compacts it drops
// nothing. With a power cut at any of its operations it is made up to the cut, never refused
// for variables the stopped driver no longer serves, and never said to have dropped them.
TEST_F(SmmvarsCli, APowerCutIsNeverTakenForAWriteThatDropsVariables) {
  const fs::path base = Path("near-full.img");
  Ok({"create", base.string(), "--size", "0x4000"});
  Set(base, "Keep", "01", "NV,BS,RT");
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 200) << "the store never filled";
    const Result info = Ok({"info", base.string(), "--json"});
    if (JsonNumber(info.out, "free") < 600) {
      break;
    }
    Set(base, "Often", HexOf(static_cast<std::uint8_t>(i), 200), "NV,BS,RT");
  }
  const fs::path image = Path("store.img");
  const std::vector<std::string> args = {"set",      image.string(), "Fresh",
                                         "--guid",   kVendor,        "--attributes",
                                         "NV,BS,RT", "--data",       HexOf(0x40, 600)};
  fs::copy_file(base, image, fs::copy_options::overwrite_existing);
  const Result whole = Ok(args);
  EXPECT_EQ(whole.err.find("dropped"), std::string::npos) << whole.err;
  EXPECT_EQ(ValueOf(image, "Keep"), "01");
  bool finished = false;
  for (int n = 1; n <= 100 && !finished; ++n) {
    SCOPED_TRACE("power cut at operation " + std::to_string(n));
    fs::copy_file(base, image, fs::copy_options::overwrite_existing);
    std::vector<std::string> cut = args;
    cut.insert(cut.end(), {"--power-cut-after", std::to_string(n)});
    const Result text = Run(cut);
    EXPECT_NE(text.exit, 2) << text.err;
    EXPECT_EQ(text.err.find("drop"), std::string::npos) << text.err;
    finished = text.err.find("power lost") == std::string::npos;
    if (!finished) {
      EXPECT_FALSE(ReadBytes(image) == ReadBytes(base)) << "the image holds the cut's work";
    }
    fs::copy_file(base, image, fs::copy_options::overwrite_existing);
    cut.push_back("--json");
    const Result json = Run(cut);
    EXPECT_NE(json.exit, 2) << json.err;
    EXPECT_EQ(JsonValue(json.out, "power_cut"), finished ? "false" : "true") << json.out;
    EXPECT_EQ(json.out.find("dropped"), std::string::npos) << json.out;
  }
  EXPECT_TRUE(finished) << "the write never finished before the cut";
}

} // namespace
