// The tool's image session boots the driver through its entry point and reaches the variables
// only through the SMI handler; a session booted without repair reads the area the load
// chooses and writes nothing to the flash.
#include "machine/image_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board_variables.h"
#include "host/emulated_firmware.h"
#include "tests/store_image_builder.h"

namespace {

constexpr UINT64 kArea = 0x10000;
constexpr UINT32 kNvBsRt = 0x07;

// The bytes of one area holding Boot = "on", written by a repairing session.
std::vector<UINT8> AreaWithVariable() {
  auto session = ImageSession::Fresh(kArea, false);
  EXPECT_EQ(session->Boot({0, true}), EFI_SUCCESS);
  const std::string data = "on";
  EXPECT_EQ(session->SetVariable(u"Boot", &testkit::kTestVendor, kNvBsRt, data.size(), data.data()),
            EFI_SUCCESS);
  const auto contents = session->Part().Contents();
  return std::vector<UINT8>(contents.begin(), contents.end());
}

std::string Read(ImageSession &session, const CHAR16 *name) {
  char data[16] = {};
  UINT64 size = sizeof data;
  UINT32 attributes = 0;
  const EFI_STATUS status =
      session.GetVariable(name, &testkit::kTestVendor, &attributes, &size, data);
  if (status != EFI_SUCCESS) {
    return "status " + std::to_string(status);
  }
  EXPECT_EQ(attributes, kNvBsRt);
  return std::string(data, size);
}

struct Layout {
  const char *name;
  bool backup;
  UINT64 recordsAt; // offset of the area holding the store, the other one erased
};
void PrintTo(const Layout &c, std::ostream *out) {
  *out << c.name;
}

class ImageSessionLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(ImageSessionLayouts, ReadOnlyBootServesTheChosenAreaThroughSmisAndWritesNothing) {
  const Layout layout = GetParam();
  std::vector<UINT8> bytes((layout.backup ? 2 : 1) * kArea, 0xFF);
  const std::vector<UINT8> area = AreaWithVariable();
  std::copy(area.begin(), area.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(layout.recordsAt));
  auto session = ImageSession::FromBytes(bytes, {kArea, layout.backup});
  ASSERT_EQ(session->Boot({0, false}), EFI_SUCCESS);
  EXPECT_EQ(session->ActiveAreaOffset(), layout.recordsAt);

  const std::size_t validations = session->Machine().Firmware().BufferValidationCalls();
  EXPECT_EQ(Read(*session, u"Boot"), "on");
  EXPECT_GT(session->Machine().Firmware().BufferValidationCalls(), validations)
      << "the read did not go through the SMI handler";

  // The store lives in memory: a write is served there and never reaches the flash.
  const std::string data = "off";
  EXPECT_EQ(session->SetVariable(u"Boot", &testkit::kTestVendor, kNvBsRt, data.size(), data.data()),
            EFI_SUCCESS);
  EXPECT_EQ(Read(*session, u"Boot"), "off");
  EXPECT_FALSE(session->Changed());

  // A repairing boot over the same flash serves what the flash holds.
  ASSERT_EQ(session->Boot({0, true}), EFI_SUCCESS);
  EXPECT_EQ(Read(*session, u"Boot"), "on");
}

INSTANTIATE_TEST_SUITE_P(, ImageSessionLayouts,
                         ::testing::Values(Layout{"OneArea", false, 0},
                                           Layout{"TwoAreasFirstActive", true, 0},
                                           Layout{"TwoAreasSecondActive", true, kArea}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(ImageSession, ReadOnlyBootOfAnUnusableAreaFailsWithoutWriting) {
  std::vector<UINT8> bytes(kArea, 0x5A);
  auto session = ImageSession::FromBytes(bytes, {kArea, false});
  EXPECT_TRUE(EFI_ERROR(session->Boot({0, false})));
  EXPECT_FALSE(session->Changed());
}

// A session may serve any number of requests: the board service it publishes keeps no record
// of the calls it gets, while its items still show in every read.
TEST(ImageSession, TheBoardServiceOfASessionKeepsNoRecordOfItsCalls) {
  auto session = ImageSession::Fresh(kArea, false);
  ASSERT_EQ(session->Boot({0, true}), EFI_SUCCESS);
  std::vector<UINT8> setup(0xC60, 0x11);
  ASSERT_EQ(session->SetVariable(u"Setup", &SetupGuid, kNvBsRt, setup.size(), setup.data()),
            EFI_SUCCESS);
  session->Machine().Board().SetItem(0x800000000000700B, {0x5A});
  ASSERT_EQ(session->Machine().InstallBoardService(), EFI_SUCCESS);
  for (int i = 0; i < 1000; ++i) {
    UINT64 size = setup.size();
    UINT32 attributes = 0;
    ASSERT_EQ(session->GetVariable(u"Setup", &SetupGuid, &attributes, &size, setup.data()),
              EFI_SUCCESS);
    ASSERT_EQ(setup[0xC53], 0x5A) << "the board's item does not show";
  }
  EXPECT_TRUE(session->Machine().Board().Calls().empty());
}

} // namespace
