// AddLockEntry: the order in which it checks a request, the entry layout it writes, and the
// room rule at the end of the list (the list's enforcement is tested with SetVariable).
#include "services/lock_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "efi/le.h"
#include "tests/status_check.h"
#include "tests/store_image_builder.h"

using testkit::kTestVendor;

namespace {

class AddLockEntryTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetDriverState();
    LockListInit(block_.data());
  }
  void TearDown() override { ResetDriverState(); } // the list lives in this test's block

  UINT64 NextFreeOffset() const {
    return ReadU64(block_.data()) - reinterpret_cast<std::uintptr_t>(block_.data());
  }
  UINT64 Count() const { return ReadU64(block_.data() + 16); }
  // Moves the next-free position so that `room` bytes are left before the limit.
  void LeaveRoom(UINT64 room) {
    WriteU64(block_.data(),
             reinterpret_cast<std::uintptr_t>(block_.data()) + LOCK_LIST_LIMIT - room);
  }

  std::vector<UINT8> block_ = std::vector<UINT8>(LOCK_LIST_SIZE, 0xCC);
};

TEST_F(AddLockEntryTest, AnEntryIsLaidOutAfterTheHeaderAndPaddedToEightBytes) {
  ASSERT_STATUS(AddLockEntry(u"Abc", &kTestVendor), EFI_SUCCESS);
  const UINT8 *entry = block_.data() + LOCK_LIST_HEADER_SIZE;
  EXPECT_EQ(ReadU64(entry), 32u); // 24 + 8 bytes of name, already a multiple of 8
  EXPECT_TRUE(GuidEqual(entry + 8, &kTestVendor));
  EXPECT_EQ(ReadU16(entry + 24), u'A');
  EXPECT_EQ(ReadU16(entry + 28), u'c');
  EXPECT_EQ(ReadU16(entry + 30), 0);
  EXPECT_EQ(NextFreeOffset(), LOCK_LIST_HEADER_SIZE + 32);
  EXPECT_EQ(Count(), 1u);

  ASSERT_STATUS(AddLockEntry(u"Ab", &kTestVendor), EFI_SUCCESS); // 24 + 6 bytes, padded to 32
  EXPECT_EQ(ReadU64(entry + 32), 32u);
  EXPECT_EQ(ReadU16(entry + 32 + 30), 0) << "padding is zero";
  ASSERT_STATUS(AddLockEntry(u"Ab", &kTestVendor), EFI_SUCCESS) << "a repeated request is added";
  EXPECT_EQ(Count(), 3u);
  EXPECT_EQ(NextFreeOffset(), LOCK_LIST_HEADER_SIZE + 96);
}

TEST_F(AddLockEntryTest, ArgumentsAreCheckedFirstThenReadyToLockThenTheList) {
  struct Case {
    const char *what;
    const CHAR16 *name;
    const EFI_GUID *guid;
    bool readyToLock;
    bool list;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"null GUID, locked, no list", u"A", nullptr, true, false, EFI_INVALID_PARAMETER},
      {"null name, locked, no list", nullptr, &kTestVendor, true, false, EFI_INVALID_PARAMETER},
      {"empty name, locked, no list", u"", &kTestVendor, true, false, EFI_INVALID_PARAMETER},
      {"locked, no list", u"A", &kTestVendor, true, false, EFI_ACCESS_DENIED},
      {"locked, with list", u"A", &kTestVendor, true, true, EFI_ACCESS_DENIED},
      {"no list", u"A", &kTestVendor, false, false, EFI_OUT_OF_RESOURCES},
      {"well-formed", u"A", &kTestVendor, false, true, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    ResetDriverState();
    LockListInit(block_.data());
    if (!c.list) {
      Services().LockList = nullptr;
    }
    Services().ReadyToLock = c.readyToLock ? 1 : 0;
    EXPECT_STATUS(AddLockEntry(c.name, c.guid), c.expected) << c.what;
    EXPECT_EQ(Count(), c.expected == EFI_SUCCESS ? 1u : 0u) << c.what;
  }
}

TEST_F(AddLockEntryTest, AnEntryMustFitBeforeTheLimit) {
  // "Abc" needs 24 + 8 bytes. Room of 32 holds it exactly; 31 or less does not; 24 or less
  // holds no entry at all.
  struct Case {
    UINT64 room;
    EFI_STATUS expected;
  };
  const Case cases[] = {{32, EFI_SUCCESS},          {40, EFI_SUCCESS},
                        {30, EFI_OUT_OF_RESOURCES}, {26, EFI_OUT_OF_RESOURCES},
                        {24, EFI_OUT_OF_RESOURCES}, {0, EFI_OUT_OF_RESOURCES}};
  for (const Case &c : cases) {
    LockListInit(block_.data());
    LeaveRoom(c.room);
    EXPECT_STATUS(AddLockEntry(u"Abc", &kTestVendor), c.expected) << "room " << c.room;
    EXPECT_EQ(Count(), c.expected == EFI_SUCCESS ? 1u : 0u) << "room " << c.room;
  }
}

TEST_F(AddLockEntryTest, TheNameIsMeasuredNoFurtherThanTheRoomLeft) {
  // A name with no terminator within the room is refused without reading past the room's
  // worth of characters: the name's buffer holds exactly that many, and ASan watches the end.
  const UINT64 room = 24 + 16;
  LeaveRoom(room);
  std::vector<CHAR16> name(8, u'X'); // 16 bytes, no terminator
  EXPECT_STATUS(AddLockEntry(name.data(), &kTestVendor), EFI_OUT_OF_RESOURCES);
  name.back() = 0;
  EXPECT_STATUS(AddLockEntry(name.data(), &kTestVendor), EFI_SUCCESS);
}

TEST_F(AddLockEntryTest, ADamagedNextFreePositionAddsNothing) {
  WriteU64(block_.data(), reinterpret_cast<std::uintptr_t>(block_.data())); // inside the header
  EXPECT_STATUS(AddLockEntry(u"A", &kTestVendor), EFI_OUT_OF_RESOURCES);
  WriteU64(block_.data(), reinterpret_cast<std::uintptr_t>(block_.data()) + LOCK_LIST_SIZE);
  EXPECT_STATUS(AddLockEntry(u"A", &kTestVendor), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Count(), 0u);
}

} // namespace
