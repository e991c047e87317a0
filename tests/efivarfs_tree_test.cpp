// The OS view and the efivarfs operations of `smmvars mount`, called as functions over a
// driver booted through DriverEntry: what the platform's boot leaves visible, what each file
// shows, how writes, creation, deletion and the immutable flag behave, the errno of each
// refusal, and the save after every request sent.
#include "osview/efivarfs_tree.h"

#include <gtest/gtest.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "efi/le.h"
#include "tests/os_view_fixture.h"

namespace osview_test {
namespace {

// The leading hyphen belongs to the suffix, so a variable name plus one of these strings is a
// whole file name: "Timeout" + kGlobal.
const std::string kGlobal = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kVendorText = "-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12";

// Builds what a file holds: four attribute bytes, then the data. File(kNvBsRt, "quiet") is 9
// bytes, and with empty data only the 4 attribute bytes remain, which as a write means deletion.
std::vector<UINT8> File(UINT32 attributes, std::string_view data) {
  return EfivarfsContents(attributes, Bytes(data));
}

class EfivarfsTreeTest : public OsViewTest {
protected:
  // The base SetUp must run first, because view_ is used right after it. EnterOs succeeds only
  // once per view, so tests on this fixture start at runtime and must not call it again. The save
  // callback reads saveWorks_ when it is called, so a test can make saves fail after the tree is
  // built.
  void SetUp() override {
    OsViewTest::SetUp();
    ASSERT_EQ(view_->EnterOs(), EFI_SUCCESS);
    tree_ = std::make_unique<EfivarfsTree>(*view_, EfivarfsTree::Options{false, [this] {
                                                                           ++saves_;
                                                                           return saveWorks_;
                                                                         }});
  }

  // Sorted, so that a test does not depend on the order in which List returns the names.
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    EXPECT_EQ(tree_->List(&names), 0);
    std::sort(names.begin(), names.end());
    return names;
  }

  // As a member of the derived fixture, it is destroyed before the members of OsViewTest.
  std::unique_ptr<EfivarfsTree> tree_;
  int saves_ = 0;
  bool saveWorks_ = true;
};

// Runs on the base fixture because it has to make the first EnterOs call itself.
TEST_F(OsViewTest, ThePlatformPublishesSecureBootThenOnlyRuntimeVariablesAreSeen) {
  bool sawBootOnly = false;
  ASSERT_EQ(view_->EnterOs([&](OsView &boot) {
    EXPECT_FALSE(boot.AtRuntime());
    // Value gives the attributes, a colon and the data, or "absent". Attributes 3 lack the runtime
    // bit (0x04), which is why Setup disappears later. The flag is checked after the call, so a
    // callback that never ran fails the test too.
    sawBootOnly = Value(u"Setup", kVendor) == "3:boot only";
  }),
            EFI_SUCCESS);
  EXPECT_TRUE(sawBootOnly) << "the boot phase sees every variable";
  EXPECT_TRUE(view_->AtRuntime());
  EXPECT_EQ(view_->EnterOs([&](OsView &) { ADD_FAILURE() << "a second boot phase"; }),
            EFI_ALREADY_STARTED);
  // No PK: Secure Boot is off, and the platform says so.
  EXPECT_EQ(view_->SecureBoot(), 0);
  // The data is one zero byte. It is added as a char because a string literal converted to
  // std::string would end at the NUL.
  EXPECT_EQ(Value(u"SecureBoot", EFI_GLOBAL_VARIABLE), std::string("6:") + '\0');
  EXPECT_EQ(Value(u"Setup", kVendor), "absent");
  for (const EfivarfsId &id : view_->Names()) {
    EXPECT_NE(id, (EfivarfsId{u"Setup", kVendor}));
  }
  // The runtime rules apply: a new value must be non-volatile, and the boot-only variable
  // cannot be written.
  EXPECT_EQ(view_->Write({u"Fan", kVendor}, 0x06, Bytes("loud")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(view_->Write({u"Setup", kVendor}, kNvBs, Bytes("x")), EFI_INVALID_PARAMETER);
  // The data refused above with 0x06 is accepted once the non-volatile bit is set (0x07), so the
  // attributes were the reason for the refusal.
  EXPECT_EQ(view_->Write({u"Fan", kVendor}, kNvBsRt, Bytes("loud")), EFI_SUCCESS);
  EXPECT_EQ(Value(u"Fan", kVendor), "7:loud");
}

TEST_F(EfivarfsTreeTest, FilesShowTheOsViewAsEfivarfsDoes) {
  const std::vector<std::string> names = Listed();
  EXPECT_NE(std::find(names.begin(), names.end(), "Timeout" + kGlobal), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "SecureBoot" + kGlobal), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Fan" + kVendorText), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Setup" + kVendorText), names.end());
  std::uint64_t size = 0;
  EXPECT_EQ(tree_->Stat("Fan" + kVendorText, &size), 0);
  EXPECT_EQ(size, 4u + 5u);
  std::vector<UINT8> contents;
  EXPECT_EQ(tree_->Read("Fan" + kVendorText, &contents), 0);
  EXPECT_EQ(contents, File(kNvBsRt, "quiet"));
  EXPECT_EQ(tree_->Stat("Setup" + kVendorText, &size), -ENOENT);
  EXPECT_EQ(tree_->Read("Setup" + kVendorText, &contents), -ENOENT);
  EXPECT_EQ(tree_->Stat("Fan", &size), -ENOENT);
}

TEST_F(EfivarfsTreeTest, TheGuidPartOfAFileNameIsComparedWithoutCase) {
  const std::string upper = "Fan-3C1A5E0D-7B2F-4E91-8A46-215D90C37E12";
  const std::string mixed = "Fan-3c1A5e0D-7b2F-4e91-8A46-215d90C37e12";
  std::uint64_t size = 0;
  EXPECT_EQ(tree_->Stat(upper, &size), 0);
  EXPECT_EQ(size, 4u + 5u);
  std::vector<UINT8> contents;
  EXPECT_EQ(tree_->Read(mixed, &contents), 0);
  EXPECT_EQ(contents, File(kNvBsRt, "quiet"));
  // The name part is compared exactly.
  EXPECT_EQ(tree_->Stat("fan" + kVendorText, &size), -ENOENT);
  EXPECT_EQ(tree_->Create(upper), -EEXIST) << "the same file as Fan" + kVendorText;
  // The flag, a write and an unlink through one spelling reach the file of the other.
  ASSERT_EQ(tree_->SetFlags(upper, 0), 0);
  UINT32 flags = 1;
  EXPECT_EQ(tree_->GetFlags("Fan" + kVendorText, &flags), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(tree_->Open(mixed, true), 0);
  EXPECT_EQ(tree_->Write(mixed, File(kNvBsRt, "loud"), false), 8);
  EXPECT_EQ(Value(u"Fan", kVendor), "7:loud");
  // A file created under an upper-case GUID is listed as efivarfs lists it, once.
  ASSERT_EQ(tree_->Create("New-3C1A5E0D-7B2F-4E91-8A46-215D90C37E12"), 0);
  EXPECT_EQ(tree_->Create("New" + kVendorText), -EEXIST);
  const std::vector<std::string> names = Listed();
  EXPECT_EQ(std::count(names.begin(), names.end(), "New" + kVendorText), 1);
  EXPECT_EQ(tree_->Unlink(upper), 0);
  EXPECT_EQ(Value(u"Fan", kVendor), "absent");
}

TEST_F(EfivarfsTreeTest, AWriteIsOneSetVariableAndEveryRefusalItsErrno) {
  const std::string timeout = "Timeout" + kGlobal;
  const std::string fan = "Fan" + kVendorText;
  ASSERT_EQ(tree_->Open(timeout, true), 0); // removable: not immutable
  const std::vector<UINT8> seven = File(kNvBsRt, std::string("\x07\x00", 2));
  EXPECT_EQ(tree_->Write(timeout, seven, false), static_cast<long>(seven.size()));
  EXPECT_EQ(Value(u"Timeout", EFI_GLOBAL_VARIABLE), std::string("7:\x07\x00", 4));
  // Appending: O_APPEND adds EFI_VARIABLE_APPEND_WRITE.
  EXPECT_EQ(tree_->Write(fan, File(kNvBsRt, "er"), true), 6);
  EXPECT_EQ(Value(u"Fan", kVendor), "7:quieter");

  struct Case {
    const char *what;
    std::string file;
    std::vector<UINT8> bytes;
    int error;
    bool sent; // reached the driver
  };
  const Case cases[] = {
      {"fewer than 4 bytes", fan, {0x07, 0x00}, EINVAL, false},
      {"an attribute bit efivarfs does not know", fan, File(0x87, "x"), EINVAL, false},
      {"Invalid Parameter: a volatile value at runtime", fan, File(0x06, "x"), EINVAL, true},
      {"Invalid Parameter: Timeout with other attributes", timeout,
       File(0x03, std::string("\x01\x00", 2)), EINVAL, true},
      {"Write Protected: the driver's mode variable at runtime",
       "DeploymentModeNv-97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6", File(kNvBsRt, "1"), EROFS, true},
      // efivarfs answers a write whose SetVariable finds nothing to delete EIO, not ENOENT.
      {"Not Found: deleting a variable that does not exist", "Gone" + kVendorText, File(0x07, ""),
       EIO, true},
  };
  for (const Case &c : cases) {
    const int before = saves_;
    EXPECT_EQ(tree_->Write(c.file, c.bytes, false), -c.error) << c.what;
    EXPECT_EQ(saves_, before + (c.sent ? 1 : 0))
        << c.what << ": the save follows every request sent, and only those";
  }
  EXPECT_EQ(Value(u"Fan", kVendor), "7:quieter");
  EXPECT_EQ(Value(u"Timeout", EFI_GLOBAL_VARIABLE), std::string("7:\x07\x00", 4));
}

TEST_F(EfivarfsTreeTest, CreatingWritingAndDeletingFiles) {
  const std::string fresh = "Fresh" + kVendorText;
  EXPECT_EQ(tree_->Create("no-guid"), -EINVAL);
  EXPECT_EQ(tree_->Create("Fan" + kVendorText), -EEXIST);
  ASSERT_EQ(tree_->Create(fresh), 0);
  ASSERT_EQ(tree_->Release(fresh), 0);
  std::uint64_t size = 1;
  EXPECT_EQ(tree_->Stat(fresh, &size), 0);
  EXPECT_EQ(size, 0u) << "a created file is empty until written";
  EXPECT_EQ(Value(u"Fresh", kVendor), "absent");
  EXPECT_EQ(tree_->Write(fresh, File(kNvBsRt, "new"), false), 7);
  EXPECT_EQ(Value(u"Fresh", kVendor), "7:new");
  // A write that deletes (no data), with no program holding the file open, removes it.
  EXPECT_EQ(tree_->Write(fresh, File(kNvBsRt, ""), false), 4);
  EXPECT_EQ(tree_->Stat(fresh, &size), -ENOENT);
  // Unlink deletes a removable variable; a created, unwritten file just goes.
  EXPECT_EQ(tree_->Unlink("Boot0001" + kGlobal), 0);
  EXPECT_EQ(Value(u"Boot0001", EFI_GLOBAL_VARIABLE), "absent");
  ASSERT_EQ(tree_->Create(fresh), 0);
  EXPECT_EQ(tree_->Unlink(fresh), 0);
  EXPECT_EQ(tree_->Stat(fresh, &size), -ENOENT);
}

TEST_F(EfivarfsTreeTest, DataThatBreaksAStandardVariablesShapeIsRefusedBeforeTheDriver) {
  struct Case {
    const char *what;
    const char *name; // under EFI_GLOBAL_VARIABLE
    std::vector<UINT8> bytes;
  };
  const Case cases[] = {
      {"an odd-length BootOrder", "BootOrder", File(kNvBsRt, std::string("\x01\x00\x02", 3))},
      {"a 3-byte Timeout", "Timeout", File(kNvBsRt, std::string("\x05\x00\x00", 3))},
      {"a BootNext that is not 2 bytes", "BootNext", File(kNvBsRt, "\x01")},
      {"a Boot#### that is no load option", "Boot0001", File(kNvBsRt, "not an option")},
      {"a console that is no device path", "ConOut", File(kNvBsRt, "text")},
      {"a Lang that is not ASCII", "Lang", File(kNvBsRt, std::string("\xe9ng\0", 5))},
      {"an append of half an option number", "BootOrder", File(kNvBsRt, "\x03")},
  };
  for (const Case &c : cases) {
    const int before = saves_;
    EXPECT_EQ(tree_->Write(c.name + kGlobal, c.bytes, c.what == cases[6].what), -EINVAL) << c.what;
    EXPECT_EQ(saves_, before) << c.what << ": nothing was sent";
  }
  EXPECT_EQ(Value(u"BootOrder", EFI_GLOBAL_VARIABLE), std::string("7:\x01\x00", 4));
  EXPECT_EQ(Value(u"Timeout", EFI_GLOBAL_VARIABLE), std::string("7:\x05\x00", 4));
  EXPECT_EQ(Value(u"Boot0001", EFI_GLOBAL_VARIABLE), "7:load option");
  EXPECT_EQ(Value(u"BootNext", EFI_GLOBAL_VARIABLE), "absent");
  // Well-formed data of the same variables reaches the driver.
  const std::string order("\x01\x00\x02\x00", 4);
  EXPECT_EQ(tree_->Write("BootOrder" + kGlobal, File(kNvBsRt, order), false), 8);
  EXPECT_EQ(Value(u"BootOrder", EFI_GLOBAL_VARIABLE), "7:" + order);
  const std::string lang("eng\0", 4);
  EXPECT_EQ(tree_->Write("Lang" + kGlobal, File(kNvBsRt, lang), false), 8);
  EXPECT_EQ(Value(u"Lang", EFI_GLOBAL_VARIABLE), "7:" + lang);
}

TEST_F(EfivarfsTreeTest, AWriteThatDeletesLeavesTheFileEmptyUntilItsLastClose) {
  const std::string order = "BootOrder" + kGlobal;
  ASSERT_EQ(tree_->Open(order, true), 0);  // the program that deletes it
  ASSERT_EQ(tree_->Open(order, false), 0); // another that holds it open
  EXPECT_EQ(tree_->Write(order, File(kNvBsRt, ""), false), 4);
  EXPECT_EQ(Value(u"BootOrder", EFI_GLOBAL_VARIABLE), "absent");
  const auto shown = [&] {
    const std::vector<std::string> names = Listed();
    return std::find(names.begin(), names.end(), order) != names.end();
  };
  std::uint64_t size = 1;
  EXPECT_EQ(tree_->Stat(order, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(shown());
  std::vector<UINT8> contents = {1};
  EXPECT_EQ(tree_->Read(order, &contents), 0);
  EXPECT_TRUE(contents.empty());
  UINT32 flags = 1;
  EXPECT_EQ(tree_->GetFlags(order, &flags), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(tree_->Release(order), 0);
  EXPECT_TRUE(shown()) << "one program still holds it";
  ASSERT_EQ(tree_->Open(order, false), 0) << "it can still be opened";
  EXPECT_EQ(tree_->Release(order), 0);
  EXPECT_EQ(tree_->Release(order), 0);
  EXPECT_EQ(tree_->Stat(order, &size), -ENOENT) << "gone at the last close";
  EXPECT_FALSE(shown());

  // Written again before the last close, it is an ordinary file at that close.
  const std::string timeout = "Timeout" + kGlobal;
  ASSERT_EQ(tree_->Open(timeout, true), 0);
  ASSERT_EQ(tree_->Open(timeout, true), 0);
  ASSERT_EQ(tree_->Unlink("Timeout" + kGlobal), 0);
  ASSERT_EQ(tree_->Create(timeout), 0);
  EXPECT_EQ(tree_->Write(timeout, File(kNvBsRt, std::string("\x09\x00", 2)), false), 6);
  EXPECT_EQ(tree_->Release(timeout), 0);
  EXPECT_EQ(tree_->Release(timeout), 0);
  EXPECT_EQ(tree_->Release(timeout), 0);
  EXPECT_EQ(tree_->Stat(timeout, &size), 0);
  EXPECT_EQ(size, 6u);

  // Unlinked before the last close: nothing is left to delete, and nothing is sent.
  const std::string boot = "Boot0001" + kGlobal;
  ASSERT_EQ(tree_->Open(boot, true), 0);
  EXPECT_EQ(tree_->Write(boot, File(0, ""), false), -EINVAL)
      << "a delete by write of a load option carries no load option";
  EXPECT_EQ(tree_->Unlink(boot), 0);
  const std::string driverOrder = "DriverOrder" + kGlobal;
  ASSERT_EQ(tree_->Create(driverOrder), 0);
  ASSERT_EQ(tree_->Write(driverOrder, File(kNvBsRt, std::string("\x01\x00", 2)), false), 6);
  ASSERT_EQ(tree_->Write(driverOrder, File(kNvBsRt, ""), false), 4);
  const int before = saves_;
  EXPECT_EQ(tree_->Unlink(driverOrder), 0);
  EXPECT_EQ(saves_, before);
  EXPECT_EQ(tree_->Stat(driverOrder, &size), -ENOENT);
}

TEST_F(EfivarfsTreeTest, StatfsShowsTheStoresSpaceAsQueryVariableInfoGivesIt) {
  const auto query = [&](UINT64 *maximum, UINT64 *remaining) {
    UINT64 largest = 0;
    ASSERT_EQ(view_->QueryInfo(kNvBsRt, maximum, remaining, &largest), EFI_SUCCESS);
  };
  UINT64 maximum = 0;
  UINT64 remaining = 0;
  query(&maximum, &remaining);
  ASSERT_GT(remaining, EFIVARFS_RESERVED_SPACE);
  EfivarfsTree::Space space;
  ASSERT_EQ(tree_->Statfs(&space), 0);
  EXPECT_EQ(space.blockSize, 1u);
  EXPECT_EQ(space.blocks, maximum);
  EXPECT_EQ(space.free, remaining);
  EXPECT_EQ(space.available, remaining - EFIVARFS_RESERVED_SPACE);
  EXPECT_EQ(space.nameMax, 255u);
  // A variable written takes its room from the free space.
  ASSERT_EQ(tree_->Create("Big" + kVendorText), 0);
  ASSERT_EQ(tree_->Write("Big" + kVendorText, File(kNvBsRt, std::string(4000, 'b')), false), 4004);
  EfivarfsTree::Space after;
  ASSERT_EQ(tree_->Statfs(&after), 0);
  EXPECT_EQ(after.blocks, space.blocks);
  EXPECT_LE(after.free + 4000, space.free);
  // Nearly full: free space below the reserve leaves none available.
  for (int i = 0; after.free >= EFIVARFS_RESERVED_SPACE && i < 64; ++i) {
    const std::string name = "Fill" + std::to_string(i) + kVendorText;
    ASSERT_EQ(tree_->Create(name), 0);
    const std::size_t size = std::min<std::size_t>(4000, after.free / 2);
    if (tree_->Write(name, File(kNvBsRt, std::string(size, 'f')), false) < 0) {
      break;
    }
    ASSERT_EQ(tree_->Statfs(&after), 0);
  }
  query(&maximum, &remaining);
  ASSERT_LT(remaining, EFIVARFS_RESERVED_SPACE);
  ASSERT_EQ(tree_->Statfs(&after), 0);
  EXPECT_EQ(after.free, remaining);
  EXPECT_EQ(after.available, 0u);
}

TEST_F(EfivarfsTreeTest, TheImmutableFlagGuardsFilesAsOnEfivarfs) {
  const std::string fan = "Fan" + kVendorText;
  UINT32 flags = 0;
  EXPECT_EQ(tree_->GetFlags(fan, &flags), 0);
  EXPECT_EQ(flags, static_cast<UINT32>(FS_IMMUTABLE_FL)) << "a vendor variable starts immutable";
  EXPECT_EQ(tree_->GetFlags("BootOrder" + kGlobal, &flags), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(tree_->Open(fan, true), -EPERM);
  // The flag does not hinder opening for reading.
  EXPECT_EQ(tree_->Open(fan, false), 0);
  EXPECT_EQ(tree_->Unlink(fan), -EPERM);
  EXPECT_EQ(tree_->SetFlags(fan, FS_IMMUTABLE_FL | FS_APPEND_FL), -EOPNOTSUPP);
  EXPECT_EQ(tree_->SetFlags(fan, 0), 0);
  EXPECT_EQ(tree_->Open(fan, true), 0);
  // Unlink of a variable the driver will not delete answers EINVAL, as efivarfs does.
  ASSERT_EQ(tree_->SetFlags("SecureBoot" + kGlobal, 0), 0);
  // The flag was cleared first; otherwise Unlink would stop at -EPERM and the driver's refusal
  // would not show.
  EXPECT_EQ(tree_->Unlink("SecureBoot" + kGlobal), -EINVAL);
  EXPECT_EQ(tree_->Unlink(fan), 0);
  EXPECT_EQ(Value(u"Fan", kVendor), "absent");
  EXPECT_EQ(tree_->GetFlags(fan, &flags), -ENOENT);
}

TEST_F(EfivarfsTreeTest, AFileUnlinkedWhileOpenAnswersAsARemovedVariable) {
  const std::string fan = "Fan" + kVendorText;
  const std::string hidden = ".fuse_hidden0000000200000001";
  EXPECT_EQ(tree_->UnlinkOpen(fan, hidden), -EPERM) << "immutable: refused, nothing kept";
  std::uint64_t size = 0;
  EXPECT_EQ(tree_->Stat(hidden, &size), -ENOENT);
  ASSERT_EQ(tree_->SetFlags(fan, 0), 0);
  ASSERT_EQ(tree_->UnlinkOpen(fan, hidden), 0);
  EXPECT_EQ(Value(u"Fan", kVendor), "absent");
  std::vector<std::string> names = Listed();
  EXPECT_EQ(std::find(names.begin(), names.end(), hidden), names.end()) << "not listed";

  const int before = saves_;
  EXPECT_EQ(tree_->Open(hidden, false), 0);
  EXPECT_EQ(tree_->Open(hidden, true), 0);
  std::vector<UINT8> contents = {1};
  EXPECT_EQ(tree_->Read(hidden, &contents), 0);
  EXPECT_TRUE(contents.empty());
  EXPECT_EQ(tree_->Stat(hidden, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(tree_->Write(hidden, File(kNvBsRt, "back"), false), -EIO);
  UINT32 flags = 1;
  EXPECT_EQ(tree_->GetFlags(hidden, &flags), 0);
  EXPECT_EQ(flags, 0u) << "the flags it had when it was unlinked";
  EXPECT_EQ(tree_->SetFlags(hidden, FS_IMMUTABLE_FL | FS_APPEND_FL), -EOPNOTSUPP);
  EXPECT_EQ(tree_->SetFlags(hidden, FS_IMMUTABLE_FL), 0);
  EXPECT_EQ(tree_->GetFlags(hidden, &flags), 0);
  EXPECT_EQ(flags, static_cast<UINT32>(FS_IMMUTABLE_FL));
  EXPECT_EQ(tree_->Open(hidden, true), -EPERM);
  EXPECT_EQ(saves_, before) << "nothing of a removed file reaches the driver";
  EXPECT_EQ(Value(u"Fan", kVendor), "absent");

  // A new variable of the same name is a file of its own; the removed one goes when unlinked.
  ASSERT_EQ(tree_->Create(fan), 0);
  EXPECT_EQ(tree_->Write(fan, File(kNvBsRt, "new"), false), 7);
  EXPECT_EQ(Value(u"Fan", kVendor), "7:new");
  EXPECT_EQ(tree_->Read(hidden, &contents), 0);
  EXPECT_TRUE(contents.empty());
  EXPECT_EQ(tree_->Unlink(hidden), 0);
  EXPECT_EQ(tree_->Stat(hidden, &size), -ENOENT);
  EXPECT_EQ(Value(u"Fan", kVendor), "7:new");
}

// What the driver is asked: every SMI raised since the session's firmware was made.
std::size_t Smis(ImageSession &session) {
  return session.Machine().Firmware().SmiCalls();
}

// A readdir and a lookup, open, two reads (the second at the end of the file) and close of
// every file, as `cat` of each file does: the reads come from the one GetVariable the lookup
// asked, and a second pass from what the first read.
TEST_F(EfivarfsTreeTest, ReadingEveryFileAsksTheDriverOncePerFile) {
  for (const int added : {0, 40, 150}) {
    SCOPED_TRACE(added);
    for (int i = 0; i < added; ++i) {
      const std::u16string name =
          u"Many" + std::u16string(1, u'A' + i % 26) + std::u16string(1, u'a' + i / 26 % 26);
      ASSERT_EQ(
          view_->Write({name, kVendor}, kNvBsRt, Bytes("sixteen bytes..." + std::to_string(i))),
          EFI_SUCCESS);
    }
    const std::size_t before = Smis(*session_);
    std::vector<std::string> names;
    ASSERT_EQ(tree_->List(&names), 0);
    ASSERT_GE(names.size(), static_cast<std::size_t>(added) + 4);
    const std::size_t listed = Smis(*session_);
    std::map<std::string, std::vector<UINT8>> firstPass;
    for (const int pass : {1, 2}) {
      const std::size_t start = Smis(*session_);
      if (pass == 2) {
        std::vector<std::string> again;
        ASSERT_EQ(tree_->List(&again), 0);
        EXPECT_EQ(again, names);
      }
      for (const std::string &name : names) {
        std::uint64_t size = 0;
        ASSERT_EQ(tree_->Stat(name, &size), 0) << name;
        ASSERT_EQ(tree_->Open(name, false), 0) << name;
        std::vector<UINT8> contents;
        ASSERT_EQ(tree_->Read(name, &contents), 0) << name;
        EXPECT_EQ(contents.size(), size) << name;
        ASSERT_EQ(tree_->Read(name, &contents), 0) << name;
        EXPECT_EQ(tree_->Stat(name, &size), 0) << name;
        EXPECT_EQ(tree_->Release(name), 0) << name;
        if (pass == 1) {
          firstPass[name] = contents;
        } else {
          EXPECT_EQ(contents, firstPass[name]) << name;
        }
      }
      const std::size_t asked = Smis(*session_) - start;
      if (pass == 1) {
        EXPECT_LE(asked, names.size()) << "more than one request per file";
      } else {
        EXPECT_EQ(asked, 0u) << "nothing changed since the first pass";
      }
    }
    // The walk of the names is one GetNextVariableName per name and one for the end.
    EXPECT_LE(listed - before, names.size() + 1);
    // What was read is each variable's value.
    for (const OsVariable &variable : view_->Snapshot()) {
      const std::optional<std::string> name = EfivarfsFileName(variable.id);
      ASSERT_TRUE(name);
      EXPECT_EQ(firstPass[*name], EfivarfsContents(variable.attributes, variable.data)) << *name;
    }
  }
}

// What the tree keeps is dropped at every change of the view: its own writes and unlinks,
// a SetVariable sent through the view beside it, and a restart over flash that changed.
TEST_F(EfivarfsTreeTest, EveryChangeOfTheViewIsSeenAtTheNextRead) {
  const std::string fan = "Fan" + kVendorText;
  const std::string timeout = "Timeout" + kGlobal;
  const std::string added = "Added" + kVendorText;
  auto contents = [this](const std::string &name) {
    std::vector<UINT8> bytes;
    const int result = tree_->Read(name, &bytes);
    return result != 0 ? "error " + std::to_string(result)
                       : std::string(bytes.begin(), bytes.end());
  };
  auto file = [](std::string_view data) {
    const std::vector<UINT8> bytes = File(kNvBsRt, data);
    return std::string(bytes.begin(), bytes.end());
  };
  auto listed = [this](const std::string &name) {
    const std::vector<std::string> names = Listed();
    return std::count(names.begin(), names.end(), name);
  };
  std::uint64_t size = 0;
  ASSERT_EQ(contents(fan), file("quiet"));
  ASSERT_EQ(tree_->Stat(added, &size), -ENOENT);
  ASSERT_EQ(listed(added), 0);

  // The tree's own write: the new value, the new size, and the same for a file it did not write.
  ASSERT_EQ(tree_->SetFlags(fan, 0), 0);
  ASSERT_EQ(tree_->Write(fan, File(kNvBsRt, "louder"), false), 10);
  EXPECT_EQ(contents(fan), file("louder"));
  EXPECT_EQ(tree_->Stat(fan, &size), 0);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(tree_->Write(fan, File(kNvBsRt, "!"), true), 5);
  EXPECT_EQ(contents(fan), file("louder!"));

  // A SetVariable beside the tree: a variable it found missing, and one it had read.
  ASSERT_EQ(view_->Write({u"Added", kVendor}, kNvBsRt, Bytes("new")), EFI_SUCCESS);
  EXPECT_EQ(contents(added), file("new"));
  EXPECT_EQ(listed(added), 1);
  ASSERT_EQ(
      view_->Write({u"Timeout", EFI_GLOBAL_VARIABLE}, kNvBsRt, std::vector<UINT8>{0x09, 0x00}),
      EFI_SUCCESS);
  EXPECT_EQ(contents(timeout), file(std::string("\x09\x00", 2)));

  // The tree's unlink: the file goes from the listing and its lookups.
  ASSERT_EQ(tree_->SetFlags(added, 0), 0);
  ASSERT_EQ(tree_->Unlink(added), 0);
  EXPECT_EQ(tree_->Stat(added, &size), -ENOENT);
  EXPECT_EQ(contents(added), "error " + std::to_string(-ENOENT));
  EXPECT_EQ(listed(added), 0);

  // A restart over flash that another request changed (as a failed save puts back the file's
  // bytes and restarts): the tree answers from the flash as it now stands.
  ASSERT_EQ(contents(fan), file("louder!"));
  const std::vector<UINT8> quiet = Bytes("quiet");
  ASSERT_EQ(session_->SetVariable(u"Fan", &kVendor, kNvBsRt, quiet.size(), quiet.data()),
            EFI_SUCCESS);
  ASSERT_EQ(view_->Restart({0, true}), EFI_SUCCESS);
  EXPECT_EQ(contents(fan), file("quiet"));
  EXPECT_EQ(tree_->Stat(fan, &size), 0);
  EXPECT_EQ(size, 9u);
}

TEST_F(EfivarfsTreeTest, AFailedSaveIsAnIoErrorAndReadOnlyRefusesEveryChange) {
  saveWorks_ = false;
  EXPECT_EQ(tree_->Write("Timeout" + kGlobal, File(kNvBsRt, "ab"), false), -EIO);
  EfivarfsTree readOnly(*view_, {true, nullptr});
  const std::string fan = "Fan" + kVendorText;
  // The file is also immutable, but the read-only answer comes first: -EROFS, not -EPERM.
  EXPECT_EQ(readOnly.Open(fan, true), -EROFS);
  EXPECT_EQ(readOnly.Open(fan, false), 0);
  EXPECT_EQ(readOnly.Write(fan, File(kNvBsRt, "x"), false), -EROFS);
  EXPECT_EQ(readOnly.Create("New" + kVendorText), -EROFS);
  // BootOrder is not immutable, so only the read-only option can refuse this.
  EXPECT_EQ(readOnly.Unlink("BootOrder" + kGlobal), -EROFS);
  EXPECT_EQ(readOnly.SetFlags(fan, 0), -EROFS);
  EXPECT_EQ(Value(u"Fan", kVendor), "7:quiet");
}

} // namespace
} // namespace osview_test
