// The earlier values of a variable, from the records of a store area.
#include "secureboot/history.h"

#include <algorithm>
#include <set>

namespace {

bool IsKeyVariable(std::u16string_view name, const EFI_GUID &guid) {
  const SecureBootVariableId *id = FindKeyVariable(name);
  return id != nullptr && *id->guid == guid;
}

} // namespace

std::vector<EarlierValue> EarlierValues(std::span<const UINT8> area, std::u16string_view name,
                                        const EFI_GUID &guid) {
  const AreaView view = ViewArea(area);
  // The first records of the variable: its live one and those of its deleted predecessors.
  std::set<UINT64> chains;
  for (const RecordView &record : view.Records) {
    if (record.WellFormed && record.HasName && record.Name == name && record.Guid &&
        *record.Guid == guid && record.Variable && *record.Variable == record.Offset) {
      chains.insert(record.Offset);
    }
  }
  // The current value of the live chain: its latest instance, or its first record alone.
  std::set<UINT64> current;
  for (UINT64 chain : chains) {
    const RecordView *latest = nullptr;
    const RecordView *first = nullptr;
    for (const RecordView &record : view.Records) {
      if (record.Variable && *record.Variable == chain) {
        first = record.Offset == chain ? &record : first;
        latest = record.State == RecordState::Latest ? &record : latest;
      }
    }
    if (first != nullptr && first->State == RecordState::Live) {
      current.insert(latest != nullptr ? latest->Offset : first->Offset);
    }
  }
  std::vector<EarlierValue> out;
  const bool keyVariable = IsKeyVariable(name, guid);
  for (const RecordView &record : view.Records) {
    if (!record.Variable || chains.count(*record.Variable) == 0 ||
        current.count(record.Offset) != 0 || !record.DataOffset || !record.DataSize ||
        *record.DataOffset + *record.DataSize > area.size()) {
      continue;
    }
    EarlierValue value;
    value.offset = record.Offset;
    // A chain's first record whose value a later instance replaced is, for its value, a
    // superseded one (the store calls the record live: it holds the name and attributes).
    value.state = record.State == RecordState::Live ? RecordState::Superseded : record.State;
    value.stamp = record.AuthStamp;
    value.data.assign(area.begin() + static_cast<std::ptrdiff_t>(*record.DataOffset),
                      area.begin() +
                          static_cast<std::ptrdiff_t>(*record.DataOffset + *record.DataSize));
    if (keyVariable) {
      value.lists = ReadSignatureLists(value.data, &value.unreadBytes);
    }
    out.push_back(std::move(value));
  }
  std::reverse(out.begin(), out.end());
  return out;
}
