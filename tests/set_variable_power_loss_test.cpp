// Power loss at every erase or program of a SetVariable through the pipeline, on a
// flash-backed store with a backup area: creates, updates, appending writes, deletions, and
// writes that
// trigger reclaim (which formats the other area and commits it). After each cut the driver
// reboots over the flash contents; the variable written must read as its old or its new
// value, every other variable as before, and the store must take further writes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/flash_store_fixture.h"
#include "tests/variable_io.h"

namespace {

// A variable's value as the sweep keeps it: its data, or nullopt when it does not exist. Any
// other failed read stays the text of its status, which matches no value.
std::optional<std::string> Read(const std::u16string &name) {
  std::string data = testkit::ReadVariable(name.c_str());
  if (data == testkit::Missing()) {
    return std::nullopt;
  }
  return data;
}

// Writes `value` (with `extra` attributes), or deletes the variable for nullopt.
EFI_STATUS Write(const std::u16string &name, const std::optional<std::string> &value,
                 UINT32 extra = 0) {
  if (!value) {
    return testkit::DeleteVariable(name.c_str());
  }
  return testkit::WriteVariable(name.c_str(), *value, testkit::kNvBsRt | extra);
}

std::u16string Name(const char *text) {
  return std::u16string(text, text + std::strlen(text));
}

struct Scenario {
  const char *what;
  // Fills the store before the measured write; returns the variables and their values.
  void (*prepare)(std::map<std::u16string, std::optional<std::string>> &values);
  std::u16string target;
  std::optional<std::string> newValue; // the data written (none: a deletion)
  bool append = false;                 // written with EFI_VARIABLE_APPEND_WRITE
};

void PrintTo(const Scenario &scenario, std::ostream *out) {
  *out << scenario.what;
}

void Populate(std::map<std::u16string, std::optional<std::string>> &values, int updates) {
  for (int i = 0; i < 6; ++i) {
    const std::u16string name = Name(("Keep" + std::to_string(i)).c_str());
    values[name] = std::string(40 + i, static_cast<char>('a' + i));
    ASSERT_STATUS(Write(name, values[name]), EFI_SUCCESS);
  }
  values[u"Counter"] = std::string("initial");
  ASSERT_STATUS(Write(u"Counter", values[u"Counter"]), EFI_SUCCESS);
  for (int i = 0; i < updates; ++i) {
    values[u"Counter"] = "update-" + std::to_string(i) + std::string(300, '.');
    ASSERT_STATUS(Write(u"Counter", values[u"Counter"]), EFI_SUCCESS);
  }
}

// Updates until the next update of `Counter` would not fit in place (so it reclaims).
void PopulateNearlyFull(std::map<std::u16string, std::optional<std::string>> &values) {
  Populate(values, 0);
  const VariableStore &main = *StoreEngine().MainStore;
  for (int i = 0;; ++i) {
    const UINT64 room =
        static_cast<UINT64>(main.Begin + main.Length - 16 * (main.GuidCount + 1) - 10 - main.Free);
    if (room < 10 + 320) {
      return;
    }
    values[u"Counter"] = "fill-" + std::to_string(i) + std::string(300, '.');
    ASSERT_STATUS(Write(u"Counter", values[u"Counter"]), EFI_SUCCESS);
  }
}

void PopulateFew(std::map<std::u16string, std::optional<std::string>> &values) {
  Populate(values, 3);
}

struct Figures {
  int tried = 0;
  int survived = 0;
  std::map<std::string, int> lost; // kind of failure -> count
};

Figures Sweep(const Scenario &scenario) {
  Figures figures;
  testkit::FlashStoreOptions options;
  options.backup = true;
  testkit::FlashStore store(options);
  EXPECT_STATUS(store.Boot(), EFI_SUCCESS);
  std::map<std::u16string, std::optional<std::string>> before;
  scenario.prepare(before);
  const UINT32 extra = scenario.append ? EFI_VARIABLE_APPEND_WRITE : 0;
  const std::optional<std::string> after =
      scenario.append ? std::optional<std::string>(before[scenario.target].value_or("") +
                                                   scenario.newValue.value_or(""))
                      : scenario.newValue;
  const std::vector<UINT8> snapshot(store.Part().Contents().begin(), store.Part().Contents().end());

  // Measure the write.
  EXPECT_STATUS(store.Reboot(), EFI_SUCCESS);
  store.Part().ResetCounters();
  EXPECT_STATUS(Write(scenario.target, scenario.newValue, extra), EFI_SUCCESS);
  EXPECT_EQ(Read(scenario.target), after);
  const std::uint64_t operations = store.Part().Counters().EraseProgramOperations;
  EXPECT_GT(operations, 0u);

  for (std::uint64_t cut = 1; cut <= operations; ++cut) {
    std::copy(snapshot.begin(), snapshot.end(), store.Part().Contents().begin());
    EXPECT_FALSE(EFI_ERROR(store.Reboot()));
    store.Part().CutPowerAt(cut);
    Write(scenario.target, scenario.newValue, extra); // whatever it answers, power is gone
    EXPECT_TRUE(store.Part().PowerCutReached());
    ++figures.tried;

    const EFI_STATUS rebooted = store.Reboot();
    std::string kind;
    if (EFI_ERROR(rebooted)) {
      kind = "store does not re-open";
    } else {
      const std::optional<std::string> now = Read(scenario.target);
      if (now != before[scenario.target] && now != after) {
        kind = "written variable neither old nor new";
      }
      for (const auto &[name, value] : before) {
        if (name != scenario.target && Read(name) != value) {
          kind = "another variable changed";
        }
      }
      if (kind.empty() &&
          (Write(u"After", std::string("ok")) != EFI_SUCCESS || Read(u"After") != "ok")) {
        kind = "store refuses further writes";
      }
    }
    if (kind.empty()) {
      ++figures.survived;
    } else {
      ++figures.lost[kind];
      ADD_FAILURE() << scenario.what << ": cut " << cut << " of " << operations << ": " << kind;
    }
  }
  return figures;
}

class SetVariablePowerLoss : public ::testing::TestWithParam<Scenario> {};

TEST_P(SetVariablePowerLoss, EveryCutPointLeavesOldOrNewValue) {
  const Figures figures = Sweep(GetParam());
  std::string summary = std::string(GetParam().what) + ": " + std::to_string(figures.tried) +
                        " cut points tried, " + std::to_string(figures.survived) + " survived";
  for (const auto &[kind, count] : figures.lost) {
    summary += "; " + std::to_string(count) + " " + kind;
  }
  RecordProperty("figures", summary);
  std::printf("[ sweep    ] %s\n", summary.c_str());
  EXPECT_EQ(figures.survived, figures.tried);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SetVariablePowerLoss,
    ::testing::Values(Scenario{"create", PopulateFew, u"NewOne", std::string("fresh value")},
                      Scenario{"update", PopulateFew, u"Keep2", std::string("changed value")},
                      Scenario{"update of a chained variable", PopulateFew, u"Counter",
                               std::string("next")},
                      Scenario{"append", PopulateFew, u"Keep2", std::string("+more"), true},
                      Scenario{"append to a chained variable", PopulateFew, u"Counter",
                               std::string("+tail"), true},
                      Scenario{"delete", PopulateFew, u"Keep3", std::nullopt},
                      Scenario{"update that reclaims into the backup area", PopulateNearlyFull,
                               u"Counter", std::string("after reclaim") + std::string(300, '!')},
                      Scenario{"create that reclaims into the backup area", PopulateNearlyFull,
                               u"Brand", std::string(400, 'b')}),
    [](const ::testing::TestParamInfo<Scenario> &param) {
      std::string name;
      for (const char *p = param.param.what; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

} // namespace
