// A readdir and a read of every file through the efivarfs operations of `smmvars mount`
// (EfivarfsTree, called as functions, without FUSE), beside the same walk over a copy of the
// same files on tmpfs, in the same run; 1,000 and 10,000 variables (VarNNNNN, 16 bytes each,
// NV,BS,RT, under a vendor GUID):
//  - BM_TreeListAndRead: List, then per file the calls a lookup, open, `cat` and close make
//    (Stat, Open, Read until the end, Release);
//  - BM_TmpfsListAndRead: readdir of a /dev/shm directory holding each file's contents, and
//    per file stat, open, read until the end, close.
// The stores are built and booted, and the tmpfs files written, outside the timing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/image_store.h"
#include "osview/efivarfs_tree.h"
#include "osview/os_view.h"

namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID kVendor = {
    0x3C1A5E0D, 0x7B2F, 0x4E91, {0x8A, 0x46, 0x21, 0x5D, 0x90, 0xC3, 0x7E, 0x12}};

// A store of `count` variables at runtime, its tree, and a tmpfs copy of its files.
struct TreeFixture {
  std::unique_ptr<ImageSession> session;
  std::unique_ptr<OsView> view;
  std::unique_ptr<EfivarfsTree> tree;
  fs::path copy;
  bool ok = false;

  explicit TreeFixture(int count) {
    session = ImageSession::Fresh(0x200000, false);
    if (EFI_ERROR(session->Boot({0, true}))) {
      return;
    }
    for (int i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "Var%05d", i);
      const std::u16string wide(name, name + std::char_traits<char>::length(name));
      std::vector<UINT8> data(16, static_cast<UINT8>(i));
      if (EFI_ERROR(session->SetVariable(wide.c_str(), &kVendor, 0x07, data.size(), data.data()))) {
        return;
      }
    }
    view = std::make_unique<OsView>(*session);
    if (EFI_ERROR(view->EnterOs())) {
      return;
    }
    tree = std::make_unique<EfivarfsTree>(*view, EfivarfsTree::Options{true});
    copy = fs::path("/dev/shm") /
           ("smmvars_tree_bench_" + std::to_string(::getpid()) + "_" + std::to_string(count));
    fs::remove_all(copy);
    fs::create_directories(copy);
    std::vector<std::string> names;
    tree->List(&names);
    for (const std::string &name : names) {
      std::vector<UINT8> contents;
      tree->Read(name, &contents);
      std::ofstream(copy / name, std::ios::binary)
          .write(reinterpret_cast<const char *>(contents.data()),
                 static_cast<std::streamsize>(contents.size()));
    }
    ok = names.size() >= static_cast<std::size_t>(count);
  }
  ~TreeFixture() {
    if (!copy.empty()) {
      fs::remove_all(copy);
    }
  }
};

TreeFixture &Fixture(int count) {
  static std::map<int, std::unique_ptr<TreeFixture>> fixtures;
  std::unique_ptr<TreeFixture> &fixture = fixtures[count];
  if (!fixture) {
    fixture = std::make_unique<TreeFixture>(count);
  }
  return *fixture;
}

void BM_TreeListAndRead(benchmark::State &state) {
  TreeFixture &fixture = Fixture(static_cast<int>(state.range(0)));
  if (!fixture.ok) {
    state.SkipWithError("the store could not be built");
    return;
  }
  EfivarfsTree &tree = *fixture.tree;
  std::size_t files = 0;
  for (auto _ : state) {
    std::vector<std::string> names;
    tree.List(&names);
    std::size_t bytes = 0;
    for (const std::string &name : names) {
      std::uint64_t size = 0;
      tree.Stat(name, &size);
      tree.Open(name, false);
      std::vector<UINT8> contents;
      tree.Read(name, &contents); // the contents
      bytes += contents.size();
      tree.Read(name, &contents); // the read at the end, which finds no more
      tree.Release(name);
    }
    files = names.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}

void BM_TmpfsListAndRead(benchmark::State &state) {
  TreeFixture &fixture = Fixture(static_cast<int>(state.range(0)));
  if (!fixture.ok) {
    state.SkipWithError("the store could not be built");
    return;
  }
  std::vector<char> buffer(4096);
  std::size_t files = 0;
  for (auto _ : state) {
    DIR *dir = ::opendir(fixture.copy.c_str());
    std::size_t bytes = 0;
    files = 0;
    while (const dirent *entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      struct stat st {};
      ::fstatat(::dirfd(dir), entry->d_name, &st, 0);
      const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY);
      ssize_t n = 0;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        bytes += static_cast<std::size_t>(n);
      }
      ::close(fd);
      ++files;
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}

} // namespace

BENCHMARK(BM_TreeListAndRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TmpfsListAndRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
