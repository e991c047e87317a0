// Differences between the variables of two images.
#include "view/image_diff.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/decoded_variable.h"

namespace {

// Gives a strict order by name in 16-bit code units, so 'Z' sorts ahead of 'a', with the GUID
// deciding between equal names. Sort and the merge in DiffVariables must both use this same order.
// If neither of two keys comes before the other, they are the same variable.
bool Before(const std::u16string &nameA, const EFI_GUID &guidA, const std::u16string &nameB,
            const EFI_GUID &guidB) {
  if (nameA != nameB) {
    return nameA < nameB;
  }
  return std::memcmp(&guidA, &guidB, sizeof guidA) < 0;
}

// The entries of an order list (little-endian 16-bit numbers), or none when the data is no
// whole list.
std::optional<std::vector<UINT16>> OrderEntries(const std::vector<UINT8> &data) {
  // Empty data passes this test and gives an empty list, which is distinct from none. The even
  // size also keeps data[i + 1] in range below.
  if (data.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<UINT16> entries;
  for (size_t i = 0; i < data.size(); i += 2) {
    // The low byte comes first: bytes 01 80 give 0x8001.
    entries.push_back(static_cast<UINT16>(data[i] | data[i + 1] << 8));
  }
  return entries;
}

std::string EntryList(const std::vector<UINT16> &entries) {
  std::string out;
  for (const UINT16 entry : entries) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", entry);
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap in `"x" + std::string`.
    if (!out.empty()) {
      out += ',';
    }
    out += text;
  }
  return out;
}

// The entries of `a` that `b` lacks.
std::vector<UINT16> Missing(const std::vector<UINT16> &a, const std::vector<UINT16> &b) {
  std::vector<UINT16> out;
  for (const UINT16 entry : a) {
    if (std::find(b.begin(), b.end(), entry) == b.end()) {
      out.push_back(entry);
    }
  }
  return out;
}

void Sort(std::vector<VariableSnapshot> *variables) {
  std::sort(variables->begin(), variables->end(),
            [](const VariableSnapshot &a, const VariableSnapshot &b) {
              return Before(a.Name, a.Guid, b.Name, b.Guid);
            });
}

// The caller passes an offset below data.size(). A last row shorter than 16 bytes is just a
// shorter line, without padding: bytes 41 42 at offset 16 give "-000010  41 42".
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

// Merges the two sorted lists in one pass. Both are taken by value because they are sorted here,
// which leaves the caller's lists in their order.
std::vector<VariableChange> DiffVariables(std::vector<VariableSnapshot> before,
                                          std::vector<VariableSnapshot> after) {
  Sort(&before);
  Sort(&after);
  std::vector<VariableChange> changes;
  size_t i = 0;
  size_t j = 0;
  while (i < before.size() || j < after.size()) {
    // The loop runs while either list has entries, so a used-up `after` means before[i] exists.
    // The size tests come first in both conditions, so Before never reads past an end.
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
      // Neither key comes first, so both sides hold the same variable. Both indexes advance even
      // when nothing differs, and an unchanged variable leaves no entry.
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
  // The common part is equal here, so only a longer tail can differ: sizes 4 and 6 give 4, and two
  // empty inputs give none.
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
    // An offset past the end gives an empty row, so a tail that only one side has counts as
    // different.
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
    // The limit counts row offsets, not lines, as one row can give both a '-' and a '+' line. The
    // loop goes on past it to count the rest; a maxRows of 0 leaves only that count.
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

std::vector<std::string> DecodedChange(const VariableChange &change) {
  const auto decode = [&](const std::optional<VariableSnapshot> &v) {
    return v ? DecodeVariable(v->Name, v->Guid, v->Data) : std::nullopt;
  };
  const std::optional<DecodedVariable> before = decode(change.Before);
  const std::optional<DecodedVariable> after = decode(change.After);
  std::vector<std::string> lines;
  // Pointers avoid copying the decoded values, so `*decoded` tests whether the optional holds one.
  for (const auto &[sign, decoded] : {std::pair{"- ", &before}, std::pair{"+ ", &after}}) {
    if (*decoded) {
      std::string line = sign;
      line += (*decoded)->Line();
      lines.push_back(line);
    }
  }
  // An order list: which entries it gained and which it lost, beside the order itself.
  if (before && after && before->kind == after->kind && before->kind == "option order") {
    // Both decoded values exist here, which is possible only if both snapshots do, so Before and
    // After can be dereferenced.
    const auto a = OrderEntries(change.Before->Data);
    const auto b = OrderEntries(change.After->Data);
    if (a && b) {
      // From 0001,0002 to 0002,0003 the summary reads "added 0003, removed 0001".
      const std::vector<UINT16> gained = Missing(*b, *a);
      const std::vector<UINT16> lost = Missing(*a, *b);
      std::string summary;
      if (!gained.empty()) {
        summary += "added " + EntryList(gained);
      }
      if (!lost.empty()) {
        summary += (summary.empty() ? "" : ", ") + std::string("removed ") + EntryList(lost);
      }
      lines.push_back("  " +
                      (summary.empty() ? std::string("the same entries, reordered") : summary));
    }
  }
  return lines;
}
