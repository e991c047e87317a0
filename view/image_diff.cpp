// Differences between the variables of two images.
#include "view/image_diff.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

bool Before(const std::u16string &nameA, const EFI_GUID &guidA, const std::u16string &nameB,
            const EFI_GUID &guidB) {
  const int byGuid = std::memcmp(&guidA, &guidB, sizeof guidA);
  return byGuid != 0 ? byGuid < 0 : nameA < nameB;
}

void Sort(std::vector<VariableSnapshot> *variables) {
  std::sort(variables->begin(), variables->end(),
            [](const VariableSnapshot &a, const VariableSnapshot &b) {
              return Before(a.Name, a.Guid, b.Name, b.Guid);
            });
}

std::string Row(char sign, const std::vector<UINT8> &data, size_t offset) {
  char head[16];
  std::snprintf(head, sizeof head, "%c%06zX ", sign, offset);
  std::string line = head;
  for (size_t i = offset; i < offset + 16 && i < data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, " %02x", data[i]);
    line += byte;
  }
  return line;
}

} // namespace

std::vector<VariableChange> DiffVariables(std::vector<VariableSnapshot> before,
                                          std::vector<VariableSnapshot> after) {
  Sort(&before);
  Sort(&after);
  std::vector<VariableChange> changes;
  size_t i = 0;
  size_t j = 0;
  while (i < before.size() || j < after.size()) {
    const bool takeBefore =
        j == after.size() ||
        (i < before.size() && Before(before[i].Name, before[i].Guid, after[j].Name, after[j].Guid));
    const bool takeAfter =
        i == before.size() ||
        (j < after.size() && Before(after[j].Name, after[j].Guid, before[i].Name, before[i].Guid));
    if (takeBefore) {
      changes.push_back({ChangeKind::Removed, before[i].Name, before[i].Guid, before[i], {}});
      ++i;
    } else if (takeAfter) {
      changes.push_back({ChangeKind::Added, after[j].Name, after[j].Guid, {}, after[j]});
      ++j;
    } else {
      if (before[i].Attributes != after[j].Attributes || before[i].Data != after[j].Data) {
        changes.push_back(
            {ChangeKind::Changed, before[i].Name, before[i].Guid, before[i], after[j]});
      }
      ++i;
      ++j;
    }
  }
  return changes;
}

std::optional<UINT64> FirstDifference(const std::vector<UINT8> &a, const std::vector<UINT8> &b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t k = 0; k < common; ++k) {
    if (a[k] != b[k]) {
      return k;
    }
  }
  if (a.size() != b.size()) {
    return common;
  }
  return std::nullopt;
}

std::vector<std::string> HexDiff(const std::vector<UINT8> &a, const std::vector<UINT8> &b,
                                 size_t maxRows) {
  std::vector<std::string> lines;
  size_t rows = 0;
  size_t more = 0;
  const size_t longest = std::max(a.size(), b.size());
  for (size_t offset = 0; offset < longest; offset += 16) {
    const auto rowOf = [&](const std::vector<UINT8> &data) {
      if (offset >= data.size()) {
        return std::vector<UINT8>();
      }
      const size_t end = std::min(data.size(), offset + 16);
      return std::vector<UINT8>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                data.begin() + static_cast<std::ptrdiff_t>(end));
    };
    if (rowOf(a) == rowOf(b)) {
      continue;
    }
    if (rows == maxRows) {
      ++more;
      continue;
    }
    if (offset < a.size()) {
      lines.push_back(Row('-', a, offset));
    }
    if (offset < b.size()) {
      lines.push_back(Row('+', b, offset));
    }
    ++rows;
  }
  if (more > 0) {
    lines.push_back("... " + std::to_string(more) + " more row" + (more == 1 ? "" : "s") +
                    " of 16 bytes differ");
  }
  return lines;
}
