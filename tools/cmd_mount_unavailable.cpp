// smmvars mount in a build without libfuse3: the command says so.
#include "tools/cli.h"

Status RunMount(const MountCommandOptions &) {
  return Fail("mount: this smmvars was built without FUSE 3 (install libfuse3-dev and rebuild)");
}
