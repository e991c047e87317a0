// Start-up over every value of an area's state byte. Whatever the byte holds (a power cut
// while it was programmed, a damaged part, a tool that wrote it), the store that start-up
// loads must be usable: it takes writes, keeps them across a reboot, and never ends in a
// state where every write fails. When the area with the byte holds records, those records are
// the store that comes up.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "store/area_header.h"
#include "tests/status_check.h"
#include "tests/store_sweep.h"

using namespace testkit;
using namespace testkit::sweep;

namespace {

constexpr std::size_t kArea = 0x4000;

enum class Layout { OneArea, RecordsInActiveArea, RecordsInBackupArea };

const char *NameOf(Layout layout) {
  switch (layout) {
  case Layout::OneArea:
    return "one area";
  case Layout::RecordsInActiveArea:
    return "two areas, records in the first";
  case Layout::RecordsInBackupArea:
    return "two areas, records in the second";
  }
  return "";
}

void PrintTo(Layout layout, std::ostream *out) {
  *out << NameOf(layout);
}

// The bytes of one committed area holding the start set, written through the record writer.
std::vector<UINT8> AreaWithStartSet() {
  FlashStoreOptions options;
  options.areaSize = kArea;
  FlashStore store(options);
  EXPECT_STATUS(store.Boot(), EFI_SUCCESS);
  WriteStartStore(store);
  const auto bytes = store.Part().Contents();
  return {bytes.begin(), bytes.begin() + kArea};
}

class AreaStateByte : public ::testing::TestWithParam<Layout> {
protected:
  void TearDown() override { ResetDriverState(); }
};

TEST_P(AreaStateByte, EveryValueBootsIntoAUsableStoreThatKeepsTheRecords) {
  const Layout layout = GetParam();
  const std::vector<UINT8> area = AreaWithStartSet();
  const std::size_t stateOffset = HeaderEnd(area.data()) + FFS_OFFSET_STATE;
  ASSERT_NE(HeaderEnd(area.data()), 0u);
  const VariableSet start = SetOf(kStartSet);
  const Var added{u"AfterBoot", &kNewVendor, "written after start-up"};

  for (int value = 0; value <= 0xFF; ++value) {
    SCOPED_TRACE(::testing::Message() << NameOf(layout) << ", state byte 0x" << std::hex << value);
    FlashStoreOptions options;
    options.areaSize = kArea;
    options.backup = layout != Layout::OneArea;
    options.withHeader = false;
    FlashStore store(options);
    const std::size_t at = layout == Layout::RecordsInBackupArea ? kArea : 0;
    std::copy(area.begin(), area.end(), store.Part().Contents().begin() + at);
    store.Part().Contents()[at + stateOffset] = static_cast<UINT8>(value);

    EXPECT_FALSE(EFI_ERROR(store.Boot()));
    EXPECT_EQ(ReadAll(), start) << "start-up did not bring up the area holding the records";
    StoreOps *ops = store.Main().Ops;
    EXPECT_STATUS(ops->VerifyStore(ops, store.Main().Begin), EFI_SUCCESS)
        << "memory and flash disagree after start-up";
    ASSERT_STATUS(Add(store.Main(), added), EFI_SUCCESS);

    EXPECT_STATUS(store.Reboot(), EFI_SUCCESS) << "the repaired store needs repair again";
    EXPECT_EQ(ReadAll(), With(start, added));
    EXPECT_STATUS(Update(kAlpha2), EFI_SUCCESS);
    EXPECT_STATUS(store.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(ReadAll(), With(With(start, added), kAlpha2));
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, AreaStateByte,
                         ::testing::Values(Layout::OneArea, Layout::RecordsInActiveArea,
                                           Layout::RecordsInBackupArea),
                         [](const ::testing::TestParamInfo<Layout> &param) {
                           std::string name;
                           for (const char *p = NameOf(param.param); *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) {
                               name += *p;
                             }
                           }
                           return name;
                         });

// A store whose state byte is not usable used to be formatted in place with that same byte,
// so it stayed unusable: every write then re-formatted it or failed. A write after the repair
// and another after a reboot must both land.
TEST(AreaStateByteRepair, ARepairedSingleAreaIsCommitted) {
  FlashStoreOptions options;
  options.areaSize = kArea;
  options.withHeader = false;
  FlashStore store(options);
  std::fill(store.Part().Contents().begin(), store.Part().Contents().end(), 0x00); // no header
  EXPECT_STATUS(store.Boot(), EFI_WARN_WRITE_FAILURE) << "an area without header is formatted";
  EXPECT_EQ(AreaState(store.Main().Begin), 0x0F);
  EXPECT_EQ(AreaState(store.ActiveBytes().data()), 0x0F);
  EXPECT_EQ(ReadAll(), VariableSet{});
  ASSERT_STATUS(Add(store.Main(), kAlpha), EFI_SUCCESS);
  EXPECT_STATUS(store.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(), SetOf({kAlpha}));
  ResetDriverState();
}

} // namespace
