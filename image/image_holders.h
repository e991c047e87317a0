// Who holds an image file's lock, for the message of a command that finds it held, and which
// `smmvars mount` serves an image.
//
// A lock holder is found from /proc: every process whose open file description holds a flock(2)
// lock on the file shows it in /proc/PID/fdinfo (a daemon that forked after locking is found
// under its own process id, where /proc/locks still names the process that took the lock and
// has exited). Only processes the caller may inspect are seen; when none is, the process
// /proc/locks names is given instead.
//
// A mount names the image it serves in its mount source, "smmvars:" followed by the path of the
// image file (symbolic links resolved), which /proc/self/mountinfo shows beside the mount point.
// No file beside the image is needed, and the record goes away with the mount. A path that FUSE
// options cannot carry (one holding a comma, a backslash or a control character) is mounted as
// plain "smmvars", and such a mount is not recognised.
//
// The functions read /proc only; they keep no state and may be called from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct ImageHolders {
  std::vector<pid_t> processes;         // the processes that hold the lock
  std::vector<std::string> mountPoints; // the smmvars mounts that serve the image
};

// The holders of the lock on the file `st` describes, whose resolved path is `target`.
ImageHolders FindImageHolders(const struct stat &st, const std::string &target);

// The mount source a mount of the image at `target` (resolved) gives FUSE as its fsname.
std::string MountSourceFor(const std::string &target);

// The mount points of the smmvars mounts whose source names `target`, from mountinfo text.
std::vector<std::string> MountsServing(const std::string &mountinfo, const std::string &target);

// "process 1234, the smmvars mount at /mnt/vars", or "another process" when none was seen.
std::string DescribeHolders(const ImageHolders &holders);
