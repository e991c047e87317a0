// The tool's files of variables: export --format json read back by import, with edits and
// with entries it cannot take, and the other firmware format's stores imported and exported,
// their key variables through custom key management with their time stamps. The stores are
// built here with the writer; the package's own stores are in smmvars_ovmf_test.cpp.
#include <nlohmann/json.hpp>

#include "efi/guids.h"
#include "efi/signature_guids.h"
#include "host/edk2_varstore.h"
#include "tests/signature_list_builder.h"
#include "tests/smmvars_cli_fixture.h"

namespace cli_test {
namespace {

using nlohmann::json;
// The text form of EFI_IMAGE_SECURITY_DATABASE_GUID, needed where ValueOf looks up db through the
// command line.
constexpr const char *kDatabase = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F";

// Image and ExportJson go through the tool's own commands, so the tests see what a user would: an
// image is made, filled by set or import, then read back as an export.
class SmmvarsTransfer : public SmmvarsCli {
public:
  fs::path Image(const std::string &name) const {
    const fs::path image = Path(name);
    Ok({"create", image.string(), "--size", "0x20000", "--backup"});
    return image;
  }
  // Each call overwrites export.json, but the returned value is parsed from it and stays valid, so
  // a test can hold exports from before and after a change.
  json ExportJson(const fs::path &image) const {
    const fs::path file = Path("export.json");
    Ok({"export", image.string(), file.string(), "--format", "json"});
    return json::parse(ReadText(file));
  }
  // Finds the first entry by name alone, whatever its GUID, and gives nullptr if there is none.
  // The pointer leads into `list`, so it must not outlive the list or a change to its elements.
  static const json *Entry(const json &list, const std::string &name) {
    for (const json &entry : list) {
      if (entry.value("name", "") == name) {
        return &entry;
      }
    }
    return nullptr;
  }
};

// A year of 0 means no time stamp: the month, day and hour are then zeroed too, whatever `month`
// says. Otherwise the day is 2 and the hour 3, so (2024, 5) gives 2024-05-02T03:00:00Z in an
// export.
Edk2Variable Variable(std::u16string name, const EFI_GUID &guid, UINT32 attributes,
                      std::vector<UINT8> data, UINT16 year = 0, UINT8 month = 1) {
  Edk2Variable v;
  v.name = std::move(name);
  v.guid = guid;
  v.attributes = attributes;
  v.data = std::move(data);
  v.timeStamp.Year = year;
  v.timeStamp.Month = year == 0 ? 0 : month;
  v.timeStamp.Day = year == 0 ? 0 : 2;
  v.timeStamp.Hour = year == 0 ? 0 : 3;
  return v;
}

// Lower case, two digits a byte, the form the tool prints data in: 0xAB gives b >> 4 = 10, 'a',
// then b & 15 = 11, 'b'.
std::string Hex(const std::vector<UINT8> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (UINT8 b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// One signature list with a single SHA-256 entry of 32 equal bytes. Lists of different `fill` have
// the same size and layout, so tests can change a key's data while keeping it well formed.
std::vector<UINT8> HashList(UINT8 fill) {
  return testkit::SignatureList({EFI_CERT_SHA256_GUID, {testkit::Filled(32, fill)}});
}

// Follows one file through export, edit, dry run, import and a second import. Each of Kept,
// Changed, Gone and Fresh ends differently, so the report's counts can be told apart.
TEST_F(SmmvarsTransfer, AJsonFileEditedByHandIsImportedEntryByEntry) {
  const fs::path image = Image("a.img");
  Set(image, "Kept", "0102");
  Set(image, "Changed", "aabb", "NV,BS,RT");
  Set(image, "Gone", "ff");
  json list = ExportJson(image);
  const json *changed = Entry(list, "Changed");
  ASSERT_NE(changed, nullptr) << list.dump();
  EXPECT_EQ((*changed)["data"], "aabb");
  EXPECT_EQ((*changed)["attribute_names"], json({"NV", "BS", "RT"}));
  EXPECT_FALSE(changed->contains("time_stamp")) << "not an authenticated variable";
  // The same entries as list --json shows.
  EXPECT_EQ(json::parse(Ok({"list", image.string(), "--json"}).out), list);

  // Edited: new data, attributes by name alone, a new entry, one entry removed.
  for (json &entry : list) {
    if (entry["name"] == "Changed") {
      entry["data"] = "ccddee";
      entry.erase("attributes"); // the names alone say them
    }
  }
  // The reverse of the edit to Changed: a number without names. 3 is NV (1) plus BS (2).
  list.push_back({{"name", "Fresh"}, {"guid", kVendor}, {"attributes", 3}, {"data", "07"}});
  // Leaving Gone out of the file does nothing by itself; it is --delete that removes variables the
  // file does not list.
  list.erase(
      std::remove_if(list.begin(), list.end(), [](const json &e) { return e["name"] == "Gone"; }),
      list.end());
  const fs::path edited = Path("edited.json");
  std::ofstream(edited) << list.dump(1);

  const std::vector<UINT8> before = ReadBytes(image);
  const Result dry = Run({"import", image.string(), edited.string(), "--delete", "--dry-run"});
  EXPECT_EQ(dry.exit, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("would be deleted"), std::string::npos) << dry.out;
  EXPECT_EQ(ReadBytes(image), before) << "a dry run saves nothing";

  const Result r = Run({"import", image.string(), edited.string(), "--delete", "--json"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  const json report = json::parse(r.out);
  // Fresh is created, Changed updated and Gone deleted. Kept has the same data as before and adds
  // to none of these.
  EXPECT_EQ(report["created"], 1);
  EXPECT_EQ(report["updated"], 1);
  EXPECT_EQ(report["deleted"], 1);
  EXPECT_EQ(ValueOf(image, "Changed"), "ccddee");
  EXPECT_EQ(ValueOf(image, "Fresh"), "07");
  EXPECT_EQ(ValueOf(image, "Kept"), "0102");
  EXPECT_EQ(ValueOf(image, "Gone"), "Not Found");
  // Held in a variable because the pointers Entry returns lead into it.
  const json again = ExportJson(image);
  ASSERT_NE(Entry(again, "Changed"), nullptr);
  // The number was erased from the file, so 7 can come only from the names: NV (1) + BS (2) + RT
  // (4).
  EXPECT_EQ((*Entry(again, "Changed"))["attributes"], 7);
  EXPECT_EQ((*Entry(again, "Changed"))["data"], "ccddee");
  // Imported again, nothing changes.
  const json second = json::parse(Ok({"import", image.string(), edited.string(), "--json"}).out);
  EXPECT_EQ(second["unchanged"], list.size());
}

TEST_F(SmmvarsTransfer, EntriesThatNameNoVariableAreSkippedWithTheReason) {
  const fs::path image = Image("a.img");
  struct Case {
    json entry;
    const char *reason;
  };
  // Each entry is broken in one way, and `reason` is a fragment of the words expected for it. A1
  // lacks data; A7 gives 7 as its number but names that add up to 3, so neither can be preferred.
  const Case cases[] = {
      {json::array(), "not an object"},
      {{{"name", "A1"}, {"guid", kVendor}, {"attributes", 7}}, "needs \"name\", \"guid\" and"},
      {{{"name", "A2"}, {"guid", "not-a-guid"}, {"attributes", 7}, {"data", "00"}}, "registry"},
      {{{"name", "A3"}, {"guid", kVendor}, {"attributes", 7}, {"data", "0g"}}, "hex digits"},
      {{{"name", ""}, {"guid", kVendor}, {"attributes", 7}, {"data", "00"}}, "at least one"},
      {{{"name", "A4"}, {"guid", kVendor}, {"data", "00"}}, "needs \"attributes\" or"},
      {{{"name", "A5"}, {"guid", kVendor}, {"attributes", -1}, {"data", "00"}}, "32-bit"},
      {{{"name", "A6"}, {"guid", kVendor}, {"attribute_names", {"NV", "XX"}}, {"data", "00"}},
       "is not a list of"},
      {{{"name", "A7"},
        {"guid", kVendor},
        {"attributes", 7},
        {"attribute_names", {"NV", "BS"}},
        {"data", "00"}},
       "disagree"},
  };
  json list = json::array();
  for (const Case &c : cases) {
    list.push_back(c.entry);
  }
  // Placed after the bad entries, to show that a skipped entry does not stop the ones behind it.
  list.push_back({{"name", "Good"}, {"guid", kVendor}, {"attributes", 3}, {"data", "01"}});
  const fs::path file = Path("bad.json");
  std::ofstream(file) << list.dump();
  const Result r = Run({"import", image.string(), file.string(), "--json"});
  EXPECT_EQ(r.exit, 1) << "an import that skips anything is incomplete";
  const json report = json::parse(r.out);
  // The report has one step per entry, in file order, which lets steps[i] be matched with
  // cases[i]. The size must be asserted first, since indexing a const array past its end is
  // undefined.
  ASSERT_EQ(report["steps"].size(), std::size(cases) + 1) << r.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].entry.dump());
    const json &step = report["steps"][i];
    EXPECT_EQ(step["action"], "skipped");
    EXPECT_NE(step["reason"].get<std::string>().find(cases[i].reason), std::string::npos)
        << step["reason"];
  }
  EXPECT_EQ(report["created"], 1);
  EXPECT_EQ(ValueOf(image, "Good"), "01");
  // A file that is no list of variables is refused before the image is opened.
  std::ofstream(Path("object.json")) << "{\"name\": 1}";
  const Result object = Run({"import", image.string(), Path("object.json").string()});
  EXPECT_EQ(object.exit, 1);
  EXPECT_NE(object.err.find("not a JSON array"), std::string::npos) << object.err;
}

TEST_F(SmmvarsTransfer, KeysOfTheOtherFormatAreEnrolledWithTheirTimeStamps) {
  // 0x27 is NV, BS and RT (0x07) plus time-based authenticated write access (0x20). BootOrder
  // lacks that bit and gets no time stamp.
  const std::vector<Edk2Variable> variables = {
      Variable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, HashList(1), 2024, 5),
      Variable(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, HashList(2), 2023, 7),
      Variable(u"BootOrder", EFI_GLOBAL_VARIABLE, 0x07, {1, 0}),
      // Private authenticated: bound to a signer the store does not name.
      Variable(u"certdb", EFI_GLOBAL_VARIABLE, 0x27, {4, 0, 0, 0}),
  };
  std::string error;
  const auto store = WriteEdk2VarStore(variables, 0x20000, &error);
  ASSERT_TRUE(store) << error;
  const fs::path fd = Path("vars.fd");
  WriteBytes(fd, *store);
  const fs::path image = Image("a.img");
  const Result r = Run({"import", image.string(), "--from-edk2", fd.string(), "--json"});
  // The skipped certdb makes the import incomplete, hence 1, although the other three variables
  // are written.
  EXPECT_EQ(r.exit, 1) << r.out << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(report["created"], 3);
  EXPECT_EQ(report["skipped"], 1);
  EXPECT_EQ(ValueOf(image, "db", kDatabase), Hex(HashList(1)));
  const json list = ExportJson(image);
  ASSERT_NE(Entry(list, "db"), nullptr);
  EXPECT_EQ((*Entry(list, "db"))["time_stamp"], "2024-05-02T03:00:00Z");
  EXPECT_EQ((*Entry(list, "dbx"))["time_stamp"], "2023-07-02T03:00:00Z");

  // A store whose db is older than the image's, with other data: custom mode deletes the
  // stored db and enrols the store's, with the store's stamp.
  std::vector<Edk2Variable> older = {
      Variable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, HashList(3), 2020, 1)};
  WriteBytes(fd, *WriteEdk2VarStore(older, 0x20000, &error));
  report = json::parse(Ok({"import", image.string(), "--from-edk2", fd.string(), "--json"}).out);
  // Deleting the old db and enrolling the new one counts as a single update.
  EXPECT_EQ(report["updated"], 1);
  EXPECT_EQ(ValueOf(image, "db", kDatabase), Hex(HashList(3)));
  // The stamp goes back from 2024 to 2020. The exported list is a temporary that lasts to the end
  // of this statement, long enough for the pointer from Entry.
  EXPECT_EQ((*Entry(ExportJson(image), "db"))["time_stamp"], "2020-01-02T03:00:00Z");

  // Back to the other format: each variable with its data, attributes and time stamp.
  const fs::path out = Path("out.fd");
  // 131072 is 0x20000 in decimal, the size the source store was built with.
  Ok({"export", image.string(), out.string(), "--format", "edk2", "--size", "131072"});
  const auto exported = ReadEdk2VarStore(ReadBytes(out), &error);
  ASSERT_TRUE(exported) << error;
  EXPECT_EQ(exported->fvLength, 131072u);
  const Edk2Variable *db = exported->Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  const Edk2Variable *dbx = exported->Find(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID);
  const Edk2Variable *bootOrder = exported->Find(u"BootOrder", EFI_GLOBAL_VARIABLE);
  // Find gives pointers that may be null, and they are dereferenced below.
  ASSERT_TRUE(db && dbx && bootOrder);
  EXPECT_EQ(db->data, HashList(3));
  EXPECT_EQ(db->attributes, 0x27u);
  EXPECT_EQ(db->timeStamp.Year, 2020);
  // The second store held db alone, so dbx keeps the stamp of the first import: an import without
  // --delete leaves variables it does not mention.
  EXPECT_EQ(dbx->timeStamp.Year, 2023);
  EXPECT_EQ(dbx->timeStamp.Month, 7);
  EXPECT_EQ(bootOrder->data, (std::vector<UINT8>{1, 0}));
  // A size the firmware's division cannot make is refused.
  const Result odd =
      Run({"export", image.string(), out.string(), "--format", "edk2", "--size", "0x7000"});
  EXPECT_EQ(odd.exit, 1);
  EXPECT_NE(odd.err.find("cannot be divided"), std::string::npos) << odd.err;
}

// The key gets in through --from-edk2, then the same variable comes back as JSON with other data.
// That path does not use custom mode, so the change is skipped and the stored key must survive.
TEST_F(SmmvarsTransfer, AJsonImportRefusesAChangedKeyWithItsReason) {
  const std::vector<Edk2Variable> variables = {
      Variable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, HashList(1), 2024, 5)};
  std::string error;
  const fs::path fd = Path("vars.fd");
  WriteBytes(fd, *WriteEdk2VarStore(variables, 0x20000, &error));
  const fs::path image = Image("a.img");
  Ok({"import", image.string(), "--from-edk2", fd.string()});
  json list = ExportJson(image);
  for (json &entry : list) {
    if (entry["name"] == "db") {
      // Still a well-formed list, so the entry is not turned away for its contents.
      entry["data"] = Hex(HashList(9));
    }
  }
  const fs::path file = Path("keys.json");
  std::ofstream(file) << list.dump();
  const Result r = Run({"import", image.string(), file.string(), "--json"});
  EXPECT_EQ(r.exit, 1);
  const json report = json::parse(r.out);
  // Without this flag the test would pass on a report that has no step for db at all.
  bool seen = false;
  for (const json &step : report["steps"]) {
    if (step["name"] == "db") {
      seen = true;
      EXPECT_EQ(step["action"], "skipped");
      EXPECT_NE(step["reason"].get<std::string>().find("signed descriptor"), std::string::npos);
    }
  }
  EXPECT_TRUE(seen) << r.out;
  EXPECT_EQ(ValueOf(image, "db", kDatabase), Hex(HashList(1)));
}

// A write the driver refuses says why, whichever source it came from: a JSON entry written at
// runtime, and a key the other format's store enrols through custom mode, whose words are
// those of the unsigned descriptor sent (not of the bare data).
TEST_F(SmmvarsTransfer, RefusedWritesFromFilesCarryTheDriversReason) {
  struct Case {
    const char *source;
    const char *name;
    const char *status;
    const char *reason;
  };
  // In the JSON case attributes 6 are BS (2) and RT (4), so NV is missing. In the other, db holds
  // three bytes, fewer than the 28 of an EFI_SIGNATURE_LIST header.
  const Case cases[] = {
      {"json", "Vol", "Invalid Parameter", "lack NV"},
      {"edk2", "db", "Security Violation", "holds no whole EFI_SIGNATURE_LIST"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    // Each source gets its own image, so nothing from one case can affect the other.
    const fs::path image = Image(std::string(c.source) + ".img");
    fs::path file;
    std::vector<std::string> args = {"import", image.string()};
    // Converted to std::string so that the characters are compared, not the addresses of two
    // literals.
    if (std::string(c.source) == "json") {
      file = Path("refused.json");
      std::ofstream(file)
          << json::array({{{"name", c.name}, {"guid", kVendor}, {"attributes", 6}, {"data", "76"}}})
                 .dump();
      args.push_back(file.string());
    } else {
      // Not a signature list: the driver takes no such db, in custom mode or any other.
      const std::vector<Edk2Variable> variables = {
          Variable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, {1, 2, 3}, 2024, 5)};
      std::string error;
      const auto store = WriteEdk2VarStore(variables, 0x20000, &error);
      ASSERT_TRUE(store) << error;
      file = Path("refused.fd");
      WriteBytes(file, *store);
      args.insert(args.end(), {"--from-edk2", file.string()});
    }
    args.push_back("--json");
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    const json report = json::parse(r.out);
    const auto step = std::find_if(report["steps"].begin(), report["steps"].end(),
                                   [&](const json &s) { return s["name"] == c.name; });
    // Must stop the test here, as the checks below dereference the iterator.
    ASSERT_NE(step, report["steps"].end()) << r.out;
    // "refused" comes with the status the write got, unlike "skipped", which the tests above
    // expect for entries the import does not take.
    EXPECT_EQ((*step)["action"], "refused") << r.out;
    EXPECT_EQ((*step)["status"], c.status) << r.out;
    // Checked first because get<std::string>() throws on a value that is not a string.
    ASSERT_TRUE((*step)["reason"].is_string()) << r.out;
    EXPECT_NE((*step)["reason"].get<std::string>().find(c.reason), std::string::npos) << r.out;
  }
}

} // namespace
} // namespace cli_test
