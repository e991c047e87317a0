// The OS view served by `smmvars mount` against the same operations through `smmvars smi` in
// one session, both run as the release tool on images of 1,000 variables (Var0000 .. Var0999,
// 16 bytes each, NV,BS,RT, under a vendor GUID), the walks also on 10,000 (Var0000 ..
// Var9999):
//  - BM_MountListAndRead/N: a readdir of the mount and a read of every file (open, read,
//    close), as `efivar -l` and a dump of every variable do;
//  - BM_TmpfsListAndRead/N: the same walk over a copy of the mount's files on /dev/shm, made
//    once: the floor of what a readdir and the reads cost through the kernel;
//  - BM_SmiListAndRead: the same walk through the SMI buffer: GetNextVariableName from the
//    empty name to Not Found, and a GetVariable of each name, one `buffer` line each;
//  - BM_MountWrites: 1000 writes of a new value (open, write of attributes and data, close),
//    each a SetVariable saved to the image before the write returns;
//  - BM_SmiWrites: 1000 SetVariable buffers in one session (which saves once, at its end,
//    outside the timing).
// The tool's start-up and the mount are set up once, outside the timing. Without a usable
// /dev/fuse the mount benchmarks report an error and the others still run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/text.h"
#include "machine/smi_requests.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVariables = 1000;
constexpr EFI_GUID kVendor = {
    0x3C1A5E0D, 0x7B2F, 0x4E91, {0x8A, 0x46, 0x21, 0x5D, 0x90, 0xC3, 0x7E, 0x12}};
const std::string kVendorFile = "-3c1a5e0d-7b2f-4e91-8a46-215d90c37e12";

std::u16string VariableName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "Var%04d", i);
  return std::u16string(name, name + std::string(name).size());
}

std::string Hex(const std::vector<UINT8> &bytes) {
  return HexString(bytes.data(), bytes.size());
}

std::vector<UINT8> Value(int i, unsigned round) {
  std::vector<UINT8> data(16);
  for (size_t k = 0; k < data.size(); ++k) {
    data[k] = static_cast<UINT8>(i + round + k);
  }
  return data;
}

std::string SetLine(int i, unsigned round) {
  using namespace smi_request;
  return "buffer " +
         Hex(VariableRequest(SMI_SET_VARIABLE, Name(VariableName(i)), 0x07, Value(i, round),
                             std::nullopt, kVendor)) +
         "\n";
}

// One `smmvars smi` session: lines in, one JSON line out each.
class SmiSession {
public:
  explicit SmiSession(const std::vector<std::string> &args) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char *> argv;
      std::vector<std::string> words = {SMMVARS_TOOL, "smi"};
      words.insert(words.end(), args.begin(), args.end());
      for (std::string &word : words) {
        argv.push_back(word.data());
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    ok_ = Line().find("\"boot\": \"Success\"") != std::string::npos;
  }
  ~SmiSession() {
    if (to_ != nullptr) {
      std::fclose(to_);
    }
    if (from_ != nullptr) {
      std::fclose(from_);
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return ok_; }
  std::string Ask(const std::string &line) {
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    return Line();
  }

private:
  std::string Line() {
    std::string line;
    char chunk[4096];
    while (from_ != nullptr && std::fgets(chunk, sizeof chunk, from_) != nullptr) {
      line += chunk;
      if (!line.empty() && line.back() == '\n') {
        break;
      }
    }
    return line;
  }

  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
  bool ok_ = false;
};

std::vector<UINT8> BufferOf(const std::string &answer) {
  const size_t start = answer.find("\"buffer\": \"");
  if (start == std::string::npos) {
    return {};
  }
  const size_t from = start + 11;
  const auto bytes = ParseHex(answer.substr(from, answer.find('"', from) - from));
  return bytes ? std::vector<UINT8>(bytes->begin(), bytes->end()) : std::vector<UINT8>{};
}

// The images of `count` variables, made once, written through one smi session; the mount of
// one of them, and a copy of the mounted files on tmpfs.
struct Images {
  int count = 0;
  fs::path dir;
  fs::path mountImage;
  fs::path smiImage;
  fs::path mnt;
  fs::path tmpfsCopy;
  bool mounted = false;

  explicit Images(int variables) : count(variables) {
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(count);
    dir = fs::temp_directory_path() / ("smmvars_efivarfs_bench_" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    mountImage = dir / "mount.img";
    smiImage = dir / "smi.img";
    mnt = dir / "mnt";
    fs::create_directories(mnt);
    const std::string tool = SMMVARS_TOOL;
    const std::string size = count <= kVariables ? "0x100000" : "0x400000";
    if (std::system((tool + " create --size " + size + " " + mountImage.string()).c_str()) != 0) {
      return;
    }
    {
      SmiSession session({mountImage.string()});
      for (int i = 0; i < count; ++i) {
        session.Ask(SetLine(i, 0));
      }
    }
    fs::copy_file(mountImage, smiImage);
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
      return;
    }
    ::close(fuse);
    mounted =
        std::system((tool + " mount " + mountImage.string() + " " + mnt.string()).c_str()) == 0;
    if (!mounted) {
      return;
    }
    tmpfsCopy = fs::path("/dev/shm") / ("smmvars_efivarfs_bench_" + tag);
    fs::remove_all(tmpfsCopy);
    fs::create_directories(tmpfsCopy);
    for (const fs::directory_entry &entry : fs::directory_iterator(mnt)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string contents((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      std::ofstream(tmpfsCopy / entry.path().filename(), std::ios::binary) << contents;
    }
  }
  ~Images() {
    if (mounted) {
      std::system(("fusermount3 -u " + mnt.string()).c_str());
      // The server releases the image's lock as it ends.
      std::system(
          (std::string(SMMVARS_TOOL) + " list " + mountImage.string() + " >/dev/null").c_str());
    }
    if (!tmpfsCopy.empty()) {
      fs::remove_all(tmpfsCopy);
    }
    fs::remove_all(dir);
  }
};

Images &TheImages(int count = kVariables) {
  static std::map<int, std::unique_ptr<Images>> made;
  std::unique_ptr<Images> &images = made[count];
  if (images == nullptr) {
    images = std::make_unique<Images>(count);
  }
  return *images;
}

// A readdir of `path` and a read of every file (open, read, close): the number of files.
int ListAndRead(const fs::path &path, std::vector<char> *buffer) {
  DIR *dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return 0;
  }
  int files = 0;
  std::size_t bytes = 0;
  while (const dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY);
    const ssize_t n = ::read(fd, buffer->data(), buffer->size());
    ::close(fd);
    bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
    ++files;
  }
  ::closedir(dir);
  benchmark::DoNotOptimize(bytes);
  return files;
}

void ListAndReadEach(benchmark::State &state, bool tmpfs) {
  Images &images = TheImages(static_cast<int>(state.range(0)));
  if (!images.mounted) {
    state.SkipWithError("no FUSE mount here (/dev/fuse unusable or the mount failed)");
    return;
  }
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    if (ListAndRead(tmpfs ? images.tmpfsCopy : images.mnt, &buffer) < images.count) {
      state.SkipWithError("the directory listed fewer variables than written");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * images.count);
}

void BM_MountListAndRead(benchmark::State &state) {
  ListAndReadEach(state, false);
}

void BM_TmpfsListAndRead(benchmark::State &state) {
  ListAndReadEach(state, true);
}

void BM_SmiListAndRead(benchmark::State &state) {
  Images &images = TheImages();
  SmiSession session({images.smiImage.string(), "--read-only"});
  if (!session.Ok()) {
    state.SkipWithError("smmvars smi did not start");
    return;
  }
  using namespace smi_request;
  for (auto _ : state) {
    std::u16string name;
    EFI_GUID guid{};
    int found = 0;
    for (;;) {
      const std::vector<UINT8> reply =
          BufferOf(session.Ask("buffer " + Hex(NextNameRequest(name, 128, guid)) + "\n"));
      if (reply.size() < NAME_REQUEST_HEADER_SIZE || StatusOf(reply) != EFI_SUCCESS) {
        break;
      }
      name = NameAt(reply, NAME_REQUEST_HEADER_SIZE);
      guid = GuidAt(reply, NAME_REQUEST_GUID);
      const std::vector<UINT8> value = BufferOf(session.Ask(
          "buffer " + Hex(VariableRequest(SMI_GET_VARIABLE, Name(name), 0, {}, 64, guid)) + "\n"));
      benchmark::DoNotOptimize(value.data());
      ++found;
    }
    if (found < kVariables) {
      state.SkipWithError("the session listed fewer variables than written");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kVariables);
}

void BM_MountWrites(benchmark::State &state) {
  Images &images = TheImages();
  if (!images.mounted) {
    state.SkipWithError("no FUSE mount here (/dev/fuse unusable or the mount failed)");
    return;
  }
  // The vendor variables' files start immutable, as on efivarfs.
  std::vector<std::string> paths;
  for (int i = 0; i < kVariables; ++i) {
    const std::u16string name = VariableName(i);
    paths.push_back((images.mnt / (std::string(name.begin(), name.end()) + kVendorFile)).string());
    const int fd = ::open(paths.back().c_str(), O_RDONLY);
    int flags = 0;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  }
  unsigned round = 1;
  for (auto _ : state) {
    for (int i = 0; i < kVariables; ++i) {
      std::vector<UINT8> contents = {0x07, 0, 0, 0};
      const std::vector<UINT8> data = Value(i, round);
      contents.insert(contents.end(), data.begin(), data.end());
      const int fd = ::open(paths[static_cast<size_t>(i)].c_str(), O_WRONLY);
      const ssize_t n = ::write(fd, contents.data(), contents.size());
      ::close(fd);
      if (n != static_cast<ssize_t>(contents.size())) {
        state.SkipWithError("a write through the mount failed");
        return;
      }
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kVariables);
}

void BM_SmiWrites(benchmark::State &state) {
  Images &images = TheImages();
  SmiSession session({images.smiImage.string()});
  if (!session.Ok()) {
    state.SkipWithError("smmvars smi did not start");
    return;
  }
  unsigned round = 1;
  for (auto _ : state) {
    for (int i = 0; i < kVariables; ++i) {
      const std::string answer = session.Ask(SetLine(i, round));
      if (answer.find("\"buffer\": \"0000000000000000") == std::string::npos) {
        state.SkipWithError("a SetVariable through smi failed");
        return;
      }
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kVariables);
}

} // namespace

BENCHMARK(BM_MountListAndRead)
    ->Arg(kVariables)
    ->Arg(10 * kVariables)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_TmpfsListAndRead)
    ->Arg(kVariables)
    ->Arg(10 * kVariables)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_SmiListAndRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MountWrites)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SmiWrites)->Unit(benchmark::kMillisecond)->Iterations(5);
