// What the commands that write keep of an image, and what `smmvars mount` keeps up against its
// clients: every writing command on a store inside a flash dump changes only the store's
// bytes; a file unlinked while open answers as efivarfs answers and the mount serves on; a
// write whose save failed is refused and never appears later; a foreground mount ends with
// status 0 and nothing leaked.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <functional>

#include "tests/smmvars_mount_fixture.h"

namespace cli_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kVendorFile = "-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12";
constexpr std::uint64_t kStoreOffset = 0x10000;
constexpr std::uint64_t kAreaSize = 0x10000;
constexpr std::uint64_t kStoreEnd = kStoreOffset + 2 * kAreaSize;
constexpr std::uint64_t kDumpSize = kStoreEnd + 0x10000;

// Clears the immutable flag of a file on the mount, as chattr -i does.
void MakeWritable(const fs::path &file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
  int flags = 0;
  EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << file << ": " << std::strerror(errno);
  ::close(fd);
}

class SmmvarsMountSafety : public SmmvarsMount {
protected:
  // An image of one area holding Fan (NV,BS,RT).
  void PlainImage() {
    image_ = Path("vars.img");
    Ok({"create", image_.string(), "--size", "0x10000"});
    Set(image_, "Fan", "717569657400", "NV,BS,RT");
  }

  // A flash dump as a firmware part is read: 64 KiB of code, a store of two 64 KiB areas
  // holding Fan and Timeout, 64 KiB of code.
  Bytes Dump() {
    const fs::path store = Path("store.img");
    Ok({"create", store.string(), "--size", "0x10000", "--backup", "--force"});
    Set(store, "Fan", "717569657400", "NV,BS,RT");
    Ok({"set", store.string(), "Timeout", "--guid", "global", "--attributes", "NV,BS,RT", "--data",
        "0500"});
    Bytes dump(kDumpSize);
    std::uint32_t seed = 0x2545F491;
    for (std::uint8_t &b : dump) {
      seed = seed * 1664525 + 1013904223;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    const Bytes bytes = ReadBytes(store);
    std::copy(bytes.begin(), bytes.end(), dump.begin() + kStoreOffset);
    return dump;
  }
};

TEST_F(SmmvarsMountSafety, EveryWritingCommandKeepsEveryByteAroundAStoreInADump) {
  if (!FuseUsable()) {
    return;
  }
  struct Case {
    const char *what;
    std::function<void(Bytes *)> damage; // to the dump before the command, or none
    std::function<void(const fs::path &)> command;
    const char *fan; // Fan's data afterwards
  };
  const std::string vendor = kVendor;
  // A mount with `options` that writes Fan = `value` through the mount, then unmounts.
  const auto mountWrite = [&](std::vector<std::string> options, std::uint8_t value) {
    return [&, options, value](const fs::path &dump) {
      image_ = dump;
      ASSERT_TRUE(Mount(options));
      MakeWritable(mnt_ / ("Fan" + kVendorFile));
      WriteBytes(mnt_ / ("Fan" + kVendorFile), {0x07, 0, 0, 0, value});
      Unmount();
    };
  };
  const Case cases[] = {
      {"set", nullptr,
       [&](const fs::path &dump) {
         Ok({"set", dump.string(), "Fan", "--guid", vendor, "--attributes", "NV,BS,RT", "--data",
             "6c6f7564"});
       },
       "6c6f7564"},
      {"delete", nullptr,
       [&](const fs::path &dump) {
         Ok({"delete", dump.string(), "Fan", "--guid", vendor});
       },
       "Not Found"},
      {"smi", nullptr,
       [&](const fs::path &dump) {
         const Result r = Run({"smi", dump.string()}, "smm-set Fan " + vendor + " NV,BS,RT 0102\n");
         EXPECT_EQ(r.exit, 0) << r.out << r.err;
       },
       "0102"},
      {"import --delete", nullptr,
       [&](const fs::path &dump) {
         const fs::path dir = Path("efivars");
         fs::remove_all(dir);
         Ok({"export", dump.string(), dir.string()});
         fs::remove(dir / ("Fan" + kVendorFile));
         Ok({"import", dump.string(), dir.string(), "--delete"});
       },
       "Not Found"},
      {"mount", nullptr, mountWrite({}, 0xAB), "ab"},
      {"mount --offset", nullptr, mountWrite({"--offset", "0x10000"}, 0xCD), "cd"},
      {"import --delete --offset", nullptr,
       [&](const fs::path &dump) {
         const fs::path dir = Path("efivars");
         fs::remove_all(dir);
         Ok({"export", dump.string(), dir.string(), "--offset", "0x10000"});
         fs::remove(dir / ("Fan" + kVendorFile));
         Ok({"import", dump.string(), dir.string(), "--delete", "--offset", "0x10000"});
       },
       "Not Found"},
      {"set --repair over both areas' damaged state bytes",
       [](Bytes *dump) {
         (*dump)[kStoreOffset + 72 + 23] = 0x00;
         (*dump)[kStoreOffset + kAreaSize + 72 + 23] = 0x00;
       },
       [&](const fs::path &dump) {
         const Result r = Run({"set", dump.string(), "Timeout", "--guid", "global", "--attributes",
                               "NV,BS,RT", "--data", "0900", "--repair"});
         EXPECT_EQ(r.exit, 0) << r.out << r.err;
         EXPECT_NE(r.err.find("repaired, records kept"), std::string::npos) << r.err;
       },
       "717569657400"},
  };
  const Bytes clean = Dump();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dump = Path("flash.bin");
    Bytes before = clean;
    if (c.damage) {
      c.damage(&before);
    }
    WriteBytes(dump, before);
    c.command(dump);
    const Bytes after = ReadBytes(dump);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kStoreOffset, after.begin()))
        << "the bytes before the store";
    EXPECT_TRUE(std::equal(before.begin() + kStoreEnd, before.end(), after.begin() + kStoreEnd))
        << "the bytes after the store";
    EXPECT_FALSE(std::equal(before.begin() + kStoreOffset, before.begin() + kStoreEnd,
                            after.begin() + kStoreOffset))
        << "the store changed";
    EXPECT_EQ(ValueOf(dump, "Fan"), c.fan);
  }
  image_.clear();
}

// While a mount serves an image, the commands that only read it read it at once, as the
// mount last wrote it, and say that the mount serves it; every other command (a second mount
// too) is refused at once, exit 2, naming the mount's server and its mount point, and leaves
// the image alone.
TEST_F(SmmvarsMountSafety, AMountedImageIsReadAsSavedAndRefusedToOthersNamingTheMount) {
  PlainImage();
  if (!Mount()) {
    return;
  }
  const fs::path fan = mnt_ / ("Fan" + kVendorFile);
  MakeWritable(fan);
  WriteBytes(fan, {0x07, 0, 0, 0, 0x42});
  const std::string s = image_.string();
  const std::string served = s + ": served by process ";
  const std::string mountPoint = "the smmvars mount at " + mnt_.string();
  struct Reader {
    std::vector<std::string> args;
    const char *shows; // on stdout
  };
  const Reader readers[] = {
      {{"get", s, "Fan", "--guid", kVendor}, " 42 "},
      {{"list", s, "--json"}, "\"data\": \"42\""},
      {{"info", s}, "remaining"},
      {{"records", s}, "Fan"},
      {{"secureboot", s}, "Setup"},
      {{"locate", s}, "committed"},
      {{"diff", s, s}, "the same variables"},
      {{"export", s, Path("out").string()}, "exported"},
      {{"map", s, "-o", Path("map.svg").string()}, ""},
      // --wait does not make a reader wait for the mount.
      {{"get", s, "Fan", "--guid", kVendor, "--wait"}, " 42 "},
  };
  for (const Reader &reader : readers) {
    SCOPED_TRACE(reader.args[0]);
    const Result r = Run(reader.args);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(reader.shows), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(served), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(mountPoint + "; read as it stands"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadText(Path("out") / ("Fan" + kVendorFile)), std::string("\x07\0\0\0\x42", 5));

  const Bytes before = ReadBytes(image_);
  fs::create_directories(Path("mnt2"));
  const std::vector<std::vector<std::string>> others = {
      {"set", s, "Fan", "--guid", kVendor, "--attributes", "NV,BS,RT", "--data", "01"},
      {"delete", s, "Fan", "--guid", kVendor},
      {"import", s, Path("out").string()},
      {"smi", s},
      {"mount", s, Path("mnt2").string()},
      {"mount", s, Path("mnt2").string(), "--read-only"},
  };
  for (const auto &args : others) {
    SCOPED_TRACE(args[0] + (args.size() > 4 ? " " + args.back() : ""));
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(s + ": in use: held by process "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(mountPoint + "; --wait[=SECONDS] waits for it"), std::string::npos)
        << r.err;
    // The process named is the mount's server, alive.
    const size_t at = r.err.find("held by process ");
    if (at != std::string::npos) {
      const std::string pid = r.err.substr(at + 16, r.err.find(',', at) - at - 16);
      EXPECT_EQ(ReadText("/proc/" + pid + "/comm"), "smmvars\n") << pid;
    }
  }
  EXPECT_EQ(ReadBytes(image_), before) << "a refused command changed the image";
  EXPECT_TRUE(fs::is_empty(Path("mnt2")));
  Unmount();
  EXPECT_EQ(ValueOf(image_, "Fan"), "42");
}

TEST_F(SmmvarsMountSafety, AFileUnlinkedWhileOpenAnswersAsEfivarfsAndTheMountServesOn) {
  PlainImage();
  if (!Mount()) {
    return;
  }
  const std::string gone = (mnt_ / ("Gone" + kVendorFile)).string();
  WriteBytes(gone, {0x07, 0, 0, 0, 'a', 'b', 'c', 'd'});
  // The selftest's steps: the variable made removable, opened, unlinked, then used.
  const int fd = ::open(gone.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
  EXPECT_EQ(flags, FS_IMMUTABLE_FL);
  flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
  const int writer = ::open(gone.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::unlink(gone.c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(gone));

  char buffer[64];
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 0) << "a removed variable reads as empty";
  const std::uint8_t value[] = {0x07, 0, 0, 0, 'z'};
  errno = 0;
  EXPECT_EQ(::write(writer, value, sizeof value), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::ftruncate(writer, 0), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_nlink, 0u);
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
  EXPECT_EQ(flags, 0);
  flags = FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
  flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
  EXPECT_EQ(flags, FS_IMMUTABLE_FL);
  ::close(writer);
  ::close(fd);

  // The mount serves on: nothing is left of the removed file, a new variable of the same name
  // is a file of its own, and renaming a variable is refused as on efivarfs.
  std::size_t hidden = 0;
  for (const auto &entry : fs::directory_iterator(mnt_)) {
    hidden += entry.path().filename().string().rfind(".fuse_hidden", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(hidden, 0u);
  WriteBytes(gone, {0x07, 0, 0, 0, 'n', 'e', 'w'});
  EXPECT_EQ(ReadBytes(gone), (Bytes{0x07, 0, 0, 0, 'n', 'e', 'w'}));
  const std::string fan = (mnt_ / ("Fan" + kVendorFile)).string();
  errno = 0;
  EXPECT_NE(::rename(fan.c_str(), (mnt_ / ("Fun" + kVendorFile)).c_str()), 0);
  EXPECT_EQ(errno, EPERM);
  Unmount();
  EXPECT_EQ(ValueOf(image_, "Gone"), "6e6577");
  EXPECT_EQ(ValueOf(image_, "Fan"), "717569657400");
}

TEST_F(SmmvarsMountSafety, AWriteWhoseSaveFailedIsRefusedAndNeverAppearsLater) {
  PlainImage();
  if (!Mount()) {
    return;
  }
  const fs::path fan = mnt_ / ("Fan" + kVendorFile);
  const Bytes quiet = {0x07, 0, 0, 0, 'q', 'u', 'i', 'e', 't', 0};
  MakeWritable(fan);
  // While the image is moved away, the path no longer names the file the mount locked: every
  // save fails, keeping its contents beside the image as IMAGE.unsaved.
  const fs::path moved = Path("moved.img");
  fs::rename(image_, moved);
  const Bytes before = ReadBytes(moved);
  // The errno of writing `bytes` to the file opened with `flags`.
  const auto put = [&](int flags, const Bytes &bytes) {
    const int fd = ::open(fan.c_str(), O_WRONLY | flags);
    if (fd < 0) {
      return errno;
    }
    errno = 0;
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const int code = written ? 0 : errno;
    ::close(fd);
    return code;
  };
  struct Case {
    const char *what;
    std::function<int()> run; // the errno it ends with
  };
  const Case cases[] = {
      {"a write",
       [&] {
         return put(O_TRUNC, {0x07, 0, 0, 0, 'l', 'o', 'u', 'd'});
       }},
      {"an append",
       [&] {
         return put(O_APPEND, {0x07, 0, 0, 0, 'e', 'r'});
       }},
      {"a deletion", [&] { return ::unlink(fan.c_str()) == 0 ? 0 : errno; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), EIO);
    EXPECT_EQ(ReadBytes(fan), quiet) << "the mount holds what the image holds";
  }
  EXPECT_EQ(ReadBytes(moved), before);

  // Saves work again: the next write is saved, and none of the refused ones is in the image.
  fs::rename(moved, image_);
  const fs::path other = mnt_ / ("Other" + kVendorFile);
  WriteBytes(other, {0x07, 0, 0, 0, 0x01});
  EXPECT_EQ(ReadBytes(other), (Bytes{0x07, 0, 0, 0, 0x01}));
  EXPECT_EQ(ReadBytes(fan), quiet);
  Unmount();
  EXPECT_EQ(ValueOf(image_, "Other"), "01");
  EXPECT_EQ(ValueOf(image_, "Fan"), "717569657400");
}

TEST_F(SmmvarsMountSafety, AForegroundMountEndsWithStatusZeroAndLeaksNothing) {
  PlainImage();
  if (!FuseUsable()) {
    return;
  }
  mnt_ = Path("mnt");
  fs::create_directories(mnt_);
  Must("{ smmvars mount --foreground " + ShellQuote(image_.string()) + " " +
       ShellQuote(mnt_.string()) +
       " 2>server.err; echo $? > server.exit; } & for i in $(seq 200); do " + Listed() +
       " && break; sleep 0.05; done; " + Listed());
  mounts_.push_back(mnt_);
  MakeWritable(mnt_ / ("Fan" + kVendorFile));
  WriteBytes(mnt_ / ("Fan" + kVendorFile), {0x07, 0, 0, 0, 0x02});
  Unmount();
  Must("while [ ! -s server.exit ]; do sleep 0.05; done");
  const std::string err = ReadText(Path("server.err"));
  EXPECT_EQ(ReadText(Path("server.exit")), "0\n") << err;
  EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
  EXPECT_EQ(ValueOf(image_, "Fan"), "02");
}

} // namespace
} // namespace cli_test
