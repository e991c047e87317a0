// smmvars stress, run as a program: the sweep of one write with a power cut at each of its
// flash operations, over images of two areas (every cut must hold) and of one (a reclaim's
// cuts lose variables, and the report says so), its shards and their merge, and the command
// lines it refuses. IMAGE itself is never changed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/smmvars_cli_fixture.h"
#include <nlohmann/json.hpp>

namespace cli_test {
namespace {

// NearlyFull and SetCounter work as a pair: an image filled for `bytes` is swept with a write of
// bytes + kReclaiming, the very size NearlyFull stops short of. Stress runs the sweep and returns
// its parsed report, and the tests compare IMAGE's bytes around it.
class SmmvarsStress : public SmmvarsCli {
protected:
  // Margin that forces the reclaim. NearlyFull(…, 1500) stops once fewer than 1500 + 64 = 1564
  // bytes are free, so a Counter of 1564 data bytes cannot fit in place, even before its name and
  // header are counted.
  static constexpr std::size_t kReclaiming = 64;

  // An image of areas of 0x4000 bytes holding three variables and a Counter of `bytes` bytes
  // updated until an update of kReclaiming bytes more no longer fits in place (so that it
  // reclaims).
  fs::path NearlyFull(const std::string &name, bool backup, std::size_t bytes) {
    const fs::path image = Path(name);
    std::vector<std::string> create = {"create", image.string(), "--size", "0x4000"};
    if (backup) {
      create.push_back("--backup");
    }
    Run(create);
    for (const char *keep : {"Keep1", "Keep2", "Keep3"}) {
      Set(image, keep, std::string(80, 'a'));
    }
    // The loop has no bound of its own: it ends because each update of Counter uses up free space.
    // The fill byte follows i, so a value differs from the one it replaces, even where the cast
    // wraps from 255 to 0.
    for (int i = 0;; ++i) {
      const Result r = Run({"info", image.string(), "--json"});
      const nlohmann::json info = nlohmann::json::parse(r.out);
      // The free space comes from the tool's own report, so the cost of headers and padding need
      // not be known here. The check precedes the update, which leaves the image as the last
      // successful Set made it.
      if (info.at("usage").at("free").get<std::uint64_t>() < bytes + kReclaiming) {
        return image;
      }
      Set(image, "Counter", HexOf(static_cast<std::uint8_t>(i), bytes));
    }
  }

  // Starts with the "--" that ends stress's own options, so it has to come last on the command
  // line. The image is left out, since stress already has it.
  std::vector<std::string> SetCounter(std::size_t bytes) const {
    return {"--",           "set",   "Counter", "--guid",          kVendor,
            "--attributes", "NV,BS", "--data",  HexOf(0xEE, bytes)};
  }

  // `options` go before `write`, because what follows "--" belongs to the swept command. `exit` is
  // the status expected of stress itself, not of the write. A mismatch is recorded without ending
  // the test, so the caller still gets the report.
  nlohmann::json Stress(const fs::path &image, std::vector<std::string> options,
                        const std::vector<std::string> &write, int exit) {
    // The three tears per operation are what the callers' 3 * operations counts rest on; change
    // both together.
    std::vector<std::string> args = {"stress", image.string(), "--json", "--tears", "3"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), write.begin(), write.end());
    const Result r = Run(args);
    EXPECT_EQ(r.exit, exit) << r.out << r.err;
    // With exceptions off, output that is not JSON gives a discarded value, so the failure below
    // can show the text. A caller's at() on that value then throws.
    const nlohmann::json report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << "not JSON: " << r.out;
    return report;
  }
};

std::size_t Number(const nlohmann::json &v) {
  return v.get<std::size_t>();
}

// The outcome of every cut point of a report, by (operation, tear).
std::map<std::pair<std::size_t, std::size_t>, std::string> Outcomes(const nlohmann::json &report) {
  // Keyed by cut point, so two reports compare equal whatever order their cuts are listed in. A
  // repeated key keeps the later outcome, so a duplicate does not show here; compare the number of
  // cuts as well.
  std::map<std::pair<std::size_t, std::size_t>, std::string> outcomes;
  for (const nlohmann::json &cut : report.at("cuts")) {
    outcomes[{Number(cut.at("operation")), Number(cut.at("tear"))}] =
        cut.at("outcome").get<std::string>();
  }
  return outcomes;
}

TEST_F(SmmvarsStress, EveryCutOfAWriteOnTwoAreasHolds) {
  struct Case {
    const char *what;
    std::vector<std::string> write;
    bool reclaims;
  } const cases[] = {
      {"create",
       {"--", "set", "Fresh", "--guid", kVendor, "--attributes", "NV,BS", "--data",
        "0102030405060708"},
       false},
      {"update",
       {"--", "set", "Keep2", "--guid", kVendor, "--attributes", "NV,BS", "--data", "aa55"},
       false},
      {"delete", {"--", "delete", "Keep3", "--guid", kVendor}, false},
      {"update that reclaims", SetCounter(1500 + kReclaiming), true},
  };
  // One image serves all four cases because a sweep leaves it alone. The three small writes still
  // fit in what NearlyFull leaves free; the Counter of 1564 bytes does not, so it alone is
  // expected to reclaim.
  const fs::path image = NearlyFull("two.img", true, 1500);
  const std::vector<std::uint8_t> original = ReadBytes(image);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const nlohmann::json report = Stress(image, {}, c.write, 0);
    // This is the exit code of the uncut write, apart from that of stress: a write refused for its
    // attributes gives 2 here while stress exits with 1.
    EXPECT_EQ(report.at("exit_code"), 0);
    EXPECT_TRUE(report.at("fits").get<bool>());
    EXPECT_TRUE(report.at("dropped").empty());
    EXPECT_EQ(report.at("reclaims").get<bool>(), c.reclaims);
    const std::size_t operations = report.at("operations").size();
    // With no operations, the counts below would all compare 0 with 0 and prove nothing.
    ASSERT_GT(operations, 0u);
    const nlohmann::json &summary = report.at("summary");
    // Each operation is cut once per tear, so 5 operations would give 15 cut points. Without
    // --shard all of them are tried, and with two areas all must hold.
    EXPECT_EQ(Number(summary.at("cut_points")), 3 * operations);
    EXPECT_EQ(Number(summary.at("tried")), 3 * operations);
    EXPECT_EQ(Number(summary.at("held")), 3 * operations);
    EXPECT_TRUE(summary.at("complete").get<bool>());
    for (const nlohmann::json &cut : report.at("cuts")) {
      // Either whole value is a good outcome, depending on how far the write got before the cut;
      // any other word means that variables were damaged or lost.
      EXPECT_TRUE(cut.at("outcome").get<std::string>() == "old" ||
                  cut.at("outcome").get<std::string>() == "new")
          << "operation " << cut.at("operation") << ": " << cut.at("outcome").get<std::string>();
    }
    // A cut during the first operation leaves the old value.
    EXPECT_EQ((Outcomes(report)[{1, 0}]), "old");
    // Checks the report's `reclaims` flag against its list of operations: an area erase must
    // appear when the write reclaims, and must not when it fits in place.
    bool erases = false;
    for (const nlohmann::json &op : report.at("operations")) {
      erases = erases || op.at("kind").get<std::string>() == "area erase";
    }
    EXPECT_EQ(erases, c.reclaims);
    EXPECT_EQ(ReadBytes(image), original) << "stress changed IMAGE";
  }
}

TEST_F(SmmvarsStress, OneAreaReportsTheCutsOfAReclaimThatLoseVariables) {
  const fs::path image = NearlyFull("one.img", false, 1500);
  const std::vector<std::uint8_t> original = ReadBytes(image);
  // The same write exits with 0 on an image made with --backup; here the cuts that lose variables
  // make it 1.
  const nlohmann::json report = Stress(image, {}, SetCounter(1500 + kReclaiming), 1);
  EXPECT_TRUE(report.at("reclaims").get<bool>());
  EXPECT_TRUE(report.at("fits").get<bool>()); // uncut, it keeps every variable
  const std::size_t failed = Number(report.at("summary").at("failed"));
  EXPECT_GT(failed, 0u);
  std::size_t lost = 0;
  // Counts the failures again from the cuts, so the summary cannot disagree with them. The detail
  // must contain the vendor GUID, which ties the loss to the test's own variables.
  for (const nlohmann::json &cut : report.at("cuts")) {
    if (!cut.at("held").get<bool>()) {
      ++lost;
      EXPECT_EQ(cut.at("outcome").get<std::string>(), "lost");
      EXPECT_NE(cut.at("detail").get<std::string>().find(kVendor), std::string::npos)
          << cut.at("detail").get<std::string>();
    }
  }
  EXPECT_EQ(lost, failed);
  EXPECT_EQ(ReadBytes(image), original);

  // The text names each failed cut point with its tear seed, which set reproduces it with.
  const Result text =
      Run({"stress", image.string(), "--tears", "1", "--", "set", "Counter", "--guid", kVendor,
           "--attributes", "NV,BS", "--data", HexOf(0xEE, 1500 + kReclaiming)});
  EXPECT_EQ(text.exit, 1);
  EXPECT_NE(text.out.find("FAILED(lost)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("area erase"), std::string::npos) << text.out;
}

TEST_F(SmmvarsStress, ShardsMergeIntoTheWholeSweep) {
  const fs::path image = NearlyFull("two.img", true, 1500);
  const nlohmann::json whole = Stress(image, {"--jobs", "2"}, SetCounter(1500 + kReclaiming), 0);
  std::vector<std::string> merge = {"stress", "--merge", "--json"};
  std::size_t sharded = 0;
  for (const char *shard : {"1/3", "2/3", "3/3"}) {
    // A shard whose cuts all hold exits with 0 although its sweep is incomplete; only the merged
    // report may claim completeness.
    const nlohmann::json part =
        Stress(image, {"--shard", shard}, SetCounter(1500 + kReclaiming), 0);
    EXPECT_FALSE(part.at("summary").at("complete").get<bool>());
    sharded += part.at("cuts").size();
    const fs::path file = Path(std::string("shard") + shard[0] + ".json");
    // Stress returns parsed JSON, so the shard is run again for its raw text. The temporary stream
    // closes the file at the end of the statement, before the merge reads it.
    std::ofstream(file) << Run({"stress", image.string(), "--json", "--tears", "3", "--shard",
                                shard, "--", "set", "Counter", "--guid", kVendor, "--attributes",
                                "NV,BS", "--data", HexOf(0xEE, 1500 + kReclaiming)})
                               .out;
    // The reports start at merge[3], after the three arguments; the refusals below reuse that
    // first one, shard 1/3.
    merge.push_back(file.string());
  }
  // Equal totals together with equal outcome maps show that the shards neither overlap nor leave a
  // cut point out.
  EXPECT_EQ(sharded, whole.at("cuts").size());
  const Result merged = Run(merge);
  ASSERT_EQ(merged.exit, 0) << merged.out << merged.err;
  const nlohmann::json report = nlohmann::json::parse(merged.out);
  EXPECT_TRUE(report.at("summary").at("complete").get<bool>());
  EXPECT_EQ(Outcomes(report), Outcomes(whole));

  // A shard given twice, or a report of another image's sweep, is refused.
  const Result twice = Run({"stress", "--merge", merge[3], merge[3]});
  EXPECT_EQ(twice.exit, 1);
  EXPECT_NE(twice.err.find("given twice"), std::string::npos) << twice.err;
  // Filled for 1000 bytes rather than 1500, so its sweep differs. Its shard is 2/3 so that the
  // refusal cannot come from a repeat of shard 1/3.
  const fs::path other = NearlyFull("other.img", true, 1000);
  std::ofstream(Path("other.json"))
      << Run({"stress", other.string(), "--json", "--tears", "3", "--shard", "2/3", "--", "set",
              "Counter", "--guid", kVendor, "--attributes", "NV,BS", "--data",
              HexOf(0xEE, 1500 + kReclaiming)})
             .out;
  const Result mixed = Run({"stress", "--merge", merge[3], Path("other.json").string()});
  EXPECT_EQ(mixed.exit, 1);
  EXPECT_NE(mixed.err.find("not shards of one sweep"), std::string::npos) << mixed.err;
}

TEST_F(SmmvarsStress, AWriteThatFailsUncutIsReportedAndNotSwept) {
  const fs::path image = NearlyFull("two.img", true, 1000);
  // No NV: set refuses it, and nothing reaches the flash.
  const nlohmann::json report =
      Stress(image, {},
             {"--", "set", "Volatile", "--guid", kVendor, "--attributes", "BS", "--data", "01"}, 1);
  EXPECT_EQ(report.at("exit_code"), 2);
  EXPECT_FALSE(report.at("fits").get<bool>());
  // With no flash operation there is no point to cut at, so the sweep has nothing to try.
  EXPECT_TRUE(report.at("operations").empty());
}

TEST_F(SmmvarsStress, CommandLinesItRefuses) {
  const fs::path image = NearlyFull("two.img", true, 1000);
  const std::vector<std::uint8_t> original = ReadBytes(image);
  const std::string img = image.string();
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } const cases[] = {
      {{"stress", img}, "needs the write to sweep after --"},
      {{"stress", img, "--", "get", "Keep1"}, "sweeps a writing command"},
      {{"stress", img, "--", "set", "Keep1", "--guid", kVendor, "--attributes", "NV,BS", "--data",
        "01", "--power-cut-after", "2"},
       "stress cuts the power"},
      {{"stress", img, "--", "set", "Keep1"}, "the write: 'set' needs --attributes"},
      {{"stress", img, "--shard", "4/3", "--", "delete", "Keep1"}, "--shard needs K/N"},
      {{"stress", img, "--tears", "0", "--", "delete", "Keep1"}, "--tears needs a number"},
      {{"stress", "--merge"}, "needs the reports"},
      {{"list", img, "--", "x"}, "only 'stress' takes a command after --"},
      {{"set", img, "Keep1", "--guid", kVendor, "--attributes", "NV,BS", "--data", "01",
        "--tear-seed", "3"},
       "--tear-seed needs a number from 1 and --power-cut-after"},
  };
  // Exit 2 marks a command line that is refused, as against 1 for a sweep or merge that fails. The
  // text must also match, so a case cannot pass by being refused for another reason.
  for (const Case &c : cases) {
    SCOPED_TRACE(Shown(c.args));
    const Result r = Run(c.args);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Several cases carry a delete or set of Keep1, so this would catch a command that ran its write
  // before refusing the line.
  EXPECT_EQ(ReadBytes(image), original);
}

} // namespace
} // namespace cli_test
