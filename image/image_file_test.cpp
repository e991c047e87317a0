// The image file of one smmvars command: the lock that follows the path across a save, what
// a save keeps of the image (mode, owner, the links that name it) and leaves behind, and
// creating and bounded reading.
#include "image/image_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "image/lock_waiters_fixture.h"

namespace {

namespace fs = std::filesystem;

class ImageFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("image_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "store.img").string();
    Write(path_, {1, 2, 3});
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<std::uint8_t> Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // Whether another open file description could take the lock now, without waiting.
  static bool CouldLock(const std::string &path, int operation) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool locked = ::flock(fd, operation | LOCK_NB) == 0;
    EXPECT_TRUE(locked || errno == EWOULDBLOCK);
    ::close(fd);
    return locked;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ImageFileTest, TheLockCoversTheImageFromOpeningToExitAcrossASave) {
  std::string error;
  {
    auto reader = ImageFile::Open(path_, ImageAccess::Read, 1 << 20, &error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_TRUE(CouldLock(path_, LOCK_SH)) << "readers share the image";
    EXPECT_FALSE(CouldLock(path_, LOCK_EX)) << "a writer waits for the readers";
  }
  auto writer = ImageFile::Open(path_, ImageAccess::Write, 1 << 20, &error);
  ASSERT_NE(writer, nullptr) << error;
  EXPECT_EQ(writer->Bytes(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(CouldLock(path_, LOCK_SH));
  ASSERT_TRUE(writer->Replace(std::vector<std::uint8_t>{4, 5}, &error)) << error;
  // The path now names the new file, and it is locked as the old one was.
  EXPECT_EQ(Read(path_), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_FALSE(CouldLock(path_, LOCK_SH));
  writer.reset();
  EXPECT_TRUE(CouldLock(path_, LOCK_EX));
}

// A command that waited for the lock while another replaced the image reads the new image,
// not the file that was renamed away under it.
TEST_F(ImageFileTest, AWaitingCommandGetsTheImageAsTheWriterLeftIt) {
  std::string error;
  auto writer = ImageFile::Open(path_, ImageAccess::Write, 1 << 20, &error);
  ASSERT_NE(writer, nullptr) << error;
  struct stat original {};
  ASSERT_EQ(::stat(path_.c_str(), &original), 0);
  std::vector<std::uint8_t> seen;
  std::atomic<bool> finished{false};
  std::thread waiting([&] {
    std::string waitError;
    auto second = ImageFile::Open(path_, ImageAccess::Write, 1 << 20, &waitError);
    EXPECT_NE(second, nullptr) << waitError;
    if (second != nullptr) {
      seen = second->Bytes();
    }
    finished = true;
  });
  // The save comes only once the second command is blocked on the lock of the file it is
  // about to lose (or has finished, which fails below).
  while (!SomeoneWaitsForTheLock(original) && !finished) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(finished) << "the second command did not wait for the lock";
  ASSERT_TRUE(writer->Replace(std::vector<std::uint8_t>{9, 9, 9, 9}, &error)) << error;
  writer.reset();
  waiting.join();
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{9, 9, 9, 9}));
}

// A program that takes no lock replaced the image by a rename, or removed it, after it was
// opened: the save leaves the path as that program left it and keeps the new contents beside
// it under a name of their own, never replacing a file.
TEST_F(ImageFileTest, ASaveOverAReplacedOrRemovedImageKeepsBoth) {
  const struct {
    const char *label;
    bool remove;       // removed, else another file renamed over it
    bool unsavedTaken; // a file of the first kept name exists already
    const char *keptName;
  } cases[] = {
      {"replaced", false, false, "store.img.unsaved"},
      {"removed", true, false, "store.img.unsaved"},
      {"replaced, name taken", false, true, "store.img.unsaved.2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(path_, {1, 2, 3});
    if (c.unsavedTaken) {
      Write(path_ + ".unsaved", {6});
    }
    std::string error;
    auto file = ImageFile::Open(path_, ImageAccess::Write, 1 << 20, &error);
    ASSERT_NE(file, nullptr) << error;
    if (c.remove) {
      fs::remove(path_);
    } else {
      Write((dir_ / "other.img").string(), {7, 7});
      fs::rename(dir_ / "other.img", path_);
    }
    EXPECT_FALSE(file->Replace(std::vector<std::uint8_t>{4, 5}, &error));
    const std::string kept = (dir_ / c.keptName).string();
    EXPECT_NE(error.find("replaced or removed by another program"), std::string::npos) << error;
    EXPECT_NE(error.find("saved in " + kept + " instead"), std::string::npos) << error;
    EXPECT_EQ(Read(kept), (std::vector<std::uint8_t>{4, 5}));
    if (c.remove) {
      EXPECT_FALSE(fs::exists(path_)) << "the removed image came back";
    } else {
      EXPECT_EQ(Read(path_), (std::vector<std::uint8_t>{7, 7}));
    }
    if (c.unsavedTaken) {
      EXPECT_EQ(Read(path_ + ".unsaved"), (std::vector<std::uint8_t>{6}));
    }
    std::set<std::string> expected = {c.keptName};
    if (!c.remove) {
      expected.insert("store.img");
    }
    if (c.unsavedTaken) {
      expected.insert("store.img.unsaved");
    }
    EXPECT_EQ(Names(), expected) << "a temporary file was left behind";
  }
}

TEST_F(ImageFileTest, ASaveKeepsModeOwnerAndLinksAndLeavesNothingBehind) {
  ASSERT_EQ(::chmod(path_.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path_.c_str(), 4321, 4322), 0);
  }
  fs::create_symlink("store.img", dir_ / "link.img");
  // Names a save must not touch: a planted link at the old fixed temporary name, and a file.
  fs::create_symlink("victim", dir_ / "store.img.tmp");
  Write((dir_ / "link.img.tmp").string(), {7});
  const std::set<std::string> before = Names();

  std::string error;
  auto file = ImageFile::Open((dir_ / "link.img").string(), ImageAccess::Write, 1 << 20, &error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_EQ(file->Target(), fs::canonical(path_).string());
  ASSERT_TRUE(file->Replace(std::vector<std::uint8_t>{8}, &error)) << error;
  file.reset();

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
  }
  EXPECT_EQ(Read(path_), (std::vector<std::uint8_t>{8}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.img"));
  EXPECT_EQ(Names(), before);
  EXPECT_FALSE(fs::exists(dir_ / "victim"));
  EXPECT_EQ(Read((dir_ / "link.img.tmp").string()), (std::vector<std::uint8_t>{7}));
}

TEST_F(ImageFileTest, OpenRefusesWhatIsNotAnImageFile) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    ImageAccess access;
    const char *message;
  } cases[] = {
      {dir_.string(), ImageAccess::Read, "is a directory, not an image file"},
      {"/dev/zero", ImageAccess::Read, "not a regular file"},
      {fifo.string(), ImageAccess::Read, "not a regular file"},
      {fifo.string(), ImageAccess::Write, "not a regular file"},
      {(dir_ / "missing").string(), ImageAccess::Read, "No such file or directory"},
      {path_, ImageAccess::Read, "3 bytes, more than the largest image the tool uses (2 bytes)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(ImageFile::Open(c.path, c.access, 2, &error), nullptr);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST_F(ImageFileTest, CreateNeverReplacesOrFollowsWithoutBeingAsked) {
  std::string error;
  EXPECT_FALSE(CreateImageFile(path_, std::vector<std::uint8_t>{5}, false, &error));
  EXPECT_NE(error.find("file exists"), std::string::npos) << error;
  EXPECT_EQ(Read(path_), (std::vector<std::uint8_t>{1, 2, 3}));
  // A dangling link is not followed to create the file it names.
  const fs::path dangling = dir_ / "dangling.img";
  fs::create_symlink("elsewhere.img", dangling);
  EXPECT_FALSE(CreateImageFile(dangling.string(), std::vector<std::uint8_t>{5}, false, &error));
  EXPECT_FALSE(CreateImageFile(dangling.string(), std::vector<std::uint8_t>{5}, true, &error));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.img"));

  const mode_t mask = ::umask(027);
  const std::string fresh = (dir_ / "fresh.img").string();
  const bool created = CreateImageFile(fresh, std::vector<std::uint8_t>{6, 6}, false, &error);
  ::umask(mask);
  ASSERT_TRUE(created) << error;
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(Read(fresh), (std::vector<std::uint8_t>{6, 6}));
  EXPECT_EQ(Names(), (std::set<std::string>{"store.img", "dangling.img", "fresh.img"}));
}

TEST_F(ImageFileTest, BoundedReadsStopAtTheBound) {
  std::vector<std::uint8_t> bytes;
  bool tooLarge = false;
  std::string error;
  EXPECT_FALSE(ReadBoundedFile("/dev/zero", 1000, &bytes, &tooLarge, &error));
  EXPECT_TRUE(tooLarge);
  EXPECT_TRUE(ReadBoundedFile(path_, 3, &bytes, &tooLarge, &error)) << error;
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(ReadBoundedFile(path_, 2, &bytes, &tooLarge, &error));
  EXPECT_TRUE(tooLarge);
  EXPECT_FALSE(ReadBoundedFile(dir_.string(), 10, &bytes, &tooLarge, &error));
  EXPECT_FALSE(tooLarge);
  EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
}

} // namespace
