// The smmvars command-line tool, run as a program on temporary images: creating, writing,
// reading and measuring images through the driver's write path, the exit statuses, usage
// errors that never touch the image, backup areas that reclaim switches between, and power
// cuts after which the next command sees the old or the new value.
#include <algorithm>
#include <cstring>
#include <map>

#include "efi/guids.h"
#include "efi/le.h"
#include "store/area_header.h"
#include "store/area_image.h"
#include "store/flash_store.h"
#include "tests/smmvars_cli_fixture.h"

namespace {

using namespace cli_test;

// A figure of the readable `info` output: the number after the label at a line start.
std::uint64_t InfoFigure(const std::string &text, const std::string &label) {
  const size_t at = text.find("\n  " + label + " ");
  EXPECT_NE(at, std::string::npos) << label << " missing in\n" << text;
  if (at == std::string::npos) {
    return 0;
  }
  return std::stoull(text.substr(at + 3 + label.size()));
}

// ---- create -------------------------------------------------------------------------------

// The header must be one that firmware image tools accept: both checksums, the block map,
// the file that covers the area, the committed state; everything after it erased.
void ExpectFreshArea(const std::vector<std::uint8_t> &bytes, size_t offset, size_t area) {
  const std::uint8_t *a = bytes.data() + offset;
  ASSERT_EQ(HeaderEnd(a), 72u);
  EXPECT_EQ(ReadU64(a + 32), area);
  std::uint16_t sum = 0;
  for (size_t i = 0; i < 72; i += 2) {
    sum = static_cast<std::uint16_t>(sum + ReadU16(a + i));
  }
  EXPECT_EQ(sum, 0) << "firmware-volume header checksum";
  EXPECT_EQ(0, std::memcmp(a + 16, &EFI_FIRMWARE_FILE_SYSTEM2_GUID, 16));
  EXPECT_EQ(ReadU32(a + 56), area / 4096);
  EXPECT_EQ(ReadU32(a + 60), 4096u);
  EXPECT_EQ(ReadU64(a + 64), 0u) << "block map terminator";
  const std::uint8_t *file = a + 72;
  EXPECT_EQ(0, std::memcmp(file, &STORE_AREA_FILE_GUID, 16));
  EXPECT_EQ(file[18], 0x01) << "EFI_FV_FILETYPE_RAW";
  EXPECT_EQ(ReadU24(file + 20), area - 72);
  std::uint8_t fileSum = 0;
  for (size_t i = 0; i < 24; ++i) {
    if (i != 17 && i != 23) { // the file checksum and State are outside the header sum
      fileSum = static_cast<std::uint8_t>(fileSum + file[i]);
    }
  }
  EXPECT_EQ(fileSum, 0) << "file header checksum";
  EXPECT_EQ(file[17], 0xAA);
  EXPECT_EQ(file[23], STORE_AREA_STATE_COMMITTED);
  for (size_t i = STORE_AREA_HEADER_SIZE; i < area; ++i) {
    ASSERT_EQ(a[i], 0xFF) << "byte " << i << " of the area is not erased";
  }
}

TEST_F(SmmvarsCli, CreateMakesFormattedAreas) {
  const struct {
    const char *label;
    std::vector<std::string> options;
    size_t area;
    bool backup;
  } cases[] = {
      {"default size", {}, 0x30000, false},
      {"hex size", {"--size", "0x8000"}, 0x8000, false},
      {"decimal size", {"--size", "16384"}, 0x4000, false},
      {"backup", {"--size", "0x4000", "--backup"}, 0x4000, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path image = Path(std::string(c.label) + ".img");
    std::vector<std::string> args = {"create", image.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // One area is reclaimed in place, so a power cut in a reclaim can lose variables: create
    // says so in one line.
    const std::string note = Ok(args).err;
    EXPECT_EQ(note, c.backup ? ""
                             : "smmvars: note: " + image.string() +
                                   " has one store area: a power cut during a reclaim can lose "
                                   "variables (--backup adds a second area that keeps them)\n");
    const auto bytes = ReadBytes(image);
    ASSERT_EQ(bytes.size(), (c.backup ? 2 : 1) * c.area);
    ExpectFreshArea(bytes, 0, c.area);
    if (c.backup) {
      for (size_t i = c.area; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], 0xFF) << "backup area byte " << i - c.area;
      }
    }
    // The driver opens it as an empty store of that size.
    const Result info = Ok({"info", image.string(), "--json"});
    EXPECT_EQ(JsonValue(info.out, "status"), "Success");
    EXPECT_EQ(JsonNumber(info.out, "maximum_storage_size"), c.area);
    EXPECT_EQ(Ok({"list", image.string(), "--json"}).out, "[]\n");
  }
}

// --backup states a layout of two areas: refused, with what is true, for a file that cannot
// hold two or whose header declares one.
TEST_F(SmmvarsCli, BackupIsRefusedForAFileThatIsOneArea) {
  const fs::path headerless = Path("zeros.img");
  WriteBytes(headerless, std::vector<std::uint8_t>(0x3000, 0));
  const fs::path oneArea = Path("one.img");
  Ok({"create", oneArea.string(), "--size", "0x8000"});
  const struct {
    fs::path image;
    std::string message;
  } cases[] = {
      {headerless, "12288 bytes cannot hold two areas of whole 4 KiB blocks (--backup)"},
      {oneArea, "its store area header declares one area of 0x8000 bytes, so --backup (two "
                "areas of 0x4000) does not fit it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.image.string());
    const std::vector<std::uint8_t> before = ReadBytes(c.image);
    const Result r = Run({"set", c.image.string(), "X", "--guid", kVendor, "--attributes", "NV,BS",
                          "--data", "01", "--backup", "--repair"});
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_EQ(r.err, "smmvars: " + c.image.string() + ": " + c.message + "\n");
    EXPECT_TRUE(ReadBytes(c.image) == before);
  }
}

TEST_F(SmmvarsCli, CreateKeepsAnExistingFileUnlessForced) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string(), "--size", "0x4000"});
  Set(image, "Keep", "01");
  const auto before = ReadBytes(image);
  EXPECT_EQ(Run({"create", image.string(), "--size", "0x4000"}).exit, 1);
  EXPECT_EQ(ReadBytes(image), before);
  Ok({"create", image.string(), "--size", "0x4000", "--force"});
  EXPECT_EQ(ValueOf(image, "Keep"), "Not Found");
}

// ---- set, get, list, delete, info ---------------------------------------------------------

TEST_F(SmmvarsCli, RoundTripThroughTheDriver) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string()});
  const std::uint64_t freshRemaining =
      JsonNumber(Ok({"info", image.string(), "--json"}).out, "remaining_storage_size");

  Result r = Ok(
      {"set", image.string(), "Timeout", "--attributes", "NV,BS,RT", "--data", "0500", "--json"});
  EXPECT_EQ(JsonValue(r.out, "status"), "Success") << r.out;
  // A create programs its record and erases nothing.
  EXPECT_GT(JsonNumber(r.out, "program_ops"), 0u);
  EXPECT_GT(JsonNumber(r.out, "bytes_programmed"), 2u);
  EXPECT_EQ(JsonNumber(r.out, "erase_ops"), 0u);
  EXPECT_EQ(JsonNumber(r.out, "bytes_erased"), 0u);
  const fs::path dataFile = Path("data.bin");
  WriteBytes(dataFile, {'q', 'u', 'i', 'e', 't', 0});
  Ok({"set", image.string(), "FanMode", "--guid", kVendor, "--attributes", "0x03", "--data-file",
      dataFile.string()});
  // A name with characters above 0xFF is stored as UCS-2 and found again by the same text.
  Ok({"set", image.string(), "Файл", "--guid", kVendor, "--attributes", "3", "--data", "aa"});

  r = Ok({"get", image.string(), "Timeout", "--json"});
  EXPECT_EQ(JsonValue(r.out, "status"), "Success");
  EXPECT_EQ(JsonNumber(r.out, "attributes"), 7u);
  EXPECT_EQ(JsonNumber(r.out, "size"), 2u);
  EXPECT_EQ(JsonValue(r.out, "data"), "0500");
  EXPECT_EQ(ValueOf(image, "FanMode"), "717569657400");
  EXPECT_EQ(ValueOf(image, "Файл"), "aa");

  r = Ok({"list", image.string(), "--json"});
  EXPECT_NE(
      r.out.find("{\"name\": \"Timeout\", \"guid\": \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\""),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"name\": \"FanMode\", \"guid\": \"" + std::string(kVendor) + "\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"\\u0424\\u0430\\u0439\\u043b\""), std::string::npos) << r.out;
  r = Ok({"list", image.string()});
  EXPECT_NE(r.out.find("3 variables"), std::string::npos) << r.out;

  r = Ok({"info", image.string(), "--json"});
  EXPECT_EQ(JsonValue(r.out, "status"), "Success");
  EXPECT_EQ(JsonNumber(r.out, "maximum_storage_size"), 0x30000u);
  const std::uint64_t remaining = JsonNumber(r.out, "remaining_storage_size");
  EXPECT_LT(remaining, freshRemaining);
  EXPECT_EQ(JsonNumber(r.out, "maximum_variable_size"), 0xFFFFu - 26);
  // The text says what the driver's remaining storage counts, beside the free space as the
  // store stands, and gives the same figure.
  r = Ok({"info", image.string()});
  EXPECT_NE(r.out.find("  remaining storage size  " +
                       std::string(10 - std::to_string(remaining).size(), ' ') +
                       std::to_string(remaining) +
                       "  free after a reclaim, less 16 bytes for one more GuidTable entry\n"),
            std::string::npos)
      << r.out;

  r = Ok({"delete", image.string(), "Timeout", "--json"});
  // A deletion programs one byte, the record's flags, in one page program of 0.7 ms.
  EXPECT_EQ(r.out, "{\"status\": \"Success\", \"flash\": {\"program_ops\": 1, "
                   "\"bytes_programmed\": 1, \"erase_ops\": 0, \"bytes_erased\": 0, "
                   "\"busy_ms\": 0.7}}\n");
  EXPECT_EQ(ValueOf(image, "Timeout", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"), "Not Found");
  r = Run({"get", image.string(), "Timeout"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("Not Found"), std::string::npos) << r.err;
  // A deleted variable's records stay in the area but are not counted as used.
  EXPECT_GT(JsonNumber(Ok({"info", image.string(), "--json"}).out, "remaining_storage_size"),
            remaining);

  // Failures of the operation exit 1 with the driver's status.
  r = Run({"delete", image.string(), "Timeout", "--json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "{\"status\": \"Not Found\", \"reason\": \"there is no Timeout under "
                   "EFI_GLOBAL_VARIABLE 8BE4DF61-93CA-11D2-AA0D-00E098032B8C to delete\", "
                   "\"flash\": {\"program_ops\": 0, \"bytes_programmed\": 0, \"erase_ops\": 0, "
                   "\"bytes_erased\": 0, \"busy_ms\": 0.0}}\n");
  r = Run({"set", image.string(), "Timeout", "--attributes", "NV,BS", "--data", "0100", "--json"});
  EXPECT_EQ(r.exit, 1) << "Timeout must carry exactly NV,BS,RT";
  EXPECT_EQ(JsonValue(r.out, "status"), "Invalid Parameter");
  r = Run({"info", image.string(), "--attributes", "RT", "--json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "{\"status\": \"Invalid Parameter\"}\n");
}

TEST_F(SmmvarsCli, AttributesAndDataForms) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string(), "--size", "0x8000"});
  const struct {
    const char *text;
    std::uint64_t reported;
  } forms[] = {{"3", 3}, {"0x03", 3}, {"NV,BS", 3}, {"bs,nv", 3}, {"NV,BS,RT", 7}, {"0x7", 7}};
  int n = 0;
  for (const auto &form : forms) {
    SCOPED_TRACE(form.text);
    const std::string name = "Var" + std::to_string(n++);
    Ok({"set", image.string(), name, "--guid", kVendor, "--attributes", form.text, "--data", "01"});
    const Result r = Ok({"get", image.string(), name, "--guid", kVendor, "--json"});
    EXPECT_EQ(JsonNumber(r.out, "attributes"), form.reported);
  }
  // Appending adds to the data; an empty --data is DataSize 0, which deletes.
  Set(image, "Log", "0102");
  Set(image, "Log", "03", "NV,BS,AP");
  EXPECT_EQ(ValueOf(image, "Log"), "010203");
  Set(image, "Log", "");
  EXPECT_EQ(ValueOf(image, "Log"), "Not Found");
}

TEST_F(SmmvarsCli, InfoAccountsForEveryByte) {
  const fs::path image = Path("store.img");
  const std::uint64_t size = 0x8000;
  Ok({"create", image.string(), "--size", std::to_string(size)});
  struct Figures {
    std::uint64_t live, superseded, free;
  };
  const auto figures = [&] {
    const std::string text = Ok({"info", image.string()}).out;
    const Figures f{InfoFigure(text, "live"), InfoFigure(text, "superseded"),
                    InfoFigure(text, "free")};
    EXPECT_EQ(InfoFigure(text, "header") + f.live + f.superseded + InfoFigure(text, "damaged") +
                  f.free + InfoFigure(text, "GuidTable"),
              size)
        << text;
    return f;
  };
  Figures f = figures();
  EXPECT_EQ(f.live, 0u);
  EXPECT_EQ(f.superseded, 0u);
  EXPECT_EQ(f.free, size - STORE_AREA_HEADER_SIZE);

  Set(image, "A", "11223344");
  const std::uint64_t first = figures().live; // one full record
  EXPECT_GT(first, 4u);
  const std::uint64_t update = 10 + 4; // a data-only record: header and data
  Set(image, "A", "55667788");
  f = figures();
  EXPECT_EQ(f.live, first + update) << "first record and latest instance";
  EXPECT_EQ(f.superseded, 0u);
  Set(image, "A", "99aabbcc");
  f = figures();
  EXPECT_EQ(f.live, first + update);
  EXPECT_EQ(f.superseded, update) << "the instance in between";
  Ok({"delete", image.string(), "A", "--guid", kVendor});
  f = figures();
  EXPECT_EQ(f.live, 0u);
  EXPECT_EQ(f.superseded, first + 2 * update);
}

// ---- errors -------------------------------------------------------------------------------

TEST_F(SmmvarsCli, UsageErrorsExitTwoAndLeaveTheImageUnchanged) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string(), "--size", "0x4000"});
  Set(image, "Keep", "01");
  const std::string img = image.string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", img},
      {"set", img},
      {"set", img, "X", "--data", "01"},
      {"set", img, "X", "--attributes", "NV,XX", "--data", "01"},
      {"set", img, "X", "--attributes", "0x100000000", "--data", "01"},
      {"set", img, "X", "--attributes", "", "--data", "01"},
      {"set", img, "X", "--attributes", "3"},
      {"set", img, "X", "--attributes", "3", "--data", "01", "--data-file", img},
      {"set", img, "X", "--attributes", "3", "--data", "abc"},
      {"set", img, "X", "--attributes", "3", "--data", "zz"},
      {"set", img, "\xF0\x9F\x98\x80", "--attributes", "3", "--data", "01"},
      {"set", img, "\xC3", "--attributes", "3", "--data", "01"},
      {"set", img, "X", "--guid", "not-a-guid", "--attributes", "3", "--data", "01"},
      {"set", img, "X", "--attributes", "3", "--data", "01", "--power-cut-after", "0"},
      {"set", img, "X", "--attributes", "3", "--data", "01", "--config", "8"},
      {"set", img, "X", "--attributes", "3", "--data", "01", "--size", "0x4000"},
      {"set", img, "X", "--attributes", "3", "--data", "01", "--bogus"},
      {"set", img, "X", "--attributes", "3", "--data"},
      {"set", img, "X", "--attributes", "3", "--data", "01", "--json", "--json"},
      {"delete", img},
      {"delete", img, "Keep", "--attributes", "3"},
      {"list", img, "--power-cut-after", "1"},
      {"get", img, "Keep", "extra"},
      {"info", img, "--attributes", "12abc"},
      {"create", img, "--force", "--size", "0x1234"},
      {"create", img, "--force", "--size", "0"},
      {"create", img, "--force", "--size", "0x2000000"},
      {"create", img, "--force", "--repair"},
      {"get", img, ""},
      {"set", img, "", "--attributes", "3", "--data", "01"},
      {"delete", img, ""},
      {"list", img, "--repair"},
      {"info", img, "--backup"},
      {"list", img, "--version"},
  };
  const auto before = ReadBytes(image);
  for (const auto &args : cases) {
    SCOPED_TRACE(Shown(args));
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
    ASSERT_EQ(ReadBytes(image), before);
  }
  EXPECT_EQ(ValueOf(image, "Keep"), "01");
}

// A file of bare NVAR records, without a store area header and of any size, is read in
// place: records from byte 0, the GuidTable at its end.
TEST_F(SmmvarsCli, BareRecordFilesAreReadWithoutAHeader) {
  std::vector<std::uint8_t> bytes(0x300, 0xFF);
  const std::vector<std::uint8_t> record = {'N', 'V', 'A', 'R', 19,  0, 0xFF, 0xFF, 0xFF, 0x83,
                                            0,   'L', 'a', 'n', 'g', 0, 'e',  'n',  'g'};
  std::copy(record.begin(), record.end(), bytes.begin());
  const std::uint8_t global[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                   0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  std::copy(global, global + 16, bytes.end() - 16);
  const fs::path image = Path("bare.img");
  WriteBytes(image, bytes);
  const Result list = Ok({"list", image.string(), "--json"});
  EXPECT_NE(list.out.find("\"name\": \"Lang\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"data\": \"656e67\""), std::string::npos) << list.out;
  const Result get = Ok({"get", image.string(), "Lang", "--json"});
  EXPECT_EQ(JsonValue(get.out, "status"), "Success");
  EXPECT_EQ(JsonNumber(get.out, "attributes"), 7u);
  EXPECT_EQ(ReadBytes(image), bytes) << "reading never changes the file";
}

TEST_F(SmmvarsCli, ReadCommandsNeverRepairButWritesDo) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string(), "--size", "0x4000"});
  Set(image, "Keep", "01");
  // Stored state 0xF8 (logical 7: data valid, not yet marked) is upgraded by a reload that
  // may repair, and left alone by one that may not.
  auto bytes = ReadBytes(image);
  const size_t stateByte = 72 + 23;
  bytes[stateByte] = 0xF8;
  WriteBytes(image, bytes);
  Ok({"list", image.string()});
  Ok({"get", image.string(), "Keep", "--guid", kVendor});
  Ok({"info", image.string()});
  EXPECT_EQ(ReadBytes(image), bytes);
  Set(image, "Other", "02");
  EXPECT_EQ(ReadBytes(image)[stateByte], 0xF0);
  EXPECT_EQ(ValueOf(image, "Keep"), "01");
}

// ---- backup areas and power cuts ----------------------------------------------------------

// Logical state of the area at `offset` of the image file.
std::uint8_t StateAt(const std::vector<std::uint8_t> &bytes, size_t offset) {
  return AreaState(bytes.data() + offset);
}

TEST_F(SmmvarsCli, BackupImageReclaimsAcrossAreas) {
  const fs::path image = Path("store.img");
  const size_t area = 0x4000;
  Ok({"create", image.string(), "--size", std::to_string(area), "--backup"});
  Set(image, "KeepA", "aa");
  Set(image, "KeepB", "bbbb");
  Set(image, "Gone", "cc");
  Ok({"delete", image.string(), "Gone", "--guid", kVendor});
  // Fill with updates of a large variable until reclaim has moved the store to the backup
  // area and back again; after every write every variable still answers.
  int switches = 0;
  bool inSecond = false;
  std::string latest;
  for (int i = 0; i < 80 && switches < 2; ++i) {
    latest = HexOf(static_cast<std::uint8_t>(i), 1500);
    Set(image, "Big", latest);
    const auto bytes = ReadBytes(image);
    ASSERT_EQ(bytes.size(), 2 * area);
    const bool secondActive =
        AreaUsable(StateAt(bytes, area)) && (StateAt(bytes, 0) & EFI_FILE_DELETED) != 0;
    if (secondActive != inSecond) {
      ++switches;
      inSecond = secondActive;
      // The retired area keeps its header but is marked deleted; the new one is committed.
      EXPECT_EQ(StateAt(bytes, secondActive ? area : 0), 0x0F);
      EXPECT_NE(StateAt(bytes, secondActive ? 0 : area) & EFI_FILE_DELETED, 0);
    }
    ASSERT_EQ(ValueOf(image, "Big"), latest) << "after write " << i;
    ASSERT_EQ(ValueOf(image, "KeepA"), "aa");
    ASSERT_EQ(ValueOf(image, "KeepB"), "bbbb");
  }
  EXPECT_EQ(switches, 2) << "reclaim did not switch areas twice";
  EXPECT_EQ(ValueOf(image, "Gone"), "Not Found");
  const std::string info = Ok({"info", image.string()}).out;
  EXPECT_NE(info.find("two areas"), std::string::npos) << info;
  EXPECT_NE(info.find("active area at offset 0x0"), std::string::npos) << info;
}

// Runs `write` (a set or delete with --json) on a copy of `base` with a power cut at every
// operation in turn until the command finishes first; after each run `check`(n, finished)
// sees the image. Returns the number of erase and program operations of the write.
template <typename Check>
int ForEachPowerCut(const SmmvarsCli &test, const fs::path &base, const fs::path &image,
                    const std::vector<std::string> &write, Check check) {
  const auto original = ReadBytes(base);
  for (int n = 1; n <= 200; ++n) {
    SCOPED_TRACE("power cut at operation " + std::to_string(n));
    fs::copy_file(base, image, fs::copy_options::overwrite_existing);
    std::vector<std::string> args = write;
    args.insert(args.end(), {"--power-cut-after", std::to_string(n), "--json"});
    const Result r = test.Run(args);
    const auto cut = JsonValue(r.out, "power_cut");
    EXPECT_TRUE(cut == "true" || cut == "false") << r.out << r.err;
    EXPECT_EQ(r.exit == 0, JsonValue(r.out, "status") == "Success") << r.out;
    const bool finished = cut != "true";
    if (finished) {
      EXPECT_EQ(r.exit, 0) << r.out;
    } else if (n > 1) {
      // The operations before the cut were made, and the file holds them.
      EXPECT_NE(ReadBytes(image), original);
    }
    check(n, finished);
    if (finished) {
      return n - 1;
    }
  }
  ADD_FAILURE() << "the write never finished before the cut";
  return 0;
}

TEST_F(SmmvarsCli, PowerCutDuringAnUpdateLeavesTheOldOrTheNewValue) {
  const fs::path base = Path("base.img");
  const fs::path image = Path("store.img");
  Ok({"create", base.string(), "--size", "0x4000"});
  Set(base, "Keep", "4b");
  Set(base, "Value", "0100");
  Set(base, "Value", "0200");
  const std::vector<std::string> write = {
      "set", image.string(), "Value", "--guid", kVendor, "--attributes", "NV,BS", "--data", "0300"};
  std::map<int, std::string> after; // the value each cut left
  const int operations = ForEachPowerCut(*this, base, image, write, [&](int n, bool finished) {
    const std::string value = ValueOf(image, "Value");
    after[n] = value;
    if (finished) {
      EXPECT_EQ(value, "0300");
    }
    EXPECT_EQ(ValueOf(image, "Keep"), "4b");
    // The next write is the reboot: it must work and keep what the cut left.
    Set(image, "After", "01");
    EXPECT_EQ(ValueOf(image, "Value"), value);
  });
  ASSERT_GT(operations, 1);
  for (int n = 1; n <= operations; ++n) {
    const std::string &value = after[n];
    if (n == operations) {
      // The update ends by programming the three Next bytes of the latest instance. Torn,
      // they hold neither "none" nor a valid distance, so that record is no longer
      // well-formed and the chain ends one instance earlier: the format cannot make this
      // cut safe, and the variable reads its value before the old one.
      EXPECT_TRUE(value == "0200" || value == "0300" || value == "0100")
          << "cut on the link: " << value;
    } else {
      EXPECT_TRUE(value == "0200" || value == "0300") << "cut " << n << ": " << value;
    }
  }
}

TEST_F(SmmvarsCli, PowerCutDuringReclaimWithABackupAreaLosesNothing) {
  const fs::path base = Path("base.img");
  const fs::path image = Path("store.img");
  const size_t area = 0x4000;
  Ok({"create", base.string(), "--size", std::to_string(area), "--backup"});
  Set(base, "Keep", "4b4b");
  // Fill the first area until the next update of Big must reclaim into the backup area.
  const std::string next = HexOf(0xEE, 1500);
  std::string current;
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 40) << "the store never filled";
    current = HexOf(static_cast<std::uint8_t>(i), 1500);
    Set(base, "Big", current);
    fs::copy_file(base, image, fs::copy_options::overwrite_existing);
    Set(image, "Big", next);
    if (AreaUsable(StateAt(ReadBytes(image), area))) {
      break; // this update reclaims
    }
  }
  const std::vector<std::string> write = {
      "set", image.string(), "Big", "--guid", kVendor, "--attributes", "NV,BS", "--data", next};
  ForEachPowerCut(*this, base, image, write, [&](int, bool finished) {
    const std::string value = ValueOf(image, "Big");
    EXPECT_TRUE(value == current || value == next) << "value after the cut: " << value;
    if (finished) {
      EXPECT_EQ(value, next);
    }
    EXPECT_EQ(ValueOf(image, "Keep"), "4b4b");
  });
}

} // namespace
