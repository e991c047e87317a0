// Export into and import from an efivarfs-shaped directory, as functions over a driver booted
// through DriverEntry: the files export writes, the names it cannot write and the directory
// rules (created, refused when not empty, --force), that nothing outside the directory is
// touched, and what import does with each kind of file.
#include "osview/efivarfs_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "tests/os_view_fixture.h"

namespace osview_test {
namespace {

namespace fs = std::filesystem;

// Exports the runtime view of a booted image to a scratch directory, and imports a prepared
// directory into such an image, by calling the functions directly and not the command line. The
// base fixture supplies the session and the view on it; each test keeps its files below dir_.
// Expected files are built with EfivarfsContents and compared whole, so attributes and data are
// checked together. The import test finally boots again from the part's bytes, to read a variable
// that is hidden once the operating system runs.
const std::string kGlobal = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kVendorText = "-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12";

class EfivarfsDirTest : public OsViewTest {
protected:
  void SetUp() override {
    OsViewTest::SetUp();
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process ID and the test's name keep test processes that run side by side apart. The
    // directory is emptied first, in case an earlier process with the same ID left one behind.
    dir_ = fs::temp_directory_path() /
           ("smmvars_efivarfs_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that can't be opened reads as empty, so comparing the result with non-empty contents
  // also proves that the file exists.
  static std::vector<UINT8> ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<UINT8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void WriteFile(const fs::path &path, const std::vector<UINT8> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  // The machine booted again over what its flash part holds, with a fresh OS view.
  void Reboot() {
    auto reboot = ImageSession::FromBytes(
        std::vector<UINT8>(session_->Part().Contents().begin(), session_->Part().Contents().end()),
        session_->Layout());
    view_.reset();
    session_ = std::move(reboot);
    ASSERT_EQ(session_->Boot({0, false}), EFI_SUCCESS);
    view_ = std::make_unique<OsView>(*session_);
  }

  // Enters the operating system phase before the snapshot, which is why variables with boot
  // services access only are missing from it. A test has to put its variables before it calls
  // this.
  std::vector<OsVariable> RuntimeView() {
    EXPECT_EQ(view_->EnterOs(), EFI_SUCCESS);
    return view_->Snapshot();
  }

  fs::path dir_;
};

TEST_F(EfivarfsDirTest, ExportWritesEachVariableAndSkipsNamesThatCannotBeFiles) {
  // Two names that no file can have: a slash would act as a path separator, and a lone surrogate
  // has no UTF-8 form.
  Put(u"a/b", kVendor, kNvBsRt, Bytes("slash"));
  Put(u"x\xd800", kVendor, kNvBsRt, Bytes("surrogate"));
  const std::vector<OsVariable> variables = RuntimeView();
  const fs::path out = dir_ / "out";
  ExportReport report;
  std::string error;
  ASSERT_TRUE(ExportToDirectory(variables, out.string(), false, &report, &error)) << error;
  // The file is the 32-bit attributes, low byte first, and then the data: 07 00 00 00 05 00.
  EXPECT_EQ(ReadFile(out / ("Timeout" + kGlobal)), EfivarfsContents(kNvBsRt, {{0x05, 0x00}}));
  EXPECT_EQ(ReadFile(out / ("Fan" + kVendorText)), EfivarfsContents(kNvBsRt, Bytes("quiet")));
  EXPECT_TRUE(fs::exists(out / ("SecureBoot" + kGlobal)));
  EXPECT_FALSE(fs::exists(out / ("Setup" + kVendorText))) << "boot services only";
  ASSERT_EQ(report.skipped.size(), 2u);
  EXPECT_EQ(report.skipped[0].id.name, u"a/b");
  EXPECT_EQ(report.skipped[1].id.name, u"x\xd800");
  // Nothing else was made: no "a" directory, no mangled names, no temporary files.
  std::size_t files = 0;
  for (const auto &entry : fs::directory_iterator(out)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    EXPECT_TRUE(ParseEfivarfsFileName(entry.path().filename().string())) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, report.written.size());
  // Every variable of the snapshot is accounted for, either as a file or as one of the two skipped
  // names.
  EXPECT_EQ(files + 2, variables.size());
}

TEST_F(EfivarfsDirTest, AFullDirectoryIsRefusedUnlessForcedAndLinksInItAreReplacedNotFollowed) {
  const std::vector<OsVariable> variables = RuntimeView();
  const fs::path outside = dir_ / "outside";
  WriteFile(outside, Bytes("keep"));
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  // The link has the name of a file the export will write, so writing through it would overwrite
  // `outside`.
  fs::create_symlink(outside, out / ("Fan" + kVendorText));
  // Has the form of a variable's file, but the image has no such variable, so a forced export
  // removes it. notes.txt below lacks that form and stays.
  WriteFile(out / ("Old" + kVendorText), Bytes("gone"));
  WriteFile(out / "notes.txt", Bytes("mine"));
  ExportReport report;
  std::string error;
  EXPECT_FALSE(ExportToDirectory(variables, out.string(), false, &report, &error));
  EXPECT_NE(error.find("not empty"), std::string::npos) << error;
  // The refusal comes before anything is removed.
  EXPECT_TRUE(fs::exists(out / ("Old" + kVendorText)));
  ASSERT_TRUE(ExportToDirectory(variables, out.string(), true, &report, &error)) << error;
  EXPECT_EQ(ReadFile(outside), Bytes("keep")) << "the link was replaced, never written through";
  EXPECT_FALSE(fs::is_symlink(out / ("Fan" + kVendorText)));
  EXPECT_EQ(ReadFile(out / ("Fan" + kVendorText)), EfivarfsContents(kNvBsRt, Bytes("quiet")));
  EXPECT_FALSE(fs::exists(out / ("Old" + kVendorText)));
  // Only the stale file counts as removed; the link that Fan's file replaced is not listed.
  EXPECT_EQ(report.removed, std::vector<std::string>{"Old" + kVendorText});
  EXPECT_EQ(ReadFile(out / "notes.txt"), Bytes("mine")) << "not a variable's file: left alone";
}

TEST_F(EfivarfsDirTest, ImportAppliesEachFileAndReportsWhatItDid) {
  const fs::path in = dir_ / "in";
  fs::create_directories(in);
  WriteFile(in / ("Timeout" + kGlobal), EfivarfsContents(kNvBsRt, {{0x05, 0x00}})); // as stored
  WriteFile(in / ("Fan" + kVendorText), EfivarfsContents(kNvBsRt, Bytes("loud")));
  WriteFile(in / ("New" + kVendorText), EfivarfsContents(kNvBsRt, Bytes("fresh")));
  WriteFile(in / ("Setup" + kVendorText), EfivarfsContents(kNvBs, Bytes("boot changed")));
  WriteFile(in / ("Vol" + kVendorText), EfivarfsContents(0x06, Bytes("volatile")));
  WriteFile(in / ("BootVol" + kVendorText), EfivarfsContents(0x02, Bytes("boot, volatile")));
  WriteFile(in / ("db-d719b2cb-3d3a-4596-a3bc-dad00e67656f"),
            EfivarfsContents(0x27, Bytes("a list, no descriptor")));
  WriteFile(in / ("Short" + kVendorText), {0x07, 0x00});
  WriteFile(in / "README", Bytes("not a variable"));
  WriteFile(in / ("Boot0001" + kGlobal), EfivarfsContents(kNvBsRt, Bytes("one")));
  WriteFile(in / "Boot0001-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", EfivarfsContents(kNvBsRt, {}));
  fs::create_symlink(dir_ / "elsewhere", in / ("Link" + kVendorText));
  std::vector<DirFile> files;
  std::string error;
  ASSERT_TRUE(ReadImportDirectory(in.string(), &files, &error)) << error;
  std::vector<std::size_t> progress;
  const ImportReport report = ImportFiles(
      *view_, files, {true, [&](std::size_t done, std::size_t) { progress.push_back(done); }});
  ASSERT_EQ(report.boot, EFI_SUCCESS);
  std::map<std::string, const ImportStep *> byFile;
  for (const ImportStep &step : report.steps) {
    byFile[step.fileName.empty() ? "deleted " + Utf16ToUtf8(step.id.name).value() : step.fileName] =
        &step;
  }
  struct Expected {
    std::string file;
    ImportAction action;
  };
  const Expected expected[] = {
      {"Timeout" + kGlobal, ImportAction::Unchanged},
      {"Fan" + kVendorText, ImportAction::Updated},
      {"New" + kVendorText, ImportAction::Created},
      {"Setup" + kVendorText, ImportAction::Updated},   // in the boot phase
      {"Vol" + kVendorText, ImportAction::Refused},     // volatile at runtime: Invalid Parameter
      {"BootVol" + kVendorText, ImportAction::Skipped}, // no image would keep it
      {"db-d719b2cb-3d3a-4596-a3bc-dad00e67656f", ImportAction::Skipped},
      {"Short" + kVendorText, ImportAction::Skipped},
      {"README", ImportAction::Skipped},
      // Two files that name one variable: neither is guessed at, nor is it deleted.
      {"Boot0001" + kGlobal, ImportAction::Skipped},
      {"Boot0001-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", ImportAction::Skipped},
      {"Link" + kVendorText, ImportAction::Skipped},
      {"deleted BootOrder", ImportAction::Deleted},
      {"deleted SecureBoot", ImportAction::Refused}, // the platform's: Write Protected
  };
  for (const Expected &e : expected) {
    ASSERT_TRUE(byFile.count(e.file)) << e.file;
    EXPECT_EQ(byFile[e.file]->action, e.action)
        << e.file << ": " << ImportActionName(byFile[e.file]->action) << " "
        << byFile[e.file]->reason;
  }
  EXPECT_EQ(byFile["Vol" + kVendorText]->status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value(u"Fan", kVendor), "7:loud");
  EXPECT_EQ(Value(u"New", kVendor), "7:fresh");
  EXPECT_EQ(Value(u"BootOrder", EFI_GLOBAL_VARIABLE), "absent");
  EXPECT_EQ(Value(u"Boot0001", EFI_GLOBAL_VARIABLE), "7:load option");
  EXPECT_EQ(byFile["deleted SecureBoot"]->status, EFI_WRITE_PROTECTED);
  EXPECT_EQ(Value(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), "absent");
  for (const ImportStep &step : report.steps) {
    if (step.action == ImportAction::Refused) {
      EXPECT_TRUE(step.sent && EFI_ERROR(step.status)) << step.fileName;
    }
  }
  UINT32 attributes = 0;
  UINT64 size = 0;
  EXPECT_EQ(view_->Size({u"SecureBoot", EFI_GLOBAL_VARIABLE}, &attributes, &size), EFI_SUCCESS);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), report.steps.size());
  // The boot-only variable changed where only the boot phase could change it.
  Reboot();
  EXPECT_EQ(Value(u"Setup", kVendor), "3:boot changed");
}

// What export writes, import reads back as the same variables: an untouched export imported
// with deleteMissing changes nothing. A name beginning with '.' is a file like any other, and
// a variable no file can name (export skips it) is kept, not taken for one the directory
// deleted.
TEST_F(EfivarfsDirTest, ImportWithDeleteOfAnUntouchedExportChangesNothing) {
  const std::u16string unnameable[] = {
      u"a/b",                         // a '/'
      u"/",                           // nothing but one
      u"x\xd800",                     // an unpaired high surrogate
      u"\xdc00y",                     // a lone low surrogate
      std::u16string(219, u'n'),      // a file name of 256 bytes
      std::u16string(110, u'\u00e9'), // 220 bytes of UTF-8
  };
  for (const std::u16string &name : unnameable) {
    Put(name, kVendor, kNvBsRt, Bytes("hidden"));
  }
  Put(u".cfg", kVendor, kNvBsRt, Bytes("dotted"));
  Put(u"..", kVendor, kNvBsRt, Bytes("two dots"));
  Put(std::u16string(218, u'n'), kVendor, kNvBsRt, Bytes("longest")); // 255 bytes
  const std::vector<OsVariable> variables = RuntimeView();
  const fs::path out = dir_ / "out";
  ExportReport exported;
  std::string error;
  ASSERT_TRUE(ExportToDirectory(variables, out.string(), false, &exported, &error)) << error;
  ASSERT_EQ(exported.skipped.size(), std::size(unnameable));
  EXPECT_TRUE(fs::exists(out / (".cfg" + kVendorText)));
  // Export's own temporary files and other hidden files are still no variables.
  WriteFile(out / ".smmvars-export-12345", EfivarfsContents(kNvBsRt, Bytes("temp")));
  WriteFile(out / ".hidden", Bytes("x"));
  Reboot();

  std::vector<DirFile> files;
  ASSERT_TRUE(ReadImportDirectory(out.string(), &files, &error)) << error;
  EXPECT_EQ(files.size(), exported.written.size()) << "each file export wrote, and no other";
  const ImportReport report = ImportFiles(*view_, files, {true, nullptr});
  ASSERT_EQ(report.boot, EFI_SUCCESS);
  std::set<std::u16string> kept;
  for (const ImportStep &step : report.steps) {
    if (step.action == ImportAction::Kept) {
      kept.insert(step.id.name);
      EXPECT_FALSE(step.sent);
      EXPECT_NE(step.reason.find("no file can name it"), std::string::npos) << step.reason;
    } else {
      EXPECT_EQ(step.action, ImportAction::Unchanged)
          << step.fileName << ": " << ImportActionName(step.action) << " " << step.reason;
    }
  }
  EXPECT_EQ(kept, std::set<std::u16string>(std::begin(unnameable), std::end(unnameable)));
  EXPECT_EQ(report.Count(ImportAction::Unchanged), exported.written.size());
  for (const std::u16string &name : unnameable) {
    EXPECT_EQ(Value(name, kVendor), "7:hidden");
  }
  EXPECT_EQ(Value(u".cfg", kVendor), "7:dotted");
  EXPECT_EQ(Value(u"..", kVendor), "7:two dots");
  EXPECT_EQ(Value(u"Fan", kVendor), "7:quiet");

  // A '.'-file removed from the directory is deleted like any other; a changed one is written.
  fs::remove(out / (".cfg" + kVendorText));
  WriteFile(out / (".." + kVendorText), EfivarfsContents(kNvBsRt, Bytes("changed")));
  Reboot();
  files.clear();
  ASSERT_TRUE(ReadImportDirectory(out.string(), &files, &error)) << error;
  const ImportReport second = ImportFiles(*view_, files, {true, nullptr});
  EXPECT_EQ(second.Count(ImportAction::Deleted), 1u);
  EXPECT_EQ(second.Count(ImportAction::Updated), 1u);
  EXPECT_EQ(second.Count(ImportAction::Kept), std::size(unnameable));
  EXPECT_EQ(Value(u".cfg", kVendor), "absent");
  EXPECT_EQ(Value(u"..", kVendor), "7:changed");
  EXPECT_EQ(Value(u"a/b", kVendor), "7:hidden");
}

} // namespace
} // namespace osview_test
