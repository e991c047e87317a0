// The name index: buckets and prefixes, the three answers, node exhaustion, forgetting
// into a defaults store, the free list, rebuilds and the permanent switch-off.
#include "store/name_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/emulated_firmware.h"
#include "services/get_variable.h"
#include "store/lookup.h"
#include "store/reclaim.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/scratch_pool.h"
#include "store/store_view.h"
#include "tests/environment_boot.h"
#include "tests/flash_store_fixture.h"
#include "tests/status_check.h"
#include "tests/store_set_fixture.h"
#include "tests/variable_io.h"

using testkit::kTestVendor;
using testkit::RecordBuilder;
using testkit::StoreImage;
using testkit::TestVariable;

namespace {

// Opens a store image with the index running over it in a pool the fixture owns. No table is given
// here, so the tests built directly on this class exercise the bucket walk. IndexLookup is called
// directly to see the three answers, and FindVariable to see what a caller gets from them.
class NameIndexTest : public testkit::StoreSetTest {
protected:
  // Boots over `image` as the main store and turns the index on over it, in the test's pool.
  void OpenIndexed(StoreImage &image, UINT32 config = 0) {
    // The order matters: IndexRebuild files the variables of the StoreSet that OpenStores sets up,
    // and IndexEnable only hands over an empty index, so without the rebuild nothing would be
    // filed.
    OpenStores(image, config);
    IndexEnable(pool_, sizeof pool_);
    IndexRebuild();
  }

  // Asks for a name under the test vendor's GUID. When the answer is not Node, `node` receives
  // whatever IndexLookup left in a pointer that started as null, so check the answer before using
  // it.
  IndexAnswer Lookup(const char16_t *name, IndexNode **node = nullptr) {
    IndexNode *n = nullptr;
    VariableStore *store = nullptr;
    UINT64 size = 0;
    const IndexAnswer answer = IndexLookup(name, &kTestVendor, &n, &store, &size);
    if (node != nullptr) {
      *node = n;
    }
    return answer;
  }

  // PoolUsed is in bytes, so 336 used bytes are 6 nodes. Index is dereferenced unchecked: call
  // this only while the index is on.
  UINT64 NodesInUse() const { return IndexState().Index->PoolUsed / sizeof(IndexNode); }

  // Nodes hold pointers, hence the alignment. At 56 bytes a node, 0x10000 bytes give 1170 nodes
  // with 16 bytes left over.
  alignas(8) UINT8 pool_[INDEX_POOL_SIZE];
};

// Both names are filed in bucket 11 ('L' - 'A'), each with its own node. "LANG" goes to the same
// bucket and matches neither; since no variable there lacks a node, the miss is proof and the
// answer is Absent.
TEST_F(NameIndexTest, FirstLetterCaseSharesABucketButOnlyTheExactNameMatches) {
  StoreImage image = testkit::ImageOf({{u"Lang", "1"}, {u"lang", "2"}});
  OpenIndexed(image);
  IndexNode *upper = nullptr;
  IndexNode *lower = nullptr;
  ASSERT_EQ(Lookup(u"Lang", &upper), IndexAnswer::Node);
  ASSERT_EQ(Lookup(u"lang", &lower), IndexAnswer::Node);
  EXPECT_NE(upper, lower);
  EXPECT_EQ(IndexState().Index->Buckets['L' - 'A'].Count, 2u);
  EXPECT_EQ(Lookup(u"LANG"), IndexAnswer::Absent);
}

TEST_F(NameIndexTest, EqualPrefixesAreSeparatedByTheFullMatch) {
  StoreImage image = testkit::ImageOf({{u"DriverOrder", "a"}, {u"DriverOrderX", "b"}});
  OpenIndexed(image);
  IndexNode *a = nullptr;
  IndexNode *b = nullptr;
  ASSERT_EQ(Lookup(u"DriverOrder", &a), IndexAnswer::Node);
  ASSERT_EQ(Lookup(u"DriverOrderX", &b), IndexAnswer::Node);
  // Characters 2 to 8 of "DriverOrder" are "riverOr"; the eighth element is the terminating 0,
  // which is what lets Prefix be read as a string. "DriverOrderX" differs only at character 12,
  // beyond the prefix, so the whole name has to be compared.
  EXPECT_EQ(std::u16string(a->Prefix), u"riverOr");
  EXPECT_EQ(std::u16string(a->Prefix), std::u16string(b->Prefix));
  EXPECT_NE(a->Record, b->Record);
  EXPECT_EQ(Lookup(u"DriverOrderY"), IndexAnswer::Absent);
}

// A one-character name has nothing for the prefix, leaving it empty. The empty name and "7up"
// start with no letter and share the last bucket, where "7" must not be taken for "7up".
TEST_F(NameIndexTest, OneCharacterAndEmptyNames) {
  StoreImage image = testkit::ImageOf({{u"X", "1"}, {u"Xy", "2"}, {u"", "3"}, {u"7up", "4"}});
  OpenIndexed(image);
  IndexNode *node = nullptr;
  ASSERT_EQ(Lookup(u"X", &node), IndexAnswer::Node);
  EXPECT_EQ(node->Prefix[0], 0);
  ASSERT_EQ(Lookup(u"", &node), IndexAnswer::Node);
  EXPECT_EQ(node->Record[11], 0) << "the empty name's record";
  ASSERT_EQ(Lookup(u"7up", &node), IndexAnswer::Node);
  EXPECT_EQ(Lookup(u"7"), IndexAnswer::Absent);
}

TEST_F(NameIndexTest, AnEightBitSecondCharacterIsFoundByItsWideRequest) {
  StoreImage image = testkit::ImageOf({{u"R\u00e9sum\u00e9", "cv"}});
  OpenIndexed(image);
  IndexNode *node = nullptr;
  ASSERT_EQ(Lookup(u"R\u00e9sum\u00e9", &node), IndexAnswer::Node);
  // The stored byte 0xE9 must widen to 0x00E9. A sign-extended 0xFFE9 would not equal the caller's
  // character and the lookup would miss.
  EXPECT_EQ(node->Prefix[0], u'\u00e9');
  EXPECT_TRUE(RecordFlags(node->Record) & NVAR_ASCII_NAME);
}

TEST_F(NameIndexTest, WithoutFreeNodesANewVariableIsStillFoundByTheWalk) {
  std::vector<TestVariable> vars;
  // Under a letter that no variable of start-up's begins with.
  for (int i = 0; i < 1171; ++i) {
    const std::string digits = std::to_string(i);
    vars.push_back({u"W" + std::u16string(digits.begin(), digits.end()), "d"});
  }
  StoreImage image = testkit::ImageOf(vars, 0x10000);
  OpenIndexed(image);
  // One variable more than the pool has nodes: the W bucket counts 1171 variables while 1170 nodes
  // exist. That difference is what later turns a miss in this bucket from Absent into Undecided.
  EXPECT_EQ(NodesInUse(), 1170u);
  EXPECT_EQ(IndexState().Index->Buckets['W' - 'A'].Count, 1171u);
  // Records are entered in address order, so the last one, "W1170", got no node.
  EXPECT_EQ(Lookup(u"W1170"), IndexAnswer::Undecided);
  // A shortage of nodes only weakens misses. A variable that did get its node is still answered
  // directly.
  EXPECT_EQ(Lookup(u"W0"), IndexAnswer::Node);
  EXPECT_EQ(Lookup(u"Wnone"), IndexAnswer::Undecided) << "a node is missing: cannot tell";
  VariableMatch match;
  EXPECT_TRUE(FindVariable(u"W1170", &kTestVendor, &match));
}

TEST_F(NameIndexTest, ForgettingInTheMainStoreFallsBackToTheDefaultsCopy) {
  StoreImage defaults = testkit::ImageOf({{u"Setup", "default"}}, 0x200);
  StoreImage image = testkit::ImageOf({{u"Setup", "changed"}, {u"Other", "o"}});
  const UINT8 d = image.AddGuid(DefaultsImageGuid);
  // The defaults image is the data of a record in the main store, and opening the stores makes it
  // a store of its own. With this configuration main is at position 0 and the defaults at position
  // 1.
  image.Append(RecordBuilder::Full(u"StdDefaults", d).Data(defaults.bytes()));
  OpenIndexed(image);
  StoreEngineState &engine = StoreEngine();
  IndexNode *node = nullptr;
  ASSERT_EQ(Lookup(u"Setup", &node), IndexAnswer::Node);
  ASSERT_EQ(node->StoreIndex, 0u);

  VariableMatch match;
  ASSERT_TRUE(FindVariable(u"Setup", &kTestVendor, &match));
  // Clearing the valid flag directly in the record bypasses the delete service, so the index
  // learns of the deletion only through the IndexForget call that follows.
  match.Record[NVAR_OFFSET_FLAGS] &= static_cast<UINT8>(~NVAR_VALID); // deleted in main
  IndexForget(u"Setup", &kTestVendor, engine.MainStore);
  ASSERT_EQ(Lookup(u"Setup", &node), IndexAnswer::Node);
  EXPECT_EQ(node->StoreIndex, 1u);
  char buffer[16];
  UINT64 size = sizeof buffer;
  ASSERT_STATUS(GetVariable(u"Setup", &kTestVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer, size), "default");

  // A variable without a defaults copy is released to the free list.
  ASSERT_TRUE(FindVariable(u"Other", &kTestVendor, &match));
  match.Record[NVAR_OFFSET_FLAGS] &= static_cast<UINT8>(~NVAR_VALID);
  IndexForget(u"Other", &kTestVendor, engine.MainStore);
  // Releasing the node also uncounts the variable, so the bucket is complete again and the miss
  // reads Absent, not Undecided.
  EXPECT_EQ(Lookup(u"Other"), IndexAnswer::Absent);
  // One free node, not two: Setup's node was moved to the defaults copy, and only Other's was
  // released.
  EXPECT_EQ(IndexState().Index->FreeCount, 1u);
}

TEST_F(NameIndexTest, ReleasedNodesAreReusedLastReleasedFirstOnceThePoolIsUsedUp) {
  StoreImage image = testkit::ImageOf({{u"A", "1"}, {u"B", "2"}, {u"C", "3"}});
  OpenIndexed(image);
  IndexNode *a = nullptr;
  IndexNode *b = nullptr;
  IndexNode *c = nullptr;
  ASSERT_EQ(Lookup(u"A", &a), IndexAnswer::Node);
  ASSERT_EQ(Lookup(u"B", &b), IndexAnswer::Node);
  ASSERT_EQ(Lookup(u"C", &c), IndexAnswer::Node);
  VariableMatch match;
  // Found before the releases because IndexCreated later needs the record and its store. Releasing
  // a node takes the variable out of the index but leaves its record in the store.
  ASSERT_TRUE(FindVariable(u"C", &kTestVendor, &match));
  IndexRelease(a);
  IndexRelease(b);
  IndexRelease(c);
  EXPECT_EQ(IndexState().Index->FreeCount, 3u);
  EXPECT_EQ(IndexState().Index->Buckets[0].Count, 0u);
  // With no room left in the pool, the free list is the only source of a node. Releases append at
  // the tail and reuse takes from it: a, b, c becomes a, b.
  IndexState().Index->PoolUsed = IndexState().Index->PoolSize; // the pool is used up
  IndexCreated(match.Record, match.Store);                     // C, filed again
  EXPECT_EQ(IndexState().Index->FreeCount, 2u);
  EXPECT_EQ(IndexState().Index->FreeTail, b) << "c, released last, was reused";
  ASSERT_EQ(Lookup(u"C", &c), IndexAnswer::Node);
}

TEST_F(NameIndexTest, ANodeWhoseRecordIsNoLongerWellFormedIsNeverReturned) {
  StoreImage image = testkit::ImageOf({{u"Gone", "1"}});
  OpenIndexed(image);
  IndexNode *node = nullptr;
  ASSERT_EQ(Lookup(u"Gone", &node), IndexAnswer::Node);
  // This damages the start of the record while the node still points at it. The index can then no
  // longer vouch for the variable, but cannot say it is absent either, so FindVariable has to walk
  // the stores and finds nothing.
  node->Record[0] = 0xFF; // the store was rewritten under the node
  EXPECT_EQ(Lookup(u"Gone"), IndexAnswer::Undecided);
  VariableMatch match;
  EXPECT_FALSE(FindVariable(u"Gone", &kTestVendor, &match));
}

TEST_F(NameIndexTest, ADeletedStoreContributesNoNodesAndRebuildPrefersTheEarliestStore) {
  // Rebuilt with a table of the nodes by variable (a scratch slice is free) and without one
  // (it walks the bucket): the same nodes either way.
  for (const bool withTable : {false, true}) {
    SCOPED_TRACE(withTable ? "with the table" : "walking the buckets");
    // Built only in the second pass and destroyed at the end of it, so the first rebuild runs
    // without a scratch slice.
    std::optional<testkit::ScratchArena> arena;
    if (withTable) {
      arena.emplace();
    }
    StoreImage defaults = testkit::ImageOf({{u"Both", "default"}, {u"Dflt", "d"}}, 0x200);
    StoreImage image = testkit::ImageOf({{u"Both", "live"}, {u"Bravo", "b"}});
    image.Append(RecordBuilder::Full(u"Dead", 0).Deleted());
    image.Append(RecordBuilder::Full(u"Dead2", 0).Deleted());
    const UINT8 d = image.AddGuid(DefaultsImageGuid);
    image.Append(RecordBuilder::Full(u"StdDefaults", d).Data(defaults.bytes()));
    // This order puts the defaults store at position 0, ahead of main. Both is live in the two
    // stores but gets a single node, for the copy in the earlier one.
    OpenIndexed(image, STORE_CONFIG_STD_FIRST);
    EXPECT_EQ(IndexState().Index->Buckets['D' - 'A'].Count, 1u) << "Dflt only";
    EXPECT_EQ(IndexState().Index->Buckets['B' - 'A'].Count, 2u) << "Both once, and Bravo";
    EXPECT_EQ(NodesInUse(), 6u) << "Both, Bravo, Dflt, StdDefaults, and start-up's SetupMode "
                                   "and VendorKeys";
    IndexNode *node = nullptr;
    ASSERT_EQ(Lookup(u"Both", &node), IndexAnswer::Node);
    EXPECT_EQ(node->StoreIndex, 0u) << "the defaults store comes first in this order";
    VariableMatch match;
    // The match comes from the defaults store, while WithLive also reports the store that holds
    // the live copy, here main.
    ASSERT_TRUE(FindVariable(u"Both", &kTestVendor, &match, LookupDepth::WithLive));
    EXPECT_EQ(match.Store, &StoreEngine().Set.Stores[0]);
    EXPECT_EQ(match.LiveStore, StoreEngine().MainStore);
    EXPECT_TRUE(testkit::NoScratchSliceInUse());
  }
}

TEST_F(NameIndexTest, AVariableHeldTwiceByAStoreIsIndexedAtTheCopyAWalkFinds) {
  // A damaged store can hold two live first records of one variable. Every walk of the store
  // (a lookup without the index, a reclaim) meets the first; the index must answer the same
  // record, or a reclaim changes what GetVariable reads. Rebuilt with the table of nodes by
  // variable and, with every scratch slice held, walking the buckets.
  for (const bool withTable : {true, false}) {
    SCOPED_TRACE(withTable ? "with the table" : "walking the buckets");
    StoreImage image(0x1000);
    image.SetGuid(0, kTestVendor);
    const size_t first = image.Append(RecordBuilder::Full(u"Twice", 0).Data("first copy"));
    image.Append(RecordBuilder::Full(u"Other", 0).Data("o"));
    image.Append(RecordBuilder::Full(u"Twice", 0).Data("second copy"));
    OpenStores(image, 0);
    IndexEnable(pool_, sizeof pool_);
    std::vector<void *> held;
    for (void *slice = nullptr; !withTable && (slice = AllocScratch(1)) != nullptr;) {
      held.push_back(slice);
    }
    IndexRebuild();
    for (void *slice : held) {
      FreeScratch(slice);
    }
    IndexNode *node = nullptr;
    ASSERT_EQ(Lookup(u"Twice", &node), IndexAnswer::Node);
    EXPECT_EQ(node->Record, MainAt(first));
    EXPECT_EQ(node->Record, FindInStore(u"Twice", &kTestVendor, *StoreEngine().MainStore));
    EXPECT_EQ(testkit::ReadVariable(u"Twice"), "first copy");

    VariableStore scratch;
    ASSERT_STATUS(ReclaimToScratch(StoreEngine().MainStore, &scratch), EFI_SUCCESS);
    const EFI_STATUS committed =
        CommitReclaim(StoreEngine().MainStore, &scratch, StoreEngine().MainStore->Ops);
    FreeScratch(scratch.Begin);
    ASSERT_STATUS(committed, EFI_SUCCESS);
    EXPECT_EQ(testkit::ReadVariable(u"Twice"), "first copy") << "a reclaim changes nothing read";
    EXPECT_EQ(testkit::ReadVariable(u"Other"), "o");
  }
}

TEST_F(NameIndexTest, LatestIsRefreshedOnLookup) {
  StoreImage image(0x1000);
  image.SetGuid(0, kTestVendor);
  const size_t first = image.Append(RecordBuilder::Full(u"Counter", 0).Data("1"));
  OpenIndexed(image);
  IndexNode *node = nullptr;
  ASSERT_EQ(Lookup(u"Counter", &node), IndexAnswer::Node);
  EXPECT_EQ(node->Latest, MainAt(first));
  // A data-only update needs no index work: the next lookup follows the chain.
  const size_t update = image.Append(RecordBuilder::DataOnly().Data("2"));
  // The link from the first record is what makes the appended one an update of Counter: a
  // data-only record carries no name to find it by.
  image.Link(first, update);
  RewriteMain(image);
  // The record was written without the engine, so the start of free space has to be moved past it
  // by hand.
  StoreEngine().MainStore->Free = MainAt(image.End());
  ASSERT_EQ(Lookup(u"Counter", &node), IndexAnswer::Node);
  EXPECT_EQ(node->Latest, MainAt(update));
}

TEST_F(NameIndexTest, SwitchedOffForGood) {
  StoreImage image = testkit::ImageOf({{u"A", "1"}});
  OpenIndexed(image);
  IndexSwitchOff();
  EXPECT_FALSE(IndexEnabled());
  // With the index off the answer is Undecided, not Absent, which is why FindVariable still
  // reaches the variable by walking.
  EXPECT_EQ(Lookup(u"A"), IndexAnswer::Undecided);
  IndexEnable(pool_, sizeof pool_);
  IndexRebuild();
  EXPECT_FALSE(IndexEnabled()) << "a disabled index never comes back";
  VariableMatch match;
  EXPECT_TRUE(FindVariable(u"A", &kTestVendor, &match));
}

TEST(IndexStart, TakesItsPoolFromSmramAndStaysOffWithoutIt) {
  // Driver state outlives a test, so it is reset here and again at the end, before the local
  // firmware and image that it refers to are destroyed.
  ResetDriverState();
  EmulatedFirmware firmware;
  ASSERT_STATUS(testkit::BootEnvironment(firmware), EFI_SUCCESS);
  StoreImage image = testkit::ImageOf({{u"A", "1"}});
  VariableStore main = testkit::ViewOf(image);
  BuildStoreSet(main);

  const std::size_t before = firmware.LiveSmramAllocations();
  firmware.FailSmramAllocation(1);
  IndexStart();
  EXPECT_FALSE(IndexEnabled());
  EXPECT_EQ(firmware.LiveSmramAllocations(), before) << "nothing leaked";
  VariableMatch match;
  EXPECT_TRUE(FindVariable(u"A", &kTestVendor, &match)) << "lookups walk the stores";

  // A start that failed for lack of memory does not count as a switch-off, so a second attempt may
  // succeed. Pool and table share one SMRAM block, hence a single additional allocation.
  IndexStart();
  ASSERT_TRUE(IndexEnabled());
  EXPECT_EQ(firmware.LiveSmramAllocations(), before + 1);
  // The minimum pool applies: at one node per 128 bytes, its 1170 nodes already cover a store of
  // 149,760 bytes.
  EXPECT_EQ(IndexState().Index->PoolSize, INDEX_POOL_SIZE);
  IndexNode *node = nullptr;
  VariableStore *store = nullptr;
  UINT64 n = 0;
  EXPECT_EQ(IndexLookup(u"A", &kTestVendor, &node, &store, &n), IndexAnswer::Node);
  ResetDriverState();
}

// ---- The table of nodes by hash answers what the bucket walk answers ---------------------

// One lookup's answer, with a node told by its store and record offset (two boots put the
// stores at other addresses).
struct Answer {
  // Store and offset keep these defaults unless a node was found, so two answers without a node
  // compare equal whenever their kinds do.
  IndexAnswer kind = IndexAnswer::Undecided;
  UINT32 store = 0;
  std::ptrdiff_t offset = -1;
  bool operator==(const Answer &) const = default;
};

class NameIndexTable : public NameIndexTest {
protected:
  // Boots over `image`, turns the index on in a pool of `nodes` nodes, with a table or
  // without, and rebuilds.
  void Open(StoreImage &image, UINT64 nodes, bool table) {
    OpenStores(image, 0);
    // Zero marks an empty slot, so this also drops the handles of the previous boot. 20 nodes get
    // 41 slots. The index keeps a pointer into the vector, which must not be resized while that
    // index is in use.
    slots_.assign(2 * nodes + 1, 0);
    // The nodes come from the fixture's pool, so `nodes` may not exceed 1170.
    IndexEnable(pool_, nodes * sizeof(IndexNode), table ? slots_.data() : nullptr,
                table ? slots_.size() : 0);
    IndexRebuild();
  }

  Answer Ask(const std::u16string &name) {
    IndexNode *node = nullptr;
    VariableStore *store = nullptr;
    UINT64 size = 0;
    Answer a;
    a.kind = IndexLookup(name.c_str(), &kTestVendor, &node, &store, &size);
    if (a.kind == IndexAnswer::Node) {
      a.store = node->StoreIndex;
      a.offset = node->Record - store->Begin;
    }
    return a;
  }

  std::vector<UINT32> slots_;
};

// Runs the same images, writes and questions once by bucket walk and once by table, then compares
// the answers position by position. Both passes must therefore ask in the same order.
TEST_F(NameIndexTable, AnswersWhatTheBucketWalkAnswers) {
  // A fixed seed makes each run build the same images, so a failing round can be repeated.
  std::mt19937 random(23);
  std::uniform_int_distribution<int> pick(0, 39);
  int nodes = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Names of few first letters and prefixes, some twice (8-bit and UCS-2, or a second
    // live record of the same name), some deleted.
    StoreImage image(0x3000);
    image.AddGuid(kTestVendor);
    std::vector<std::u16string> names;
    for (int i = 0; i < 60; ++i) {
      // Three first letters times eight last ones give 24 possible names for 60 records, so
      // repeats are certain. V and v also share a bucket, which puts names differing only in case
      // side by side.
      std::u16string name = std::u16string(1, u"VvW"[i % 3]) + u"arName" +
                            std::u16string(1, static_cast<char16_t>(u'a' + pick(random) % 8));
      RecordBuilder record = RecordBuilder::Full(name, 0).Data("d" + std::to_string(i));
      if (i % 7 == 0) {
        record.Ucs2Name();
      }
      if (i % 9 == 0) {
        record.Deleted();
      }
      image.Append(record);
      names.push_back(name);
    }
    names.push_back(u"VarNameZ"); // never stored
    names.push_back(u"V");
    // A pool that runs out in some rounds, so that buckets keep variables without a node.
    const UINT64 pool = round % 3 == 0 ? 20 : 200;
    std::vector<std::vector<Answer>> answers(2);
    for (const bool table : {false, true}) {
      Open(image, pool, table);
      std::vector<Answer> &got = answers[table ? 1 : 0];
      // Captures `names` by reference, so names added by the writes are asked for from then on.
      // One pass asks 862 questions.
      const auto askAll = [&] {
        for (const std::u16string &name : names) {
          got.push_back(Ask(name));
        }
      };
      askAll();
      // The same writes in both: creates (filed through the index), deletions (forgotten),
      // and a create of a name just deleted.
      for (int w = 0; w < 12; ++w) {
        // Picks among the 60 names put in the image, not the two added for misses. Some picks may
        // already be deleted; the results of the writes go unchecked because only equal answers
        // matter.
        const std::u16string name = names[static_cast<std::size_t>((w * 7 + round) % 60)];
        if (w % 3 == 2) {
          testkit::DeleteVariable(name.c_str());
        } else {
          testkit::WriteVariable((name + u"N").c_str(), "new");
          names.push_back(name + u"N");
        }
        askAll();
      }
      // Drops the names this pass created, leaving the 60 stored and the two extra ones. Otherwise
      // the table pass would start with a longer list and the answers would not line up.
      names.resize(62);
    }
    EXPECT_EQ(answers[0], answers[1]);
    for (const Answer &a : answers[1]) {
      nodes += a.kind == IndexAnswer::Node ? 1 : 0;
    }
  }
  // Guards against an empty success: two passes that found no nodes at all would also compare
  // equal.
  EXPECT_GT(nodes, 1000) << "most lookups find a node";
}

} // namespace
