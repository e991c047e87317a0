// The image file written in place as its flash part is written, proved as file systems are
// proved: a file layer that records every write and flush stands in for the file, and for each
// flush (and each way the one write after it can be torn) the file a crash would leave is built
// and booted. Every write acknowledged by then is there, nothing else changed, and the next
// write works and survives a reboot.
#include "image/write_through.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "efi/guids.h"
#include "image/image_open.h"
#include "image/image_test_files.h"
#include "machine/image_store.h"

namespace {

namespace fs = std::filesystem;
using image_test::Inode;
using image_test::ReadFile;
using image_test::WriteFile;

constexpr UINT32 kNvBs = 0x03;
constexpr UINT32 kAppend = 0x40;
constexpr EFI_GUID kVendor = {
    0x5B1E0C77, 0x2E4A, 0x4F0B, {0x9D, 0x13, 0x6A, 0x70, 0x21, 0xC4, 0x88, 0x3E}};
constexpr EFI_GUID kOtherVendor = {
    0xC0DE1A2B, 0x9F31, 0x4B6E, {0xA1, 0x07, 0x3D, 0x55, 0x90, 0x12, 0xEE, 0x4F}};

// One write or one flush of the file, as the layer asked for it.
struct FileEvent {
  bool flush = false;
  std::uint64_t offset = 0;
  std::vector<UINT8> bytes;
};

class RecordingFile final : public InPlaceTarget {
public:
  bool WriteAt(std::uint64_t offset, std::span<const UINT8> bytes, std::string *) override {
    events.push_back({false, offset, {bytes.begin(), bytes.end()}});
    return true;
  }
  bool Flush(std::string *) override {
    events.push_back({true, 0, {}});
    return true;
  }
  bool StillTheImage() const override { return true; }

  std::vector<FileEvent> events;
};

// A variable as a boot shows it: (name, GUID bytes) -> (attributes, data).
using VariableKey = std::pair<std::u16string, std::string>;
using Snapshot = std::map<VariableKey, std::pair<UINT32, std::vector<UINT8>>>;

std::string GuidBytes(const EFI_GUID &guid) {
  return {reinterpret_cast<const char *>(&guid), sizeof guid};
}

// The non-volatile variables the session serves (the volatile ones every boot makes again).
Snapshot Stored(ImageSession &session) {
  Snapshot snapshot;
  for (const VariableName &variable : session.Names()) {
    UINT32 attributes = 0;
    std::vector<UINT8> data;
    EXPECT_EQ(session.Read(variable.name, variable.guid, &attributes, &data), EFI_SUCCESS);
    if ((attributes & 0x01) != 0) {
      snapshot[{variable.name, GuidBytes(variable.guid)}] = {attributes, std::move(data)};
    }
  }
  return snapshot;
}

// A write of the scenario: a value (attributes 0 and no data: a deletion).
struct Step {
  const char16_t *name;
  const EFI_GUID *guid;
  UINT32 attributes;
  std::vector<UINT8> data;
};

EFI_STATUS Apply(ImageSession &session, const Step &step) {
  return session.SetVariable(reinterpret_cast<const CHAR16 *>(step.name), step.guid,
                             step.attributes, step.data.size(),
                             step.data.empty() ? nullptr : step.data.data());
}

std::vector<UINT8> Filled(std::size_t size, UINT8 seed) {
  std::vector<UINT8> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<UINT8>(seed + i * 7);
  }
  return bytes;
}

struct Scenario {
  const char *name; // the test's name
  const char *what;
  UINT64 areaSize;
  bool backup;
  EraseInPlace erases;
  std::vector<Step> setup; // written before the recording begins
  std::vector<Step> steps;
  bool reclaims; // some step erases (in place, or by waiting for the save)
};

void PrintTo(const Scenario &scenario, std::ostream *os) {
  *os << scenario.name;
}

// What the recording made of each step: its events [begin, end), and whether the file held it
// when it returned (a step after an erase that waits for the save is not the file's).
struct StepRecord {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool inPlace = true;
};

// The unit a disk writes whole: a crash keeps or loses each sector of a write as one.
constexpr std::size_t kSector = 512;

// The ways the write after a flush can be torn: prefixes of its bytes, and for a write of
// several sectors sets of its sectors in any order (its first without the later ones, the
// later ones without its first).
std::vector<std::vector<std::pair<std::size_t, std::size_t>>> Tears(std::uint64_t offset,
                                                                    std::size_t size) {
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> tears;
  for (const std::size_t prefix : {size / 2, size - 1}) {
    if (prefix > 0 && prefix < size) {
      tears.push_back({{0, prefix}});
    }
  }
  // The write's pieces in the file's sectors.
  std::vector<std::pair<std::size_t, std::size_t>> sectors;
  for (std::size_t from = 0; from < size;) {
    const std::size_t to = std::min(size, from + kSector - (offset + from) % kSector);
    sectors.push_back({from, to});
    from = to;
  }
  if (sectors.size() > 1) {
    for (const std::size_t parity : {0u, 1u}) {
      std::vector<std::pair<std::size_t, std::size_t>> pieces;
      for (std::size_t s = parity; s < sectors.size(); s += 2) {
        pieces.push_back(sectors[s]);
      }
      tears.push_back(pieces);
    }
    tears.push_back({{sectors[sectors.size() / 2].first, size}}); // the later half only
  }
  return tears;
}

class WriteThroughCrash : public testing::TestWithParam<Scenario> {};

TEST_P(WriteThroughCrash, EveryCrashLeavesTheAcknowledgedWritesAndTheNextWriteWorks) {
  const Scenario &scenario = GetParam();
  SCOPED_TRACE(scenario.what);
  const ImageLayout layout{scenario.areaSize, scenario.backup};

  // The image the recording starts from: the setup written and booted once.
  std::vector<UINT8> initial;
  {
    const std::unique_ptr<ImageSession> setup = ImageSession::Fresh(layout.AreaSize, layout.Backup);
    ASSERT_EQ(setup->Boot({0, true}), EFI_SUCCESS);
    for (const Step &step : scenario.setup) {
      ASSERT_EQ(Apply(*setup, step), EFI_SUCCESS);
    }
    const std::span<const UINT8> contents = std::as_const(setup->Part()).Contents();
    initial.assign(contents.begin(), contents.end());
  }

  // The steps, recorded; what the driver serves after each is what a boot must find.
  RecordingFile file;
  std::vector<Snapshot> expected;
  std::vector<StepRecord> records;
  bool deferred = false;
  {
    const std::unique_ptr<ImageSession> session = ImageSession::FromBytes(initial, layout);
    ASSERT_EQ(session->Boot({0, true}), EFI_SUCCESS);
    const std::span<const UINT8> booted = std::as_const(session->Part()).Contents();
    ASSERT_TRUE(std::equal(booted.begin(), booted.end(), initial.begin(), initial.end()))
        << "the boot of a sound image wrote to it";
    WriteThrough through(session->Part(), file, 0, scenario.erases);
    expected.push_back(Stored(*session));
    for (const Step &step : scenario.steps) {
      StepRecord record;
      record.begin = file.events.size();
      ASSERT_EQ(Apply(*session, step), EFI_SUCCESS);
      // Acknowledged as the mount acknowledges a write: once the save's flush is done.
      ASSERT_TRUE(through.Finish()) << through.Error();
      record.end = file.events.size();
      record.inPlace = through.Holds();
      records.push_back(record);
      expected.push_back(Stored(*session));
    }
    deferred = !through.Holds();
    EXPECT_TRUE(through.Error().empty()) << through.Error();
  }

  // The layer's own promise: each write is flushed before the next is made, but for a
  // signature and the link to its record, which go to the disk together.
  bool erased = false;
  for (std::size_t i = 0; i < file.events.size(); ++i) {
    const FileEvent &event = file.events[i];
    if (event.flush) {
      continue;
    }
    erased = erased || (event.bytes.size() >= FLASH_BLOCK_SIZE &&
                        std::all_of(event.bytes.begin(), event.bytes.end(),
                                    [](UINT8 b) { return b == 0xFF; }));
    ASSERT_LT(i + 1, file.events.size()) << "the last write was never flushed";
    if (file.events[i + 1].flush) {
      continue;
    }
    const FileEvent &next = file.events[i + 1];
    const bool signature = event.bytes == std::vector<UINT8>{'N', 'V', 'A', 'R'};
    const std::uint64_t link =
        next.bytes.size() == 3 ? next.bytes[0] | next.bytes[1] << 8 | next.bytes[2] << 16 : 0;
    EXPECT_TRUE(signature && next.offset >= 6 && link == event.offset - (next.offset - 6))
        << "write " << i << " was not flushed before write " << i + 1
        << ", which is not the link to the record it signed";
  }
  if (scenario.reclaims) {
    EXPECT_EQ(erased, scenario.erases == EraseInPlace::Always) << "an erase went the wrong way";
    EXPECT_EQ(deferred, scenario.erases == EraseInPlace::Never)
        << "the erase did not leave the rest to the save";
  } else {
    EXPECT_FALSE(deferred);
  }

  // Every crash: after each flush, and before it with any of the writes since the last flush
  // kept whole, and one of the others torn.
  std::vector<UINT8> durable = initial;
  std::size_t crashes = 0;
  // `durableEnd`: the events before it are all on disk; `partial`: some writes after it too.
  const auto judge = [&](const std::vector<UINT8> &bytes, std::size_t durableEnd, bool partial,
                         const std::string &where) {
    SCOPED_TRACE(where);
    ++crashes;
    std::size_t acknowledged = 0;
    while (acknowledged < records.size() && records[acknowledged].inPlace &&
           records[acknowledged].end <= durableEnd) {
      ++acknowledged;
    }
    const bool inFlight =
        acknowledged < records.size() && (records[acknowledged].begin < durableEnd || partial);
    const std::unique_ptr<ImageSession> session = ImageSession::FromBytes(bytes, layout);
    ASSERT_EQ(session->Boot({0, true}), EFI_SUCCESS);
    const Snapshot found = Stored(*session);
    const bool asBefore = found == expected[acknowledged];
    const bool asAfter = inFlight && found == expected[acknowledged + 1];
    ASSERT_TRUE(asBefore || asAfter)
        << "after " << acknowledged << " acknowledged writes"
        << (inFlight ? " and one in flight" : "") << " the boot serves something else";
    // The next writes fill the store: each lands where start-up says free space begins, so
    // programmed bytes a crash left there (which a power cut never leaves) would corrupt one.
    // Values of 1100 bytes never make the store drop a variable to find room.
    Snapshot withNext = found;
    for (unsigned n = 0; n < 80; ++n) {
      const std::u16string name = u"Next" + std::u16string(1, static_cast<char16_t>(u'A' + n));
      const std::vector<UINT8> next = Filled(1100, static_cast<UINT8>(0x5A + n));
      const EFI_STATUS status = session->SetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()),
                                                     &kVendor, kNvBs, next.size(), next.data());
      if (status == EFI_OUT_OF_RESOURCES) {
        ASSERT_GT(n, 0u) << "the first write after the crash found no room";
        break;
      }
      ASSERT_EQ(status, EFI_SUCCESS) << "next write " << n << " failed";
      withNext[{name, GuidBytes(kVendor)}] = {kNvBs, next};
    }
    ASSERT_EQ(session->Boot({0, true}), EFI_SUCCESS);
    ASSERT_EQ(Stored(*session), withNext) << "the next writes did not survive a reboot";
  };
  const auto put = [](std::vector<UINT8> *bytes, const FileEvent &event, std::size_t from,
                      std::size_t to) {
    std::copy(event.bytes.begin() + static_cast<std::ptrdiff_t>(from),
              event.bytes.begin() + static_cast<std::ptrdiff_t>(to),
              bytes->begin() + static_cast<std::ptrdiff_t>(event.offset + from));
  };
  judge(durable, 0, false, "before any write");
  std::size_t durableEnd = 0;
  std::vector<const FileEvent *> window; // the writes since the last flush
  for (std::size_t i = 0; i < file.events.size(); ++i) {
    const FileEvent &event = file.events[i];
    if (!event.flush) {
      window.push_back(&event);
      continue;
    }
    ASSERT_LE(window.size(), 2u) << "more than a signature and its link between two flushes";
    const std::string at = "flush " + std::to_string(i);
    for (unsigned kept = 0; kept < (1u << window.size()); ++kept) {
      std::vector<UINT8> base = durable;
      for (std::size_t w = 0; w < window.size(); ++w) {
        if ((kept & (1u << w)) != 0) {
          put(&base, *window[w], 0, window[w]->bytes.size());
        }
      }
      if (kept != 0 && kept + 1 != (1u << window.size())) {
        judge(base, durableEnd, true, "before " + at + ", writes kept " + std::to_string(kept));
      }
      for (std::size_t w = 0; w < window.size(); ++w) {
        if ((kept & (1u << w)) != 0) {
          continue;
        }
        for (const auto &pieces : Tears(window[w]->offset, window[w]->bytes.size())) {
          std::vector<UINT8> torn = base;
          for (const auto &[from, to] : pieces) {
            put(&torn, *window[w], from, to);
          }
          judge(torn, durableEnd, true, "before " + at + ", write " + std::to_string(w) + " torn");
        }
      }
    }
    for (const FileEvent *write : window) {
      put(&durable, *write, 0, write->bytes.size());
    }
    window.clear();
    durableEnd = i + 1;
    judge(durable, durableEnd, false, "after " + at);
  }
  EXPECT_TRUE(window.empty()) << "the last write was never flushed";
  EXPECT_GT(crashes, scenario.steps.size());
}

std::vector<Step> Updates(const char16_t *name, std::size_t size, int count, UINT8 seed) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back({name, &kVendor, kNvBs, Filled(size, static_cast<UINT8>(seed + i))});
  }
  return steps;
}

std::vector<Step> Joined(std::vector<Step> a, const std::vector<Step> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string ScenarioName(const testing::TestParamInfo<Scenario> &param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, WriteThroughCrash,
    testing::Values(
        Scenario{"SmallWrites",
                 "updates, a new GUID, an append, a deletion and a record of several sectors",
                 0x10000,
                 true,
                 EraseInPlace::Always,
                 {{u"Fan", &kVendor, kNvBs, {1}}, {u"Mode", &kVendor, kNvBs, Filled(40, 3)}},
                 {{u"Fan", &kVendor, kNvBs, {2}},
                  {u"Other", &kOtherVendor, kNvBs, Filled(9, 1)},
                  {u"Mode", &kVendor, kNvBs | kAppend, Filled(30, 9)},
                  {u"Fan", &kVendor, 0, {}},
                  {u"Long", &kVendor, kNvBs, Filled(1300, 4)}},
                 false},
        Scenario{"TwoAreaReclaim", "a reclaim of two areas, in place", 0x4000, true,
                 EraseInPlace::Always, Updates(u"Big", 1000, 12, 0x10),
                 Joined(Updates(u"Big", 1000, 7, 0x40), {{u"Small", &kVendor, kNvBs, {7}}}), true},
        Scenario{"OneAreaReclaim", "a reclaim of one area, left to the save", 0x4000, false,
                 EraseInPlace::Never, Updates(u"Big", 1000, 12, 0x10),
                 Joined(Updates(u"Big", 1000, 7, 0x40), {{u"Small", &kVendor, kNvBs, {7}}}), true}),
    ScenarioName);

// ---- the wiring of the one open call ---------------------------------------------------------

// An image opened to write in place: each write is in the file when SetVariable returns, the
// save writes nothing (the file is never replaced), the bytes around a store in a larger file
// stay; a reclaim that must wait for the save leaves the file as it was until the save replaces
// it whole, and in-place writes go on after that.
TEST(ImageOpenInPlace, WritesReachTheFileAsTheFlashTakesThemAndAReclaimWaitsWhereItMust) {
  struct Case {
    const char *what;
    bool backup;
    FileWrites writes;
    size_t around; // bytes of a larger file before and after the store
    bool reclaimInPlace;
  };
  const Case cases[] = {
      {"two areas", true, FileWrites::InPlace, 0, true},
      {"two areas inside a larger file", true, FileWrites::InPlace, 0x3000, true},
      {"two areas, a command that may refuse a drop", true, FileWrites::InPlaceUntilErase, 0,
       false},
      {"one area", false, FileWrites::InPlace, 0, false},
  };
  constexpr UINT64 kArea = 0x4000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir =
        fs::temp_directory_path() /
        ("write_through_" + std::to_string(::getpid()) + "_" + std::to_string(&c - cases));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "flash.img").string();
    std::vector<UINT8> bytes(c.around, 0x00);
    const std::vector<UINT8> store = FreshImage(kArea, c.backup);
    bytes.insert(bytes.end(), store.begin(), store.end());
    bytes.insert(bytes.end(), c.around, 0x00);
    WriteFile(path, bytes);

    OpenedImage image;
    OpenOptions options;
    options.path = path;
    options.purpose = OpenPurpose::Write;
    options.backup = c.backup;
    options.writes = c.writes;
    const Status opened = OpenImageFile(options, &image);
    ASSERT_TRUE(opened.ok()) << opened.message();
    ASSERT_NE(image.writeThrough, nullptr);
    ASSERT_TRUE(image.Save().ok());
    const ino_t inode = Inode(path);
    ImageSession &session = *image.session;
    const auto fileHoldsThePart = [&] {
      const std::vector<UINT8> now = ReadFile(path);
      const std::span<const UINT8> part = std::as_const(session.Part()).Contents();
      return now.size() == bytes.size() &&
             std::equal(part.begin(), part.end(), now.begin() + static_cast<long>(c.around)) &&
             std::equal(now.begin(), now.begin() + static_cast<long>(c.around), bytes.begin()) &&
             std::equal(now.end() - static_cast<long>(c.around), now.end(),
                        bytes.end() - static_cast<long>(c.around));
    };

    const std::vector<UINT8> small = Filled(16, 1);
    ASSERT_EQ(session.SetVariable(u"Fan", &kVendor, kNvBs, small.size(), small.data()),
              EFI_SUCCESS);
    EXPECT_TRUE(fileHoldsThePart()) << "the write is not in the file before the save";
    ASSERT_TRUE(image.Save().ok());
    EXPECT_EQ(Inode(path), inode) << "a save with nothing left to write replaced the file";
    // The same value again changes no flash byte: nothing is written to the file.
    struct stat unchanged {};
    ASSERT_EQ(::stat(path.c_str(), &unchanged), 0);
    ASSERT_EQ(session.SetVariable(u"Fan", &kVendor, kNvBs, small.size(), small.data()),
              EFI_SUCCESS);
    ASSERT_TRUE(image.Save().ok());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_TRUE(after.st_mtim.tv_sec == unchanged.st_mtim.tv_sec &&
                after.st_mtim.tv_nsec == unchanged.st_mtim.tv_nsec)
        << "an unchanged write wrote to the image";

    // Large updates until the store reclaims.
    bool reclaimed = false;
    for (int i = 0; i < 20 && !reclaimed; ++i) {
      const std::vector<UINT8> big = Filled(1000, static_cast<UINT8>(i));
      const FlashCounters before = session.Part().Counters();
      ASSERT_EQ(session.SetVariable(u"Big", &kVendor, kNvBs, big.size(), big.data()), EFI_SUCCESS);
      reclaimed = session.Part().Counters().Erases != before.Erases;
      if (!reclaimed) {
        EXPECT_TRUE(fileHoldsThePart()) << "update " << i;
      }
    }
    ASSERT_TRUE(reclaimed);
    EXPECT_EQ(fileHoldsThePart(), c.reclaimInPlace);
    ASSERT_TRUE(image.Save().ok());
    EXPECT_TRUE(fileHoldsThePart());
    EXPECT_EQ(Inode(path) == inode, c.reclaimInPlace)
        << "a reclaim in place replaced the file, or one left to the save did not";
    // After the save, writes go in place again.
    ASSERT_EQ(session.SetVariable(u"Fan", &kVendor, kNvBs, 1, small.data() + 3), EFI_SUCCESS);
    EXPECT_TRUE(fileHoldsThePart());
    fs::remove_all(dir);
  }
}

} // namespace
