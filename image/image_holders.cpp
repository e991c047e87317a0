// Finding who holds an image's lock, and the mounts that serve an image.
#include "image/image_holders.h"

#include <dirent.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/display_text.h"

namespace {

// Turns a locked image's stat and path into text naming who has it. Processes are found by
// searching /proc for a flock lock whose device and inode match the image's, and mounts by
// comparing the source in mountinfo with the one MountSourceFor builds for the same path. The two
// searches are independent, so either list can be empty while the other is not. Everything is a
// snapshot: processes and mounts may come or go during the search.
constexpr const char *kMountSourcePrefix = "smmvars:";
constexpr const char *kMountType = "fuse.smmvars";

// "fe:00:10953779": how /proc names the device and inode of a locked file.
std::string LockedFileKey(const struct stat &st) {
  char key[64];
  // The comparison is textual, so the format must match /proc exactly: device numbers in hex
  // padded to two digits, the inode in decimal. Major 254, minor 0 gives "fe:00:".
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return key;
}

// A /proc lock line ("1: FLOCK  ADVISORY  WRITE 17141 fe:00:10953779 0 EOF") for the file:
// the process it names, or 0.
pid_t LockLineHolder(const std::string &line, const std::string &key) {
  std::istringstream words(line);
  std::string number, kind, advisory, mode, pid, file;
  if (!(words >> number >> kind >> advisory >> mode >> pid >> file) || kind != "FLOCK" ||
      file != key) {
    return 0;
  }
  return static_cast<pid_t>(std::atol(pid.c_str()));
}

// Picks the process and descriptor entries out of a /proc listing; ".", ".." and names such as
// "self" fail, as does an empty string.
bool IsNumber(const char *text) {
  if (*text == '\0') {
    return false;
  }
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') {
      return false;
    }
  }
  return true;
}

// Whether any open file of process `pid` shows a flock lock on the file.
bool HoldsLock(const std::string &pid, const std::string &key) {
  const std::string directory = "/proc/" + pid + "/fdinfo";
  DIR *fds = ::opendir(directory.c_str());
  // A process that has exited, or whose descriptors this user may not list, counts as not holding
  // the lock.
  if (fds == nullptr) {
    return false;
  }
  bool holds = false;
  while (const dirent *fd = ::readdir(fds)) {
    if (!IsNumber(fd->d_name)) {
      continue;
    }
    std::ifstream info(directory + "/" + fd->d_name);
    std::string line;
    while (!holds && std::getline(info, line)) {
      if (line.rfind("lock:", 0) == 0 && LockLineHolder(line.substr(5), key) != 0) {
        holds = true;
      }
    }
    if (holds) {
      break;
    }
  }
  ::closedir(fds);
  return holds;
}

// mountinfo writes a space, a tab, a newline and a backslash in a field as \ooo.
std::string Unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands. "a\040b" becomes "a
    // b": the digits are skipped here and the backslash by the loop.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

} // namespace

std::string MountSourceFor(const std::string &target) {
  const bool carried = std::none_of(target.begin(), target.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and UTF-8 paths
    // would be taken for control characters.
    return c == ',' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  return carried ? kMountSourcePrefix + target : "smmvars";
}

std::vector<std::string> MountsServing(const std::string &mountinfo, const std::string &target) {
  std::vector<std::string> points;
  const std::string source = MountSourceFor(target);
  // The bare name does not say which image is served, so matching on it could report another
  // image's mount.
  if (source == "smmvars") {
    return points;
  }
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source ...
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
      words.push_back(word);
    }
    const auto dash = std::find(words.begin(), words.end(), "-");
    // The number of optional fields varies, so type and source are located from the dash, while
    // the mount point is always the fifth word.
    if (words.size() < 5 || dash == words.end() || words.end() - dash < 3) {
      continue;
    }
    // Unescaping comes after the split into words, or a space in a path would break the field in
    // two.
    if (*(dash + 1) == kMountType && Unescape(*(dash + 2)) == source) {
      points.push_back(Unescape(words[4]));
    }
  }
  return points;
}

ImageHolders FindImageHolders(const struct stat &st, const std::string &target) {
  ImageHolders holders;
  const std::string key = LockedFileKey(st);
  if (DIR *proc = ::opendir("/proc")) {
    while (const dirent *entry = ::readdir(proc)) {
      // The directory's pid is recorded, not the one in the lock line: a flock belongs to the open
      // file, which a child process may have inherited.
      if (IsNumber(entry->d_name) && HoldsLock(entry->d_name, key)) {
        holders.processes.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
      }
    }
    ::closedir(proc);
  }
  if (holders.processes.empty()) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      const size_t colon = line.find(':');
      const pid_t pid =
          colon == std::string::npos ? 0 : LockLineHolder(line.substr(colon + 1), key);
      if (pid > 0 && std::find(holders.processes.begin(), holders.processes.end(), pid) ==
                         holders.processes.end()) {
        holders.processes.push_back(pid);
      }
    }
  }
  // Directory order is not guaranteed; sorting keeps the message stable.
  std::sort(holders.processes.begin(), holders.processes.end());
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::stringstream text;
  text << mountinfo.rdbuf();
  holders.mountPoints = MountsServing(text.str(), target);
  return holders;
}

// Processes 12 and 40 with a mount at /mnt/a give "process 12, process 40, the smmvars mount at
// /mnt/a"; without a known process it starts with "another process".
std::string DescribeHolders(const ImageHolders &holders) {
  std::string out;
  for (const pid_t pid : holders.processes) {
    out += (out.empty() ? "process " : ", process ") + std::to_string(pid);
  }
  if (out.empty()) {
    out = "another process";
  }
  for (const std::string &point : holders.mountPoints) {
    out += ", the smmvars mount at " + DisplayText(point);
  }
  return out;
}
