// How secureboot shows signature lists, for the commands that show lists too (records
// --history): the text block of each list and its entries, and the JSON array of list objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/json_output.h"
#include "secureboot/report.h"

std::string SignatureListsText(const std::vector<SignatureListInfo> &lists, UINT64 unreadBytes,
                               std::int64_t at);
Json SignatureListsJson(const std::vector<SignatureListInfo> &lists, std::int64_t at);
