// Mirroring: after every successful write through the SMI the sibling's copies hold the
// store images byte for byte, while only what the write changed is copied (records, links,
// flag bytes, GuidTable entries; the whole image after a reclaim).
#include "services/mirroring.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "host/emulated_sibling.h"
#include "store/area_image.h"
#include "tests/driver_machine.h"
#include "tests/smi_requests.h"
#include "tests/status_check.h"

namespace {

using testkit::DriverMachine;
using namespace testkit::smi;

constexpr UINT32 kVolatile = 0x06; // BS, RT
constexpr UINT32 kAppend = 0x40;

std::vector<UINT8> EmptyArea(UINT64 area) {
  return AreaAroundRecords(std::vector<UINT8>(area - STORE_AREA_HEADER_SIZE, 0xFF));
}

TEST(Mirroring, TheCopiesEqualTheStoresAfterEveryWrite) {
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "two areas" : "one area");
    DriverMachine machine(std::make_unique<FlashPart>(DriverMachine::kBase, 2 * 0x8000), 0x8000,
                          backup);
    std::copy_n(EmptyArea(0x8000).begin(), 0x8000, machine.Part().Contents().begin());
    ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> percent(0, 99);
    int written = 0;
    int reclaims = 0;
    for (int i = 0; i < 1500; ++i) {
      const int kind = percent(random);
      const std::u16string name = std::u16string(kind < 20 ? u"Vol" : u"Var") +
                                  static_cast<char16_t>(u'A' + percent(random) % 24);
      const std::string data(static_cast<std::size_t>(1 + percent(random) * 3),
                             static_cast<char>('a' + i % 26));
      const UINT32 attributes = kind < 20 ? kVolatile : kind < 30 ? kNv | kAppend : kNv;
      const std::uint64_t erases = machine.Part().Counters().Erases;
      const EFI_STATUS status =
          kind >= 90 ? machine.SendStatus(SetRequest(name, "", attributes & ~kAppend))
                     : machine.SendStatus(SetRequest(name, data, attributes));
      if (status != EFI_SUCCESS) {
        continue; // a deletion of a variable that is not there, a store too full
      }
      ++written;
      reclaims += machine.Part().Counters().Erases != erases ? 1 : 0;
      ASSERT_TRUE(machine.CopiesMatchStores()) << "after write " << i;
    }
    EXPECT_GT(written, 1000);
    EXPECT_GT(reclaims, 3) << "the writes fill the store again and again";
  }
}

TEST(Mirroring, AnUpdateCopiesItsRecordAndLinkOnlyAndAReclaimTheWholeImage) {
  DriverMachine machine(EmptyArea(DriverMachine::kArea));
  ASSERT_STATUS(machine.Boot(), EFI_SUCCESS);
  ASSERT_STATUS(machine.SendStatus(SetRequest(u"Kept", "first")), EFI_SUCCESS);
  ASSERT_TRUE(machine.CopiesMatchStores());
  // A mark in the copy's erased gap, far from where the update goes, that only a copy of
  // the whole image would overwrite.
  const std::span<UINT8> copy = machine.Sibling().MainCopy();
  const std::size_t mark = copy.size() / 2;
  copy[mark] = 0x5A;
  ASSERT_STATUS(machine.SendStatus(SetRequest(u"Kept", "second")), EFI_SUCCESS);
  EXPECT_EQ(copy[mark], 0x5A) << "the update copied more than it changed";
  copy[mark] = 0xFF;
  EXPECT_TRUE(machine.CopiesMatchStores());

  // A write that reclaims rewrites the image: the whole copy is refreshed.
  copy[mark] = 0x5A;
  const std::string large(0x3000, 'x');
  int writes = 0;
  const std::uint64_t erases = machine.Part().Counters().Erases;
  while (machine.Part().Counters().Erases == erases && writes < 100) {
    ASSERT_STATUS(machine.SendStatus(SetRequest(u"Large", large + std::to_string(writes++))),
                  EFI_SUCCESS);
  }
  ASSERT_LT(writes, 100) << "no reclaim";
  EXPECT_TRUE(machine.CopiesMatchStores());
}

} // namespace
