// Tests of the emulated firmware itself: the SMRAM arena with its failure switch and leak
// accounting, the protocol databases and notifications, SMIs, configuration tables, HOBs,
// firmware volumes and their sections.
#include "host/emulated_firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "efi/le.h"
#include "platform/firmware_volume2.h"
#include "platform/hob.h"
#include "platform/signature_service.h"

namespace {

// The two differ in their first three fields and share the last eight bytes, so a comparison that
// looked at the tail alone would take one for the other.
constexpr EFI_GUID GUID_A = {0xA0A0A0A0, 0xA0A0, 0xA0A0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID GUID_B = {0xB0B0B0B0, 0xB0B0, 0xB0B0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Turns a pointer into a number, so tests can take remainders and form addresses just outside
// SMRAM without pointer arithmetic that leaves the array.
std::uintptr_t Addr(const void *p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

// GoogleTest builds a new fixture for each test, so the firmware's counters, databases and arena
// start afresh and no test sees allocations of another.
class EmulatedFirmwareTest : public ::testing::Test {
protected:
  // Must stay declared before the two references: members are initialised in declaration order,
  // and both references are taken from this object.
  EmulatedFirmware firmware;
  EFI_SMM_SYSTEM_TABLE2 &smst = *firmware.Smst();
  EFI_BOOT_SERVICES &bs = *firmware.BootServices();
};

// ---- SMRAM arena ------------------------------------------------------------------------

TEST_F(EmulatedFirmwareTest, PoolAndPagesComeFromSmramWithoutOverlap) {
  // Start address and requested length of each block, kept so that pool and page blocks can be
  // compared with one another at the end.
  std::vector<std::pair<std::uintptr_t, std::size_t>> blocks;
  // The sizes lie below, at and above the 16-byte alignment, up to 4096. Nothing is freed in
  // between, so the blocks are live together and an overlap would be a real one.
  for (UINTN size : {1u, 7u, 16u, 100u, 4096u}) {
    void *buffer = nullptr;
    ASSERT_EQ(smst.SmmAllocatePool(EfiRuntimeServicesData, size, &buffer), EFI_SUCCESS);
    EXPECT_TRUE(firmware.InSmram(buffer, size));
    // Holds for the 1-byte and 7-byte blocks too, so the arena has to leave padding after them.
    // The padding is not part of the length recorded below.
    EXPECT_EQ(Addr(buffer) % 16, 0u);
    blocks.emplace_back(Addr(buffer), size);
  }
  for (UINTN pages : {1u, 3u}) {
    EFI_PHYSICAL_ADDRESS memory = 0;
    ASSERT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, &memory),
              EFI_SUCCESS);
    EXPECT_EQ(memory % EFI_PAGE_SIZE, 0u);
    // The returned physical address serves directly as a host pointer. The whole length is
    // checked, so a block running out of the arena's end would be noticed.
    EXPECT_TRUE(firmware.InSmram(reinterpret_cast<void *>(memory), pages * EFI_PAGE_SIZE));
    blocks.emplace_back(memory, pages * EFI_PAGE_SIZE);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t j = i + 1; j < blocks.size(); ++j) {
      // Ranges are half open, so blocks that merely touch are apart: 16 bytes at 0x1000 end at
      // 0x1010, and a block starting at 0x1010 passes.
      const bool apart = blocks[i].first + blocks[i].second <= blocks[j].first ||
                         blocks[j].first + blocks[j].second <= blocks[i].first;
      EXPECT_TRUE(apart) << i << " and " << j << " overlap";
    }
  }
}

// Memory from the arena arrives with a non-zero pattern, so code that reads an allocation before
// writing to it does not get zeroes by luck.
TEST_F(EmulatedFirmwareTest, FreshSmramIsNotZero) {
  void *buffer = nullptr;
  ASSERT_EQ(smst.SmmAllocatePool(EfiRuntimeServicesData, 8, &buffer), EFI_SUCCESS);
  EXPECT_NE(static_cast<UINT8 *>(buffer)[0], 0);
}

#if defined(__SANITIZE_ADDRESS__)
// SMRAM outside live allocations is poisoned: overruns and use after free are reported.
TEST(EmulatedFirmwareArenaDeathTest, SanitizerCatchesOverrunAndUseAfterFree) {
  // In this style GoogleTest starts the test program anew for the dying child instead of carrying
  // on from a bare fork, which matters if the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ten bytes are asked for and index 10 is the first one past them. It still lies within the
  // 16-byte alignment step, so the padding has to be poisoned as well. The volatile access keeps
  // the compiler from dropping a store whose result nobody reads.
  EXPECT_DEATH(
      {
        EmulatedFirmware firmware;
        void *buffer = nullptr;
        firmware.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 10, &buffer);
        static_cast<volatile UINT8 *>(buffer)[10] = 1;
      },
      "AddressSanitizer");
  // Here the index is within the block, so the freeing alone makes the write an error: the block's
  // bytes must be poisoned again when it is returned.
  EXPECT_DEATH(
      {
        EmulatedFirmware firmware;
        void *buffer = nullptr;
        firmware.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 32, &buffer);
        firmware.Smst()->SmmFreePool(buffer);
        static_cast<volatile UINT8 *>(buffer)[0] = 1;
      },
      "AddressSanitizer");
  // With the page guard, the page after a page block is poisoned though another block follows.
  EXPECT_DEATH(
      {
        EmulatedFirmwareOptions options;
        options.SmramPageGuard = true;
        EmulatedFirmware firmware(options);
        EFI_PHYSICAL_ADDRESS first = 0;
        EFI_PHYSICAL_ADDRESS second = 0;
        firmware.Smst()->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &first);
        firmware.Smst()->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &second);
        reinterpret_cast<volatile UINT8 *>(first)[EFI_PAGE_SIZE] = 1;
      },
      "AddressSanitizer");
}
#endif

// The small arena of 16 pages makes the arithmetic exact: a guard costs one page behind each page
// block, is left out of the live byte count, and must come back together with its block.
TEST(EmulatedFirmwareArena, APageGuardKeepsTheNextBlockAPageAwayAndGoesWithItsBlock) {
  EmulatedFirmwareOptions options;
  options.SmramSize = 16 * EFI_PAGE_SIZE;
  options.SmramPageGuard = true;
  EmulatedFirmware firmware(options);
  EFI_SMM_SYSTEM_TABLE2 &smst = *firmware.Smst();
  EFI_PHYSICAL_ADDRESS first = 0;
  EFI_PHYSICAL_ADDRESS second = 0;
  ASSERT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &first),
            EFI_SUCCESS);
  ASSERT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &second),
            EFI_SUCCESS);
  // The first block takes 3 pages and its guard a fourth, so the next block can start 4 pages
  // further on at the earliest.
  EXPECT_EQ(second, first + 4 * EFI_PAGE_SIZE);
  // The blocks hold 3 + 1 pages. With the two guards the arena has used up 6, but the accounting
  // follows what callers asked for.
  EXPECT_EQ(firmware.LiveSmramBytes(), 4 * EFI_PAGE_SIZE) << "the guards are not handed out";
  // The caller passes the count it asked for, 3, and not 4. The arena has to release the guard by
  // itself, or the 15-page request below could not fit.
  ASSERT_EQ(smst.SmmFreePages(first, 3), EFI_SUCCESS);
  ASSERT_EQ(smst.SmmFreePages(second, 1), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS memory = 0;
  // With the guard this needs 17 pages of an arena of 16, so it fails although nothing is
  // allocated at this point.
  EXPECT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 16, &memory),
            EFI_OUT_OF_RESOURCES)
      << "16 pages and their guard do not fit";
  // The largest request that fits: 15 pages and one guard fill the 16 pages exactly, which needs
  // both earlier blocks and both guards merged into one range.
  ASSERT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 15, &memory),
            EFI_SUCCESS);
  EXPECT_EQ(memory, Addr(firmware.SmramBase())) << "the freed blocks merged back";
}

// Runs without page guards, so a request for all 16 pages can succeed, but needs the whole arena
// to be one free range.
TEST(EmulatedFirmwareArena, ExhaustionAndReuseAfterFree) {
  EmulatedFirmwareOptions options;
  options.SmramSize = 16 * EFI_PAGE_SIZE;
  EmulatedFirmware firmware(options);
  EFI_SMM_SYSTEM_TABLE2 &smst = *firmware.Smst();

  // Scattered pool blocks, freed again, must merge back into one range of 16 pages.
  std::vector<void *> buffers;
  // Five blocks of 3000 bytes take 15000 of the 65536 bytes. Most of the arena is still free, yet
  // a single live block is enough to rule out a range of 16 pages.
  for (int i = 0; i < 5; ++i) {
    void *buffer = nullptr;
    ASSERT_EQ(smst.SmmAllocatePool(EfiRuntimeServicesData, 3000, &buffer), EFI_SUCCESS);
    buffers.push_back(buffer);
  }
  EFI_PHYSICAL_ADDRESS memory = 0;
  EXPECT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 16, &memory),
            EFI_OUT_OF_RESOURCES);
  // The order covers the ways a freed block can join others, if the blocks lie in the order they
  // were taken: 1 and 3 come back between live neighbours, 0 and 4 each border a freed one, and 2
  // closes the gap between two free ranges.
  for (std::size_t i : {1u, 3u, 0u, 4u, 2u}) {
    ASSERT_EQ(smst.SmmFreePool(buffers[i]), EFI_SUCCESS);
  }
  ASSERT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 16, &memory),
            EFI_SUCCESS);
  EXPECT_EQ(memory, Addr(firmware.SmramBase()));
  void *more = nullptr;
  // The page block covers the arena to its last byte, so even a request for one byte has no room.
  EXPECT_EQ(smst.SmmAllocatePool(EfiRuntimeServicesData, 1, &more), EFI_OUT_OF_RESOURCES);
}

// With AllocateAddress the memory argument is also an input: it names the page where the block has
// to start, here the ninth page of the arena.
TEST_F(EmulatedFirmwareTest, PagesAtAGivenAddress) {
  const EFI_PHYSICAL_ADDRESS wanted = Addr(firmware.SmramBase()) + 8 * EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS memory = wanted;
  ASSERT_EQ(smst.SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &memory),
            EFI_SUCCESS);
  EXPECT_EQ(memory, wanted);
  // This is the second page of the block just taken, so the check must cover a block's interior
  // and not just its start. The status differs from the one for an exhausted arena.
  memory = wanted + EFI_PAGE_SIZE; // taken already
  EXPECT_EQ(smst.SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &memory),
            EFI_NOT_FOUND);
}

TEST_F(EmulatedFirmwareTest, NthAllocationFailsOnceOrForGood) {
  // The two helpers drop the address they receive, so each successful call leaves a live
  // allocation behind. The count of live allocations below relies on that.
  auto pool = [&] {
    void *buffer = nullptr;
    return smst.SmmAllocatePool(EfiRuntimeServicesData, 16, &buffer);
  };
  auto pages = [&] {
    EFI_PHYSICAL_ADDRESS memory = 0;
    return smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &memory);
  };
  // Counting starts at this call: the first two allocations succeed, the third fails, and the
  // fourth succeeds again because the failure is used up.
  firmware.FailSmramAllocation(3);
  EXPECT_EQ(pool(), EFI_SUCCESS);
  EXPECT_EQ(pages(), EFI_SUCCESS);
  EXPECT_EQ(pages(), EFI_OUT_OF_RESOURCES); // pool and page calls count alike
  EXPECT_EQ(pool(), EFI_SUCCESS);
  // The failed call counts as a call but leaves no allocation, hence 4 calls and 3 live blocks.
  EXPECT_EQ(firmware.SmramAllocationCalls(), 4u);
  EXPECT_EQ(firmware.LiveSmramAllocations(), 3u);

  // Setting the switch starts a new count, whatever was called before: the second call from here
  // is the first to fail. The second argument makes the failure last for the calls after it too.
  firmware.FailSmramAllocation(2, true);
  EXPECT_EQ(pool(), EFI_SUCCESS);
  EXPECT_EQ(pool(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pages(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pool(), EFI_OUT_OF_RESOURCES);

  // Zero turns the switch off and also ends a lasting failure, which would otherwise hit this next
  // call.
  firmware.FailSmramAllocation(0);
  EXPECT_EQ(pool(), EFI_SUCCESS);

  // The boot-services pool has a switch of its own. It too fails one call and then lets the next
  // succeed.
  firmware.FailBootPoolAllocation(1);
  void *outside = nullptr;
  EXPECT_EQ(bs.AllocatePool(EfiBootServicesData, 8, &outside), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs.AllocatePool(EfiBootServicesData, 8, &outside), EFI_SUCCESS);
}

// Live counts follow the sizes callers asked for, separately for SMRAM and the boot-services pool,
// and have to return to zero once each block has been given back by the matching service.
TEST_F(EmulatedFirmwareTest, LeakAccountingFollowsAllocationsAndFrees) {
  void *a = nullptr;
  void *b = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  void *outside = nullptr;
  ASSERT_EQ(smst.SmmAllocatePool(EfiRuntimeServicesData, 10, &a), EFI_SUCCESS);
  // A pool request of zero bytes succeeds. It gets an address different from the other block's,
  // counts as one live allocation of 0 bytes and has to be freed like the rest.
  ASSERT_EQ(smst.SmmAllocatePool(EfiRuntimeServicesData, 0, &b), EFI_SUCCESS);
  ASSERT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &pages),
            EFI_SUCCESS);
  ASSERT_EQ(bs.AllocatePool(EfiBootServicesData, 5, &outside), EFI_SUCCESS);
  EXPECT_NE(a, b);
  EXPECT_FALSE(firmware.InSmram(outside));
  EXPECT_EQ(firmware.LiveSmramAllocations(), 3u);
  // The 10-byte block adds 10 and not 16: alignment padding stays out of the sum, so a test can
  // compare it with the sizes its code asked for.
  EXPECT_EQ(firmware.LiveSmramBytes(), 10u + 0u + 2 * EFI_PAGE_SIZE);
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 1u);
  EXPECT_EQ(firmware.LiveBootPoolBytes(), 5u);

  EXPECT_EQ(smst.SmmFreePool(a), EFI_SUCCESS);
  EXPECT_EQ(smst.SmmFreePool(b), EFI_SUCCESS);
  EXPECT_EQ(smst.SmmFreePages(pages, 2), EFI_SUCCESS);
  EXPECT_EQ(bs.FreePool(outside), EFI_SUCCESS);
  EXPECT_EQ(firmware.LiveSmramAllocations(), 0u);
  EXPECT_EQ(firmware.LiveSmramBytes(), 0u);
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 0u);
  // Tells correct frees from merely emptied counters: a refused free would have been counted here.
  EXPECT_EQ(firmware.InvalidFrees(), 0u);
}

// A refused free must raise the counter of invalid frees and leave the live allocations as they
// are, so a test can detect the mistake afterwards without the arena being damaged.
TEST_F(EmulatedFirmwareTest, BadFreesAreCountedAndChangeNothing) {
  void *a = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  void *outside = nullptr;
  ASSERT_EQ(smst.SmmAllocatePool(EfiRuntimeServicesData, 64, &a), EFI_SUCCESS);
  ASSERT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &pages),
            EFI_SUCCESS);
  ASSERT_EQ(bs.AllocatePool(EfiBootServicesData, 8, &outside), EFI_SUCCESS);
  // A stack variable, so its address belongs to neither allocator.
  int local = 0;

  EXPECT_EQ(smst.SmmFreePool(static_cast<UINT8 *>(a) + 16), EFI_INVALID_PARAMETER); // inside
  EXPECT_EQ(smst.SmmFreePool(&local), EFI_INVALID_PARAMETER);                       // not SMRAM
  EXPECT_EQ(smst.SmmFreePool(outside), EFI_INVALID_PARAMETER);
  // A page block cannot be returned through the pool service, even with its exact start address.
  // The arena has to remember which kind of request made a block.
  EXPECT_EQ(smst.SmmFreePool(reinterpret_cast<void *>(pages)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst.SmmFreePages(pages, 1), EFI_INVALID_PARAMETER); // wrong page count
  // The opposite mix-up: no page block starts at a pool block's address. That gives another status
  // than a wrong page count on a real block, as in the line before.
  EXPECT_EQ(smst.SmmFreePages(Addr(a), 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs.FreePool(a), EFI_INVALID_PARAMETER);
  // Four pool frees, two page frees and one boot-pool free were refused above. They share one
  // counter, so code can be checked for bad frees of either memory with one number.
  EXPECT_EQ(firmware.InvalidFrees(), 7u);
  EXPECT_EQ(firmware.LiveSmramAllocations(), 2u);
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 1u);

  // This succeeds because the refused attempts, including the one with a pointer into the middle
  // of the block, left it allocated.
  EXPECT_EQ(smst.SmmFreePool(a), EFI_SUCCESS);
  EXPECT_EQ(smst.SmmFreePool(a), EFI_INVALID_PARAMETER); // double free
  EXPECT_EQ(firmware.InvalidFrees(), 8u);
}

// With recording on, a free keeps a copy of the block's bytes, so a test can tell whether code
// wiped its data before giving memory back.
TEST_F(EmulatedFirmwareTest, RecordedReleasesKeepTheBytesAsTheCodeLeftThem) {
  void *pool = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(smst.SmmAllocatePool(EfiRuntimeServicesData, 4, &pool), EFI_SUCCESS);
  ASSERT_EQ(smst.SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &pages),
            EFI_SUCCESS);
  const UINT8 marker[] = {0x4B, 0x45, 0x59, 0x21};
  std::memcpy(pool, marker, sizeof marker);
  std::memcpy(reinterpret_cast<void *>(pages), marker, sizeof marker);
  // Searches the live allocations for the byte sequence. At this point both the pool block and the
  // page hold it.
  EXPECT_TRUE(firmware.LiveSmramHolds(marker));
  // Differs from the marker in the last byte alone, so a search satisfied with a partial match
  // would be found out.
  const UINT8 absent[] = {0x4B, 0x45, 0x59, 0x22};
  EXPECT_FALSE(firmware.LiveSmramHolds(absent));

  // Has to come before the frees: the contents are taken at the moment of release and could not be
  // had afterwards.
  firmware.RecordReleases(true);
  ASSERT_EQ(smst.SmmFreePool(pool), EFI_SUCCESS);
  ASSERT_EQ(smst.SmmFreePages(pages, 1), EFI_SUCCESS);
  EXPECT_FALSE(firmware.LiveSmramHolds(marker)) << "released memory is not live";
  ASSERT_EQ(firmware.Releases().size(), 2u);
  // Records stand in the order of the frees, the pool block first and the page second.
  EXPECT_EQ(firmware.Releases()[0].Address, Addr(pool));
  // Compares the whole vector, so the record must be 4 bytes long, the size asked for, without
  // alignment padding.
  EXPECT_EQ(firmware.Releases()[0].Bytes, std::vector<UINT8>(marker, marker + 4));
  EXPECT_EQ(firmware.Releases()[1].Address, pages);
  ASSERT_EQ(firmware.Releases()[1].Bytes.size(), EFI_PAGE_SIZE);
  // The page record spans the full page, of which the test wrote the first four bytes. The rest is
  // left out of the comparison.
  EXPECT_TRUE(std::equal(marker, marker + 4, firmware.Releases()[1].Bytes.begin()));

  // Removes the two records from above. Without this the list would not be empty at the end, even
  // with recording off.
  firmware.ClearReleases();
  firmware.RecordReleases(false);
  ASSERT_EQ(smst.SmmAllocatePool(EfiRuntimeServicesData, 4, &pool), EFI_SUCCESS);
  ASSERT_EQ(smst.SmmFreePool(pool), EFI_SUCCESS);
  EXPECT_TRUE(firmware.Releases().empty());
}

// ---- Protocol databases ------------------------------------------------------------------

struct NotifyLog {
  // Static because a notify function is a plain function pointer with no argument for a context.
  // The list therefore outlives a test, and a test that uses it has to clear it first.
  static inline std::vector<std::pair<void *, EFI_HANDLE>> calls;
  static EFI_STATUS Record(const EFI_GUID *protocol, void *interface, EFI_HANDLE handle) {
    // Expects GUID_A, so this function fits registrations for that protocol alone; with another
    // one the check itself would fail.
    EXPECT_TRUE(*protocol == GUID_A);
    calls.emplace_back(interface, handle);
    return EFI_SUCCESS;
  }
};

TEST_F(EmulatedFirmwareTest, NotifyRunsOnLaterInstallsOfThatProtocolOnly) {
  NotifyLog::calls.clear();
  // The variables serve as interfaces by their addresses. Their values are not used; three
  // distinct addresses show which installation a call delivers.
  int early = 0;
  int later = 0;
  int other = 0;
  firmware.InstallSmmProtocol(GUID_A, &early);

  void *registration = nullptr;
  ASSERT_EQ(smst.SmmRegisterProtocolNotify(&GUID_A, NotifyLog::Record, &registration), EFI_SUCCESS);
  EXPECT_TRUE(NotifyLog::calls.empty()); // the earlier install is not replayed

  // A null handle asks the first installation to create one. The second installation reuses it,
  // which is why the logged handle is compared with this variable.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(smst.SmmInstallProtocolInterface(&handle, &GUID_B, EFI_NATIVE_INTERFACE, &other),
            EFI_SUCCESS);
  EXPECT_TRUE(NotifyLog::calls.empty());
  ASSERT_EQ(smst.SmmInstallProtocolInterface(&handle, &GUID_A, EFI_NATIVE_INTERFACE, &later),
            EFI_SUCCESS);
  ASSERT_EQ(NotifyLog::calls.size(), 1u);
  // The notification has run before the installing call returns, and it receives the new interface
  // together with the handle it was installed on.
  EXPECT_EQ(NotifyLog::calls[0].first, &later);
  EXPECT_EQ(NotifyLog::calls[0].second, handle);

  // With the registration, SmmLocateProtocol hands out each new installation once.
  void *interface = nullptr;
  EXPECT_EQ(smst.SmmLocateProtocol(&GUID_A, registration, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &later);
  // The one new installation was handed out by the call before. The early one is not offered here
  // either, as it came before the registration.
  EXPECT_EQ(smst.SmmLocateProtocol(&GUID_A, registration, &interface), EFI_NOT_FOUND);
  // Without it, the first installation.
  EXPECT_EQ(smst.SmmLocateProtocol(&GUID_A, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &early);

  // A cancelled registration is not called any more.
  ASSERT_EQ(smst.SmmRegisterProtocolNotify(&GUID_A, nullptr, &registration), EFI_SUCCESS);
  // Would add a second entry to the log if the registration were still in force; the size check
  // after it shows that it is not.
  firmware.InstallSmmProtocol(GUID_A, &other);
  EXPECT_EQ(NotifyLog::calls.size(), 1u);
}

// An installation needs a null handle or one the database knows, a protocol not yet on that
// handle, and the native interface type. Each refusal below breaks one of these rules.
TEST_F(EmulatedFirmwareTest, InstallRules) {
  int x = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(smst.SmmInstallProtocolInterface(&handle, &GUID_A, EFI_NATIVE_INTERFACE, &x),
            EFI_SUCCESS);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(smst.SmmInstallProtocolInterface(&handle, &GUID_A, EFI_NATIVE_INTERFACE, &x),
            EFI_INVALID_PARAMETER); // already on the handle
  // A non-null pointer that no installation returned. It must be refused, not taken as a request
  // for a new handle, which null would be.
  EFI_HANDLE bogus = &x;
  EXPECT_EQ(smst.SmmInstallProtocolInterface(&bogus, &GUID_B, EFI_NATIVE_INTERFACE, &x),
            EFI_INVALID_PARAMETER);
  // GUID_B is not on this handle, since the attempt above was refused, so the unknown interface
  // type is the one reason left for the failure.
  EXPECT_EQ(
      smst.SmmInstallProtocolInterface(&handle, &GUID_B, static_cast<EFI_INTERFACE_TYPE>(1), &x),
      EFI_INVALID_PARAMETER);
  // The SMM and boot-services databases are separate.
  void *interface = nullptr;
  EXPECT_EQ(bs.LocateProtocol(&GUID_A, nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
}

TEST_F(EmulatedFirmwareTest, LocateHandleBufferAndHandleProtocol) {
  int first = 0;
  int second = 0;
  int other = 0;
  // The first handle carries GUID_A. The second carries GUID_B and then GUID_A as well, so a
  // search for GUID_A has two results while the GUID_B interface sits on one handle.
  EFI_HANDLE h1 = firmware.InstallProtocol(GUID_A, &first);
  EFI_HANDLE h2 = firmware.InstallProtocol(GUID_B, &other);
  firmware.InstallProtocol(GUID_A, &second, h2);
  // A baseline, so the checks below depend on what the calls add and not on what the firmware may
  // already hold.
  const std::size_t liveBefore = firmware.LiveBootPoolAllocations();

  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(bs.LocateHandleBuffer(ByProtocol, &GUID_A, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  // The array of handles comes from the boot-services pool and belongs to the caller, who has to
  // return it with FreePool.
  EXPECT_TRUE(firmware.IsLiveBootPoolAllocation(handles));

  void *interface = nullptr;
  EXPECT_EQ(bs.HandleProtocol(handles[1], &GUID_A, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &second);
  // A known handle without the protocol gives EFI_UNSUPPORTED, whereas the next line, with a
  // pointer that is no handle, gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs.HandleProtocol(handles[0], &GUID_B, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(bs.HandleProtocol(&first, &GUID_A, &interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs.FreePool(handles), EFI_SUCCESS);
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), liveBefore);

  const EFI_GUID absent = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(bs.LocateHandleBuffer(ByProtocol, &absent, nullptr, &count, &handles), EFI_NOT_FOUND);
  // Count and pointer still held the values of the search before, the pointer to an array already
  // freed. That they are now 0 and null shows that a failing search writes both.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(handles, nullptr);
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), liveBefore);

  // All handles: the image handle and the platform's come too.
  ASSERT_EQ(bs.LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], firmware.ImageHandle());
  // At least the image handle and the two made above. The exact number is left open because it
  // depends on how the platform's protocols are spread over handles.
  EXPECT_GE(count, 3u);
  bs.FreePool(handles);

  // The array of results needs a boot-pool allocation, so a failure there has to come out as the
  // result of the search itself.
  firmware.FailBootPoolAllocation(1);
  EXPECT_EQ(bs.LocateHandleBuffer(ByProtocol, &GUID_A, nullptr, &count, &handles),
            EFI_OUT_OF_RESOURCES);
}

TEST_F(EmulatedFirmwareTest, PlatformProtocolsAreInstalled) {
  void *interface = nullptr;
  ASSERT_EQ(bs.LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  auto *base = static_cast<EFI_SMM_BASE2_PROTOCOL *>(interface);
  // Starts as false so that the true expected below must have been written by the call.
  BOOLEAN inSmm = false;
  EXPECT_EQ(base->InSmm(base, &inSmm), EFI_SUCCESS);
  EXPECT_TRUE(inSmm);
  // Makes the same protocol report that the code runs outside SMM, so both paths of a caller can
  // be tested.
  firmware.SetInSmm(false);
  EXPECT_EQ(base->InSmm(base, &inSmm), EFI_SUCCESS);
  EXPECT_FALSE(inSmm);
  EFI_SMM_SYSTEM_TABLE2 *located = nullptr;
  EXPECT_EQ(base->GetSmstLocation(base, &located), EFI_SUCCESS);
  EXPECT_EQ(located, &smst);

  ASSERT_EQ(bs.LocateProtocol(&EFI_SMM_ACCESS2_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  auto *access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(interface);
  // The usual pair of calls: a size of 0 with no buffer fails but reports the bytes needed, and
  // the second call passes a buffer of that size. One descriptor covers the entire arena.
  UINTN size = 0;
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR map{};
  EXPECT_EQ(access->GetCapabilities(access, &size, &map), EFI_SUCCESS);
  EXPECT_EQ(map.CpuStart, Addr(firmware.SmramBase()));
  EXPECT_EQ(map.PhysicalSize, firmware.SmramSize());

  // These two protocols are looked up in the SMM database, while the two above were found through
  // boot services.
  EXPECT_EQ(firmware.FindSmmProtocol(EFI_SMM_STATUS_CODE_PROTOCOL_GUID),
            firmware.StatusCodeProtocol());
  EXPECT_EQ(firmware.FindSmmProtocol(BUFFER_VALIDATION_PROTOCOL_GUID), firmware.BufferValidation());
}

// ---- Signature service ------------------------------------------------------------------

struct SignatureServiceNotifications {
  // Static for want of a context argument in notify functions, so what a previous test recorded
  // stays until it is cleared.
  static inline std::vector<void *> interfaces;
  static EFI_STATUS Record(const EFI_GUID *protocol, void *interface, EFI_HANDLE) {
    EXPECT_TRUE(*protocol == SIGNATURE_SERVICE_PROTOCOL_GUID);
    interfaces.push_back(interface);
    return EFI_SUCCESS;
  }
};

// SHA-256 of the empty message, as published.
constexpr std::array<UINT8, 32> kEmptySha256 = {
    0xE3, 0xB0, 0xC4, 0x42, 0x98, 0xFC, 0x1C, 0x14, 0x9A, 0xFB, 0xF4, 0xC8, 0x99, 0x6F, 0xB9, 0x24,
    0x27, 0xAE, 0x41, 0xE4, 0x64, 0x9B, 0x93, 0x4C, 0xA4, 0x95, 0x99, 0x1B, 0x78, 0x52, 0xB8, 0x55};

TEST_F(EmulatedFirmwareTest, SignatureServiceIsAnSmmProtocolFromTheStart) {
  void *interface = nullptr;
  ASSERT_EQ(smst.SmmLocateProtocol(&SIGNATURE_SERVICE_PROTOCOL_GUID, nullptr, &interface),
            EFI_SUCCESS);
  ASSERT_NE(firmware.SignatureService(), nullptr);
  // The lookup through the SMM table and the firmware's own accessor must lead to the same
  // interface, or a test would prepare one service and the driver would call another.
  EXPECT_EQ(interface, firmware.SignatureService()->Protocol());
  // Installing again changes nothing.
  EXPECT_EQ(firmware.InstallSignatureService(), interface);
  auto *service = static_cast<SIGNATURE_SERVICE_PROTOCOL *>(interface);
  std::array<UINT8, 32> digest{};
  // Zero buffers with null arrays describe the empty message, a valid input. The digest starts
  // zeroed, so the comparison below fails if the service returns success without writing.
  EXPECT_EQ(service->HashBuffers(service, &EFI_HASH_ALGORITHM_SHA256_GUID, 0, nullptr, nullptr,
                                 digest.data()),
            EFI_SUCCESS);
  EXPECT_EQ(digest, kEmptySha256);
}

TEST(EmulatedFirmwareSignatureService, LeftOutThenInstalledLateRunsItsNotifications) {
  SignatureServiceNotifications::interfaces.clear();
  // Names one option; the others keep their defaults. This is the state of a platform where the
  // driver starts before the service is available.
  EmulatedFirmware firmware({.InstallSignatureService = false});
  EFI_SMM_SYSTEM_TABLE2 &smst = *firmware.Smst();
  void *interface = nullptr;
  EXPECT_EQ(smst.SmmLocateProtocol(&SIGNATURE_SERVICE_PROTOCOL_GUID, nullptr, &interface),
            EFI_NOT_FOUND);
  EXPECT_EQ(firmware.SignatureService(), nullptr);

  void *registration = nullptr;
  ASSERT_EQ(smst.SmmRegisterProtocolNotify(&SIGNATURE_SERVICE_PROTOCOL_GUID,
                                           SignatureServiceNotifications::Record, &registration),
            EFI_SUCCESS);
  // The notification runs inside this call, so the log can be checked right after it, with no
  // further step.
  SIGNATURE_SERVICE_PROTOCOL *installed = firmware.InstallSignatureService();
  ASSERT_NE(installed, nullptr);
  ASSERT_EQ(SignatureServiceNotifications::interfaces.size(), 1u);
  EXPECT_EQ(SignatureServiceNotifications::interfaces[0], installed);
  // The installation came after the registration, so it is still waiting to be handed out through
  // it, although the notify function has already been called with it.
  EXPECT_EQ(smst.SmmLocateProtocol(&SIGNATURE_SERVICE_PROTOCOL_GUID, registration, &interface),
            EFI_SUCCESS);
  EXPECT_EQ(interface, installed);
  // Once installed, it stays the one service: no second installation, no second notification.
  EXPECT_EQ(firmware.InstallSignatureService(), installed);
  EXPECT_EQ(SignatureServiceNotifications::interfaces.size(), 1u);
}

// The checks go along both edges of SMRAM, where an error of one byte in the comparison would
// show. The ranges are judged by address alone; the test does not own the memory around the arena.
TEST_F(EmulatedFirmwareTest, BufferValidationRefusesBuffersTouchingSmram) {
  BUFFER_VALIDATION_PROTOCOL *validation = firmware.BufferValidation();
  std::vector<UINT8> outside(64);
  UINT8 *smram = firmware.SmramBase();
  EXPECT_EQ(validation->ValidateBuffer(outside.data(), outside.size()), EFI_SUCCESS);
  EXPECT_EQ(validation->ValidateBuffer(smram + 100, 16), EFI_ACCESS_DENIED);
  // The last byte of SMRAM, which still has to be refused.
  EXPECT_EQ(validation->ValidateBuffer(smram + firmware.SmramSize() - 1, 1), EFI_ACCESS_DENIED);
  // Starts at the first byte after SMRAM. Touching the upper edge is not an overlap.
  EXPECT_EQ(validation->ValidateBuffer(smram + firmware.SmramSize(), 16), EFI_SUCCESS);
  // Ending one byte into SMRAM.
  EXPECT_EQ(validation->ValidateBuffer(reinterpret_cast<void *>(Addr(smram) - 15), 16),
            EFI_ACCESS_DENIED);
  // One byte lower than the case before: the 16 bytes now end just below the base, so nothing of
  // SMRAM is covered.
  EXPECT_EQ(validation->ValidateBuffer(reinterpret_cast<void *>(Addr(smram) - 16), 16),
            EFI_SUCCESS);
  EXPECT_EQ(validation->ValidateBuffer(nullptr, 16), EFI_INVALID_PARAMETER);
  // The seven calls above count alike, whether they were granted, denied or given a null pointer.
  EXPECT_EQ(firmware.BufferValidationCalls(), 7u);
}

TEST_F(EmulatedFirmwareTest, BufferValidationRefusesBuffersWrappingOrSpanningSmram) {
  BUFFER_VALIDATION_PROTOCOL *validation = firmware.BufferValidation();
  // The highest address there is, so adding 1 to it gives 0.
  const std::uintptr_t top = ~std::uintptr_t{0};
  // Past the top of the address space and round to its bottom.
  EXPECT_EQ(validation->ValidateBuffer(reinterpret_cast<void *>(top - 7), 16), EFI_ACCESS_DENIED);
  EXPECT_EQ(validation->ValidateBuffer(reinterpret_cast<void *>(top - 7), ~UINTN{0}),
            EFI_ACCESS_DENIED);
  // A size so large that a sum with the start wraps round to below SMRAM.
  const std::uintptr_t below = Addr(firmware.SmramBase()) - 64;
  // The sum of start and size is top + 32, which wraps to 31. A check that compared this end with
  // the base of SMRAM would take the range to lie wholly below it.
  EXPECT_EQ(validation->ValidateBuffer(reinterpret_cast<void *>(below), top - below + 32),
            EFI_ACCESS_DENIED);
  // Starting below SMRAM and ending above it.
  EXPECT_EQ(
      validation->ValidateBuffer(reinterpret_cast<void *>(below), 64 + firmware.SmramSize() + 64),
      EFI_ACCESS_DENIED);
  // Ends at top - 8, so it is high but does not wrap. It is granted, which shows that the refusals
  // above come from the wrapping and not from the high address.
  EXPECT_EQ(validation->ValidateBuffer(reinterpret_cast<void *>(top - 15), 8), EFI_SUCCESS);
}

// ---- SMIs and configuration tables -----------------------------------------------------

struct SmiLog {
  // Handlers are plain functions, so the record is static. A test sets the counter to zero before
  // it raises an SMI.
  static inline int calls = 0;
  static inline const void *context = nullptr;
  // Writes through the buffer and the size without checking for null, so an SMI that reaches this
  // handler has to supply both. The two written values show that the caller's own buffer and size
  // arrive here.
  static EFI_STATUS Handler(EFI_HANDLE, const void *ctx, void *commBuffer, UINTN *size) {
    ++calls;
    context = ctx;
    static_cast<UINT8 *>(commBuffer)[0] = 0x42;
    *size = 1;
    return EFI_SUCCESS;
  }
};

TEST_F(EmulatedFirmwareTest, RaisedSmisReachTheHandlersOfTheirType) {
  SmiLog::calls = 0;
  EFI_HANDLE dispatch = nullptr;
  ASSERT_EQ(smst.SmiHandlerRegister(SmiLog::Handler, &GUID_A, &dispatch), EFI_SUCCESS);
  ASSERT_EQ(firmware.SmiHandlers().size(), 1u);
  EXPECT_EQ(firmware.SmiHandlers()[0].DispatchHandle, dispatch);
  // The type is optional, so it must be known to be present before the next line dereferences it;
  // the assertion ends the test otherwise.
  ASSERT_TRUE(firmware.SmiHandlers()[0].HandlerType.has_value());
  EXPECT_TRUE(*firmware.SmiHandlers()[0].HandlerType == GUID_A);

  UINT8 buffer[8] = {};
  UINTN size = sizeof buffer;
  int context = 0;
  EXPECT_EQ(firmware.RaiseSmi(GUID_A, buffer, &size, &context), EFI_SUCCESS);
  EXPECT_EQ(SmiLog::calls, 1);
  // The context is compared by address: the handler must get the very pointer given to RaiseSmi.
  EXPECT_EQ(SmiLog::context, &context);
  EXPECT_EQ(buffer[0], 0x42);
  EXPECT_EQ(size, 1u);
  // No handler is registered for this type. The call says so and leaves the handler for GUID_A
  // alone, as the unchanged counter shows.
  EXPECT_EQ(firmware.RaiseSmi(GUID_B, buffer, &size), EFI_NOT_FOUND);
  EXPECT_EQ(SmiLog::calls, 1);

  // From here the service returns the forced status. The list must stay at one entry, so a forced
  // failure does not register the handler behind the caller's back.
  firmware.ForceStatus(FirmwareService::SmiHandlerRegister, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst.SmiHandlerRegister(SmiLog::Handler, &GUID_B, &dispatch), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(firmware.SmiHandlers().size(), 1u);
}

TEST_F(EmulatedFirmwareTest, SmmConfigurationTableAddReplaceRemove) {
  // The firmware may have tables of its own, so the test works from this count. A new table is
  // added at the end, which makes the old count its index.
  const UINTN before = smst.NumberOfTableEntries;
  UINT64 first = 1;
  UINT64 second = 2;
  ASSERT_EQ(smst.SmmInstallConfigurationTable(&smst, &GUID_A, &first, 8), EFI_SUCCESS);
  ASSERT_EQ(smst.NumberOfTableEntries, before + 1);
  EXPECT_TRUE(smst.SmmConfigurationTable[before].VendorGuid == GUID_A);
  EXPECT_EQ(smst.SmmConfigurationTable[before].VendorTable, &first);
  // A configuration table entry holds a GUID and a pointer but no length, so the size passed at
  // installation is asked from the firmware instead.
  EXPECT_EQ(firmware.SmmConfigurationTableSize(GUID_A), 8u);

  // The GUID is already present, so its entry is replaced in place: the count stays, and pointer
  // and recorded size change together.
  ASSERT_EQ(smst.SmmInstallConfigurationTable(&smst, &GUID_A, &second, 4), EFI_SUCCESS);
  EXPECT_EQ(smst.NumberOfTableEntries, before + 1);
  EXPECT_EQ(smst.SmmConfigurationTable[before].VendorTable, &second);
  EXPECT_EQ(firmware.SmmConfigurationTableSize(GUID_A), 4u);

  // A null table means removal. The count falls back to where it began, and removing the same GUID
  // again finds nothing.
  ASSERT_EQ(smst.SmmInstallConfigurationTable(&smst, &GUID_A, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(smst.NumberOfTableEntries, before);
  EXPECT_EQ(smst.SmmInstallConfigurationTable(&smst, &GUID_A, nullptr, 0), EFI_NOT_FOUND);
}

TEST_F(EmulatedFirmwareTest, HobListHoldsHandoffGuidHobsAndEnd) {
  const UINT8 data[] = {9, 8, 7};
  // Three bytes of data, which do not end on a multiple of 8, and below an entry with no data: the
  // two cases that show how entries are padded.
  firmware.AddGuidHob(GUID_A, data);
  firmware.AddGuidHob(GUID_B, {});
  const UINT8 *list = firmware.HobList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Addr(list) % 8, 0u);

  // The system table lists it.
  const EFI_SYSTEM_TABLE &st = *firmware.SystemTable();
  bool listed = false;
  for (UINTN i = 0; i < st.NumberOfTableEntries; ++i) {
    // GUID and pointer must match in the same entry. The loop searches them all, as the position
    // of the HOB list in the table is not fixed.
    listed |= st.ConfigurationTable[i].VendorGuid == EFI_HOB_LIST_GUID &&
              st.ConfigurationTable[i].VendorTable == list;
  }
  EXPECT_TRUE(listed);

  const UINT8 *hob = list;
  EXPECT_EQ(HobType(hob), EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(HobLength(hob), EFI_HOB_HANDOFF_INFO_TABLE_SIZE);
  // The first entry stores at offset 48 the address of the list's end entry. It is kept here and
  // compared once the walk has got there.
  const UINT64 endOfList = ReadU64(hob + 48);
  // Each entry is reached by adding the length of the one before, so a wrong length would send the
  // rest of the walk astray.
  hob += HobLength(hob);
  EXPECT_EQ(HobType(hob), EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(HobLength(hob), 32u); // 24 + 3, padded to 8
  EXPECT_TRUE(GuidEqual(HobGuidName(hob), &GUID_A));
  EXPECT_EQ(HobGuidData(hob)[0], 9);
  EXPECT_EQ(HobGuidData(hob)[2], 7);
  hob += HobLength(hob);
  // With no data the entry is just its 24-byte header, already a multiple of 8, and gets no
  // padding.
  EXPECT_EQ(HobLength(hob), 24u);
  EXPECT_TRUE(GuidEqual(HobGuidName(hob), &GUID_B));
  hob += HobLength(hob);
  EXPECT_EQ(HobType(hob), EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(endOfList, Addr(hob));

  const UINT8 raw[] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  // Replaces the list built so far with one that consists of nothing but an end entry, so a walk
  // over it stops at once.
  firmware.SetHobList(raw);
  EXPECT_EQ(HobType(firmware.HobList()), EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(EmulatedFirmwareTest, RuntimeServicesStubsAndConvertPointer) {
  EFI_RUNTIME_SERVICES &rt = *firmware.RuntimeServices();
  UINTN size = 0;
  EXPECT_EQ(rt.GetVariable(u"X", &GUID_A, nullptr, &size, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(rt.SetVariable(u"X", &GUID_A, 0, 0, nullptr), EFI_UNSUPPORTED);

  int target = 0;
  void *pointer = &target;
  // Until a delta is set the conversion succeeds and leaves the pointer as it was.
  EXPECT_EQ(rt.ConvertPointer(0, &pointer), EFI_SUCCESS);
  EXPECT_EQ(pointer, &target);
  firmware.SetConvertPointerDelta(0x1000);
  // The delta set on the firmware applies to the SMM runtime table too, not just to the one used
  // above. The pointer is converted in place.
  EXPECT_EQ(firmware.SmmRuntimeServices()->ConvertPointer(0, &pointer), EFI_SUCCESS);
  EXPECT_EQ(Addr(pointer), Addr(&target) + 0x1000);
  void *null = nullptr;
  // A null pointer is refused unless the caller marks it as optional. With the flag, the next call
  // accepts it.
  EXPECT_EQ(rt.ConvertPointer(0, &null), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt.ConvertPointer(EFI_OPTIONAL_PTR, &null), EFI_SUCCESS);
  // Calls through both runtime tables go into one counter, and the refused one is included.
  EXPECT_EQ(firmware.ConvertPointerCalls(), 4u);
}

TEST_F(EmulatedFirmwareTest, MemorySpaceDescriptors) {
  EFI_DXE_SERVICES &dxe = *firmware.DxeServices();
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR window{};
  // The window runs from 0xFF000000 to 0xFFFFFFFF. Its end, base plus length, is 0x100000000 and
  // does not fit in 32 bits.
  window.BaseAddress = 0xFF000000;
  window.Length = 0x01000000;
  window.GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
  firmware.AddMemorySpace(window);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR found{};
  // Asks for the last byte of the window. The answer describes the whole window, not the address
  // asked for.
  EXPECT_EQ(dxe.GetMemorySpaceDescriptor(0xFFFFFFFF, &found), EFI_SUCCESS);
  EXPECT_EQ(found.BaseAddress, 0xFF000000u);
  EXPECT_EQ(found.Length, 0x01000000u);
  // One byte below the base, where no descriptor has been added.
  EXPECT_EQ(dxe.GetMemorySpaceDescriptor(0xFEFFFFFF, &found), EFI_NOT_FOUND);
}

// ---- Firmware volumes -------------------------------------------------------------------

class FirmwareVolumeTest : public EmulatedFirmwareTest {
protected:
  static constexpr EFI_GUID FILE_A = {0x9221315B, 0x30BB, 0x46B5, {1, 1, 1, 1, 1, 1, 1, 1}};
  static constexpr EFI_GUID FILE_B = {0x0B0B0B0B, 0x30BB, 0x46B5, {2, 2, 2, 2, 2, 2, 2, 2}};
  static constexpr EFI_SECTION_TYPE OTHER_TYPE = 0x10;

  // The volumes as driver code finds them: LocateHandleBuffer ByProtocol, then
  // HandleProtocol on each handle, in handle order.
  std::vector<EFI_FIRMWARE_VOLUME2_PROTOCOL *> FindVolumes() {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    std::vector<EFI_FIRMWARE_VOLUME2_PROTOCOL *> volumes;
    // The early return frees nothing, because a failing search hands out no array.
    if (bs.LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &count,
                              &handles) != EFI_SUCCESS) {
      return volumes;
    }
    for (UINTN i = 0; i < count; ++i) {
      void *interface = nullptr;
      EXPECT_EQ(bs.HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &interface),
                EFI_SUCCESS);
      volumes.push_back(static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(interface));
    }
    // Frees just the array of handles. The interfaces in the result belong to the firmware and
    // stay usable.
    EXPECT_EQ(bs.FreePool(handles), EFI_SUCCESS);
    return volumes;
  }

  // ReadSection into a buffer the volume allocates; the bytes, or none on failure.
  std::optional<std::vector<UINT8>> Read(EFI_FIRMWARE_VOLUME2_PROTOCOL *volume,
                                         const EFI_GUID &file, EFI_SECTION_TYPE type,
                                         UINTN instance, EFI_STATUS expected) {
    void *buffer = nullptr;
    // Odd starting values for the size and the authentication status: the checks below would fail
    // if the service reported success without setting them.
    UINTN size = 12345;
    UINT32 authentication = 0xFFFFFFFF;
    EXPECT_EQ(volume->ReadSection(volume, &file, type, instance, &buffer, &size, &authentication),
              expected);
    // A failed read must leave the buffer null, so there is nothing for the caller to free.
    if (EFI_ERROR(expected)) {
      EXPECT_EQ(buffer, nullptr);
      return std::nullopt;
    }
    EXPECT_TRUE(firmware.IsLiveBootPoolAllocation(buffer));
    EXPECT_EQ(authentication, 0u);
    // The bytes are copied before the buffer is freed, so the result stays valid and the read
    // leaves no allocation behind.
    std::vector<UINT8> bytes(static_cast<UINT8 *>(buffer), static_cast<UINT8 *>(buffer) + size);
    EXPECT_EQ(bs.FreePool(buffer), EFI_SUCCESS);
    return bytes;
  }
};

TEST_F(FirmwareVolumeTest, VolumesAreFoundInOrderAndServeTheirOwnSections) {
  EXPECT_TRUE(FindVolumes().empty()) << "no volume until a test adds one";
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 0u);

  const EFI_HANDLE first = firmware.AddFirmwareVolume();
  const EFI_HANDLE second = firmware.AddFirmwareVolume();
  const std::vector<UINT8> one = {'o', 'n', 'e'};
  const std::vector<UINT8> two = {'t', 'w', 'o', '!'};
  const std::vector<UINT8> other = {0xAA};
  firmware.AddSection(first, FILE_B, EFI_SECTION_RAW, other);
  // Added before the RAW sections of the same file to show that instances are counted per type:
  // RAW instance 0 is still the section added next.
  firmware.AddSection(second, FILE_A, OTHER_TYPE, other);
  firmware.AddSection(second, FILE_A, EFI_SECTION_RAW, one);
  firmware.AddSection(second, FILE_A, EFI_SECTION_RAW, two);
  // An empty section is a section: it takes instance number 2, and reading it succeeds with zero
  // bytes instead of reporting that nothing was found.
  firmware.AddSection(second, FILE_A, EFI_SECTION_RAW, {});

  const auto volumes = FindVolumes();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0], firmware.FirmwareVolume(first));
  EXPECT_EQ(volumes[1], firmware.FirmwareVolume(second));
  // A valid handle that carries no volume gives null.
  EXPECT_EQ(firmware.FirmwareVolume(firmware.ImageHandle()), nullptr);

  // The first volume does not hold the file; the second holds three RAW instances.
  Read(volumes[0], FILE_A, EFI_SECTION_RAW, 0, EFI_NOT_FOUND);
  EXPECT_EQ(Read(volumes[0], FILE_B, EFI_SECTION_RAW, 0, EFI_SUCCESS), other);
  EXPECT_EQ(Read(volumes[1], FILE_A, EFI_SECTION_RAW, 0, EFI_SUCCESS), one);
  EXPECT_EQ(Read(volumes[1], FILE_A, EFI_SECTION_RAW, 1, EFI_SUCCESS), two);
  EXPECT_EQ(Read(volumes[1], FILE_A, EFI_SECTION_RAW, 2, EFI_SUCCESS), std::vector<UINT8>{});
  Read(volumes[1], FILE_A, EFI_SECTION_RAW, 3, EFI_NOT_FOUND);
  EXPECT_EQ(Read(volumes[1], FILE_A, OTHER_TYPE, 0, EFI_SUCCESS), other);
  Read(volumes[1], FILE_A, OTHER_TYPE, 1, EFI_NOT_FOUND);
  Read(volumes[1], FILE_B, EFI_SECTION_RAW, 0, EFI_NOT_FOUND);
  Read(volumes[1], FILE_A, 0x17, 0, EFI_NOT_FOUND);

  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 0u) << "every buffer read was freed";
  EXPECT_EQ(firmware.InvalidFrees(), 0u);
  // The ten reads above are counted, also the ones that found nothing.
  EXPECT_EQ(firmware.ReadSectionCalls(), 10u);
  // Adding a section to a handle that is no volume is a mistake in the test itself, so it throws
  // instead of returning a status.
  EXPECT_THROW(firmware.AddSection(firmware.ImageHandle(), FILE_A, EFI_SECTION_RAW, one),
               std::invalid_argument);
}

TEST_F(FirmwareVolumeTest, TheReturnedBufferIsALiveBootPoolAllocationUntilFreed) {
  const EFI_HANDLE handle = firmware.AddFirmwareVolume();
  const std::vector<UINT8> bytes(300, 0x5A);
  firmware.AddSection(handle, FILE_A, EFI_SECTION_RAW, bytes);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *volume = firmware.FirmwareVolume(handle);

  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 1;
  ASSERT_EQ(
      volume->ReadSection(volume, &FILE_A, EFI_SECTION_RAW, 0, &buffer, &size, &authentication),
      EFI_SUCCESS);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 1u);
  // The pool holds exactly the section's 300 bytes for the caller, with no extra for rounding.
  EXPECT_EQ(firmware.LiveBootPoolBytes(), bytes.size());
  EXPECT_FALSE(firmware.InSmram(buffer));
  EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8 *>(buffer), static_cast<UINT8 *>(buffer) + size),
            bytes);
  EXPECT_EQ(bs.FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 0u);
  EXPECT_EQ(firmware.InvalidFrees(), 0u);

  // When the pool has no memory, nothing is allocated and the buffer stays null.
  firmware.FailBootPoolAllocation(1);
  // The variable still holds the freed address. It must be null again, since a non-null value
  // would be taken as a buffer supplied by the caller.
  buffer = nullptr;
  EXPECT_EQ(
      volume->ReadSection(volume, &FILE_A, EFI_SECTION_RAW, 0, &buffer, &size, &authentication),
      EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 0u);
}

TEST_F(FirmwareVolumeTest, ACallersBufferIsFilledOrTruncatedWithAWarning) {
  const EFI_HANDLE handle = firmware.AddFirmwareVolume();
  firmware.AddSection(handle, FILE_A, EFI_SECTION_RAW, std::vector<UINT8>{1, 2, 3, 4, 5});
  EFI_FIRMWARE_VOLUME2_PROTOCOL *volume = firmware.FirmwareVolume(handle);
  UINT32 authentication = 0;

  std::array<UINT8, 8> room{};
  // A filler different from the section's bytes, so that the comparisons show which places the
  // read left alone.
  room.fill(0xEE);
  // A non-null buffer tells the service to write there instead of allocating. The size then is an
  // input as well: the room available, here 8 bytes.
  void *buffer = room.data();
  UINTN size = room.size();
  EXPECT_EQ(
      volume->ReadSection(volume, &FILE_A, EFI_SECTION_RAW, 0, &buffer, &size, &authentication),
      EFI_SUCCESS);
  EXPECT_EQ(buffer, room.data());
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(room, (std::array<UINT8, 8>{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}));

  room.fill(0xEE);
  // Room for 3 of the 5 bytes. The first three are copied and the filler behind them must survive,
  // although the array is in fact larger than stated.
  size = 3;
  EXPECT_EQ(
      volume->ReadSection(volume, &FILE_A, EFI_SECTION_RAW, 0, &buffer, &size, &authentication),
      EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u) << "the whole section's size";
  EXPECT_EQ(room, (std::array<UINT8, 8>{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 0u);
}

// The first five calls spoil one argument each and keep the rest valid, so each refusal can be put
// down to that argument.
TEST_F(FirmwareVolumeTest, BadArgumentsAndForcedResults) {
  const EFI_HANDLE handle = firmware.AddFirmwareVolume();
  firmware.AddSection(handle, FILE_A, EFI_SECTION_RAW, std::vector<UINT8>{7});
  EFI_FIRMWARE_VOLUME2_PROTOCOL *volume = firmware.FirmwareVolume(handle);
  void *buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EXPECT_EQ(
      volume->ReadSection(volume, nullptr, EFI_SECTION_RAW, 0, &buffer, &size, &authentication),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      volume->ReadSection(volume, &FILE_A, EFI_SECTION_RAW, 0, nullptr, &size, &authentication),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      volume->ReadSection(volume, &FILE_A, EFI_SECTION_RAW, 0, &buffer, nullptr, &authentication),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(volume->ReadSection(volume, &FILE_A, EFI_SECTION_RAW, 0, &buffer, &size, nullptr),
            EFI_INVALID_PARAMETER);
  // A protocol structure that no volume of this firmware owns. The service has to recognise its
  // volume from the self pointer, so it refuses this one.
  EFI_FIRMWARE_VOLUME2_PROTOCOL stranger{};
  EXPECT_EQ(
      volume->ReadSection(&stranger, &FILE_A, EFI_SECTION_RAW, 0, &buffer, &size, &authentication),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(buffer, nullptr);

  // The section exists and was set up correctly, so the error can come from the forced status
  // alone. Once that is cleared, the same read succeeds.
  firmware.ForceStatus(FirmwareService::ReadSection, EFI_DEVICE_ERROR);
  Read(volume, FILE_A, EFI_SECTION_RAW, 0, EFI_DEVICE_ERROR);
  firmware.ClearForcedStatus(FirmwareService::ReadSection);
  EXPECT_EQ(Read(volume, FILE_A, EFI_SECTION_RAW, 0, EFI_SUCCESS), std::vector<UINT8>{7});
  EXPECT_EQ(firmware.LiveBootPoolAllocations(), 0u);
}

// ---- Binding ----------------------------------------------------------------------------

TEST(EmulatedFirmwareBinding, EachFirmwaresTablesActOnItWhateverIsBound) {
  // Held by pointers so that one firmware can be destroyed further down while it is still bound.
  auto first = std::make_unique<EmulatedFirmware>();
  auto second = std::make_unique<EmulatedFirmware>();
  EXPECT_EQ(EmulatedFirmware::Current(), nullptr) << "constructing binds nothing";

  // Each table reaches its own firmware, also while the other one is bound.
  void *buffer = nullptr;
  // Works with nothing bound: the call through the table finds the firmware the table belongs to.
  ASSERT_EQ(first->Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &buffer), EFI_SUCCESS);
  EXPECT_TRUE(first->InSmram(buffer));
  EXPECT_FALSE(second->InSmram(buffer));
  {
    // Binds the second firmware until the end of the block. The allocation through the first one's
    // table must still land in the first one's arena.
    const EmulatedFirmware::CallScope bound(second.get());
    void *other = nullptr;
    ASSERT_EQ(first->Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &other), EFI_SUCCESS);
    EXPECT_TRUE(first->InSmram(other));
    EXPECT_EQ(EmulatedFirmware::Current(), second.get()) << "the call put the binding back";
    EXPECT_EQ(first->Smst()->SmmFreePool(other), EFI_SUCCESS);
  }
  EXPECT_EQ(EmulatedFirmware::Current(), nullptr);
  // One block is left, the one taken before the scope; the other was freed inside it. The second
  // firmware saw none of these calls although it was bound.
  EXPECT_EQ(first->LiveSmramAllocations(), 1u);
  EXPECT_EQ(second->LiveSmramAllocations(), 0u);
  EXPECT_EQ(first->Smst()->SmmFreePool(buffer), EFI_SUCCESS);

  // A firmware destroyed while bound leaves nothing bound behind it.
  {
    const EmulatedFirmware::CallScope bound(second.get());
    // Destroys the firmware while the scope object still lives. The scope ends after it and must
    // not bring back a pointer to the destroyed object.
    second.reset();
    EXPECT_EQ(EmulatedFirmware::Current(), nullptr);
  }
  EXPECT_EQ(first->LiveSmramAllocations(), 0u);
}

} // namespace

// A large page block left unfilled carries the fresh pattern on its first and last page only,
// and the pages between read as the system gives them; when it is returned, those pages go
// back to the system, so the next block there reads zero between its patterned ends. Small
// page blocks and pool blocks are filled whole either way.
TEST(EmulatedFirmwareArena, ALargePageBlockLeftUnfilledIsPatternedAtItsEndsOnly) {
  EmulatedFirmwareOptions options;
  // Has to hold the large block and the small one taken at the end, as both are live at the same
  // time.
  options.SmramSize = 256 * EFI_PAGE_SIZE;
  options.FillLargePageBlocks = false;
  EmulatedFirmware firmware(options);
  const auto allocate = [&](UINTN pages) {
    EFI_PHYSICAL_ADDRESS address = 0;
    // An EXPECT, since an ASSERT returns without a value and cannot be used in a function that
    // returns one. After a failure the helper returns null.
    EXPECT_EQ(firmware.Smst()->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages,
                                                &address),
              EFI_SUCCESS);
    return reinterpret_cast<UINT8 *>(address);
  };
  const auto allSame = [](const UINT8 *p, std::size_t n, UINT8 value) {
    return std::all_of(p, p + n, [value](UINT8 b) { return b == value; });
  };
  // Four pages over the limit, so the block counts as large, with room between its two patterned
  // end pages.
  const std::size_t pages = LARGE_PAGE_BLOCK_PAGES + 4;
  const std::size_t length = pages * EFI_PAGE_SIZE;
  UINT8 *large = allocate(pages);
  // The pattern is read from the block instead of being written here as a number, so the test does
  // not depend on its value, except that it is not zero.
  const UINT8 fresh = large[0];
  EXPECT_NE(fresh, 0);
  EXPECT_TRUE(allSame(large, EFI_PAGE_SIZE, fresh));
  EXPECT_TRUE(allSame(large + length - EFI_PAGE_SIZE, EFI_PAGE_SIZE, fresh));
  // The middle is the length without the first and the last page, and must read as zero
  // throughout.
  EXPECT_TRUE(allSame(large + EFI_PAGE_SIZE, length - 2 * EFI_PAGE_SIZE, 0));

  std::memset(large, 0x42, length); // used: every page resident
  ASSERT_EQ(firmware.Smst()->SmmFreePages(reinterpret_cast<std::uintptr_t>(large), pages),
            EFI_SUCCESS);
  UINT8 *again = allocate(pages);
  // An assertion, because the zero check below says something about returned pages only if the new
  // block covers the same ones.
  ASSERT_EQ(again, large) << "first fit gives the same pages back";
  // The end pages were overwritten with 0x42 before the free, so finding the pattern shows that it
  // is laid down anew for each allocation.
  EXPECT_TRUE(allSame(again, EFI_PAGE_SIZE, fresh));
  EXPECT_TRUE(allSame(again + EFI_PAGE_SIZE, length - 2 * EFI_PAGE_SIZE, 0))
      << "the pages of a returned large block went back to the system";

  // Exactly at the limit a block still counts as small, so it is filled from end to end even with
  // the option off.
  UINT8 *small = allocate(LARGE_PAGE_BLOCK_PAGES);
  EXPECT_TRUE(allSame(small, LARGE_PAGE_BLOCK_PAGES * EFI_PAGE_SIZE, fresh));
}

// By default a large page block is filled whole, so the driver's tests catch code that
// expects zeroes anywhere in it.
TEST(EmulatedFirmwareArena, ALargePageBlockIsFilledWholeByDefault) {
  EmulatedFirmwareOptions options;
  options.SmramSize = 256 * EFI_PAGE_SIZE;
  EmulatedFirmware firmware(options);
  EFI_PHYSICAL_ADDRESS address = 0;
  // The same size as in the test above, so the difference in the result comes from the option left
  // at its default.
  const std::size_t pages = LARGE_PAGE_BLOCK_PAGES + 4;
  ASSERT_EQ(
      firmware.Smst()->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, &address),
      EFI_SUCCESS);
  const auto *p = reinterpret_cast<const UINT8 *>(address);
  // Not one byte may be zero, including the middle pages that read as zero when large blocks are
  // left unfilled.
  EXPECT_TRUE(std::none_of(p, p + pages * EFI_PAGE_SIZE, [](UINT8 b) { return b == 0; }));
}
