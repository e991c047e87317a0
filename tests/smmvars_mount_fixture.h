// The fixture of the tests that run `smmvars mount` and programs on it: the image (image_),
// its mount point (mnt_), the mounts a test made, undone at its end, and shell commands run in
// the test directory with the tool on PATH as smmvars. Only a machine whose /dev/fuse cannot be
// used skips a mount, saying so.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/smmvars_cli_fixture.h"

namespace cli_test {

class SmmvarsMount : public SmmvarsCli {
protected:
  void TearDown() override {
    for (const fs::path &mount : mounts_) {
      Shell("fusermount3 -u " + ShellQuote(mount.string()) + " 2>/dev/null");
    }
    // The mount's server holds the image's lock until it has gone: a reader waits for it once
    // the image is no longer mounted.
    if (!image_.empty()) {
      Run({"list", image_.string(), "--wait"});
    }
    SmmvarsCli::TearDown();
  }

  // `command` with sh in the test directory, the tool on PATH as smmvars.
  Result Shell(const std::string &command) const {
    const std::string run = std::to_string(runs_++);
    const fs::path script = Path("shell." + run + ".sh");
    const fs::path out = Path("shell." + run + ".out");
    const fs::path err = Path("shell." + run + ".err");
    const fs::path tool = fs::path(SMMVARS_TOOL).parent_path();
    std::ofstream(script) << "PATH=" << ShellQuote(tool.string()) << ":$PATH\n" << command << "\n";
    const int status = std::system(("cd " + ShellQuote(dir_.string()) + " && sh " +
                                    ShellQuote(script.string()) + " >" + ShellQuote(out.string()) +
                                    " 2>" + ShellQuote(err.string()) + " </dev/null")
                                       .c_str());
    Result result;
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(out);
    result.err = ReadText(err);
    return result;
  }
  std::string Must(const std::string &command) const {
    const Result r = Shell(command);
    EXPECT_EQ(r.exit, 0) << command << "\n" << r.out << r.err;
    return r.out;
  }

  // False, the test skipped, when /dev/fuse cannot be used on this machine.
  bool FuseUsable() {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
      const std::string reason = std::strerror(errno);
      [&] { GTEST_SKIP() << "/dev/fuse cannot be used here (" << reason << "): no FUSE mount"; }();
      return false;
    }
    ::close(fuse);
    return true;
  }

  // Mounts image_ at a fresh MOUNTPOINT; false (the test skipped) when /dev/fuse cannot be
  // used on this machine.
  bool Mount(const std::vector<std::string> &options = {}) {
    if (!FuseUsable()) {
      return false;
    }
    mnt_ = Path("mnt");
    fs::create_directories(mnt_);
    std::vector<std::string> args = {"mount", image_.string(), mnt_.string()};
    args.insert(args.end(), options.begin(), options.end());
    const Result r = Run(args);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    if (r.exit == 0) {
      mounts_.push_back(mnt_);
    }
    return r.exit == 0;
  }
  // A shell test that the mount is in /proc/mounts.
  std::string Listed() const {
    return "grep -q ' " + mnt_.string() + " fuse.smmvars ' /proc/mounts";
  }
  // Unmounts, and waits until the mount's server has let go of the image (it ends shortly
  // after the unmount; a command meanwhile would find the image held).
  void Unmount() {
    Must("fusermount3 -u " + ShellQuote(mnt_.string()));
    mounts_.clear();
    if (!image_.empty()) {
      Run({"list", image_.string(), "--wait"});
    }
  }

  fs::path image_;
  fs::path mnt_;
  std::vector<fs::path> mounts_;
};

} // namespace cli_test
