// Who holds an image's lock, and which mounts serve an image: a daemon that forked after
// taking the lock is named by its own process id, and a mount is recognised by the image its
// source names, however mountinfo escapes the paths.
#include "image/image_holders.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "image/image_file.h"

namespace {

namespace fs = std::filesystem;

TEST(ImageHolders, AForkedHolderIsNamedAndAHeldImageAnsweredAtOnceOrAfterTheWait) {
  const fs::path dir = fs::temp_directory_path() / ("image_holders_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "store.img").string();
  std::ofstream(path) << "abcd";
  std::string error;
  auto locked = ImageFile::Open(path, ImageAccess::Write, 1 << 20, &error);
  ASSERT_NE(locked, nullptr) << error;
  // The lock passes to a child, as a mount's lock passes to its server: this process lets go
  // of its descriptor, and /proc/locks still names it as the process that took the lock.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[1]);
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(pipeFds[0], &byte, 1);
    ::_exit(0);
  }
  ::close(pipeFds[0]);
  locked.reset();

  const struct {
    const char *label;
    ImageAccess access;
    LockWait wait;
    const char *says; // in the message besides the holder
  } cases[] = {
      {"a writer, at once", ImageAccess::Write, {0.0}, "in use: held by process "},
      {"a reader, at once", ImageAccess::Read, {0.0}, "in use: held by process "},
      {"a writer, after a wait", ImageAccess::Write, {0.05}, ", still after waiting 0.05 s"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ImageHolders held;
    bool busy = false;
    EXPECT_EQ(ImageFile::Open(path, c.access, 1 << 20, &error, true, c.wait, &held, &busy),
              nullptr);
    EXPECT_TRUE(busy);
    EXPECT_EQ(held.processes, std::vector<pid_t>{child});
    EXPECT_TRUE(held.mountPoints.empty());
    EXPECT_NE(error.find("held by process " + std::to_string(child)), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // Read without the lock: the file as it stands.
  auto unlocked = ImageFile::Open(path, ImageAccess::ReadWithoutLock, 1 << 20, &error);
  ASSERT_NE(unlocked, nullptr) << error;
  EXPECT_EQ(unlocked->Bytes(), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  EXPECT_FALSE(unlocked->Replace(std::vector<std::uint8_t>{1}, &error));

  ::close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  bool busy = false;
  EXPECT_NE(ImageFile::Open(path, ImageAccess::Write, 1 << 20, &error, true, {0.0}, nullptr, &busy),
            nullptr)
      << error;
  EXPECT_FALSE(busy);
  fs::remove_all(dir);
}

TEST(ImageHolders, AMountIsRecognisedByTheImageItsSourceNames) {
  const std::string target = "/srv/a b/store.img";
  EXPECT_EQ(MountSourceFor(target), "smmvars:/srv/a b/store.img");
  const std::string mountinfo =
      // This image, mounted twice; paths with spaces as mountinfo writes them.
      "36 25 0:52 / /mnt/vars rw,nosuid shared:1 - fuse.smmvars smmvars:/srv/a\\040b/store.img "
      "rw,user_id=0\n"
      "37 25 0:53 / /mnt/two\\040words rw - fuse.smmvars smmvars:/srv/a\\040b/store.img rw\n"
      // Another image; the same source on another file system type; a plain source.
      "38 25 0:54 / /mnt/other rw - fuse.smmvars smmvars:/srv/a\\040b/other.img rw\n"
      "39 25 0:55 / /mnt/sshfs rw - fuse.sshfs smmvars:/srv/a\\040b/store.img rw\n"
      "40 25 0:56 / /mnt/plain rw - fuse.smmvars smmvars rw\n"
      // A line cut short.
      "41 25 0:57 / /mnt/short rw -\n";
  EXPECT_EQ(MountsServing(mountinfo, target),
            (std::vector<std::string>{"/mnt/vars", "/mnt/two words"}));
  // A path FUSE options cannot carry is mounted under the plain source, and never matched.
  for (const std::string odd : {"/srv/a,b.img", "/srv/a\\b.img", "/srv/a\nb.img"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(MountSourceFor(odd), "smmvars");
    EXPECT_TRUE(MountsServing(mountinfo, odd).empty());
  }
  EXPECT_EQ(DescribeHolders({{12, 34}, {"/mnt/vars"}}),
            "process 12, process 34, the smmvars mount at /mnt/vars");
  EXPECT_EQ(DescribeHolders({}), "another process");
}

} // namespace
