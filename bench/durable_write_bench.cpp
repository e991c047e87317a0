// A durable write through `smmvars mount` beside its floor, in the same run, on the same file
// system, for an image of two areas of 64 KiB and one of two areas of 16 MiB (a 32 MiB file):
//  - BM_MountWrite: one write of a new value to a variable's file (open, write of attributes
//    and data, close): one SetVariable, whose flash operations reach the image in place, each
//    flushed to disk, before the write returns;
//  - BM_MountUnchangedWrite: the same write of the value the variable already holds, which
//    changes no flash byte and so writes nothing to the image;
//  - BM_DurableWriteFloor: what any durable update of a file of that size costs at least: two
//    pwrite(2)s of 16 bytes in different pages and one fdatasync(2).
// The images live beside the build (not in a memory file system, where a flush costs nothing).
// SMMVARS_BENCH_TOOL names another build of the tool to measure (an older one, say). Without a
// usable /dev/fuse the mount benchmarks report an error and the floor still runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char *kFile = "Bench-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12";

std::string Tool() {
  const char *other = std::getenv("SMMVARS_BENCH_TOOL");
  return other != nullptr && *other != '\0' ? other : SMMVARS_TOOL;
}

fs::path BenchDirectory(const std::string &what) {
  return fs::current_path() / ("smmvars_durable_bench_" + std::to_string(::getpid()) + "_" + what);
}

bool Put(const fs::path &path, const std::vector<unsigned char> &contents, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) {
    return false;
  }
  const bool written =
      ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  return ::close(fd) == 0 && written;
}

std::vector<unsigned char> Contents(unsigned round) {
  std::vector<unsigned char> contents = {0x07, 0, 0, 0};
  for (unsigned k = 0; k < 16; ++k) {
    contents.push_back(static_cast<unsigned char>(round * 31 + k));
  }
  return contents;
}

// A mounted image of two areas of `areaSize` bytes holding one variable, made once per size.
struct MountedImage {
  fs::path dir;
  fs::path image;
  fs::path mnt;
  bool mounted = false;

  explicit MountedImage(std::int64_t areaSize) {
    dir = BenchDirectory(std::to_string(areaSize));
    fs::remove_all(dir);
    fs::create_directories(dir);
    image = dir / "vars.img";
    mnt = dir / "mnt";
    fs::create_directories(mnt);
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
      return;
    }
    ::close(fuse);
    const std::string tool = Tool();
    if (std::system((tool + " create --backup --size " + std::to_string(areaSize) + " " +
                     image.string() + " >/dev/null")
                        .c_str()) != 0) {
      return;
    }
    mounted = std::system((tool + " mount " + image.string() + " " + mnt.string()).c_str()) == 0;
    mounted = mounted && Put(mnt / kFile, Contents(0), O_CREAT);
    // The new variable's file is immutable, as on efivarfs: the flag cleared as chattr -i does.
    const int fd = mounted ? ::open((mnt / kFile).c_str(), O_RDONLY) : -1;
    int flags = 0;
    mounted = fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
  }
  ~MountedImage() {
    if (mounted) {
      std::system(("fusermount3 -u " + mnt.string()).c_str());
      // The server releases the image's lock as it ends.
      std::system((Tool() + " list --wait " + image.string() + " >/dev/null").c_str());
    }
    fs::remove_all(dir);
  }
};

MountedImage &ImageOf(std::int64_t areaSize) {
  static std::map<std::int64_t, std::unique_ptr<MountedImage>> images;
  std::unique_ptr<MountedImage> &image = images[areaSize];
  if (image == nullptr) {
    image = std::make_unique<MountedImage>(areaSize);
  }
  return *image;
}

void MountWrite(benchmark::State &state, bool changed) {
  MountedImage &image = ImageOf(state.range(0));
  if (!image.mounted) {
    state.SkipWithError("no FUSE mount here (/dev/fuse unusable or the mount failed)");
    return;
  }
  const fs::path file = image.mnt / kFile;
  unsigned round = 1;
  if (!changed && !Put(file, Contents(round), 0)) {
    state.SkipWithError("a write through the mount failed");
    return;
  }
  for (auto _ : state) {
    if (!Put(file, Contents(round), 0)) {
      state.SkipWithError("a write through the mount failed");
      return;
    }
    round += changed ? 1 : 0;
  }
  state.SetLabel(std::to_string(2 * state.range(0) >> 10) + " KiB image");
}

void BM_MountWrite(benchmark::State &state) {
  MountWrite(state, true);
}

void BM_MountUnchangedWrite(benchmark::State &state) {
  MountWrite(state, false);
}

void BM_DurableWriteFloor(benchmark::State &state) {
  const fs::path dir = BenchDirectory("floor");
  fs::create_directories(dir);
  const fs::path path = dir / "floor.img";
  const std::size_t size = 2 * static_cast<std::size_t>(state.range(0));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // Written whole first, so that the updates never allocate.
  const std::vector<unsigned char> zeros(size, 0xFF);
  if (fd < 0 || ::write(fd, zeros.data(), size) != static_cast<ssize_t>(size) || ::fsync(fd) != 0) {
    state.SkipWithError("the floor's file could not be made");
    return;
  }
  std::vector<unsigned char> bytes(16);
  unsigned round = 0;
  for (auto _ : state) {
    for (unsigned char &b : bytes) {
      b = static_cast<unsigned char>(++round);
    }
    const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0x1000) == 16 &&
                    ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(size / 2)) == 16 &&
                    ::fdatasync(fd) == 0;
    if (!ok) {
      state.SkipWithError("a durable update of the floor's file failed");
      break;
    }
  }
  ::close(fd);
  fs::remove_all(dir);
  state.SetLabel(std::to_string(size >> 10) + " KiB file");
}

} // namespace

// Areas of 64 KiB and 16 MiB: images of 128 KiB and 32 MiB.
BENCHMARK(BM_DurableWriteFloor)->Arg(0x10000)->Arg(0x1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MountWrite)->Arg(0x10000)->Arg(0x1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MountUnchangedWrite)->Arg(0x10000)->Arg(0x1000000)->Unit(benchmark::kMicrosecond);
