// What enroll and apply share: carrying the planned writes out on an opened image, saving it
// when every write was accepted (and --dry-run is not given), and reporting each write.
#pragma once

#include <functional>
#include <vector>

#include "secureboot/key_writes.h"
#include "tools/cli.h"

// Plans the writes on the opened image: a failure, with its message, when they cannot be made.
using PlanKeyWrites = std::function<Status(ImageSession &, std::vector<KeyWrite> *)>;

// Opens IMAGE for writing, plans the writes on it under its lock, carries them out in order
// and reports them (saving nothing with --dry-run). A failure when a write was refused or the
// save failed.
Status WriteKeyVariables(const ImageOptions &request, const DryRunOptions &dryRun,
                         const PlanKeyWrites &plan);
