// smmvars mount: the OS view of an image served as a FUSE 3 file system with efivarfs
// semantics. The operations are the EfivarfsTree's (osview/efivarfs_tree.h); this file is the
// glue between them and libfuse, the image's saving after each write, and the daemon.
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "host/text.h"
#include "osview/efivarfs_tree.h"
#include "osview/os_view.h"
#include "reasons/write_reason.h"
#include "tools/cli.h"

namespace {

// What the file system operations reach, through fuse_get_context()->private_data.
struct Mount {
  EfivarfsTree *tree = nullptr;
  std::time_t mounted = 0;
};

Mount &State() {
  return *static_cast<Mount *>(fuse_get_context()->private_data);
}

// The file name of a path in the root, or none for the root itself, anything deeper, and a
// null path (which libfuse may give for a node it no longer names).
bool FileName(const char *path, std::string *name) {
  if (path == nullptr || path[0] != '/' || path[1] == '\0' ||
      std::strchr(path + 1, '/') != nullptr) {
    return false;
  }
  *name = path + 1;
  return true;
}

// A handle's flag: the file was opened with O_APPEND.
constexpr std::uint64_t kAppend = 1;

void *Init(fuse_conn_info *, fuse_config *config) {
  // Every answer comes from the tree, which keeps the driver's answers until a change:
  // nothing is cached by the kernel, and a write reaches the file system as the one call the
  // program made.
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->attr_timeout = 0;
  config->direct_io = 1;
  // A file unlinked while open is hidden by libfuse (see Rename), not removed outright: a
  // removed node has no path, and libfuse itself then answers an fstat of it with ESTALE,
  // and the kernel's own open for the flag ioctls with an error.
  config->hard_remove = 0;
  return fuse_get_context()->private_data;
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  st->st_atime = st->st_mtime = st->st_ctime = State().mounted;
  if (path != nullptr && std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  std::string name;
  std::uint64_t size = 0;
  if (!FileName(path, &name)) {
    return -ENOENT;
  }
  if (const int result = State().tree->Stat(name, &size); result != 0) {
    return result;
  }
  st->st_mode = S_IFREG | 0644;
  // A hidden file (unlinked while open) shows no link: libfuse takes one off for it.
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(size);
  return 0;
}

int ReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *,
            fuse_readdir_flags) {
  if (path == nullptr || std::strcmp(path, "/") != 0) {
    return -ENOTDIR;
  }
  std::vector<std::string> names;
  if (const int result = State().tree->List(&names); result != 0) {
    return result;
  }
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string &name : names) {
    fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int Open(const char *path, fuse_file_info *fi) {
  std::string name;
  if (!FileName(path, &name)) {
    return -ENOENT;
  }
  const bool forWriting = (fi->flags & O_ACCMODE) != O_RDONLY;
  if (const int result = State().tree->Open(name, forWriting); result != 0) {
    return result;
  }
  fi->direct_io = 1;
  fi->fh = (fi->flags & O_APPEND) != 0 ? kAppend : 0;
  return 0;
}

int Create(const char *path, mode_t, fuse_file_info *fi) {
  std::string name;
  if (!FileName(path, &name)) {
    return -EINVAL;
  }
  if (const int result = State().tree->Create(name); result != 0) {
    return result;
  }
  fi->direct_io = 1;
  fi->fh = (fi->flags & O_APPEND) != 0 ? kAppend : 0;
  return 0;
}

// The last close of a file whose variable a write deleted removes it (see EfivarfsTree).
int Release(const char *path, fuse_file_info *) {
  std::string name;
  if (!FileName(path, &name)) {
    return 0;
  }
  return State().tree->Release(name);
}

// The store's space, as efivarfs shows it from QueryVariableInfo: 1-byte blocks.
int StatFs(const char *, struct statvfs *st) {
  EfivarfsTree::Space space;
  if (const int result = State().tree->Statfs(&space); result != 0) {
    return result;
  }
  std::memset(st, 0, sizeof *st);
  st->f_bsize = space.blockSize;
  st->f_frsize = space.blockSize;
  st->f_blocks = space.blocks;
  st->f_bfree = space.free;
  st->f_bavail = space.available;
  st->f_namemax = space.nameMax;
  return 0;
}

int Read(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *) {
  std::string name;
  if (!FileName(path, &name)) {
    return -ENOENT;
  }
  std::vector<UINT8> contents;
  if (const int result = State().tree->Read(name, &contents); result != 0) {
    return result;
  }
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= contents.size()) {
    return 0;
  }
  const size_t count = std::min(size, contents.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, contents.data() + offset, count);
  return static_cast<int>(count);
}

int Write(const char *path, const char *buffer, size_t size, off_t, fuse_file_info *fi) {
  std::string name;
  if (!FileName(path, &name)) {
    return -EIO; // a file without a name: its variable is gone
  }
  const auto *bytes = reinterpret_cast<const UINT8 *>(buffer);
  return static_cast<int>(State().tree->Write(name, {bytes, size}, fi->fh == kAppend));
}

int Unlink(const char *path) {
  std::string name;
  if (!FileName(path, &name)) {
    return -ENOENT;
  }
  return State().tree->Unlink(name);
}

// Variables cannot be renamed (efivarfs has no rename: EPERM). libfuse renames a file that is
// unlinked while a program holds it open to a hidden name of its own (".fuse_hidden" and
// numbers) instead of unlinking it, and unlinks that name once the file is closed: that rename
// is the unlink of the variable, and the hidden name is served as the removed file.
int Rename(const char *from, const char *to, unsigned int flags) {
  std::string name;
  std::string hidden;
  if (!FileName(from, &name) || !FileName(to, &hidden) || flags != 0 ||
      hidden.rfind(".fuse_hidden", 0) != 0) {
    return -EPERM;
  }
  return State().tree->UnlinkOpen(name, hidden);
}

// A truncation changes no variable (efivarfs accepts it and keeps the variable as it is).
int Truncate(const char *path, off_t, fuse_file_info *) {
  std::string name;
  std::uint64_t size = 0;
  if (!FileName(path, &name)) {
    return -ENOENT;
  }
  return State().tree->Stat(name, &size);
}

int Utimens(const char *path, const timespec *, fuse_file_info *) {
  return Truncate(path, 0, nullptr);
}

// The immutable flag, as chattr and libefivar read and change it: FS_IOC_GETFLAGS and
// FS_IOC_SETFLAGS, and the FS_IOC_FSGETXATTR the kernel asks for before a change.
int Ioctl(const char *path, unsigned int command, void *, fuse_file_info *, unsigned int flags,
          void *data) {
  std::string name;
  if (!FileName(path, &name)) {
    return -ENOTTY;
  }
  if ((flags & FUSE_IOCTL_COMPAT) != 0) {
    return -ENOSYS;
  }
  EfivarfsTree &tree = *State().tree;
  UINT32 value = 0;
  switch (command) {
  case FS_IOC_GETFLAGS:
    if (const int result = tree.GetFlags(name, &value); result != 0) {
      return result;
    }
    std::memcpy(data, &value, sizeof value);
    return 0;
  case FS_IOC_SETFLAGS:
    std::memcpy(&value, data, sizeof value);
    return tree.SetFlags(name, value);
  case FS_IOC_FSGETXATTR: {
    if (const int result = tree.GetFlags(name, &value); result != 0) {
      return result;
    }
    fsxattr attributes{};
    attributes.fsx_xflags = (value & FS_IMMUTABLE_FL) != 0 ? FS_XFLAG_IMMUTABLE : 0;
    std::memcpy(data, &attributes, sizeof attributes);
    return 0;
  }
  case FS_IOC_FSSETXATTR:
    return -EOPNOTSUPP;
  default:
    return -ENOTTY;
  }
}

fuse_operations Operations() {
  fuse_operations operations{};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = Open;
  operations.create = Create;
  operations.release = Release;
  operations.statfs = StatFs;
  operations.read = Read;
  operations.write = Write;
  operations.unlink = Unlink;
  operations.rename = Rename;
  operations.truncate = Truncate;
  operations.utimens = Utimens;
  operations.ioctl = Ioctl;
  return operations;
}

// What the tree calls after each request it sends: the image saved as every command that
// writes saves it (OpenedImage::Save). The request's flash changes have reached the file in
// place already, so a save usually has nothing to write; it replaces the file whole after a
// write failed in place or a reclaim of a one-area store. A save that failed leaves the file
// as a power cut at the last write it took would, and the request is answered EIO: the driver
// must not keep a change the file does not hold, or a later save would write it. So the flash
// is read back from the file and the platform is reset over it: the driver booted again (its
// start-up recovers the file's state as it recovers a power cut's), the boot to the operating
// system played again. What a reset clears is only what the boot makes again (the volatile
// store; at runtime a client cannot make a volatile variable).
class Saver {
public:
  Saver(OpenedImage &image, OsView &view, UINT32 config)
      : image_(image), view_(view), config_(config) {}

  bool operator()() {
    if (broken_) {
      return false;
    }
    const Status save = image_.Save();
    if (save.ok()) {
      return true;
    }
    std::cerr << "smmvars: " << save.message() << "\n";
    const Status restored = image_.RestoreFromFile();
    const EFI_STATUS status =
        restored.ok() ? view_.Restart({config_, true}) : static_cast<EFI_STATUS>(EFI_DEVICE_ERROR);
    if (!restored.ok()) {
      std::cerr << "smmvars: mount: " << restored.message() << "\n";
    }
    if (EFI_ERROR(status)) {
      // Nothing can be served any more: the mount ends.
      std::cerr << "smmvars: mount: the platform's reset after a failed save failed: "
                << StatusText(status) << "\n";
      broken_ = true;
      if (fuse_context *context = fuse_get_context(); context != nullptr && context->fuse) {
        fuse_exit(context->fuse);
      }
    } else {
      std::cerr << "smmvars: mount: the request was refused (EIO); the mount holds what the "
                   "image holds\n";
    }
    return false;
  }

private:
  OpenedImage &image_;
  OsView &view_;
  UINT32 config_;
  bool broken_ = false;
};

// The arguments fuse_new parsed, which it may have copied to the heap: freed on every path.
struct FuseArguments {
  fuse_args args;
  ~FuseArguments() { fuse_opt_free_args(&args); }
};

} // namespace

Status RunMount(const MountCommandOptions &request) {
  struct stat st {};
  if (::stat(request.target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("mount: " + DisplayText(request.target) + ": not a directory");
  }
  OpenedImage image;
  // A mount serves the image as it stands, and does so for as long as it runs: it never reads
  // an image another mount serves.
  OpenOptions open =
      CommandOpenOptions(request, request.readOnly ? OpenPurpose::Read : OpenPurpose::Write);
  open.readServedImage = false;
  // Each request's flash changes reach the file as the flash takes them, so a save after it
  // has nothing left to write (image/write_through.h).
  open.writes = FileWrites::InPlace;
  if (Status opened = OpenForCommand(request, open, &image); !opened.ok()) {
    return opened;
  }
  OsView view(*image.session);
  if (const EFI_STATUS boot = view.EnterOs(); EFI_ERROR(boot)) {
    return Fail("mount: the platform's boot to the operating system failed: " + StatusText(boot));
  }
  // What the boot itself wrote (a repair, the variables the driver creates at ready-to-lock)
  // is saved before anything is served, so that a refused request never saves a change.
  if (!request.readOnly) {
    if (Status save = image.Save(); !save.ok()) {
      return save;
    }
  }
  Saver saver(image, view, request.config);
  EfivarfsTree::Options options{request.readOnly, request.readOnly
                                                      ? std::function<bool()>()
                                                      : std::function<bool()>(std::ref(saver))};
  if (request.foreground) {
    // A foreground mount says why the driver refused a request; the caller sees the errno
    // efivarfs gives.
    options.refused = [&view](const EfivarfsId &id, UINT32 attributes, std::span<const UINT8> data,
                              EFI_STATUS status) {
      const std::string reason =
          ExplainWrite(view.Session(), {id.name, id.guid, attributes, data}, status);
      std::cerr << "smmvars: mount: " << DisplayText(id.name) << " " << GuidToString(id.guid)
                << ": " << StatusText(status)
                << (reason.empty() ? std::string() : " (" + DisplayText(reason) + ")") << "\n";
    };
  }
  EfivarfsTree tree(view, std::move(options));
  Mount mount{&tree, std::time(nullptr)};

  std::vector<std::string> words = {"smmvars", "-o",
                                    // The source names the image: a command that finds the
                                    // image held tells the mount point from it.
                                    "fsname=" + MountSourceFor(image.file->Target()) +
                                        ",subtype=smmvars" + (request.readOnly ? ",ro" : "")};
  std::vector<char *> argv;
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  FuseArguments arguments{FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data())};
  const fuse_operations operations = Operations();
  fuse *fs = fuse_new(&arguments.args, &operations, sizeof operations, &mount);
  if (fs == nullptr) {
    return Fail("mount: FUSE could not be set up");
  }
  if (fuse_mount(fs, request.target.c_str()) != 0) {
    fuse_destroy(fs);
    return Fail("mount: " + DisplayText(request.target) +
                ": cannot mount there (is /dev/fuse usable, and fusermount3 installed?)");
  }
  fuse_session *session = fuse_get_session(fs);
  if (!request.foreground) {
    // The mount is ready: the command returns, and a child serves it. The child keeps the
    // image's lock (the lock belongs to the open file both share).
    const pid_t child = ::fork();
    if (child < 0) {
      fuse_unmount(fs);
      fuse_destroy(fs);
      return Fail(std::string("mount: fork: ") + std::strerror(errno));
    }
    if (child > 0) {
      std::cout.flush();
      ::_exit(kExitOk);
    }
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) {
        ::close(null);
      }
    }
  }
  fuse_set_signal_handlers(session);
  const int served = fuse_loop(fs);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fs);
  fuse_destroy(fs);
  return served == 0 ? Status::Ok() : AlreadyReported();
}
