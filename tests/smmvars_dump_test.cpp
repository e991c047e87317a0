// Stores inside whole flash dumps (locate, reading and writing only the store's bytes,
// choosing among several, refusing a firmware image without one), the record view, diff,
// and the store map rendered by a real SVG renderer.
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "efi/le.h"
#include "host/text.h"
#include "machine/smi_requests.h"
#include "store/area_image.h"
#include "tests/smmvars_cli_fixture.h"
#include "view/store_map.h"

namespace cli_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One MiB. A store is two areas, 0x10000 bytes, so one placed at 0xF0000 ends exactly at 0x100000,
// the last byte of the dump included.
constexpr std::uint64_t kDumpSize = 0x100000;
constexpr std::uint64_t kStoreOffset = 0xF0000; // a pair of 0x8000-byte areas at the end
constexpr std::uint64_t kAreaSize = 0x8000;

// A firmware volume that is not a store: the FFS2 file system, a valid checksum, no files.
void PutOtherVolume(Bytes *dump, std::uint64_t offset, std::uint64_t length) {
  // Starts from a real store area header, so the volume passes for a firmware volume; the edits
  // below then take away what would make it a store.
  WriteStoreAreaHeader(dump->data() + offset, length);
  // The volume header takes 72 bytes, and the first file's 24-byte header follows it directly.
  std::uint8_t *file = dump->data() + offset + 72;
  std::memset(file, 0xFF, 24); // no store file after the header
  // A different, still valid header: another attribute word and the checksum put right.
  WriteU32(dump->data() + offset + 44, 0x0004FEF7);
  // The checksum field at offset 50 lies inside the summed range, so it is zeroed before the sum
  // is taken; otherwise the old checksum would be counted in the new one.
  std::uint16_t sum = 0;
  WriteU16(dump->data() + offset + 50, 0);
  // The header is summed as 36 little-endian 16-bit words, wrapping at 0x10000.
  for (int i = 0; i < 72; i += 2) {
    sum = static_cast<std::uint16_t>(sum + ReadU16(dump->data() + offset + i));
  }
  // Stores the two's complement, so that all 36 words add up to 0 modulo 0x10000. A sum of 0x1234
  // gives 0xEDCC; a sum of 0 gives 0x10000, which the cast turns back into 0.
  WriteU16(dump->data() + offset + 50, static_cast<std::uint16_t>(0x10000 - sum));
}

// A flash dump: a descriptor signature, another firmware volume, padding, and `stores`
// copied in at their offsets.
Bytes Dump(const std::vector<std::pair<std::uint64_t, Bytes>> &stores) {
  // Everything not written below stays 0xFF, the value of erased flash.
  Bytes dump(kDumpSize, 0xFF);
  // This signature and the volume on the next line are what the tool counts as "1 other firmware
  // volume and a flash descriptor" when the dump has no store.
  WriteU32(dump.data() + 16, 0x0FF0A55A);
  PutOtherVolume(&dump, 0x10000, 0x20000);
  for (std::uint8_t &b : std::span(dump).subspan(0x40000, 0x1000)) {
    b = 0x5A; // code, say
  }
  // The copy is not bounds-checked: offset plus size must stay within kDumpSize. The offsets used
  // here, 0x80000 and 0xF0000, also keep clear of the volume at 0x10000 to 0x2FFFF and of the
  // filled block at 0x40000.
  for (const auto &[offset, bytes] : stores) {
    std::copy(bytes.begin(), bytes.end(), dump.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return dump;
}

// Fixture for the dump tests. Store() builds a store through the tool itself and returns its
// bytes, which a test can damage or hand to Dump() before writing the result to a file of its own.
class SmmvarsDump : public SmmvarsCli {
protected:
  // A two-area store of kAreaSize bytes each holding Timeout and a vendor variable.
  Bytes Store() {
    const fs::path store = Path("store.img");
    Ok({"create", store.string(), "--size", "0x8000", "--backup", "--force"});
    // The two variables differ in GUID and attributes; tests change or delete one and check the
    // other, or tell two copies of the store apart by Vendor's data.
    Ok({"set", store.string(), "Timeout", "--guid", "global", "--attributes", "NV,BS,RT", "--data",
        "0500"});
    Set(store, "Vendor", "0102");
    return ReadBytes(store);
  }
};

TEST_F(SmmvarsDump, AStoreInsideADumpIsReadAndWrittenInPlace) {
  const fs::path dump = Path("flash.bin");
  WriteBytes(dump, Dump({{kStoreOffset, Store()}}));
  const Bytes before = ReadBytes(dump);

  const Result list = Ok({"list", dump.string()});
  EXPECT_EQ(list.out.rfind("Store at offset 0xF0000 of ", 0), 0u) << list.out;
  EXPECT_NE(list.out.find("Vendor"), std::string::npos);
  EXPECT_EQ(JsonNumber(Ok({"get", dump.string(), "Vendor", "--guid", kVendor, "--json"}).out,
                       "area_offset"),
            kStoreOffset);

  const Result set = Ok({"set", dump.string(), "Vendor", "--guid", kVendor, "--attributes", "NV,BS",
                         "--data", "0304", "--json"});
  EXPECT_EQ(JsonNumber(set.out, "area_offset"), kStoreOffset);
  EXPECT_EQ(ValueOf(dump, "Vendor"), "0304");
  Ok({"delete", dump.string(), "Timeout", "--guid", "global"});
  const Bytes after = ReadBytes(dump);
  ASSERT_EQ(after.size(), before.size());
  // Every byte outside the store is as it was; the store's bytes changed.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + kStoreOffset, after.begin()));
  EXPECT_FALSE(
      std::equal(before.begin() + kStoreOffset, before.end(), after.begin() + kStoreOffset));

  // locate: the store's area, with its role, state and variables, and the erased area after
  // it, which nothing says is its backup area: reported, not used.
  const Result locate = Ok({"locate", dump.string(), "--json"});
  EXPECT_NE(locate.out.find("{\"offset\": 983040, \"size\": 32768, \"store_offset\": 983040, "
                            "\"header\": true, \"state_byte\": 240, \"state\": \"committed\", "
                            "\"role\": \"single\", \"variables\": 1}"),
            std::string::npos)
      << locate.out;
  EXPECT_NE(locate.out.find("{\"offset\": 1015808, \"size\": 32768, \"store_offset\": 983040, "
                            "\"header\": false, \"state_byte\": 255, \"state\": \"erased: a "
                            "possible backup area\", \"role\": \"unused\", \"variables\": 0}"),
            std::string::npos)
      << locate.out;
  EXPECT_NE(Ok({"locate", dump.string()})
                .out.find("1 store area in 1 store; 1 erased area after a store of one area, a "
                          "possible backup area not used (--backup uses it)\n"),
            std::string::npos);
}

// Erased bytes after a store of one area inside a dump may belong to something else: reclaims
// stay inside the store's area, and only --backup makes them its backup area. --backup is
// refused where the bytes after the store are not in the file or hold a firmware volume.
TEST_F(SmmvarsDump, ErasedBytesAfterAStoreOfOneAreaAreUsedOnlyWithBackup) {
  const fs::path store = Path("one.img");
  Ok({"create", store.string(), "--size", "0x8000"});
  Set(store, "Keep", "4b");
  const std::uint64_t at = 0x80000;
  const fs::path dump = Path("flash.bin");
  WriteBytes(dump, Dump({{at, ReadBytes(store)}}));
  const Bytes before = ReadBytes(dump);
  const auto outsideUnchanged = [&](std::uint64_t storeBytes) {
    const Bytes now = ReadBytes(dump);
    return now.size() == before.size() &&
           std::equal(before.begin(), before.begin() + at, now.begin()) &&
           std::equal(before.begin() + at + storeBytes, before.end(),
                      now.begin() + at + storeBytes);
  };
  EXPECT_NE(Ok({"locate", dump.string()})
                .out.find("0x88000     0x8000      0xFF erased: a possible backup area           "
                          "unused  0\n"),
            std::string::npos);

  // Enough 3000-byte updates to reclaim several times, in place.
  for (int i = 0; i < 12; ++i) {
    Set(dump, "Big", HexOf(static_cast<std::uint8_t>(i), 3000));
    ASSERT_TRUE(outsideUnchanged(0x8000)) << "write " << i << " wrote outside the store";
  }
  EXPECT_EQ(ValueOf(dump, "Big"), HexOf(11, 3000));
  EXPECT_EQ(ValueOf(dump, "Keep"), "4b");

  // With --backup the erased area after the store is its backup area: a reclaim moves there.
  for (int i = 0; i < 12; ++i) {
    Ok({"set", dump.string(), "Big", "--guid", kVendor, "--attributes", "NV,BS", "--data",
        HexOf(static_cast<std::uint8_t>(0x40 + i), 3000), "--backup"});
  }
  EXPECT_TRUE(outsideUnchanged(0x10000));
  const std::string located = Ok({"locate", dump.string()}).out;
  EXPECT_NE(located.find("0x88000     0x8000      0xF0 committed"), std::string::npos) << located;
  EXPECT_NE(located.find("2 store areas in 1 store\n"), std::string::npos) << located;
  EXPECT_EQ(ValueOf(dump, "Big"), HexOf(0x4B, 3000));
  EXPECT_EQ(ValueOf(dump, "Keep"), "4b");

  // Where --backup cannot be meant.
  const struct {
    std::uint64_t offset;
    const char *message;
  } refusals[] = {
      {0xF8000, "the file ends 0x0 bytes after it, too few for a backup area; nothing was changed"},
      {0x08000, "the 0x8000 bytes at offset 0x10000, after the store at offset 0x8000, hold a "
                "firmware volume, not a backup area; nothing was changed"},
  };
  for (const auto &refusal : refusals) {
    SCOPED_TRACE(refusal.offset);
    const fs::path other = Path("other.bin");
    WriteBytes(other, Dump({{refusal.offset, ReadBytes(store)}}));
    const Bytes unchanged = ReadBytes(other);
    const Result r = Run({"set", other.string(), "New", "--guid", kVendor, "--attributes", "NV,BS",
                          "--data", "01", "--backup"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find(refusal.message), std::string::npos) << r.err;
    EXPECT_TRUE(ReadBytes(other) == unchanged);
  }
}

TEST_F(SmmvarsDump, ARepairInsideADumpTouchesOnlyTheStore) {
  // Both areas' state bytes damaged: start-up formats the store and writes its records back.
  Bytes store = Store();
  // The state is the last byte of the 24-byte file header that follows the 72-byte volume header:
  // offset 72 + 23 = 95, or 0x5F, in each area.
  store[72 + 23] = 0x00;
  store[kAreaSize + 72 + 23] = 0x00;
  const fs::path dump = Path("flash.bin");
  WriteBytes(dump, Dump({{kStoreOffset, store}}));
  const Bytes before = ReadBytes(dump);
  const Result set = Run({"set", dump.string(), "Vendor", "--guid", kVendor, "--attributes",
                          "NV,BS", "--data", "0506", "--repair"});
  EXPECT_EQ(set.exit, 0) << set.err;
  EXPECT_NE(set.err.find("repaired, records kept"), std::string::npos) << set.err;
  EXPECT_EQ(ValueOf(dump, "Vendor"), "0506");
  const Bytes after = ReadBytes(dump);
  ASSERT_EQ(after.size(), before.size());
  // Comparing the bytes before kStoreOffset covers everything outside the store, because the store
  // runs up to the end of the dump.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + kStoreOffset, after.begin()));
  EXPECT_NE(Ok({"locate", dump.string()}).out.find("committed"), std::string::npos);
}

TEST_F(SmmvarsDump, SeveralStoresAreChosenByOffsetAndNoneIsNeverRepaired) {
  const fs::path dump = Path("two.bin");
  const Bytes store = Store();
  WriteBytes(dump, Dump({{0x80000, store}, {kStoreOffset, store}}));
  const Result refused = Run({"list", dump.string()});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_NE(refused.err.find("2 stores in this file; choose one with --offset N"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("offset 0x80000: one area of 0x8000 bytes"), std::string::npos);
  Ok({"set", dump.string(), "Vendor", "--guid", kVendor, "--attributes", "NV,BS", "--data", "09",
      "--offset", "0x80000"});
  EXPECT_NE(Ok({"get", dump.string(), "Vendor", "--guid", kVendor, "--offset", "0x80000"})
                .out.find(" 09 "),
            std::string::npos);
  EXPECT_NE(Ok({"get", dump.string(), "Vendor", "--guid", kVendor, "--offset", "0xF0000"})
                .out.find(" 01 02 "),
            std::string::npos);
  const Result wrong = Run({"list", dump.string(), "--offset", "0x1000"});
  EXPECT_EQ(wrong.exit, 2);
  EXPECT_NE(wrong.err.find("no store begins at offset 0x1000"), std::string::npos);

  // A firmware image without any store: said so, never formatted, never --repair.
  const fs::path none = Path("none.bin");
  WriteBytes(none, Dump({}));
  const Bytes noneBefore = ReadBytes(none);
  for (const char *command : {"list", "set"}) {
    const Result r =
        command == std::string("list")
            ? Run({"list", none.string()})
            : Run({"set", none.string(), "A", "--attributes", "NV,BS", "--data", "01"});
    EXPECT_EQ(r.exit, 1) << command;
    EXPECT_NE(r.err.find("no store area found in this file (it holds 1 other firmware volume "
                         "and a flash descriptor)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("--repair"), std::string::npos) << r.err;
  }
  EXPECT_EQ(
      Run({"set", none.string(), "A", "--attributes", "NV,BS", "--data", "01", "--repair"}).exit,
      1);
  EXPECT_EQ(ReadBytes(none), noneBefore);
  EXPECT_NE(Ok({"locate", none.string()}).out.find("\n0 store areas in 0 stores\n"),
            std::string::npos);
}

// export, import and diff take --offset as every other command does: in a dump of two stores
// each works on the store it names, and an import changes only that store's bytes.
TEST_F(SmmvarsDump, ExportImportAndDiffWorkOnTheStoreOffsetNames) {
  const fs::path dump = Path("two.bin");
  const Bytes store = Store();
  WriteBytes(dump, Dump({{0x80000, store}, {kStoreOffset, store}}));
  // Fan, which the OS view shows (RT), differs between the two stores.
  for (const auto &[offset, data] : {std::pair{"0x80000", "09"}, std::pair{"0xF0000", "0102"}}) {
    Ok({"set", dump.string(), "Fan", "--guid", kVendor, "--attributes", "NV,BS,RT", "--data", data,
        "--offset", offset});
  }
  const std::string fanFile = "Fan-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12";
  const struct {
    const char *offset;
    Bytes fan; // the attribute word and data export writes
  } stores[] = {{"0x80000", {0x07, 0, 0, 0, 0x09}}, {"0xF0000", {0x07, 0, 0, 0, 0x01, 0x02}}};
  for (const auto &chosen : stores) {
    SCOPED_TRACE(chosen.offset);
    const fs::path dir = Path(std::string("out") + chosen.offset);
    Ok({"export", dump.string(), dir.string(), "--offset", chosen.offset});
    EXPECT_EQ(ReadBytes(dir / fanFile), chosen.fan);
  }
  // Without --offset the commands refuse, as list does.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"export", dump.string(), Path("none").string()},
        std::vector<std::string>{"diff", dump.string(), dump.string()}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 2) << args[0];
    EXPECT_NE(r.err.find("choose one with --offset N"), std::string::npos) << r.err;
  }
  // The store at 0xF0000 takes the other's export; every byte outside it stays.
  const Bytes before = ReadBytes(dump);
  Ok({"import", dump.string(), Path("out0x80000").string(), "--offset", "0xF0000"});
  const Bytes after = ReadBytes(dump);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + kStoreOffset, after.begin()));
  EXPECT_NE(
      Ok({"get", dump.string(), "Fan", "--guid", kVendor, "--offset", "0xF0000"}).out.find(" 09 "),
      std::string::npos);
  // diff compares the store at the offset in each image.
  const fs::path copy = Path("copy.bin");
  WriteBytes(copy, before);
  const Result changed = Run({"diff", copy.string(), dump.string(), "--offset", "0xF0000"});
  EXPECT_EQ(changed.exit, 1) << changed.err;
  EXPECT_NE(changed.out.find("Fan  changed:"), std::string::npos) << changed.out;
  const Result same = Run({"diff", copy.string(), dump.string(), "--offset", "0x80000"});
  EXPECT_EQ(same.exit, 0) << same.out << same.err;
}

// A store with every record state: Timeout updated (live, latest), Gone deleted, Vendor live,
// a record whose signature was damaged, and a hole a write left without its signature.
fs::path StatesImage(const SmmvarsCli &cli) {
  // Builds the valid records through the tool, then patches the file directly for the two states
  // that commands do not leave behind. The offsets depend on the order and the name and data
  // lengths of the writes, so changing any of these means working out the offsets again, here and
  // in the tests that use this image.
  const fs::path image = cli.Path("states.img");
  cli.Ok({"create", image.string(), "--size", "0x2000"});
  // The second value is appended as a new record of 12 bytes, a 10-byte header and 2 bytes of
  // data, and the first record is linked to it. The first takes 21: header 10, GUID index 1,
  // "Timeout" with its terminator 8, data 2.
  for (const char *data : {"0500", "0700"}) {
    cli.Ok({"set", image.string(), "Timeout", "--guid", "global", "--attributes", "NV,BS,RT",
            "--data", data});
  }
  cli.Set(image, "Gone", "aa");
  cli.Ok({"delete", image.string(), "Gone", "--guid", kVendor});
  // Written before Vendor on purpose: the record walk has to get past the damaged one to find
  // Vendor.
  cli.Set(image, "Broken", "bbbb");
  cli.Set(image, "Vendor", "0102");
  Bytes bytes = ReadBytes(image);
  // Records: header 96, Timeout 0x60 (21), its update 0x75 (12), Gone 0x81 (18),
  // Broken 0x92 (20), Vendor 0xA6 (20); free from 0xBA.
  EXPECT_EQ(std::string(bytes.begin() + 0x92, bytes.begin() + 0x96), "NVAR");
  // Only the signature is hit. The size field at offset 4 still says 20, which leads on to the
  // next record at 0x92 + 20 = 0xA6.
  bytes[0x92] = 'X';
  // The hole: a header with the final size and flags but an erased signature.
  WriteU16(bytes.data() + 0xBA + 4, 30);
  // The three-byte link at offset 6 stays all ones, meaning no later record. The signature at 0xBA
  // itself needs no write, as that space is still erased.
  WriteU24(bytes.data() + 0xBA + 6, 0xFFFFFF);
  bytes[0xBA + 9] = 0x82;
  WriteBytes(image, bytes);
  return image;
}

// A long list of flags widens its column for every row of the area, so the columns after it
// stay aligned: STATE, NEXT and the name begin at the same place on every line.
TEST_F(SmmvarsDump, RecordsKeepTheirColumnsWhateverTheFlags) {
  const fs::path image = Path("flags.img");
  Ok({"create", image.string(), "--size", "0x4000"});
  Ok({"set", image.string(), "HwErrRec0001", "--guid", "hardware-error", "--attributes",
      "NV,BS,RT,HR", "--data", "00112233"});
  Set(image, "Short", "00");
  std::istringstream lines(Ok({"records", image.string()}).out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) {
    if (line.rfind("  OFFSET", 0) == 0 || line.rfind("  0x", 0) == 0) {
      rows.push_back(line);
    }
  }
  ASSERT_EQ(rows.size(), 4u); // the heading, the header, two records
  const size_t state = rows[0].find("STATE");
  const size_t next = rows[0].find("NEXT");
  ASSERT_NE(rows[2].find("VALID,RUNTIME,ASCII_NAME,HW_ERROR"), std::string::npos) << rows[2];
  for (size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    // The state begins where its heading does, after a blank: no column ran into it.
    EXPECT_EQ(rows[i][state - 1], ' ');
    EXPECT_NE(rows[i][state], ' ');
    if (i > 1) {
      EXPECT_TRUE(rows[i].substr(next, 4) == "none" || rows[i].substr(next, 2) == "->");
    }
  }
}

TEST_F(SmmvarsDump, RecordsShowEveryStateInStoreOrder) {
  const fs::path image = StatesImage(*this);
  const Result json = Ok({"records", image.string(), "--json"});
  std::vector<std::string> seen;
  // Relies on record objects opening with offset, size and state in this order. The GuidTable
  // entries open with "index" and so are not picked up.
  const std::regex record("\\{\"offset\": (\\d+), \"size\": (\\d+), \"state\": \"(\\w+)\"");
  for (auto it = std::sregex_iterator(json.out.begin(), json.out.end(), record);
       it != std::sregex_iterator(); ++it) {
    seen.push_back((*it)[1].str() + ":" + (*it)[2].str() + ":" + (*it)[3].str());
  }
  // Each entry is offset:size:state, and each record begins where the one before ends: 96 + 21 =
  // 117, 117 + 12 = 129, and so on to 166 + 20 = 186. Of an updated variable, the first record
  // counts as live and the one holding its current data as latest.
  const std::vector<std::string> expected = {"96:21:live",     "117:12:latest", "129:17:deleted",
                                             "146:20:damaged", "166:20:live",   "186:30:hole"};
  EXPECT_EQ(seen, expected) << json.out;
  EXPECT_NE(json.out.find("\"name\": \"Timeout\", \"guid\": "
                          "\"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\", \"guid_index\": 0, "
                          "\"data_size\": 2"),
            std::string::npos);
  // The link is relative to the record that holds it: 96 + 21 = 117.
  EXPECT_NE(json.out.find("\"next\": 21, \"next_offset\": 117"), std::string::npos);
  // GUIDs are 16 bytes each and index 0 takes the last 16 bytes of the area: 0x2000 - 16 = 8176.
  EXPECT_NE(json.out.find("\"guid_table\": [{\"index\": 0, \"offset\": 8176, \"guid\": "
                          "\"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"}, {\"index\": 1"),
            std::string::npos);
  const Result text = Ok({"records", image.string()});
  EXPECT_NE(text.out.find("0x60        21  VALID,RUNTIME,ASCII_NAME   live       -> 0x75    "
                          "Timeout  8BE4DF61-93CA-11D2-AA0D-00E098032B8C [0]"),
            std::string::npos)
      << text.out;
  // An update record stores no name of its own; the name shown comes from the record at 0x60 that
  // leads to it.
  EXPECT_NE(text.out.find("(Timeout, instance of 0x60)"), std::string::npos);
}

TEST_F(SmmvarsDump, RecordsAndTheMapMarkTheActiveAreaOfTwo) {
  const fs::path image = Path("pair.img");
  Ok({"create", image.string(), "--size", "0x1000", "--backup"});
  // Enough updates of one variable to fill the area: a reclaim moves the store to the second.
  for (int i = 0; i < 24; ++i) {
    Set(image, "Counter", HexOf(static_cast<std::uint8_t>(i), 200));
  }
  const Result locate = Ok({"locate", image.string(), "--json"});
  const bool secondActive =
      locate.out.find("\"offset\": 4096, \"size\": 4096, \"store_offset\": "
                      "0, \"header\": true, \"state_byte\": 240") != std::string::npos;
  ASSERT_TRUE(secondActive) << "no reclaim into the second area: " << locate.out;
  const Result text = Ok({"records", image.string()});
  EXPECT_NE(text.out.find("Area at offset 0x0: 0x1000 bytes, state 0x1F, backup\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Area at offset 0x1000: 0x1000 bytes, state 0x0F, active\n"),
            std::string::npos);
  const fs::path svg = Path("pair.svg");
  Ok({"map", image.string(), "-o", svg.string()});
  const std::string map = ReadText(svg);
  EXPECT_NE(map.find("<g class=\"area\" data-offset=\"0\" data-size=\"4096\" "
                     "data-active=\"false\" data-retired=\"true\">"),
            std::string::npos);
  EXPECT_NE(map.find("<g class=\"area\" data-offset=\"4096\" data-size=\"4096\" "
                     "data-active=\"true\" data-retired=\"false\">"),
            std::string::npos);
  EXPECT_NE(map.find("0x1000 bytes, active,"), std::string::npos);
}

TEST_F(SmmvarsDump, DiffListsChangesInAStableOrderWithDiffExitStatus) {
  const fs::path a = Path("a.img");
  Ok({"create", a.string(), "--size", "0x4000"});
  Set(a, "Same", "01");
  Set(a, "Changed", "0102");
  Set(a, "Removed", "03");
  const fs::path b = Path("b.img");
  // Starting from a copy means that the three edits below are the only differences between the
  // images.
  fs::copy_file(a, b);
  // Changes both the length and the content: byte 0 stays 01 and byte 1 goes from 02 to ff, so the
  // first difference is at byte 1.
  Set(b, "Changed", "01ff03");
  Ok({"delete", b.string(), "Removed", "--guid", kVendor});
  Set(b, "Added", "04", "NV,BS,RT");
  // The exit status follows diff: 0 for no differences, 1 for some, 2 for trouble such as a file
  // that cannot be opened.
  const Result same = Run({"diff", a.string(), a.string()});
  EXPECT_EQ(same.exit, 0);
  EXPECT_EQ(same.out, "the images hold the same variables\n");
  const Result diff = Run({"diff", a.string(), b.string()});
  EXPECT_EQ(diff.exit, 1) << diff.err;
  const std::string g = kVendor;
  // Added was written last yet is listed first, so the order is not that of the records in the
  // store. Same has no line, as it is equal in both images.
  EXPECT_EQ(diff.out, "+ " + g + "  Added  added, NV,BS,RT, 1 bytes\n" + "~ " + g +
                          "  Changed  changed: data 2 -> 3 bytes, first difference at byte 1\n"
                          "    -000000  01 02\n"
                          "    +000000  01 ff 03\n" +
                          "- " + g + "  Removed  removed, NV,BS, 1 bytes\n" +
                          "3 differences: 1 added, 1 removed, 1 changed\n");
  const Result json = Run({"diff", a.string(), b.string(), "--json"});
  EXPECT_EQ(json.exit, 1);
  EXPECT_NE(json.out.find("{\"change\": \"changed\", \"name\": \"Changed\", \"guid\": \"" + g +
                          "\", \"attributes_before\": 3, \"size_before\": 2, \"data_before\": "
                          "\"0102\", \"attribute_names_before\": [\"NV\", \"BS\"], "
                          "\"attributes_after\": 3, \"size_after\": 3, \"data_after\": "
                          "\"01ff03\", \"attribute_names_after\": [\"NV\", \"BS\"], "
                          "\"first_difference\": 1}"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(Run({"diff", a.string(), Path("missing.img").string()}).exit, 2);
}

// The everyday global variables are compared as their decoded values (an order list with the
// entries it gained and lost), by name; volatile variables, which the boot itself writes, only
// with --all.
TEST_F(SmmvarsDump, DiffDecodesTheEverydayVariablesAndLeavesVolatileOnesToAll) {
  const fs::path a = Path("a.img");
  Ok({"create", a.string(), "--size", "0x4000"});
  Ok({"set", a.string(), "BootOrder", "--attributes", "NV,BS,RT", "--data", "01000000"});
  Ok({"set", a.string(), "Timeout", "--attributes", "NV,BS,RT", "--data", "0300"});
  const fs::path b = Path("b.img");
  fs::copy_file(a, b);
  Ok({"set", b.string(), "BootOrder", "--attributes", "NV,BS,RT", "--data", "00000200"});
  Ok({"set", b.string(), "Timeout", "--attributes", "NV,BS,RT", "--data", "0a00"});
  // VendorKeysNv 0 makes the boot publish VendorKeys 0, a volatile variable.
  Ok({"set", b.string(), "VendorKeysNv", "--guid", "vendor-keys", "--attributes", "NV,BS,RT",
      "--data", "00"});
  const std::string global = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
  const std::string order = "~ " + global +
                            "  BootOrder  changed: data 4 -> 4 bytes, first difference at byte 0\n"
                            "    - option order: Boot0001,Boot0000\n"
                            "    + option order: Boot0000,Boot0002\n"
                            "      added 0002, removed 0001\n";
  const std::string timeout = "~ " + global +
                              "  Timeout  changed: data 2 -> 2 bytes, first difference at byte 0\n"
                              "    - timeout: 3 seconds\n"
                              "    + timeout: 10 seconds\n";
  const std::string vendorKeysNv =
      "+ 550E42E1-B6FA-4E99-BBD9-1A901F001D7A  VendorKeysNv  added, NV,BS,RT, 1 bytes\n";
  const Result nonVolatile = Run({"diff", a.string(), b.string()});
  EXPECT_EQ(nonVolatile.exit, 1) << nonVolatile.err;
  EXPECT_EQ(nonVolatile.out,
            order + timeout + vendorKeysNv + "3 differences: 1 added, 0 removed, 2 changed\n");
  const Result all = Run({"diff", a.string(), b.string(), "--all"});
  EXPECT_EQ(all.out, order + timeout + "~ " + global +
                         "  VendorKeys  changed: data 1 -> 1 bytes, first difference at byte 0\n"
                         "    - secure boot state: 1 (on)\n"
                         "    + secure boot state: 0 (off)\n" +
                         vendorKeysNv + "4 differences: 1 added, 0 removed, 3 changed\n");
  const Json json = ParseJson(Run({"diff", a.string(), b.string(), "--json"}).out);
  EXPECT_EQ(json.at("changes").at(0).at("decoded"),
            Json::array({"- option order: Boot0001,Boot0000", "+ option order: Boot0000,Boot0002",
                         "  added 0002, removed 0001"}));
}

// The RGBA pixels of a PNG file.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  // Returns the pixel at the truncated coordinates as lower-case "#rrggbb", the form MapColourOf
  // is compared in. Alpha is ignored and nothing is range-checked, so the point must lie inside
  // the picture.
  std::string At(double x, double y) const {
    const auto col = static_cast<std::uint32_t>(x);
    const auto row = static_cast<std::uint32_t>(y);
    const std::uint8_t *p = &rgba[(row * width + col) * 4];
    // Seven characters and the terminator.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
    return text;
  }
};

// Decodes with libpng's simplified API and returns false if either the header or the pixels cannot
// be read.
bool ReadPng(const fs::path &path, Picture *picture) {
  png_image image;
  // libpng requires the structure to be zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    return false;
  }
  // Set after the header is read and before PNG_IMAGE_SIZE, which works out the buffer size from
  // the format: four bytes a pixel here.
  image.format = PNG_FORMAT_RGBA;
  picture->width = image.width;
  picture->height = image.height;
  picture->rgba.resize(PNG_IMAGE_SIZE(image));
  // No background colour, a row stride of 0 for tightly packed rows, and no colour map. At()
  // depends on that packing when it computes row * width + col.
  return png_image_finish_read(&image, nullptr, picture->rgba.data(), 0, nullptr) != 0;
}

TEST_F(SmmvarsDump, TheMapDrawsEachRecordInTheColourOfItsState) {
  if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0) {
    FAIL() << "rsvg-convert is not on PATH: install the Debian package librsvg2-bin (.ci/run "
              "installs it when it is missing)";
  }
  const fs::path image = StatesImage(*this);
  const fs::path svg = Path("map.svg");
  Ok({"map", image.string(), "-o", svg.string()});
  const std::string text = ReadText(svg);
  // The contract for scripts: every record an element with its offset, size and state.
  const std::regex record("<g class=\"record\" data-offset=\"(\\d+)\" data-size=\"(\\d+)\" "
                          "data-state=\"(\\w+)\"><title>([^<]*)</title>");
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> records;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), record);
       it != std::sregex_iterator(); ++it) {
    records.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]), (*it)[3]);
  }
  ASSERT_EQ(records.size(), 6u) << text;
  EXPECT_NE(text.find("<title>Timeout 8BE4DF61-93CA-11D2-AA0D-00E098032B8C, offset 0x60, 21 "
                      "bytes, live</title>"),
            std::string::npos);

  // The same picture rendered from the SVG by rsvg-convert and written as PNG by the tool.
  const fs::path rendered = Path("rendered.png");
  ASSERT_EQ(std::system(("rsvg-convert -o " + ShellQuote(rendered.string()) + " " +
                         ShellQuote(svg.string()))
                            .c_str()),
            0);
  const fs::path written = Path("map.png");
  Ok({"map", image.string(), "-o", written.string()});
  const MapLayout layout = LayOutStoreMap({{0, true, false, ViewArea(ReadBytes(image))}});
  for (const fs::path &png : {rendered, written}) {
    SCOPED_TRACE(png.filename().string());
    Picture picture;
    ASSERT_TRUE(ReadPng(png, &picture));
    EXPECT_EQ(picture.width, static_cast<std::uint32_t>(layout.Width));
    // The middle of a byte's pixels.
    const double half = kMapWidth / static_cast<double>(layout.Areas[0].BytesPerRow) / 2;
    const auto colourAt = [&](std::uint64_t byte) {
      const auto xy = MapPosition(layout, 0, byte);
      return xy ? picture.At(xy->first + half, xy->second + 2) : std::string("not drawn");
    };
    // The middle of each record's second byte and of its last byte: its state's colour (its
    // first pixels hold the line where it begins).
    for (const auto &[offset, size, state] : records) {
      for (const std::uint64_t byte : {offset + 1, offset + size - 1}) {
        EXPECT_EQ(colourAt(byte), MapColourOf(state))
            << state << " record at " << offset << ", byte " << byte;
      }
    }
    // The header and the GuidTable have theirs; the free space is a band of its colour that is
    // not drawn to scale.
    EXPECT_EQ(colourAt(10), MapColourOf("header"));
    EXPECT_EQ(colourAt(0x2000 - 8), MapColourOf("guid-table"));
    EXPECT_FALSE(MapPosition(layout, 0, 0x1000));
    const MapAreaLayout &area = layout.Areas[0];
    EXPECT_TRUE(area.Shortened);
    EXPECT_EQ(
        picture.At(kMapLeft + 4, area.Top + static_cast<double>(area.UsedRows) * kMapRowHeight + 4),
        MapColourOf("free"));
  }
}

// What a person reads off the picture: the used range large, names on the records that hold
// them, the offset of every row, the free space shortened with its size written, the retired
// backup area greyed, and every colour and mark in the legend.
TEST_F(SmmvarsDump, TheMapShowsTheUsedRangeWithNamesOffsetsAndARetiredArea) {
  const fs::path image = Path("two.img");
  Ok({"create", image.string(), "--size", "0x4000", "--backup"});
  // Fourteen variables, then updates until a reclaim moves the store into the other area.
  for (int i = 0; i < 14; ++i) {
    Set(image, "Var" + std::to_string(i), "0102030405060708");
  }
  for (int round = 0; round < 40; ++round) {
    Set(image, "Var0", std::string(2 * 400, "0123456789abcdef"[round % 16]));
  }
  const fs::path svg = Path("map.svg");
  Ok({"map", image.string(), "-o", svg.string()});
  const std::string text = ReadText(svg);
  for (int i = 0; i < 14; ++i) {
    EXPECT_NE(text.find(">Var" + std::to_string(i) + "</text>"), std::string::npos) << i;
  }
  EXPECT_NE(text.find("bytes free (0x"), std::string::npos);
  EXPECT_NE(text.find(", not to scale</text>"), std::string::npos);
  EXPECT_NE(text.find("<g class=\"offsets\""), std::string::npos);
  EXPECT_NE(text.find(">0x0</text>"), std::string::npos);
  for (const MapColour &c : MapColours()) {
    EXPECT_NE(text.find(std::string(">") + c.what + "</text>"), std::string::npos) << c.what;
  }
  for (const char *mark : {"retired (backup area)", "free space, shortened", "active area"}) {
    EXPECT_NE(text.find(std::string(">") + mark + "</text>"), std::string::npos) << mark;
  }
  // Which area is active the picture says; the other is the retired one.
  const std::regex areaTag("<g class=\"area\" data-offset=\"(\\d+)\" data-size=\"\\d+\" "
                           "data-active=\"(\\w+)\" data-retired=\"(\\w+)\">");
  std::vector<std::pair<std::uint64_t, bool>> areas;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), areaTag);
       it != std::sregex_iterator(); ++it) {
    EXPECT_NE((*it)[2] == "true", (*it)[3] == "true") << "an area is active or retired, not both";
    areas.emplace_back(std::stoull((*it)[1]), (*it)[2] == "true");
  }
  ASSERT_EQ(areas.size(), 2u) << text;
  const Bytes bytes = ReadBytes(image);
  std::vector<MapArea> drawn;
  for (const auto &[offset, active] : areas) {
    drawn.push_back({offset, active, true, ViewArea(std::span(bytes).subspan(offset, 0x4000))});
  }
  const MapLayout layout = LayOutStoreMap(drawn);
  const fs::path png = Path("map.png");
  Ok({"map", image.string(), "-o", png.string()});
  Picture picture;
  ASSERT_TRUE(ReadPng(png, &picture));
  int greyRecords = 0;
  for (size_t a = 0; a < drawn.size(); ++a) {
    for (const RecordView &r : drawn[a].View.Records) {
      // The record's second byte, above where a name is written (its first pixels hold the
      // line where it begins).
      const auto xy = MapPosition(layout, a, r.Offset + 1);
      ASSERT_TRUE(xy);
      const double half = kMapWidth / static_cast<double>(layout.Areas[a].BytesPerRow) / 2;
      const std::string colour = MapColourOf(RecordStateName(r.State));
      EXPECT_EQ(picture.At(xy->first + half, xy->second + 2),
                drawn[a].Active ? colour : RetiredColour(colour))
          << "area " << a << ", record at " << r.Offset;
      greyRecords += drawn[a].Active ? 0 : 1;
    }
  }
  EXPECT_GT(greyRecords, 0) << "the retired area holds the store before the reclaim";
}

// A name may hold any UCS-2 code unit, XML 1.0 only some: the picture stays well-formed (a
// real XML parser reads it) whatever the names, and each name is still told apart in its title.
TEST_F(SmmvarsDump, TheMapIsWellFormedWhateverTheNames) {
  if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0) {
    FAIL() << "rsvg-convert is not on PATH: install the Debian package librsvg2-bin (.ci/run "
              "installs it when it is missing)";
  }
  const fs::path image = Path("names.img");
  Ok({"create", image.string(), "--size", "0x4000"});
  const struct {
    std::u16string name;
    const char *title; // how the title shows it
  } names[] = {
      {u"A\uffff", "A\\uffff "},
      {u"B\ufffe", "B\\ufffe "},
      {u"C\ufffd", "C\xef\xbf\xbd "}, // the last character XML allows below U+10000
      {u"D&<>\"", "D&amp;&lt;&gt;&quot; "},
      {u"E\x01", "E\\x01 "},
      {u"F\xd800", "F\xef\xbf\xbd "}, // no character: shown as U+FFFD
  };
  std::string script;
  for (const auto &n : names) {
    const smi_request::Bytes request = smi_request::VariableRequest(
        SMI_SET_VARIABLE, smi_request::Name(n.name), 7, {0x41}, std::nullopt, *ParseGuid(kVendor));
    script += "buffer " + HexString(request.data(), request.size()) + "\n";
  }
  ASSERT_EQ(Run({"smi", image.string()}, script).exit, 0);
  // The image's own name goes into the picture's title too.
  const fs::path named = Path("odd\xff\xef\xbf\xbf.img");
  fs::copy_file(image, named);
  const fs::path svg = Path("names.svg");
  Ok({"map", named.string(), "-o", svg.string()});
  const std::string text = ReadText(svg);
  for (const auto &n : names) {
    EXPECT_NE(text.find(std::string("<title>") + n.title + kVendor), std::string::npos)
        << n.title << "\n"
        << text;
  }
  EXPECT_NE(text.find("odd\\xff\\uffff.img</title>"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xef\xbf\xbf"), std::string::npos);
  EXPECT_EQ(text.find("\xef\xbf\xbe"), std::string::npos);
  EXPECT_EQ(std::system(("rsvg-convert -o " + ShellQuote(Path("names.png").string()) + " " +
                         ShellQuote(svg.string()))
                            .c_str()),
            0)
      << "not a well-formed picture";
}

} // namespace
} // namespace cli_test
