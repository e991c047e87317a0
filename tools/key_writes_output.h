// What enroll and apply share: carrying the planned writes out on an opened image, saving it
// when every write was accepted (and --dry-run is not given), and reporting each write.
#pragma once

#include <vector>

#include "secureboot/key_writes.h"
#include "tools/cli.h"

// Opens IMAGE for writing, carries `writes` out in order and reports them. The exit status.
int WriteKeyVariables(const Request &request, const std::vector<KeyWrite> &writes);
