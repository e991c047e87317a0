// Tests of the SMM memory services: the block pool's layout and first-fit rules, and the SMST
// wrappers, over the emulated firmware's SMRAM.
#include "smm/memory.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/driver_state.h"
#include "efi/le.h"
#include "host/emulated_firmware.h"
#include "tests/environment_boot.h"
#include "tests/status_check.h"

namespace {

// Checks the block pool from two sides: through its functions, and by reading the header and
// descriptors straight from pool memory, so that a change of layout shows even when the functions
// still agree with each other. The fixture boots an environment for each test and remembers where
// the pool starts. The SMST wrappers are judged by the emulator's own records of live allocations,
// their sizes and types, and by its count of invalid frees. Tests that alter the shared
// environment record rely on the reset in TearDown or put the old values back themselves.
UINT64 Addr(const void *p) {
  return reinterpret_cast<std::uintptr_t>(p);
}
UINT8 *Ptr(UINT64 a) {
  return reinterpret_cast<UINT8 *>(static_cast<std::uintptr_t>(a));
}

bool AllZero(const void *p, std::size_t n) {
  const auto *bytes = static_cast<const UINT8 *>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// A booted environment over a fresh firmware; the pool exists but is still unformatted.
class SmmMemoryTest : public ::testing::Test {
protected:
  // A failed assertion here keeps the test body from running, so the tests may use pool without
  // checking it again.
  void SetUp() override {
    ResetDriverState();
    ASSERT_STATUS(testkit::BootEnvironment(firmware), EFI_SUCCESS);
    pool = MemoryState().BlockPool;
    ASSERT_NE(pool, nullptr);
  }
  void TearDown() override { ResetDriverState(); }

  UINT64 Header(UINTN field) const { return ReadU64(pool + field); }
  UINT64 DataStart() const { return Header(POOL_DATA_START); }
  UINT64 DescTop() const { return Header(POOL_DESC_TOP); }
  UINT64 DescLow() const { return Header(POOL_DESC_LOW); }

  struct Descriptor {
    UINT64 BlockAddress;
    UINT8 Units;
    UINT8 InUse;
  };
  // The descriptor `index` slots below DescTop.
  Descriptor Desc(unsigned index) const {
    // Index 0 is the lowest block, the first one opened after a reset. Each newly opened block has
    // the next higher index, and reusing a freed block keeps its index.
    const UINT8 *d = Ptr(DescTop() - index * BLOCK_DESCRIPTOR_SIZE);
    return {ReadU64(d + BLOCK_ADDRESS), d[BLOCK_UNITS], d[BLOCK_IN_USE]};
  }

  EmulatedFirmware firmware;
  UINT8 *pool = nullptr;
};

// ---- Block pool -------------------------------------------------------------------------

TEST_F(SmmMemoryTest, PoolIsCreatedUnformattedInSmram) {
  const auto allocation = firmware.FindSmramAllocation(pool);
  ASSERT_TRUE(allocation.has_value());
  EXPECT_EQ(allocation->Size, BLOCK_POOL_SIZE);
  EXPECT_EQ(allocation->Type, EfiRuntimeServicesData);

  // The offsets are written out as numbers here, so that changing a layout constant by mistake
  // makes the test fail.
  EXPECT_EQ(DataStart(), Addr(pool) + 40);
  EXPECT_EQ(Header(POOL_DATA_SIZE), 0xFFD8u);
  EXPECT_EQ(DescLow(), 0u);
  EXPECT_EQ(DescTop(), Addr(pool) + 0xFFF0);
  EXPECT_EQ(Header(POOL_HIGH_WATER), DataStart());
}

TEST_F(SmmMemoryTest, FirstBlocksGrowUpWhileDescriptorsGrowDown) {
  void *first = PoolAllocate(1);
  EXPECT_EQ(Addr(first), DataStart());
  // The first block takes over the empty descriptor made by formatting, so DescLow has not moved
  // yet.
  EXPECT_EQ(DescLow(), DescTop());
  Descriptor d0 = Desc(0);
  EXPECT_EQ(d0.BlockAddress, DataStart());
  EXPECT_EQ(d0.Units, 1);
  EXPECT_EQ(d0.InUse, 1);

  // 129 bytes need two units. The block starts after the first unit, its descriptor lies 16 bytes
  // lower, and the high-water mark reaches 3 * 128 = 384 bytes.
  void *second = PoolAllocate(129);
  EXPECT_EQ(Addr(second), DataStart() + 128);
  EXPECT_EQ(DescLow(), DescTop() - 16);
  Descriptor d1 = Desc(1);
  EXPECT_EQ(d1.BlockAddress, DataStart() + 128);
  EXPECT_EQ(d1.Units, 2);
  EXPECT_EQ(d1.InUse, 1);
  EXPECT_EQ(Header(POOL_HIGH_WATER), DataStart() + 3 * 128);
}

TEST_F(SmmMemoryTest, LargestBlockIs255Units) {
  // The refusal opens no block, so the largest allowed request still gets the start of the data
  // area.
  EXPECT_EQ(PoolAllocate(32641), nullptr);
  void *largest = PoolAllocate(32640);
  EXPECT_EQ(Addr(largest), DataStart());
  EXPECT_EQ(Desc(0).Units, 255);
}

TEST_F(SmmMemoryTest, ZeroByteRequestsGetDistinctUnits) {
  void *a = PoolAllocate(0);
  void *b = PoolAllocate(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(Desc(0).Units, 1);
  EXPECT_EQ(Desc(1).Units, 1);
}

TEST_F(SmmMemoryTest, FreedBlockIsReusedWholeOnlyByRequestsThatFit) {
  void *four = PoolAllocate(4 * 128);
  // This block lies directly above the four-unit one. A new block after it starts 5 * 128 = 640
  // bytes into the data area and cannot be confused with the freed one.
  void *keep = PoolAllocate(1);
  PoolFree(four);
  EXPECT_EQ(Desc(0).InUse, 0);

  // Five units do not fit the free four-unit block: a new block follows the highest one.
  void *five = PoolAllocate(5 * 128);
  EXPECT_NE(five, four);
  EXPECT_EQ(Addr(five), Addr(keep) + 128);

  // 200 bytes (two units) take the whole four-unit block.
  void *two = PoolAllocate(200);
  EXPECT_EQ(two, four);
  EXPECT_EQ(Desc(0).Units, 4);
  EXPECT_EQ(Desc(0).InUse, 1);
}

TEST_F(SmmMemoryTest, NewestFreeBlockIsTriedFirst) {
  void *older = PoolAllocate(256);
  void *newer = PoolAllocate(256);
  PoolFree(older);
  PoolFree(newer);
  // Both free blocks would fit 100 bytes. The search starts at DescLow, where the newer block's
  // descriptor is; once that block is taken, the older one is next.
  EXPECT_EQ(PoolAllocate(100), newer);
  EXPECT_EQ(PoolAllocate(100), older);
}

TEST_F(SmmMemoryTest, MemoryHandedOutIsZero) {
  // The firmware fills fresh SMRAM with a pattern, so zero here is the pool's doing.
  auto *block = static_cast<UINT8 *>(PoolAllocate(300));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllZero(block, 3 * 128));
  // 300 bytes take three units, 384 bytes. All of them are dirtied, not just the 300 asked for, to
  // see that the free clears the whole block.
  std::memset(block, 0xEE, 3 * 128);
  PoolFree(block);
  auto *again = static_cast<UINT8 *>(PoolAllocate(3 * 128));
  ASSERT_EQ(again, block);
  EXPECT_TRUE(AllZero(again, 3 * 128));
}

TEST_F(SmmMemoryTest, FullPoolRefusesWithoutMovingDescLowAndResetRestoresIt) {
  // Two 255-unit blocks end at pool + 0xFF28; one more unit still ends below its slot
  // (pool + 0xFFD0), a second would reach its own.
  void *a = PoolAllocate(32640);
  void *b = PoolAllocate(32640);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(PoolAllocate(32640), nullptr);
  // The high-water mark records the refused attempt too.
  EXPECT_EQ(Header(POOL_HIGH_WATER), DataStart() + 3 * 32640);
  void *c = PoolAllocate(128);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Addr(c), Addr(pool) + 0xFF28);
  const UINT64 descLow = DescLow();
  // The next block would start at pool + 0xFFA8 and end at pool + 0x10028, beyond its slot at pool
  // + 0xFFC0.
  EXPECT_EQ(PoolAllocate(1), nullptr);
  EXPECT_EQ(DescLow(), descLow);

  // Dirties a block that is still in use, so the zeroes found below must come from the reset and
  // not from a free.
  std::memset(b, 0x5A, 32640);
  PoolReset();
  EXPECT_EQ(DescLow(), DescTop());
  EXPECT_EQ(Desc(0).BlockAddress, DataStart());
  EXPECT_EQ(Desc(0).Units, 0);
  EXPECT_EQ(Desc(0).InUse, 0);
  EXPECT_EQ(Header(POOL_HIGH_WATER), DataStart());
  // Everything below the one descriptor is zero again.
  EXPECT_TRUE(AllZero(Ptr(DataStart()), DescTop() - DataStart()));
  // The address, units and in-use fields fill the first 10 of the descriptor's 16 bytes; these are
  // the 6 unused ones.
  EXPECT_TRUE(AllZero(Ptr(DescTop() + 10), 6));
  EXPECT_EQ(PoolAllocate(32640), a);
  EXPECT_EQ(PoolAllocate(32640), b);
}

TEST_F(SmmMemoryTest, FreeIgnoresForeignAddressesAndDoubleFrees) {
  auto *a = static_cast<UINT8 *>(PoolAllocate(128));
  auto *b = static_cast<UINT8 *>(PoolAllocate(128));
  std::memset(a, 0x11, 128);
  std::memset(b, 0x22, 128);

  PoolFree(a + 8); // inside a block, not its start
  PoolFree(nullptr);
  PoolFree(pool); // the header
  EXPECT_EQ(Desc(0).InUse, 1);
  EXPECT_EQ(a[0], 0x11);

  PoolFree(b);
  PoolFree(b);
  // Index 1 is b, the second block opened. The repeated free changed neither its mark nor its
  // neighbour a.
  EXPECT_EQ(Desc(1).InUse, 0);
  EXPECT_EQ(Desc(0).InUse, 1);
  EXPECT_EQ(a[127], 0x11);
}

TEST_F(SmmMemoryTest, FirstOperationFormatsThePool) {
  // The pool is still unformatted, so the free formats it first and then finds no block in use at
  // that address.
  PoolFree(Ptr(DataStart()));
  EXPECT_EQ(DescLow(), DescTop());
  EXPECT_EQ(Desc(0).Units, 0);
}

TEST_F(SmmMemoryTest, InconsistentHeaderGivesNull) {
  ASSERT_NE(PoolAllocate(1), nullptr);
  // DescLow now lies above DescTop. It is not 0, so the pool counts as formatted and is not reset,
  // and the range check refuses it.
  WriteU64(pool + POOL_DESC_LOW, DescTop() + 16);
  EXPECT_EQ(PoolAllocate(1), nullptr);
  PoolFree(Ptr(DataStart())); // must not walk outside the pool
}

TEST_F(SmmMemoryTest, BytesInUseCountsWholeUnitsOfLiveBlocks) {
  EXPECT_EQ(PoolBytesInUse(), 0u); // unformatted
  void *one = PoolAllocate(1);
  // 257 bytes need three units, which together with the single unit of the first block makes 4 *
  // 128 = 512.
  void *three = PoolAllocate(257);
  EXPECT_EQ(PoolBytesInUse(), 4 * 128u);
  PoolFree(one);
  EXPECT_EQ(PoolBytesInUse(), 3 * 128u);
  // A freed block taken again whole counts all its units.
  PoolFree(three);
  // Both blocks are free, but the newer one is tried first, so one byte takes all three units.
  EXPECT_EQ(PoolAllocate(1), three);
  EXPECT_EQ(PoolBytesInUse(), 3 * 128u);
  PoolReset();
  EXPECT_EQ(PoolBytesInUse(), 0u);
  WriteU64(pool + POOL_DESC_LOW, DescTop() + 16);
  EXPECT_EQ(PoolBytesInUse(), 0u); // an inconsistent header is not walked
}

// Does without the fixture, whose set-up insists on a pool. Only the SMST is put in the record,
// which is all that PoolCreate needs.
TEST(SmmMemoryPoolAbsent, NothingIsHandedOutAndNothingBreaks) {
  ResetDriverState();
  EmulatedFirmware firmware;
  Environment().Smst = firmware.Smst();
  firmware.FailSmramAllocation(1);
  PoolCreate();
  EXPECT_EQ(MemoryState().BlockPool, nullptr);
  EXPECT_EQ(PoolAllocate(1), nullptr);
  EXPECT_EQ(PoolBytesInUse(), 0u);
  PoolFree(firmware.SmramBase());
  PoolReset();
  EXPECT_EQ(firmware.LiveSmramAllocations(), 0u);

  // Once memory is there the pool is created, and only once.
  PoolCreate();
  ASSERT_NE(MemoryState().BlockPool, nullptr);
  // A second allocation here would replace the pool and strand the first; the count of 1 shows
  // that none is made.
  PoolCreate();
  EXPECT_EQ(firmware.LiveSmramAllocations(), 1u);
  ResetDriverState();
}

// ---- SMST wrappers ----------------------------------------------------------------------

TEST_F(SmmMemoryTest, SmramAllocateTakesRuntimeDataFromSmram) {
  // The environment already holds SMRAM for its map and the pool, so the test compares with a
  // starting count rather than with 0.
  const std::size_t before = firmware.LiveSmramAllocations();
  void *buffer = SmramAllocate(100);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(firmware.InSmram(buffer, 100));
  const auto allocation = firmware.FindSmramAllocation(buffer);
  ASSERT_TRUE(allocation.has_value());
  EXPECT_EQ(allocation->Size, 100u);
  EXPECT_EQ(allocation->Type, EfiRuntimeServicesData);
  EXPECT_FALSE(allocation->Pages);
  RoutedFree(buffer);
  EXPECT_EQ(firmware.LiveSmramAllocations(), before);
  EXPECT_EQ(firmware.InvalidFrees(), 0u);
}

TEST_F(SmmMemoryTest, AllocationFailuresBecomeNull) {
  // Only the second allocation from here fails: the one before it and the one after it succeed.
  firmware.FailSmramAllocation(2);
  void *first = SmramAllocate(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(SmramAllocateCopy(4, "abc"), nullptr);
  void *third = SmramAllocate(8);
  EXPECT_NE(third, nullptr);

  // With true, the failure lasts from the first call on, for pool and page requests alike.
  firmware.FailSmramAllocation(1, true);
  EXPECT_EQ(SmramAllocate(8), nullptr);
  EXPECT_EQ(SmramAllocatePages(1), nullptr);
  EXPECT_EQ(SmramAllocate(8), nullptr);
  RoutedFree(first);
  RoutedFree(third);
}

TEST_F(SmmMemoryTest, WrappersWithoutSmstGiveNull) {
  Environment().Smst = nullptr;
  // The unchanged call count shows that the wrappers return before reaching the firmware.
  const std::uint64_t calls = firmware.SmramAllocationCalls();
  EXPECT_EQ(SmramAllocate(8), nullptr);
  EXPECT_EQ(SmramAllocateCopy(8, "1234567"), nullptr);
  EXPECT_EQ(SmramAllocatePages(1), nullptr);
  EXPECT_EQ(firmware.SmramAllocationCalls(), calls);
}

TEST_F(SmmMemoryTest, SmramAllocateCopyCopiesIntoSmram) {
  const char text[] = "NvramMailBox";
  // sizeof counts the terminating zero too, which the string comparison below depends on.
  auto *copy = static_cast<char *>(SmramAllocateCopy(sizeof text, text));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(firmware.InSmram(copy, sizeof text));
  EXPECT_STREQ(copy, text);
  RoutedFree(copy);

  // A 0-byte copy reads nothing from its source.
  void *empty = SmramAllocateCopy(0, nullptr);
  EXPECT_NE(empty, nullptr);
  RoutedFree(empty);
  EXPECT_EQ(firmware.InvalidFrees(), 0u);
}

TEST_F(SmmMemoryTest, RoutedFreeSendsBuffersOutsideSmramToBootServices) {
  void *outside = nullptr;
  ASSERT_STATUS(firmware.BootServices()->AllocatePool(EfiBootServicesData, 64, &outside),
                EFI_SUCCESS);
  const std::size_t smramBefore = firmware.LiveSmramAllocations();
  RoutedFree(outside);
  EXPECT_FALSE(firmware.IsLiveBootPoolAllocation(outside));
  // The buffer above was the only live boot-services allocation, so the count falls to 0.
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 0u);
  EXPECT_EQ(firmware.LiveSmramAllocations(), smramBefore);
  EXPECT_EQ(firmware.InvalidFrees(), 0u);

  RoutedFree(nullptr);
  EXPECT_EQ(firmware.InvalidFrees(), 0u);
}

// Routing follows the SMRAM map of the environment record, by CpuStart and PhysicalSize.
TEST_F(SmmMemoryTest, RoutedFreeRoutesByTheSmramRanges) {
  struct Case {
    const char *name;
    std::int64_t startOffset; // range CpuStart relative to the buffer
    UINT64 size;
    bool physicalOnly; // the buffer lies only in PhysicalStart's view
    bool toSmram;
  };
  const Case cases[] = {
      {"range starts at the buffer", 0, 1, false, true},
      {"range ends just before the buffer", -64, 64, false, false},
      {"range ends just after the buffer", -64, 65, false, true},
      {"CpuStart counts, not PhysicalStart", 0, 4096, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *buffer = SmramAllocate(32);
    ASSERT_NE(buffer, nullptr);
    // The range start is shifted against the buffer. From 64 bytes below, a size of 64 ends right
    // before the buffer's first byte, while 65 just includes it.
    const UINT64 at = Addr(buffer) + c.startOffset;
    // For the physicalOnly case, PhysicalStart holds the buffer's address and CpuStart is 0x2000,
    // so routing by the wrong field would send the buffer to the SMRAM pool.
    EFI_SMRAM_DESCRIPTOR ranges[2] = {
        {0x1000, 0x1000, 0x1000, 0}, // unrelated range first
        {at, c.physicalOnly ? 0x2000 : at, c.size, 0},
    };
    EFI_SMRAM_DESCRIPTOR *saved = Environment().SmramRanges;
    const UINTN savedCount = Environment().SmramRangeCount;
    Environment().SmramRanges = ranges;
    Environment().SmramRangeCount = 2;
    // Taken anew in each case, because the cases that go to FreePool raise the count.
    const std::size_t invalid = firmware.InvalidFrees();

    RoutedFree(buffer);

    // The real map has to be back before the second RoutedFree below, which must find the buffer
    // in SMRAM, and before the local ranges go out of scope.
    Environment().SmramRanges = saved;
    Environment().SmramRangeCount = savedCount;
    if (c.toSmram) {
      EXPECT_FALSE(firmware.FindSmramAllocation(buffer).has_value());
      EXPECT_EQ(firmware.InvalidFrees(), invalid);
    } else {
      // FreePool does not know an SMRAM buffer: it counts the free and keeps the buffer.
      EXPECT_TRUE(firmware.FindSmramAllocation(buffer).has_value());
      EXPECT_EQ(firmware.InvalidFrees(), invalid + 1);
      RoutedFree(buffer);
    }
  }
}

TEST_F(SmmMemoryTest, SmramAllocatePagesRoundsUpToWholePages) {
  struct Case {
    UINTN size;
    UINTN pages;
  };
  // Covers both sides of a page boundary and a larger exact multiple: 0x30000 / 4096 = 48.
  const Case cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {0x30000, 48}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    void *pages = SmramAllocatePages(c.size);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(Addr(pages) % 4096, 0u);
    const auto allocation = firmware.FindSmramAllocation(pages);
    ASSERT_TRUE(allocation.has_value());
    EXPECT_TRUE(allocation->Pages);
    EXPECT_EQ(allocation->PageCount, c.pages);
    EXPECT_EQ(allocation->Type, EfiRuntimeServicesData);
    // Gets the size in bytes that was allocated, from which the same page count is worked out
    // again.
    SmramFreePages(pages, c.size);
    EXPECT_FALSE(firmware.FindSmramAllocation(pages).has_value());
  }
  EXPECT_EQ(firmware.InvalidFrees(), 0u);
}

TEST_F(SmmMemoryTest, BalancedUseLeavesNoSmramBehind) {
  const std::size_t count = firmware.LiveSmramAllocations();
  const std::size_t bytes = firmware.LiveSmramBytes();
  std::vector<void *> buffers;
  for (UINTN size : {1u, 48u, 4096u, 70000u}) {
    buffers.push_back(SmramAllocate(size));
    ASSERT_NE(buffers.back(), nullptr);
  }
  void *pages = SmramAllocatePages(0x10000);
  ASSERT_NE(pages, nullptr);
  // Four pool buffers and one run of pages make five allocations.
  EXPECT_EQ(firmware.LiveSmramAllocations(), count + 5);
  // Pool buffers count with the exact size asked for, pages with their full size; 0x10000 is
  // already 16 whole pages.
  EXPECT_EQ(firmware.LiveSmramBytes(), bytes + 1 + 48 + 4096 + 70000 + 0x10000);
  for (void *buffer : buffers) {
    RoutedFree(buffer);
  }
  SmramFreePages(pages, 0x10000);
  EXPECT_EQ(firmware.LiveSmramAllocations(), count);
  EXPECT_EQ(firmware.LiveSmramBytes(), bytes);
  EXPECT_EQ(firmware.InvalidFrees(), 0u);
}

} // namespace
