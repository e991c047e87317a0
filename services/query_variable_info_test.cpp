// QueryVariableInfo over test-built stores: the argument refusals, which store a class of
// attributes measures, the space a reclaim would leave (superseded and deleted records do not
// count), the largest variable that would fit, and the scratch slices it takes and returns.
#include "services/query_variable_info.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "store/reclaim.h"
#include "store/record.h"
#include "store/scratch_pool.h"
#include "store/store_init.h"
#include "tests/flash_store_fixture.h"
#include "tests/status_check.h"
#include "tests/store_set_fixture.h"

using testkit::RecordBuilder;
using testkit::StoreImage;

namespace {

constexpr UINT64 kUntouched = 0xA5A5A5A5A5A5A5A5;
constexpr EFI_GUID kOtherVendor = {0x99999999, 0x8888, 0x7777, {6, 6, 5, 5, 4, 4, 3, 3}};

struct Figures {
  UINT64 maxStorage = kUntouched;
  UINT64 remaining = kUntouched;
  UINT64 maxVariable = kUntouched;
};

Figures Query(UINT32 attributes, EFI_STATUS expected) {
  Figures f;
  EXPECT_STATUS(QueryVariableInfo(attributes, &f.maxStorage, &f.remaining, &f.maxVariable),
                expected)
      << "attributes 0x" << std::hex << attributes;
  return f;
}

class QueryVariableInfoTest : public testkit::StoreSetTest {
protected:
  void SetUp() override {
    StoreSetTest::SetUp();
    arena_.Install(); // after the driver state was reset
  }

  testkit::ScratchArena arena_;
};

// ---- Refusals -------------------------------------------------------------------------

struct RefusalCase {
  const char *what;
  UINT32 attributes;
  int nullPointer; // -1: none; 0, 1, 2: that out-pointer is null
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
  *os << c.what;
}

class QueryVariableInfoRefusal : public QueryVariableInfoTest,
                                 public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(QueryVariableInfoRefusal, IsRefusedBeforeAnyWork) {
  StoreImage main = testkit::ImageOf({{u"A", "a"}});
  StoreImage volatileImage = testkit::ImageOf({{u"V", "v"}});
  OpenStores(main, 0, &volatileImage);
  const RefusalCase &c = GetParam();
  std::array<UINT64, 3> out{kUntouched, kUntouched, kUntouched};
  UINT64 *pointers[3] = {&out[0], &out[1], &out[2]};
  if (c.nullPointer >= 0) {
    pointers[c.nullPointer] = nullptr;
  }
  // With every slice taken, any attempt at the reclaim copy would answer out of resources.
  std::vector<void *> taken;
  for (void *slice = AllocScratch(1); slice != nullptr; slice = AllocScratch(1)) {
    taken.push_back(slice);
  }
  EXPECT_STATUS(QueryVariableInfo(c.attributes, pointers[0], pointers[1], pointers[2]),
                EFI_INVALID_PARAMETER);
  for (UINT64 value : out) {
    EXPECT_EQ(value, kUntouched);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, QueryVariableInfoRefusal,
    ::testing::Values(RefusalCase{"NoAttributes", 0x00, -1}, RefusalCase{"RuntimeAlone", 0x04, -1},
                      RefusalCase{"RuntimeWithoutBootServiceNonVolatile", 0x05, -1},
                      RefusalCase{"RuntimeWithoutBootServiceAuthenticated", 0x25, -1},
                      RefusalCase{"Bit0x80", 0x80, -1}, RefusalCase{"Bit0x80WithValid", 0x87, -1},
                      RefusalCase{"HighBit", 0x80000007, -1},
                      RefusalCase{"NullMaximumStorage", 0x07, 0},
                      RefusalCase{"NullRemaining", 0x07, 1},
                      RefusalCase{"NullMaximumVariable", 0x07, 2}),
    [](const auto &param) { return std::string(param.param.what); });

TEST_F(QueryVariableInfoTest, AMissingStoreIsAnInvalidParameter) {
  StoreImage main = testkit::ImageOf({{u"A", "a"}});
  OpenStores(main, 0);
  // Start-up sets both stores up; without one, its class of attributes has nothing to measure.
  StoreEngine().VolatileStore = nullptr;
  Query(0x06, EFI_INVALID_PARAMETER);
  Query(0x07, EFI_SUCCESS);
  StoreEngine().MainStore = nullptr;
  Query(0x07, EFI_INVALID_PARAMETER);
}

// ---- Which store, and what is left in it ----------------------------------------------

struct ChoiceCase {
  UINT32 attributes;
  bool main;
};

TEST_F(QueryVariableInfoTest, NonVolatileMeasuresTheMainStoreAndEverythingElseTheVolatileOne) {
  // Different lengths, headers and contents, so each figure tells the stores apart.
  StoreImage main = testkit::MainStoreImage(0x3000);
  main.AddGuid(testkit::kTestVendor);
  main.Append(RecordBuilder::Full(u"Boot0000", 0).Data("main store variable"));
  StoreImage volatileImage = testkit::ImageOf({{u"V", "v"}, {u"W", "ww"}});
  OpenStores(main, 0, &volatileImage);
  // Each store holds only live full records, so a reclaim copy uses exactly as many bytes. The
  // volatile store also holds what start-up wrote after the import (SetupMode and VendorKeys,
  // one full record each, under the global GUID).
  const UINT64 mainRemaining = 0x3000 - 16 * 2 - main.End();
  const VariableStore &vol = *StoreEngine().VolatileStore;
  ASSERT_EQ(vol.GuidCount, 2u);
  const UINT64 volatileRemaining =
      VOLATILE_STORE_LENGTH - 16 * 3 - static_cast<UINT64>(vol.Free - vol.Begin);
  ASSERT_GT(static_cast<UINT64>(vol.Free - vol.Begin), volatileImage.End());

  for (const ChoiceCase &c :
       {ChoiceCase{0x07, true}, ChoiceCase{0x47, true}, ChoiceCase{0x03, true},
        ChoiceCase{0x01, true}, ChoiceCase{0x0F, true}, ChoiceCase{0x27, true},
        ChoiceCase{0x06, false}, ChoiceCase{0x02, false}, ChoiceCase{0x46, false}}) {
    const Figures f = Query(c.attributes, EFI_SUCCESS);
    EXPECT_EQ(f.maxStorage, c.main ? 0x3000u : VOLATILE_STORE_LENGTH) << std::hex << c.attributes;
    EXPECT_EQ(f.remaining, c.main ? mainRemaining : volatileRemaining) << std::hex << c.attributes;
    EXPECT_EQ(f.maxVariable, (c.main ? mainRemaining : volatileRemaining) - 26)
        << std::hex << c.attributes;
  }
  EXPECT_TRUE(testkit::NoScratchSliceInUse());
}

TEST_F(QueryVariableInfoTest, SupersededAndDeletedRecordsDoNotReduceTheSpaceLeft) {
  // The live content of both stores is the same; one carries an update chain, a deleted
  // variable under a GUID of its own and a deleted update of a live variable.
  StoreImage clean(0x2000);
  clean.AddGuid(testkit::kTestVendor);
  clean.Append(RecordBuilder::Full(u"Chain", 0).Data("latest value"));
  clean.Append(RecordBuilder::Full(u"Plain", 0).Data("p"));

  StoreImage messy(0x2000);
  messy.AddGuid(testkit::kTestVendor);
  messy.AddGuid(kOtherVendor);
  const size_t first = messy.Append(RecordBuilder::Full(u"Chain", 0).Data("v1"));
  const size_t second = messy.Append(RecordBuilder::DataOnly().Data(std::string(300, 'x')));
  const size_t third = messy.Append(RecordBuilder::DataOnly().Data("latest value"));
  messy.Link(first, second);
  messy.Link(second, third);
  messy.Append(RecordBuilder::Full(u"Gone", 1).Data(std::string(500, 'g')).Deleted());
  messy.Append(RecordBuilder::Full(u"Plain", 0).Data("p"));

  // Both are 0x2000 bytes of records in an area behind its header.
  OpenStores(clean, 0);
  const Figures expected = Query(0x07, EFI_SUCCESS);
  EXPECT_EQ(expected.remaining, 0x2000 - 16 * 2 - clean.End());

  OpenStores(messy, 0);
  const testkit::Bytes before = MainBytes();
  const Figures f = Query(0x07, EFI_SUCCESS);
  EXPECT_EQ(f.maxStorage, testkit::kAreaHeaderSize + 0x2000u);
  EXPECT_EQ(f.remaining, expected.remaining) << "the dead records and the unused GUID count";
  EXPECT_EQ(f.maxVariable, expected.maxVariable);
  EXPECT_EQ(MainBytes(), before) << "the store measured is never written";
  EXPECT_TRUE(testkit::NoScratchSliceInUse());
}

struct SizeCase {
  UINT64 remaining; // the space a reclaim leaves
  UINT64 maxVariable;
};

// The large figures come from empty stores (of `remaining` + 16 bytes of records: the last
// 16 are the first GuidTable slot), the small ones from 0x1000 bytes of records that one
// variable fills up to that figure. A reclaim keeps 10 bytes free below the next GuidTable
// slot, so less than 10 is never left.
StoreImage ImageLeaving(UINT64 remaining) {
  if (remaining >= 0x1000) {
    return StoreImage(remaining + 16);
  }
  StoreImage image(0x1000);
  image.AddGuid(testkit::kTestVendor);
  // A record of 13 + n bytes ("A" in 8-bit form), and the second GuidTable slot kept free.
  const UINT64 n = 0x1000 - 16 * 2 - 13 - remaining;
  image.Append(RecordBuilder::Full(u"A", 0).Data(std::string(n, 'a')));
  return image;
}

TEST_F(QueryVariableInfoTest, MaximumVariableSizeIsCappedAtOneRecordAndNeverNegative) {
  for (const SizeCase &c : {SizeCase{0x12000 - 16, 0xFFFF - 26}, SizeCase{0x10000, 0xFFFF - 26},
                            SizeCase{0xFFFF, 0xFFFF - 26}, SizeCase{0xFFFE, 0xFFFE - 26},
                            SizeCase{27, 1}, SizeCase{26, 0}, SizeCase{10, 0}}) {
    StoreImage main = ImageLeaving(c.remaining);
    OpenStores(main, 0);
    const Figures f = Query(0x07, EFI_SUCCESS);
    EXPECT_EQ(f.maxStorage, testkit::kAreaHeaderSize + main.bytes().size());
    EXPECT_EQ(f.remaining, c.remaining);
    EXPECT_EQ(f.maxVariable, c.maxVariable) << "0x" << std::hex << c.remaining << " left";
  }
}

// ---- Scratch memory -------------------------------------------------------------------

struct ScratchCase {
  const char *what;
  int slicesTaken;   // slices the test holds during the call
  std::size_t slice; // bytes per slice; 0: no pool at all
};

TEST_F(QueryVariableInfoTest, WithoutScratchMemoryItIsOutOfResourcesAndLeavesNothingTaken) {
  StoreImage main = testkit::ImageOf({{u"A", "a"}, {u"B", "bb"}}, 0x2000);
  for (const ScratchCase &c :
       {ScratchCase{"AllSlicesTaken", 3, 0x4000},
        ScratchCase{"SlicesSmallerThanTheStore", 0, 0x1000}, ScratchCase{"NoPool", 0, 0}}) {
    SCOPED_TRACE(c.what);
    OpenStores(main, 0);
    testkit::ScratchShortage shortage(c.slicesTaken, c.slice);
    const ScratchPool held = Scratch();
    const Figures f = Query(0x07, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(f.maxStorage, kUntouched);
    EXPECT_EQ(f.remaining, kUntouched);
    EXPECT_EQ(f.maxVariable, kUntouched);
    for (UINT32 i = 0; i < SCRATCH_SLICES; ++i) {
      EXPECT_EQ(Scratch().InUse[i], held.InUse[i]) << "slice " << i;
    }
    shortage.Release();
    EXPECT_TRUE(testkit::NoScratchSliceInUse());
  }
  arena_.Install();
  Query(0x07, EFI_SUCCESS); // with the pool back, the same store is measured
  EXPECT_TRUE(testkit::NoScratchSliceInUse());
}

TEST_F(QueryVariableInfoTest, OneFreeSliceMeasuresTheSameAsAFullPool) {
  // The names take a slice; the table of variables seen takes a second when there is one,
  // and without it a duplicate is found by looking the variable up in the store.
  StoreImage main = testkit::ImageOf({{u"A", "a"}, {u"B", "bb"}, {u"A", "a2"}}, 0x2000);
  OpenStores(main, 0);
  const Figures full = Query(0x07, EFI_SUCCESS);
  for (int taken : {0, 1, 2}) {
    SCOPED_TRACE(taken);
    testkit::ScratchShortage shortage(taken, 0x4000);
    const Figures f = Query(0x07, EFI_SUCCESS);
    EXPECT_EQ(f.maxStorage, full.maxStorage);
    EXPECT_EQ(f.remaining, full.remaining);
    EXPECT_EQ(f.maxVariable, full.maxVariable);
    shortage.Release();
    EXPECT_TRUE(testkit::NoScratchSliceInUse());
  }
}

// ---- The answer is the reclaimed copy's ------------------------------------------------

// What QueryVariableInfo answered before it measured instead of copying: the space between
// the last record of a reclaimed scratch copy and its next free GuidTable slot.
EFI_STATUS CopiedRemaining(VariableStore *store, UINT64 *remaining) {
  VariableStore copy;
  const EFI_STATUS status = ReclaimToScratch(store, &copy);
  if (EFI_ERROR(status)) {
    return status;
  }
  const UINT64 slots = 16 * (static_cast<UINT64>(copy.GuidCount > 0 ? copy.GuidCount : 0) + 1);
  const UINT64 used = static_cast<UINT64>(copy.Free - copy.Begin);
  *remaining = copy.Length < slots || copy.Length - slots < used ? 0 : copy.Length - slots - used;
  FreeScratch(copy.Begin);
  return EFI_SUCCESS;
}

// A store of random records: names in 8-bit and UCS-2 form (some stored in UCS-2 though
// their characters would fit 8 bits), full and indexed GUIDs, update chains, deleted and
// torn records, authenticated ExtHeaders, duplicates of a live variable, and, in some
// stores, more GUIDs than the one-byte index can name.
StoreImage RandomStore(std::mt19937 &random, std::size_t length) {
  StoreImage image(length);
  std::uniform_int_distribution<int> percent(0, 99);
  const int guids = percent(random) < 20 ? 300 : 1 + percent(random) % 6;
  std::vector<std::uint8_t> indexes;
  for (int g = 0; g < guids && g < 256; ++g) {
    EFI_GUID guid = testkit::kTestVendor;
    guid.Data1 = static_cast<UINT32>(g * 2654435761u);
    indexes.push_back(image.AddGuid(guid));
  }
  std::vector<std::pair<std::size_t, std::size_t>> chains; // first record, latest instance
  const int records = 10 + percent(random) * 3;
  for (int i = 0; i < records; ++i) {
    const int kind = percent(random);
    const std::string data(static_cast<std::size_t>(percent(random) * (kind % 7 == 0 ? 9 : 1)),
                           static_cast<char>('a' + i % 26));
    try {
      if (kind < 15 && !chains.empty()) {
        auto &chain = chains[static_cast<std::size_t>(percent(random)) % chains.size()];
        const std::size_t update = image.Append(RecordBuilder::DataOnly().Data(data));
        image.Link(chain.second, update);
        chain.second = update;
        continue;
      }
      std::u16string name = u"V" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
      name += static_cast<char16_t>(u'0' + percent(random) % 10);
      if (kind % 11 == 0) {
        name += u'\u0416'; // a character beyond 8 bits
      }
      RecordBuilder record =
          kind % 13 == 0
              ? RecordBuilder::FullGuid(name, testkit::kTestVendor)
              : RecordBuilder::Full(
                    name, indexes[static_cast<std::size_t>(percent(random)) % indexes.size()]);
      record.Data(data);
      if (kind % 5 == 0 && kind % 11 != 0) {
        record.Ucs2Name();
      }
      if (kind % 17 == 0) {
        record.Auth(0x20, static_cast<std::uint64_t>(i));
      }
      if (kind % 19 == 0) {
        record.Deleted();
      }
      if (kind == 97) {
        record.Torn();
      }
      const std::size_t at = image.Append(record);
      chains.emplace_back(at, at);
    } catch (const std::exception &) {
      break; // the store is full
    }
  }
  return image;
}

TEST_F(QueryVariableInfoTest, TheAnswerIsTheReclaimedCopysOnEveryStore) {
  std::vector<StoreImage> images;
  images.push_back(testkit::ImageOf({{u"A", "a"}, {u"B", "bb"}, {u"A", "a2"}}, 0x2000));
  images.push_back(ImageLeaving(27));
  images.push_back(ImageLeaving(10));
  images.push_back(StoreImage(0x3000));
  std::mt19937 random(19);
  for (int i = 0; i < 60; ++i) {
    images.push_back(RandomStore(random, i % 3 == 0 ? 0x1000 : 0x6000));
  }
  int measured = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("store " + std::to_string(i));
    OpenStores(images[i], 0);
    arena_.Install();
    UINT64 expected = 0;
    const EFI_STATUS copied = CopiedRemaining(StoreEngine().MainStore, &expected);
    ASSERT_TRUE(testkit::NoScratchSliceInUse());
    // With the table of variables seen and, with two slices taken, without it.
    for (int taken : {0, 2}) {
      testkit::ScratchShortage shortage(taken, 0x20000);
      const Figures f = Query(0x07, copied);
      if (copied == EFI_SUCCESS) {
        EXPECT_EQ(f.remaining, expected) << taken << " slices taken";
        ++measured;
      }
      shortage.Release();
      EXPECT_TRUE(testkit::NoScratchSliceInUse());
    }
  }
  EXPECT_GE(measured, 100);
}

} // namespace
