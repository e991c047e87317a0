// The smmvars tool and the image files it is given: damaged and foreign files are never
// formatted without --repair and are described instead of read as empty; files that are not
// images (directories, devices, FIFOs, oversized files) are refused with a message; and
// writers running at the same time, planted temporary names and images that are symbolic
// links lose and clobber nothing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "image/lock_waiters_fixture.h"
#include "machine/image_store.h"
#include "store/area_header.h"
#include "store/flash_store.h"
#include "tests/smmvars_cli_fixture.h"

namespace {

using namespace cli_test;

// ---- damaged and foreign files ------------------------------------------------------------

// The commands that read an image, and the ones that would write it.
std::vector<std::vector<std::string>> ReadCommands(const std::string &image) {
  return {{"list", image},
          {"get", image, "Keep", "--guid", kVendor},
          {"info", image},
          {"secureboot", image}};
}
std::vector<std::vector<std::string>> WriteCommands(const std::string &image) {
  return {{"delete", image, "NoSuchVar", "--guid", kVendor},
          {"set", image, "New", "--guid", kVendor, "--attributes", "NV,BS", "--data", "01"}};
}

TEST_F(SmmvarsCli, DamagedOrForeignFilesAreDescribedAndNeverFormattedWithoutRepair) {
  // A store of one area of 0x8000 bytes holding one variable, to damage.
  const fs::path good = Path("good.img");
  Ok({"create", good.string(), "--size", "0x8000"});
  Set(good, "Keep", "4b");
  const std::vector<std::uint8_t> store = ReadBytes(good);

  // Random bytes of a size the tool can format as one area (the scan for a store and the
  // format run as they would over any size).
  std::vector<std::uint8_t> random(256 << 10);
  std::mt19937 generator(8);
  std::generate(random.begin(), random.end(),
                [&] { return static_cast<std::uint8_t>(generator()); });
  std::vector<std::uint8_t> zeroed = store;
  std::fill(zeroed.begin(), zeroed.begin() + 4096, 0);
  std::vector<std::uint8_t> flipped = store;
  flipped[40] ^= 0x01; // "_FVH" at offset 0x28
  const std::vector<std::uint8_t> truncated(store.begin(), store.begin() + 0x4000);

  const struct {
    const char *label;
    const std::vector<std::uint8_t> &bytes;
    const char *problem; // what list and info say is wrong
    bool repairable;     // whether start-up can format it (it refuses an area whose intact
                         // header declares another size)
  } cases[] = {
      {"256 KiB of random bytes", random, "not a store image", true},
      {"first 4 KiB zeroed", zeroed, "not a store image: no store area header at offset 0x0", true},
      {"one bit of the signature flipped", flipped,
       "store area header damaged at offset 0x28 (firmware-volume signature)", true},
      {"truncated to 0x4000 bytes", truncated,
       "truncated: the store area header at offset 0x0 declares 0x8000 bytes, the file has "
       "0x4000",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path image = Path("damaged.img");
    WriteBytes(image, c.bytes);
    for (const auto &args : ReadCommands(image.string())) {
      SCOPED_TRACE(args[0]);
      const Result r = Run(args);
      EXPECT_EQ(r.exit, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("0 variables"), std::string::npos) << r.out;
    }
    for (const auto &args : WriteCommands(image.string())) {
      SCOPED_TRACE(args[0]);
      const Result r = Run(args);
      EXPECT_EQ(r.exit, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Nothing was changed: give --repair"), std::string::npos) << r.err;
      ASSERT_TRUE(ReadBytes(image) == c.bytes) << "the file was changed";
    }
    // Asked to, a write formats the file as one area of its size and writes into it.
    std::vector<std::string> repair = WriteCommands(image.string())[1];
    repair.push_back("--repair");
    const Result r = Run(repair);
    if (!c.repairable) {
      EXPECT_EQ(r.exit, 1) << r.err;
      EXPECT_NE(r.err.find(std::string("the store cannot be loaded: Invalid Parameter (") +
                           c.problem + ")"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(ReadBytes(image) == c.bytes) << "the file was changed";
      continue;
    }
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("formatted (--repair)"), std::string::npos) << r.err;
    EXPECT_EQ(ValueOf(image, "New"), "01");
    EXPECT_EQ(ReadBytes(image).size(), c.bytes.size());
  }
}

TEST_F(SmmvarsCli, TwoAreaImageWithADamagedFirstHeaderKeepsItsLayout) {
  const size_t area = 0x4000;
  const fs::path base = Path("base.img");
  Ok({"create", base.string(), "--size", std::to_string(area), "--backup"});
  Set(base, "Keep", "4b");
  const fs::path image = Path("store.img");

  // The active first area's header destroyed, the backup area erased: nothing in the file
  // tells one area of 0x8000 bytes from two of 0x4000, so a write refuses and says how to
  // state the layout; with --backup it is told, but the first area would still have to be
  // formatted, which takes --repair.
  std::vector<std::uint8_t> bytes = ReadBytes(base);
  std::fill(bytes.begin(), bytes.begin() + 4096, 0);
  const std::vector<std::string> write = {
      "set", image.string(), "New", "--guid", kVendor, "--attributes", "NV,BS", "--data", "01"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = write;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  WriteBytes(image, bytes);
  Result r = Run(write);
  EXPECT_EQ(r.exit, 2) << r.err;
  EXPECT_NE(r.err.find("no store area header tells whether it is one area or an active and a "
                       "backup area"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--repair --backup as two areas of 0x4000"), std::string::npos) << r.err;
  r = Run(with({"--backup"}));
  EXPECT_EQ(r.exit, 2) << r.err;
  EXPECT_NE(r.err.find("give --repair to format it"), std::string::npos) << r.err;
  ASSERT_TRUE(ReadBytes(image) == bytes) << "a refused write changed the file";

  // Each layout only when stated: --repair --backup keeps two areas, --repair alone makes
  // one area of the whole file, as its message said.
  const struct {
    std::vector<std::string> options;
    const char *layout;
  } repairs[] = {{{"--repair", "--backup"}, "two areas (active and backup) of 0x4000 bytes"},
                 {{"--repair"}, "one area of 0x8000 bytes"}};
  for (const auto &repair : repairs) {
    SCOPED_TRACE(repair.layout);
    WriteBytes(image, bytes);
    Ok(with(repair.options));
    EXPECT_EQ(ValueOf(image, "New"), "01");
    const std::string info = Ok({"info", image.string()}).out;
    EXPECT_NE(info.find(repair.layout), std::string::npos) << info;
  }

  // Once reclaim moved the store to the second area, the first area's header no longer
  // matters: the second tells the layout and holds the store, read and written as before.
  Ok({"create", base.string(), "--size", std::to_string(area), "--backup", "--force"});
  Set(base, "Keep", "4b");
  for (int i = 0; AreaUsable(AreaState(ReadBytes(base).data() + area)) == false; ++i) {
    ASSERT_LT(i, 40) << "reclaim never moved to the second area";
    Set(base, "Big", HexOf(static_cast<std::uint8_t>(i), 1500));
  }
  bytes = ReadBytes(base);
  std::fill(bytes.begin(), bytes.begin() + 4096, 0);
  WriteBytes(image, bytes);
  EXPECT_EQ(ValueOf(image, "Keep"), "4b");
  Set(image, "New", "02");
  EXPECT_EQ(ValueOf(image, "New"), "02");
  EXPECT_EQ(ValueOf(image, "Keep"), "4b");
  EXPECT_EQ(ReadBytes(image).size(), 2 * area);
}

// A power cut while a reclaim programs the backup area's header leaves that header torn. The
// file is still two areas: info and locate say so, --backup is accepted, and every cut of the
// next reclaiming write keeps all six variables (the torn area is formatted, never the only
// complete one).
TEST_F(SmmvarsCli, ATornBackupHeaderKeepsTheImageTwoAreasThroughTheNextCut) {
  const fs::path base = Path("base.img");
  Ok({"create", base.string(), "--size", "0x10000", "--backup"});
  std::map<std::string, std::string> values;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "R" + std::to_string(i);
    values[name] = HexOf(static_cast<std::uint8_t>(i), 9000);
    Set(base, name, values[name]);
  }
  values["R1"] = HexOf(0x71, 9000);
  Set(base, "R1", values["R1"]);
  const auto cutWrite = [&](const fs::path &image, const std::string &name, const std::string &data,
                            int cut) {
    return Run({"set", image.string(), name, "--guid", kVendor, "--attributes", "NV,BS", "--data",
                data, "--power-cut-after", std::to_string(cut), "--json"});
  };
  // A cut at the second operation of a reclaiming write: the backup area's header is torn.
  const Result first = cutWrite(base, "R2", HexOf(0x72, 9000), 2);
  ASSERT_EQ(JsonValue(first.out, "power_cut"), "true") << first.out << first.err;
  const std::vector<std::uint8_t> torn = ReadBytes(base);
  ASSERT_EQ(torn.size(), 0x20000u);
  const std::uint8_t *second = torn.data() + 0x10000;
  ASSERT_EQ(HeaderEnd(second), 0u) << "the cut did not tear the backup area's header";
  ASSERT_FALSE(std::all_of(second, second + 72, [](std::uint8_t b) { return b == 0xFF; }));

  const std::string info = Ok({"info", base.string()}).out;
  EXPECT_NE(info.find("two areas (active and backup) of 0x10000 bytes, active area at offset 0x0"),
            std::string::npos)
      << info;
  const std::string locate = Ok({"locate", base.string()}).out;
  EXPECT_NE(locate.find("0x10000     0x10000     0xFF no valid header: torn or damaged         "
                        "backup  0\n2 store areas in 1 store\n"),
            std::string::npos)
      << locate;

  // Every cut of the next reclaiming write, R2 taking its new value or keeping its old one.
  const fs::path image = Path("store.img");
  const std::string newR2 = HexOf(0x82, 9000);
  bool uncut = false;
  for (int cut = 1; !uncut; ++cut) {
    ASSERT_LT(cut, 200) << "the write never finished before its cut";
    SCOPED_TRACE("cut at operation " + std::to_string(cut));
    WriteBytes(image, torn);
    uncut = JsonValue(cutWrite(image, "R2", newR2, cut).out, "power_cut") == "false";
    const std::string listed = Ok({"list", image.string(), "--json"}).out;
    for (const auto &[name, data] : values) {
      const bool kept = listed.find("\"name\": \"" + name + "\"") != std::string::npos &&
                        (listed.find(data) != std::string::npos ||
                         (name == "R2" && listed.find(newR2) != std::string::npos));
      EXPECT_TRUE(kept) << name << " lost";
    }
    EXPECT_EQ(ReadBytes(image).size(), torn.size());
  }
  EXPECT_EQ(ValueOf(image, "R2"), newR2);

  // --backup states what the file already is, and is taken.
  WriteBytes(image, torn);
  Ok({"set", image.string(), "R3", "--guid", kVendor, "--attributes", "NV,BS", "--data", "33",
      "--backup"});
  EXPECT_EQ(ValueOf(image, "R3"), "33");
  EXPECT_EQ(ValueOf(image, "R6"), values["R6"]);
}

// A state byte that no start-up can use as it is, behind an intact header: a write repairs
// the area keeping its records, and a read shows them as that repair would (the file stays
// as it is until a write).
TEST_F(SmmvarsCli, UnusableStateByteIsRepairedKeepingTheRecords) {
  const fs::path base = Path("base.img");
  Ok({"create", base.string(), "--size", "0x8000"});
  Set(base, "Keep", "4b");
  const size_t stateByte = 72 + 23;
  for (const std::uint8_t state : {std::uint8_t{0xF4}, std::uint8_t{0xD0}, std::uint8_t{0x00}}) {
    SCOPED_TRACE(static_cast<int>(state));
    std::vector<std::uint8_t> bytes = ReadBytes(base);
    bytes[stateByte] = state;
    const fs::path image = Path("store.img");
    WriteBytes(image, bytes);
    const Result list = Ok({"list", image.string()});
    EXPECT_NE(list.out.find("Keep"), std::string::npos) << list.out;
    EXPECT_NE(list.err.find("state byte at offset 0x5F"), std::string::npos) << list.err;
    EXPECT_TRUE(ReadBytes(image) == bytes) << "a read changed the file";
    const Result set = Ok(
        {"set", image.string(), "New", "--guid", kVendor, "--attributes", "NV,BS", "--data", "01"});
    EXPECT_NE(set.err.find("repaired, records kept"), std::string::npos) << set.err;
    EXPECT_EQ(ValueOf(image, "Keep"), "4b");
    EXPECT_EQ(ValueOf(image, "New"), "01");
    EXPECT_TRUE(Run({"list", image.string()}).err.empty()) << "the repair was not saved";
  }
}

// ---- files that are not images ------------------------------------------------------------

TEST_F(SmmvarsCli, FilesThatAreNotImagesAreRefusedWithAMessage) {
  const fs::path directory = Path("a-directory");
  fs::create_directory(directory);
  const fs::path fifo = Path("a-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse files: larger than two of the largest areas, and larger than the largest area
  // without a header that would say it holds two.
  const fs::path huge = Path("huge.img");
  const fs::path large = Path("large.img");
  const fs::path odd = Path("odd.img");
  WriteBytes(odd, std::vector<std::uint8_t>(100, 0xFF));
  std::ofstream(huge.string()).close();
  std::ofstream(large.string()).close();
  fs::resize_file(huge, 40u << 20);
  fs::resize_file(large, 20u << 20);
  const struct {
    fs::path image;
    const char *reads;  // what the reading commands say
    const char *writes; // what set and delete say (with --repair)
  } cases[] = {
      {Path("missing.img"), "No such file or directory", "No such file or directory"},
      {odd, "not a store image: 100 bytes, not whole 4 KiB blocks",
       "not whole 4 KiB blocks as a store area image is; set, delete and smi boot the driver "
       "over store area images only"},
      {directory, "is a directory", "Is a directory"},
      {"/dev/zero", "not a regular file", "not a regular file"},
      {fifo, "not a regular file", "not a regular file"},
      {huge, "more than the largest image the tool uses (33554432 bytes)",
       "more than the largest image the tool uses (33554432 bytes)"},
      {large, "not a store image",
       "a store area of 0x1400000 bytes, larger than the largest the tool uses (0x1000000)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.image.string());
    const auto check = [&](const std::vector<std::string> &args, const char *message) {
      SCOPED_TRACE(args[0]);
      const Result r = Run(args);
      EXPECT_EQ(r.exit, 1) << r.out << r.err;
      EXPECT_EQ(r.err.rfind("smmvars: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    };
    for (const auto &args : ReadCommands(c.image.string())) {
      check(args, c.reads);
    }
    for (auto args : WriteCommands(c.image.string())) {
      args.push_back("--repair");
      check(args, c.writes);
    }
  }
  EXPECT_EQ(fs::file_size(large), 20u << 20);
  EXPECT_EQ(ReadBytes(odd), std::vector<std::uint8_t>(100, 0xFF));
  EXPECT_FALSE(fs::exists(Path("missing.img")));
}

// Files too short to be a store area whose header's fields say it ends past the file: every
// size taken from the header is checked against the bytes there are, so each command says
// what is wrong and none reads past the file (the store image fuzzer's inputs of this kind
// are kept in fuzz/store_image_regressions).
TEST_F(SmmvarsCli, ShortFilesWhoseHeaderEndsPastTheirEndAreRefusedWithAMessage) {
  for (const std::size_t size : {256u, 300u, 350u, 399u}) {
    SCOPED_TRACE(size);
    // A firmware-volume header declaring the file's size, with an extended header at the
    // largest offset and of the largest size allowed: it ends at 0x178, its records at 0x190.
    std::vector<std::uint8_t> bytes(size, 0);
    const auto put = [&](std::size_t offset, std::uint64_t value, int width) {
      for (int i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
      }
    };
    put(FV_OFFSET_LENGTH, size, 8);
    put(FV_OFFSET_SIGNATURE, EFI_FVH_SIGNATURE, 4);
    put(FV_OFFSET_HEADER_LENGTH, FV_HEADER_LENGTH, 2);
    put(FV_OFFSET_EXT_HEADER_OFFSET, 212, 2);
    put(212 + 16, 160, 4);
    const fs::path image = Path("short.img");
    WriteBytes(image, bytes);
    char has[32];
    std::snprintf(has, sizeof has, "0x%zX bytes", size);
    for (const auto &args : ReadCommands(image.string())) {
      SCOPED_TRACE(args[0]);
      const Result r = Run(args);
      EXPECT_EQ(r.exit, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(std::string("truncated: the store area header at offset 0x0 ends at "
                                       "0x190, the file has ") +
                           has),
                std::string::npos)
          << r.err;
    }
    for (auto args : WriteCommands(image.string())) {
      SCOPED_TRACE(args[0]);
      args.push_back("--repair");
      const Result r = Run(args);
      EXPECT_EQ(r.exit, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(ReadBytes(image) == bytes) << "the file was changed";
  }
}

// ---- writers at the same time, temporary names, symbolic links ----------------------------

// The entries of a directory, links with what they name, to see that nothing appeared,
// went, or became or stopped being a link.
std::set<std::string> Listing(const fs::path &directory) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string() + (fs::is_symlink(entry.symlink_status())
                                                         ? " -> " + fs::read_symlink(entry).string()
                                                         : ""));
  }
  return names;
}

TEST_F(SmmvarsCli, ParallelWritersLoseNoUpdate) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string()});
  constexpr int kPairs = 50;
  const auto name = [](int pair, int member) {
    return std::string(member == 0 ? "A" : "B") + std::to_string(pair);
  };
  // Every variable exists first, so that a lost update shows as the old value. They are
  // written in this process, through the driver as the tool writes them, onto the image that
  // `create` made.
  {
    auto session = ImageSession::FromBytes(ReadBytes(image), ImageLayout{IMAGE_DEFAULT_AREA_SIZE});
    ASSERT_FALSE(EFI_ERROR(session->Boot({.StoreConfig = 0, .Repair = true})));
    // kVendor as the driver takes it.
    constexpr EFI_GUID kVendorGuid = {
        0x3C1A5E0D, 0x7B2F, 0x4E91, {0x8A, 0x46, 0x21, 0x5D, 0x90, 0xC3, 0x7E, 0x12}};
    const std::uint8_t zero = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
      for (int member = 0; member < 2; ++member) {
        const std::string ascii = name(pair, member);
        const std::u16string wide(ascii.begin(), ascii.end());
        ASSERT_EQ(session->SetVariable(reinterpret_cast<const CHAR16 *>(wide.c_str()), &kVendorGuid,
                                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                       1, &zero),
                  EFI_SUCCESS);
      }
    }
    const auto contents = session->Part().Contents();
    WriteBytes(image, std::vector<std::uint8_t>(contents.begin(), contents.end()));
  }
  ASSERT_EQ(Ok({"get", image.string(), name(kPairs - 1, 1), "--guid", kVendor, "--raw"}).out,
            std::string(1, '\0'));
  // The fixed temporary name writers once shared, planted: a link to a file that must not
  // be written through, and beside the image a regular file of that name.
  const fs::path victim = Path("victim.txt");
  WriteBytes(victim, {'v'});
  fs::create_symlink(victim, Path("store.img.tmp"));
  const fs::path link = Path("link.img");
  fs::create_symlink("store.img", link);
  WriteBytes(Path("link.img.tmp"), {'t'});
  const std::set<std::string> before = Listing(dir_);

  // 50 pairs of writers, the two of a pair through the image and through the link to it,
  // and readers among them, all at once, each waiting for the image (--wait) where it would
  // otherwise be refused as held.
  std::vector<Result> results(2 * kPairs);
  std::vector<Result> reads(10);
  std::vector<std::thread> threads;
  for (int pair = 0; pair < kPairs; ++pair) {
    for (int member = 0; member < 2; ++member) {
      threads.emplace_back([&, pair, member] {
        results[2 * pair + member] =
            Run({"set", (member == 0 ? image : link).string(), name(pair, member), "--guid",
                 kVendor, "--attributes", "NV,BS", "--data",
                 HexOf(static_cast<std::uint8_t>(pair), 2), "--wait"});
      });
    }
  }
  for (Result &read : reads) {
    threads.emplace_back([&] { read = Run({"list", image.string(), "--json", "--wait"}); });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].exit, 0) << "writer " << i << ": " << results[i].err;
  }
  for (const Result &read : reads) {
    EXPECT_EQ(read.exit, 0) << "a reader saw a broken image: " << read.err;
  }
  const std::string all = Ok({"list", image.string(), "--json"}).out;
  for (int pair = 0; pair < kPairs; ++pair) {
    for (int member = 0; member < 2; ++member) {
      const std::string expected = "\"name\": \"" + name(pair, member) + "\", \"guid\": \"" +
                                   kVendor + "\", \"attributes\": 3, \"size\": 2, \"data\": \"" +
                                   HexOf(static_cast<std::uint8_t>(pair), 2) + "\"";
      EXPECT_NE(all.find(expected), std::string::npos) << "lost: " << name(pair, member);
    }
  }
  // The planted names were neither followed nor replaced, the link still names the image,
  // and no temporary file was left behind.
  EXPECT_EQ(Listing(dir_), before);
  EXPECT_EQ(ReadText(victim), "v");
  EXPECT_EQ(ReadText(Path("link.img.tmp")), "t");
}

// An image another program holds (this test, with flock as any command takes it): every
// command answers at once with exit status 2, naming the process, and changes nothing;
// --wait=SECONDS gives up after that long, and --wait waits until the image is free.
TEST_F(SmmvarsCli, AHeldImageIsRefusedAtOnceNamingItsHolderUnlessWaitedFor) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string(), "--size", "0x4000"});
  Set(image, "Fan", "01");
  const fs::path dir = Path("efivars");
  Ok({"export", image.string(), dir.string()});
  const std::vector<std::uint8_t> before = ReadBytes(image);
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string holder = "held by process " + std::to_string(::getpid());
  const std::string s = image.string();
  const std::vector<std::vector<std::string>> commands = {
      {"list", s},
      {"get", s, "Fan", "--guid", kVendor},
      {"info", s},
      {"records", s},
      {"map", s, "-o", Path("map.svg").string()},
      {"secureboot", s},
      {"locate", s},
      {"diff", s, s},
      {"export", s, Path("out").string()},
      {"import", s, dir.string()},
      {"set", s, "Fan", "--guid", kVendor, "--attributes", "NV,BS", "--data", "02"},
      {"delete", s, "Fan", "--guid", kVendor},
      {"smi", s},
      {"create", s, "--force"},
  };
  for (const auto &args : commands) {
    SCOPED_TRACE(args[0]);
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(s + ": in use: " + holder), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--wait[=SECONDS] waits for it"), std::string::npos) << r.err;
  }
  const Result bounded = Run(
      {"set", s, "Fan", "--guid", kVendor, "--attributes", "NV,BS", "--data", "02", "--wait=0.2"});
  EXPECT_EQ(bounded.exit, 2) << bounded.err;
  EXPECT_NE(bounded.err.find(holder + ", still after waiting 0.2 s"), std::string::npos)
      << bounded.err;
  for (const char *bad : {"--wait=soon", "--wait=-1", "--wait=1e99"}) {
    const Result r = Run({"list", s, bad});
    EXPECT_EQ(r.exit, 2) << bad;
    EXPECT_NE(r.err.find("--wait takes a number of seconds"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadBytes(image), before) << "a refused command changed the image";
  EXPECT_FALSE(fs::exists(Path("map.svg")));
  EXPECT_FALSE(fs::exists(Path("out")));

  // --wait without a limit: the write waits for the lock, and is made once it is free.
  Result waited;
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    waited = Run(
        {"set", s, "Fan", "--guid", kVendor, "--attributes", "NV,BS", "--data", "03", "--wait"});
    finished = true;
  });
  struct stat locked {};
  ASSERT_EQ(::stat(image.c_str(), &locked), 0);
  while (!SomeoneWaitsForTheLock(locked) && !finished) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(finished) << "the writer did not wait: " << waited.err;
  ::close(fd);
  writer.join();
  EXPECT_EQ(waited.exit, 0) << waited.err;
  EXPECT_EQ(ValueOf(image, "Fan"), "03");
}

TEST_F(SmmvarsCli, AnImageThatIsASymbolicLinkIsUpdatedAtItsTarget) {
  fs::create_directory(Path("real"));
  const fs::path target = Path("real/store.img");
  Ok({"create", target.string(), "--size", "0x4000"});
  ::chmod(target.c_str(), 0640);
  // A link to a link to the image, from another directory.
  fs::create_directory(Path("links"));
  fs::create_symlink("../real/store.img", Path("links/first.img"));
  fs::create_symlink("first.img", Path("links/second.img"));
  const fs::path link = Path("links/second.img");
  Set(link, "Value", "01");
  Set(link, "Value", "02");
  EXPECT_TRUE(fs::is_symlink(Path("links/first.img")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(ValueOf(target, "Value"), "02");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the image's mode was not kept";
  // Nothing but the image in its directory, and only the links in theirs.
  EXPECT_EQ(Listing(Path("real")), std::set<std::string>{"store.img"});
  EXPECT_EQ(Listing(Path("links")),
            (std::set<std::string>{"first.img -> ../real/store.img", "second.img -> first.img"}));
  // create --force through the link replaces the file it names, not the link.
  Ok({"create", link.string(), "--size", "0x4000", "--force"});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ValueOf(target, "Value"), "Not Found");
}

// ---- saves that fail, and images replaced meanwhile ----------------------------------------

// A save that cannot be completed (here the file size limit, which a full disk stands for)
// leaves the image as it was and no temporary file, prints nothing on stdout, and says what is
// true of the file; a process limit of this kind once killed the save (SIGXFSZ) half way. The
// writes go into the file in place, so the changes lie past the limit: two large variables
// come first.
TEST_F(SmmvarsCli, AFailedSaveChangesNothingAndSaysSo) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string()});
  const std::string large(2 * 40000, 'a');
  Set(image, "Fill1", large);
  Set(image, "Fill2", large);
  Set(image, "Keep", "01");
  const std::vector<std::uint8_t> before = ReadBytes(image);
  // 64 blocks of the shell's unit (512 or 1024 bytes): less than the 0x30000-byte image.
  const std::string limit = "ulimit -f 64";
  const std::string img = image.string();
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string message;
  } cases[] = {
      {{"set", img, "New", "--guid", kVendor, "--attributes", "NV,BS", "--data", "02", "--json"},
       std::nullopt,
       "the image is unchanged"},
      {{"set", img, "New", "--guid", kVendor, "--attributes", "NV,BS", "--data", "02"},
       std::nullopt,
       "the image is unchanged"},
      {{"delete", img, "Keep", "--guid", kVendor, "--json"},
       std::nullopt,
       "the image is unchanged"},
      {{"smi", img},
       "smm-set New " + std::string(kVendor) + " NV,BS 02\n",
       "the image is unchanged"},
      {{"create", img, "--force"}, std::nullopt, "the image is unchanged"},
      {{"create", Path("new.img").string()}, std::nullopt, "no file was created"},
  };
  const std::set<std::string> names = Listing(dir_);
  for (const auto &c : cases) {
    SCOPED_TRACE(Shown(c.args));
    const Result r = Run(c.args, c.input, limit);
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.args[0] != "smi") {
      EXPECT_EQ(r.out, "") << "a failed save printed a result";
    }
    EXPECT_TRUE(ReadBytes(image) == before) << "the image was changed";
    EXPECT_EQ(Listing(dir_), names) << "a file was left behind or created";
  }
  EXPECT_EQ(ValueOf(image, "New"), "Not Found");
  EXPECT_EQ(ValueOf(image, "Keep"), "01");
}

// Another program replaces IMAGE by a rename while an smi session holds it: the session's save
// leaves the newcomer alone and keeps the session's own result beside it.
TEST_F(SmmvarsCli, AnImageReplacedDuringASessionIsLeftAloneAndTheSessionsResultKept) {
  const fs::path image = Path("store.img");
  Ok({"create", image.string()});
  Set(image, "Keep", "01");
  const fs::path newcomer = Path("newcomer.img");
  Ok({"create", newcomer.string()});
  Set(newcomer, "Other", "02");
  const std::vector<std::uint8_t> newBytes = ReadBytes(newcomer);

  const fs::path out = Path("session.out");
  const fs::path err = Path("session.err");
  const std::string command = ShellQuote(SMMVARS_TOOL) + " smi " + ShellQuote(image.string()) +
                              " >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string());
  FILE *input = ::popen(command.c_str(), "w");
  ASSERT_NE(input, nullptr);
  // Once the boot line is out, the session holds the image it read.
  for (int i = 0; ReadText(out).find("{\"boot\": \"Success\"}") == std::string::npos; ++i) {
    ASSERT_LT(i, 3000) << "the session never booted: " << ReadText(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::rename(newcomer, image);
  const std::string line = "smm-set Mine " + std::string(kVendor) + " NV,BS 03\n";
  std::fputs(line.c_str(), input);
  const int status = ::pclose(input);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << ReadText(err);
  const std::string message = ReadText(err);
  EXPECT_NE(message.find("replaced or removed by another program while this command ran"),
            std::string::npos)
      << message;
  const fs::path kept = Path("store.img.unsaved");
  EXPECT_NE(message.find("saved in " + kept.string() + " instead"), std::string::npos) << message;
  fs::remove(out);
  fs::remove(err);

  EXPECT_TRUE(ReadBytes(image) == newBytes) << "the newcomer was overwritten";
  EXPECT_EQ(ValueOf(kept, "Mine"), "03");
  EXPECT_EQ(ValueOf(kept, "Keep"), "01");
  EXPECT_EQ(ValueOf(image, "Other"), "02");
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"store.img", "store.img.unsaved"}));
}

} // namespace
