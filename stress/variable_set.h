// Variable sets and the judgement of a power cut over them: what a store shows after a cut
// against what it showed before the write and what the finished write leaves. The power-cut
// sweeps of the tests and the stress command judge every cut point with the same rule.
#pragma once

#include <array>
#include <compare>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "efi/types.h"

namespace stress {

// A variable's identity: its name and the bytes of its GUID.
struct VariableKey {
  std::u16string name;
  std::array<UINT8, 16> guid{};
  auto operator<=>(const VariableKey &) const = default;
};

// What the services answer for a variable.
struct VariableValue {
  UINT32 attributes = 0;
  std::string data;
  bool operator==(const VariableValue &) const = default;
};

// Every variable of a store, by identity.
using VariableSet = std::map<VariableKey, VariableValue>;

// The key of `name` under `guid`, and back.
inline VariableKey KeyOf(std::u16string_view name, const EFI_GUID &guid) {
  VariableKey key{std::u16string(name), {}};
  std::memcpy(key.guid.data(), &guid, sizeof guid);
  return key;
}
inline EFI_GUID GuidOf(const VariableKey &key) {
  EFI_GUID guid;
  std::memcpy(&guid, key.guid.data(), sizeof guid);
  return guid;
}

// What a store showed after a cut.
enum class CutVerdict {
  Old,   // exactly the variables from before the write
  New,   // exactly those the finished write leaves
  Mixed, // each variable old or new, some of each (a write of several variables)
  Lost,  // a variable that is neither its old nor its new value, or one that no side has
};

struct CutJudgement {
  CutVerdict verdict = CutVerdict::Old;
  // For Lost: the first variable that is neither (its key), and whether it is missing,
  // unexpected or holds another value.
  VariableKey variable;
  std::string what;
};

// The judgement of `got` against `before` and `after`: every variable either side names (a
// missing one counts as a value of its own) must read as its old or its new value, and no
// other variable may appear.
inline CutJudgement JudgeCut(const VariableSet &before, const VariableSet &after,
                             const VariableSet &got) {
  CutJudgement judgement;
  if (got == before) {
    return judgement;
  }
  if (got == after) {
    judgement.verdict = CutVerdict::New;
    return judgement;
  }
  auto valueIn = [](const VariableSet &set, const VariableKey &key) -> const VariableValue * {
    const auto it = set.find(key);
    return it == set.end() ? nullptr : &it->second;
  };
  auto same = [](const VariableValue *a, const VariableValue *b) {
    return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
  };
  auto check = [&](const VariableKey &key) {
    const VariableValue *now = valueIn(got, key);
    if (same(now, valueIn(before, key)) || same(now, valueIn(after, key))) {
      return true;
    }
    judgement.verdict = CutVerdict::Lost;
    judgement.variable = key;
    judgement.what = now == nullptr ? "missing"
                     : valueIn(before, key) == nullptr && valueIn(after, key) == nullptr
                         ? "unexpected"
                         : "neither its old nor its new value";
    return false;
  };
  for (const VariableSet *side : {&before, &after, &got}) {
    for (const auto &[key, value] : *side) {
      if (!check(key)) {
        return judgement;
      }
    }
  }
  judgement.verdict = CutVerdict::Mixed;
  return judgement;
}

// "old", "new", "mixed", "lost".
inline const char *VerdictName(CutVerdict verdict) {
  switch (verdict) {
  case CutVerdict::Old:
    return "old";
  case CutVerdict::New:
    return "new";
  case CutVerdict::Mixed:
    return "mixed";
  case CutVerdict::Lost:
    return "lost";
  }
  return "?";
}

} // namespace stress
