// A fresh image session with a few variables, booted through DriverEntry, for the tests of the
// OS view and what is built on it: Timeout, BootOrder and Boot0001 under EFI_GLOBAL_VARIABLE,
// Fan (NV,BS,RT) and Setup (NV,BS: boot services only) under a vendor GUID.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "machine/image_store.h"
#include "osview/os_view.h"

namespace osview_test {

inline constexpr EFI_GUID kVendor = {
    0x3C1A5E0D, 0x7B2F, 0x4E91, {0x8A, 0x46, 0x21, 0x5D, 0x90, 0xC3, 0x7E, 0x12}};
inline constexpr UINT32 kNvBs = 0x03;
inline constexpr UINT32 kNvBsRt = 0x07;

inline std::vector<UINT8> Bytes(std::string_view text) {
  return std::vector<UINT8>(text.begin(), text.end());
}

class OsViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    session_ = ImageSession::Fresh(0x10000, false);
    ASSERT_EQ(session_->Boot({0, true}), EFI_SUCCESS);
    Put(u"Timeout", EFI_GLOBAL_VARIABLE, kNvBsRt, {0x05, 0x00});
    Put(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, {0x01, 0x00});
    Put(u"Boot0001", EFI_GLOBAL_VARIABLE, kNvBsRt, Bytes("load option"));
    Put(u"Fan", kVendor, kNvBsRt, Bytes("quiet"));
    Put(u"Setup", kVendor, kNvBs, Bytes("boot only"));
    view_ = std::make_unique<OsView>(*session_);
  }

  // Written before the platform's boot, as firmware writes it.
  void Put(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
           const std::vector<UINT8> &data) {
    ASSERT_EQ(session_->SetVariable(name.c_str(), &guid, attributes, data.size(), data.data()),
              EFI_SUCCESS);
  }

  // The value through GetVariable, as "attributes:data" text, or "absent".
  std::string Value(const std::u16string &name, const EFI_GUID &guid) {
    UINT32 attributes = 0;
    std::vector<UINT8> data;
    if (view_->Read({name, guid}, &attributes, &data) != EFI_SUCCESS) {
      return "absent";
    }
    return std::to_string(attributes) + ":" + std::string(data.begin(), data.end());
  }

  std::unique_ptr<ImageSession> session_;
  std::unique_ptr<OsView> view_;
};

} // namespace osview_test
