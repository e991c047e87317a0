// The judgement of a power cut over variable sets, which the power-loss tests and the stress
// command share: a table of what a store shows after a cut, before and after sides fixed.
#include <gtest/gtest.h>

#include "stress/variable_set.h"

namespace {

using stress::CutVerdict;

constexpr EFI_GUID kVendor = {
    0x3c1a5e0d, 0x7b2f, 0x4e91, {0x8a, 0x46, 0x21, 0x5d, 0x90, 0xc3, 0x7e, 0x12}};
// This GUID differs from kVendor in its last byte alone (0x13 against 0x12), so a comparison that
// stopped short of the whole GUID would take the two for one vendor.
constexpr EFI_GUID kOther = {
    0x3c1a5e0d, 0x7b2f, 0x4e91, {0x8a, 0x46, 0x21, 0x5d, 0x90, 0xc3, 0x7e, 0x13}};

// Gives each variable attributes 7 and the one GUID, so two sets built here can differ in names
// and data but not in attributes. A name listed twice would keep its last data.
stress::VariableSet Set(std::initializer_list<std::pair<const char16_t *, const char *>> vars,
                        const EFI_GUID &guid = kVendor) {
  stress::VariableSet set;
  for (const auto &[name, data] : vars) {
    set[stress::KeyOf(name, guid)] = {7, data};
  }
  return set;
}

TEST(CutJudgement, EachVariableMustBeOldOrNewAndNothingElseMayAppear) {
  // The write changes A, deletes B, creates C, and leaves D.
  const stress::VariableSet before = Set({{u"A", "a1"}, {u"B", "b"}, {u"D", "d"}});
  const stress::VariableSet after = Set({{u"A", "a2"}, {u"C", "c"}, {u"D", "d"}});
  // Holds the old set whole plus a second A with the old A's data, so the key is all that marks
  // the extra one.
  stress::VariableSet withOther = before;
  withOther[stress::KeyOf(u"A", kOther)] = {7, "a1"};
  // The data of A stays "a1" and its attributes go from 7 to 3, which shows that an old value
  // means data and attributes together.
  stress::VariableSet otherAttributes = before;
  otherAttributes[stress::KeyOf(u"A", kVendor)].attributes = 3;
  struct Case {
    const char *what;
    stress::VariableSet got;
    CutVerdict verdict;
    const char16_t *variable; // for Lost
    const char *how;
  } const cases[] = {
      {"the old set", before, CutVerdict::Old, nullptr, ""},
      {"the new set", after, CutVerdict::New, nullptr, ""},
      {"A new, B and C old", Set({{u"A", "a2"}, {u"B", "b"}, {u"D", "d"}}), CutVerdict::Mixed,
       nullptr, ""},
      {"B gone before C came", Set({{u"A", "a1"}, {u"D", "d"}}), CutVerdict::Mixed, nullptr, ""},
      {"A torn", Set({{u"A", "a?"}, {u"B", "b"}, {u"D", "d"}}), CutVerdict::Lost, u"A",
       "neither its old nor its new value"},
      {"A with other attributes", otherAttributes, CutVerdict::Lost, u"A",
       "neither its old nor its new value"},
      {"D, untouched, gone", Set({{u"A", "a1"}, {u"B", "b"}}), CutVerdict::Lost, u"D", "missing"},
      {"A gone, though the write keeps it", Set({{u"B", "b"}, {u"D", "d"}}), CutVerdict::Lost, u"A",
       "missing"},
      {"A appears under another GUID", withOther, CutVerdict::Lost, u"A", "unexpected"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const stress::CutJudgement j = stress::JudgeCut(before, after, c.got);
    EXPECT_EQ(j.verdict, c.verdict) << stress::VerdictName(j.verdict);
    // The other rows hold a null variable name, so these comparisons must stay inside this branch.
    if (c.verdict == CutVerdict::Lost) {
      EXPECT_EQ(j.variable.name, c.variable);
      EXPECT_EQ(j.what, c.how);
    }
  }
}

} // namespace
