// Lookups through the name index against lookups that walk the stores, across the
// enter-runtime command, and the reclaim tallies against a fresh reclaim measure.
//
// Two machines boot the same flash: one keeps its name index (as the driver does at runtime),
// the other has it switched off from the start, so every lookup walks the stores. Random
// request sequences (creates, updates, appends, deletes, reads, GetNextVariableName from any
// name, full enumerations, QueryVariableInfo, writes large enough to reclaim, and the
// enter-runtime command half way) go to both; every reply must be the same byte for byte.
// After each request the indexed machine's reclaim tallies, whenever they are held, must equal
// what MeasureReclaim answers for the store as it stands.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/name_index.h"
#include "store/reclaim.h"
#include "store/reclaim_tally.h"
#include "store/store_view.h"
#include "tests/driver_machine.h"

namespace {

using namespace testkit;
using namespace testkit::smi;

constexpr EFI_GUID kVendorB = {0x5A5A5A5A, 0x0101, 0x0202, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kVendorC = {0x6B6B6B6B, 0x0303, 0x0404, {8, 7, 6, 5, 4, 3, 2, 1}};

// Names in every stored form: 8-bit, 8-bit with a character above 0x7F, UCS-2, long, held by
// the defaults store too, and one that grows until the store reclaims.
std::vector<std::u16string> NamePool() {
  std::vector<std::u16string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back(u"Var" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  }
  names.push_back(u"D\u00E9faut");
  names.push_back(u"\u03A9mega");
  names.push_back(u"LongName_" + std::u16string(60, u'x'));
  names.push_back(u"Def1");
  names.push_back(u"Def2");
  names.push_back(u"Junk");
  names.push_back(u"Absent");
  return names;
}

// The machine's reclaim tally of `store`, when it holds for the store as it stands, must be
// what MeasureReclaim answers; TalliedReclaim must answer the same. Returns whether the tally
// was held (what the sequence kept current, rather than measured afresh).
bool TallyMatchesMeasure(VariableStore *store, const ReclaimTally &tally, const std::string &at) {
  if (store == nullptr) {
    return false;
  }
  ReclaimedSize measured;
  const EFI_STATUS status = MeasureReclaim(store, &measured);
  const bool held = tally.Known && tally.Begin == store->Begin && tally.Free == store->Free;
  if (held) {
    EXPECT_EQ(status, EFI_SUCCESS) << at;
    EXPECT_EQ(tally.Used, measured.Used) << at;
    EXPECT_EQ(static_cast<INT64>(tally.GuidCount), measured.GuidCount) << at;
  }
  ReclaimedSize tallied;
  EXPECT_EQ(TalliedReclaim(store, &tallied), status) << at;
  if (!EFI_ERROR(status)) {
    EXPECT_EQ(tallied.Used, measured.Used) << at;
    EXPECT_EQ(tallied.GuidCount, measured.GuidCount) << at;
  }
  return held;
}

class Sequence {
public:
  explicit Sequence(unsigned seed)
      : random_(seed), image_(AreaImage({{u"Var0", "zero"}, {u"Def1", "main one"}},
                                        {{u"Def1", "default one", NVAR_RUNTIME},
                                         {u"Def2", "default two", NVAR_RUNTIME},
                                         {u"DefOnly", "only here", NVAR_RUNTIME}})),
        indexed_(image_), walking_(image_), names_(NamePool()) {}

  void Boot() {
    ASSERT_FALSE(EFI_ERROR(indexed_.Boot()));
    ASSERT_FALSE(EFI_ERROR(walking_.Boot()));
    {
      const DriverMachine::CallScope bound(&walking_);
      IndexSwitchOff();
    }
    const DriverMachine::CallScope bound(&indexed_);
    ASSERT_TRUE(IndexEnabled());
  }

  // Sends one request to both machines: the indexed machine's reply, empty (with a failure)
  // when the replies differ.
  Bytes Both(const Bytes &request, const std::string &what) {
    const Bytes a = indexed_.Send(request);
    const Bytes b = walking_.Send(request);
    EXPECT_EQ(a, b) << what << " at step " << step_;
    return a == b ? a : Bytes{};
  }

  // The GetNextVariableName request that continues from `reply` (a successful one).
  static Bytes Continue(const Bytes &reply) {
    return NameRequest(SMI_GET_NEXT_VARIABLE_NAME,
                       Bytes(reply.begin() + NAME_REQUEST_HEADER_SIZE, reply.end()),
                       smi_request::GuidAt(reply, NAME_REQUEST_GUID));
  }

  void Run(int steps) {
    for (step_ = 0; step_ < steps && !::testing::Test::HasFailure(); ++step_) {
      if (step_ == steps / 2) {
        Both(CodeOnly(SMI_ENTER_RUNTIME), "enter runtime");
      }
      const std::string what = OneRequest();
      const DriverMachine::CallScope bound(&indexed_);
      StoreEngineState &engine = StoreEngine();
      const std::string at = what + " at step " + std::to_string(step_);
      held_ += TallyMatchesMeasure(engine.MainStore, engine.MainTally, at) ? 1 : 0;
      TallyMatchesMeasure(engine.VolatileStore, engine.VolatileTally, at);
    }
  }

  int Held() const { return held_; }

private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  const EFI_GUID &Guid() {
    static const EFI_GUID guids[] = {kTestVendor, kTestVendor, kVendorB, kVendorC};
    return guids[Pick(4)];
  }
  const std::u16string &Name() {
    return names_[static_cast<std::size_t>(Pick(static_cast<int>(names_.size())))];
  }
  Bytes Data(int longest) {
    Bytes data(static_cast<std::size_t>(Pick(longest + 1)));
    for (UINT8 &b : data) {
      b = static_cast<UINT8>(Pick(256));
    }
    return data;
  }

  // One random request to both machines; what it was.
  std::string OneRequest() {
    const int kind = Pick(100);
    if (kind < 30) { // create or update
      static const UINT32 attributes[] = {0x07, 0x07, 0x07, 0x03, 0x06, 0x47};
      const UINT32 attr = attributes[Pick(6)];
      const std::u16string &name = Name();
      const Bytes data = name == u"Junk" ? Data(3000) : Data(48);
      Both(VariableRequest(SMI_SET_VARIABLE, smi::Name(name), attr, data, std::nullopt, Guid()),
           "set");
      return "set";
    }
    if (kind < 40) { // delete
      Both(VariableRequest(SMI_SET_VARIABLE, smi::Name(Name()), 0x07, {}, 0, Guid()), "delete");
      return "delete";
    }
    if (kind < 60) { // read, with room enough or too little
      Both(VariableRequest(SMI_GET_VARIABLE, smi::Name(Name()), 0, {}, Pick(4) == 0 ? 2 : 4096,
                           Guid()),
           "get");
      return "get";
    }
    if (kind < 80) { // a step from any name, then a few more from the cursor
      Bytes request = NextNameRequest(Pick(8) == 0 ? u"" : Name(), 256, Guid());
      for (int i = 0; i < 1 + Pick(4); ++i) {
        const Bytes reply = Both(request, "next name");
        if (reply.empty() || StatusOf(reply) != EFI_SUCCESS) {
          break;
        }
        request = Continue(reply);
      }
      return "next name";
    }
    if (kind < 85) { // a whole enumeration
      Bytes request = NextNameRequest(u"", 256, kTestVendor);
      for (int i = 0; i < 100; ++i) {
        const Bytes reply = Both(request, "enumeration");
        if (reply.empty() || StatusOf(reply) != EFI_SUCCESS) {
          break;
        }
        request = Continue(reply);
      }
      return "enumeration";
    }
    static const UINT32 classes[] = {0x07, 0x03, 0x06, 0x0F};
    Both(QueryRequest(classes[Pick(4)]), "query");
    return "query";
  }

  std::mt19937 random_;
  Bytes image_;
  DriverMachine indexed_;
  DriverMachine walking_;
  std::vector<std::u16string> names_;
  int step_ = 0;
  int held_ = 0;
};

TEST(RuntimeLookup, IndexedAndWalkingDriversAnswerAlikeAcrossEnterRuntime) {
  constexpr int kSteps = 400;
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sequence sequence(seed);
    sequence.Boot();
    sequence.Run(kSteps);
    // The tallies were kept current by the writes, not measured afresh, on most steps (a
    // reclaim drops them until the next measure).
    EXPECT_GT(sequence.Held(), kSteps / 2);
  }
}

} // namespace
