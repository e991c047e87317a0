// The variable SMI handler, driven as the firmware drives it: the handler registered with the
// SMST, requests placed in communication buffers in host memory (each in a heap block that
// ends where the buffer ends, so AddressSanitizer sees any access past it) at every start
// alignment, and SMIs raised through the emulated firmware over a flash-backed store.
#include "driver/smi_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "driver/smi_buffer.h"
#include "efi/guids.h"
#include "efi/le.h"
#include "host/emulated_firmware.h"
#include "services/get_variable.h"
#include "services/lock_list.h"
#include "services/query_variable_info.h"
#include "services/service_state.h"
#include "services/set_variable.h"
#include "smm/environment.h"
#include "smm/memory.h"
#include "store/name_index.h"
#include "tests/flash_store_fixture.h"
#include "tests/smi_requests.h"
#include "tests/status_check.h"
#include "tests/store_checks.h"
#include "tests/variable_io.h"

using testkit::Bytes;
using testkit::kTestVendor;
using testkit::ReadVariable;
using namespace testkit::smi;

namespace {

constexpr EFI_GUID kOtherVendor = {0x99999999, 0x8888, 0x7777, {6, 6, 5, 5, 4, 4, 3, 3}};

// Start-up registers the handler and allocates the lock list; the requests reach the handler
// through the booted firmware's SMI dispatch.
class SmiHandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(EFI_ERROR(store_.Boot()));
    ASSERT_NE(Services().LockList, nullptr);
  }
  void TearDown() override { ResetDriverState(); }

  // Raises the SMI over `request` placed at `misalignment`, with CommBufferSize `size`
  // (default: the whole buffer). Returns the request bytes as they stand afterwards, and
  // checks what every command must keep to: the skipped bytes untouched, no SMRAM kept.
  Bytes Send(const Bytes &request, unsigned misalignment = 0,
             std::optional<UINTN> size = std::nullopt) {
    CommBuffer buffer(request, misalignment);
    UINTN commSize = size.value_or(buffer.Size());
    const std::size_t live = Firmware().LiveSmramAllocations();
    EXPECT_EQ(Firmware().RaiseSmi(PRIVATE_VARIABLE_PROTOCOL_GUID, buffer.Start(), &commSize),
              EFI_SUCCESS);
    EXPECT_EQ(Firmware().LiveSmramAllocations(), live) << "a pool copy was kept";
    EXPECT_TRUE(buffer.SkippedBytesUntouched());
    return buffer.Request();
  }
  EFI_STATUS SendStatus(const Bytes &request, unsigned misalignment = 0) {
    return StatusOf(Send(request, misalignment));
  }
  UINT64 LockCount() const { return ReadU64(Services().LockList + 16); }

  // The firmware of the last boot.
  EmulatedFirmware &Firmware() { return store_.Firmware(); }
  testkit::FlashStore store_;
};

TEST_F(SmiHandlerTest, EveryCommandReadsItsRequestFromTheNextMultipleOfEight) {
  for (unsigned m = 0; m < 8; ++m) {
    SCOPED_TRACE("misalignment " + std::to_string(m));
    const std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'0' + m));
    const std::string value = "value-" + std::to_string(m);

    const Bytes set = SetRequest(name, value);
    const Bytes setReply = Send(set, m);
    EXPECT_STATUS(StatusOf(setReply), EFI_SUCCESS);
    EXPECT_EQ(Body(setReply), Body(set)) << "SetVariable writes back only its status";
    EXPECT_EQ(ReadVariable(name.c_str()), value);

    const Bytes get = Send(GetRequest(name, value.size()), m);
    ASSERT_STATUS(StatusOf(get), EFI_SUCCESS);
    EXPECT_EQ(ReadU32(get.data() + VARIABLE_REQUEST_ATTRIBUTES), kNv);
    EXPECT_EQ(ReadU64(get.data() + VARIABLE_REQUEST_DATA_SIZE), value.size());
    const UINT64 dataAt = VARIABLE_REQUEST_HEADER_SIZE + 2 * (name.size() + 1);
    EXPECT_EQ(std::string(get.begin() + dataAt, get.end()), value);

    const Bytes next = Send(NextNameRequest(u"", 64, kTestVendor), m);
    EXPECT_STATUS(StatusOf(next), EFI_SUCCESS);
    EXPECT_EQ(NameAt(next, NAME_REQUEST_HEADER_SIZE), u"Var0") << "the first variable";

    const Bytes query = Send(QueryRequest(kNv), m);
    EXPECT_STATUS(StatusOf(query), EFI_SUCCESS);
    EXPECT_EQ(ReadU64(query.data() + QUERY_REQUEST_MAXIMUM_STORAGE_SIZE), store_.Main().Length);

    EXPECT_STATUS(SendStatus(LockRequest(name), m), EFI_SUCCESS);
    EXPECT_EQ(LockCount(), m + 1);
  }
}

TEST_F(SmiHandlerTest, GetVariableAnswersStraightIntoTheRequest) {
  ASSERT_STATUS(SendStatus(SetRequest(u"Boot", "abcdef")), EFI_SUCCESS);

  // Room for the data: status, attributes (bytes 28-31 left alone), size and data.
  Bytes request = GetRequest(u"Boot", 6);
  std::memset(request.data() + VARIABLE_REQUEST_ATTRIBUTES, 0xAB, 8);
  Bytes reply = Send(request);
  EXPECT_STATUS(StatusOf(reply), EFI_SUCCESS);
  EXPECT_EQ(ReadU32(reply.data() + VARIABLE_REQUEST_ATTRIBUTES), kNv);
  EXPECT_EQ(ReadU32(reply.data() + VARIABLE_REQUEST_ATTRIBUTES + 4), 0xABABABABu);
  EXPECT_EQ(std::string(reply.end() - 6, reply.end()), "abcdef");

  // Too little room: the attributes and the needed size come back and the data area is left
  // as it was.
  reply = Send(GetRequest(u"Boot", 3));
  EXPECT_STATUS(StatusOf(reply), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ReadU32(reply.data() + VARIABLE_REQUEST_ATTRIBUTES), kNv);
  EXPECT_EQ(ReadU64(reply.data() + VARIABLE_REQUEST_DATA_SIZE), 6u);
  EXPECT_EQ(Bytes(reply.end() - 3, reply.end()), Bytes(3, 0));

  // No room at all: GetVariable gets a null data pointer.
  reply = Send(GetRequest(u"Boot", 0));
  EXPECT_STATUS(StatusOf(reply), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ReadU64(reply.data() + VARIABLE_REQUEST_DATA_SIZE), 6u);

  // Not found: the size goes back as it was sent, the attribute field is left alone.
  request = GetRequest(u"Missing", 8);
  std::memset(request.data() + VARIABLE_REQUEST_ATTRIBUTES, 0xAB, 8);
  reply = Send(request);
  EXPECT_STATUS(StatusOf(reply), EFI_NOT_FOUND);
  EXPECT_EQ(Body(reply), Body(request));
  // The empty name (NameSize 2) with DataSize 0 reaches GetVariable, which finds nothing.
  EXPECT_STATUS(SendStatus(GetRequest(u"", 0)), EFI_NOT_FOUND);
  // A GUID from the request's header.
  EXPECT_STATUS(
      SendStatus(VariableRequest(SMI_GET_VARIABLE, Name(u"Boot"), 0, {}, 8, EFI_GLOBAL_VARIABLE)),
      EFI_NOT_FOUND);
}

TEST_F(SmiHandlerTest, SetVariableCreatesUpdatesAndDeletes) {
  EXPECT_STATUS(SendStatus(SetRequest(u"Item", "one")), EFI_SUCCESS);
  EXPECT_STATUS(SendStatus(SetRequest(u"Item", "two")), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Item"), "two");
  EXPECT_STATUS(SendStatus(SetRequest(u"Volatile", "v", 0x06)), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(ReadVariable(u"Volatile", &attributes), "v");
  EXPECT_EQ(attributes, 0x06u);
  // DataSize 0: PrivateSetVariable gets no data, which deletes.
  EXPECT_STATUS(SendStatus(SetRequest(u"Item", "")), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Item"), testkit::Missing());
  // The services' refusals come back as they are.
  EXPECT_STATUS(SendStatus(SetRequest(u"", "x")), EFI_INVALID_PARAMETER);
  EXPECT_STATUS(SendStatus(SetRequest(u"Bad", "x", 0x04)), EFI_INVALID_PARAMETER); // RT without BS
}

TEST_F(SmiHandlerTest, GetNextVariableNameListsEveryVariableOnce) {
  const std::set<std::u16string> names = {u"A", u"Bee", u"Longer name", u"Vol"};
  for (const auto &name : names) {
    ASSERT_STATUS(SendStatus(SetRequest(name, "x", name == u"Vol" ? 0x06 : kNv)), EFI_SUCCESS);
  }
  std::set<std::u16string> listed;
  std::u16string previous;
  EFI_GUID guid{};
  for (int i = 0; i < 10; ++i) {
    const Bytes reply = Send(NextNameRequest(previous, 64, guid), i % 8);
    if (StatusOf(reply) == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_STATUS(StatusOf(reply), EFI_SUCCESS);
    previous = NameAt(reply, NAME_REQUEST_HEADER_SIZE);
    std::memcpy(&guid, reply.data() + NAME_REQUEST_GUID, sizeof(guid));
    EXPECT_EQ(ReadU64(reply.data() + NAME_REQUEST_NAME_SIZE), 2 * (previous.size() + 1));
    if (testkit::IsStartUpVariable(previous, guid)) {
      continue;
    }
    EXPECT_EQ(guid, kTestVendor);
    EXPECT_TRUE(listed.insert(previous).second) << "listed twice";
  }
  EXPECT_EQ(listed, names);
}

TEST_F(SmiHandlerTest, GetNextVariableNameReportsTheRoomItNeeds) {
  ASSERT_STATUS(SendStatus(SetRequest(u"Longer name", "x")), EFI_SUCCESS);
  const Bytes request = NextNameRequest(u"", 6, kTestVendor);
  const Bytes reply = Send(request);
  EXPECT_STATUS(StatusOf(reply), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ReadU64(reply.data() + NAME_REQUEST_NAME_SIZE), 24u);
  EXPECT_EQ(Bytes(reply.begin() + NAME_REQUEST_GUID, reply.end()),
            Bytes(request.begin() + NAME_REQUEST_GUID, request.end()))
      << "name and GUID unchanged";

  // An odd NameSize is accepted: 25 bytes hold the 24-byte name.
  const Bytes odd = Send(NextNameRequest(u"", 25, kTestVendor));
  EXPECT_STATUS(StatusOf(odd), EFI_SUCCESS);
  EXPECT_EQ(NameAt(odd, NAME_REQUEST_HEADER_SIZE), u"Longer name");
  EXPECT_EQ(ReadU64(odd.data() + NAME_REQUEST_NAME_SIZE), 24u);
}

TEST_F(SmiHandlerTest, QueryVariableInfoAnswersWhatTheServiceAnswers) {
  ASSERT_STATUS(SendStatus(SetRequest(u"Item", std::string(100, 'x'))), EFI_SUCCESS);
  for (UINT32 attributes : {kNv, 0x06u}) {
    UINT64 maximum = 0;
    UINT64 remaining = 0;
    UINT64 largest = 0;
    ASSERT_EQ(QueryVariableInfo(attributes, &maximum, &remaining, &largest), EFI_SUCCESS);
    Bytes request = QueryRequest(attributes);
    request[12] = 0xFF; // bytes 12-15 are ignored
    const Bytes reply = Send(request);
    EXPECT_STATUS(StatusOf(reply), EFI_SUCCESS);
    EXPECT_EQ(ReadU64(reply.data() + QUERY_REQUEST_MAXIMUM_STORAGE_SIZE), maximum);
    EXPECT_EQ(ReadU64(reply.data() + QUERY_REQUEST_REMAINING_STORAGE_SIZE), remaining);
    EXPECT_EQ(ReadU64(reply.data() + QUERY_REQUEST_MAXIMUM_VARIABLE_SIZE), largest);
  }
  // The service's refusal leaves the output fields alone.
  const Bytes refused = Send(QueryRequest(0));
  EXPECT_STATUS(StatusOf(refused), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Body(refused), Body(QueryRequest(0)));
}

// Requests that break a size or termination rule: EFI_INVALID_PARAMETER, nothing else
// written, no state changed, no SMRAM kept (Send checks that).
TEST_F(SmiHandlerTest, RequestsBreakingASizeOrTerminationRuleAreRefused) {
  struct Case {
    std::string what;
    Bytes request;
  };
  std::vector<Case> cases;
  for (UINT64 code : {SMI_GET_VARIABLE, SMI_SET_VARIABLE}) {
    const std::string command = code == SMI_GET_VARIABLE ? "get: " : "set: ";
    const Bytes name = Name(u"Item");
    const Bytes good = VariableRequest(code, name, kNv, Text("data"));
    Bytes c = Bytes(good.begin(), good.begin() + VARIABLE_REQUEST_HEADER_SIZE);
    PutU64(c, VARIABLE_REQUEST_NAME_SIZE, 0);
    PutU64(c, VARIABLE_REQUEST_DATA_SIZE, 0);
    cases.push_back({command + "header alone (48 bytes)", c});
    c = good;
    PutU64(c, VARIABLE_REQUEST_NAME_SIZE, 0);
    PutU64(c, VARIABLE_REQUEST_DATA_SIZE, name.size() + 4);
    cases.push_back({command + "NameSize 0", c});
    c = good;
    PutU64(c, VARIABLE_REQUEST_NAME_SIZE, name.size() - 1);
    PutU64(c, VARIABLE_REQUEST_DATA_SIZE, 5);
    cases.push_back({command + "odd NameSize", c});
    c = good;
    PutU64(c, VARIABLE_REQUEST_NAME_SIZE, name.size() + 6);
    PutU64(c, VARIABLE_REQUEST_DATA_SIZE, 0);
    cases.push_back({command + "NameSize past the request", c});
    c = good;
    PutU64(c, VARIABLE_REQUEST_DATA_SIZE, 5);
    cases.push_back({command + "DataSize one more than the request holds", c});
    c = good;
    PutU64(c, VARIABLE_REQUEST_DATA_SIZE, 3);
    cases.push_back({command + "DataSize one less than the request holds", c});
    c = good;
    PutU64(c, VARIABLE_REQUEST_NAME_SIZE, ~UINT64{0} - 15);
    PutU64(c, VARIABLE_REQUEST_DATA_SIZE, name.size() + 4 + 16);
    cases.push_back({command + "NameSize + DataSize wrapping round to the request size", c});
    c = good;
    PutU64(c, VARIABLE_REQUEST_DATA_SIZE, ~UINT64{0} - 3);
    cases.push_back({command + "DataSize near 2^64", c});
    c = good;
    c[VARIABLE_REQUEST_HEADER_SIZE + name.size() - 2] = 'x';
    cases.push_back({command + "name without its terminator", c});
    c = VariableRequest(code, Bytes{0, 0, 'B', 0}, kNv, Text("data"));
    cases.push_back({command + "name whose last character is not 0", c});
  }
  for (UINT64 code : {SMI_GET_NEXT_VARIABLE_NAME, SMI_LOCK_VARIABLE}) {
    const std::string command = code == SMI_LOCK_VARIABLE ? "lock: " : "next: ";
    const Bytes good = NameRequest(code, Name(u"Item"));
    Bytes c = Bytes(good.begin(), good.begin() + NAME_REQUEST_HEADER_SIZE);
    PutU64(c, NAME_REQUEST_NAME_SIZE, 0);
    cases.push_back({command + "header alone (32 bytes)", c});
    c = good;
    PutU64(c, NAME_REQUEST_NAME_SIZE, 8);
    cases.push_back({command + "NameSize below the name field", c});
    c = good;
    PutU64(c, NAME_REQUEST_NAME_SIZE, 12);
    cases.push_back({command + "NameSize past the request", c});
    c = NameRequest(code, Bytes{0});
    cases.push_back({command + "NameSize 1", c});
    c = NameRequest(code, Bytes{'I', 0, 't', 0, 'e', 0});
    cases.push_back({command + "name without any terminator", c});
  }
  cases.push_back({"lock: odd NameSize", NameRequest(SMI_LOCK_VARIABLE, Bytes{0, 0, 0})});
  cases.push_back({"lock: name whose last character is not 0",
                   NameRequest(SMI_LOCK_VARIABLE, Bytes{0, 0, 'B', 0})});
  cases.push_back({"query: 48 bytes", QueryRequest(kNv, 48)});
  cases.push_back({"query: 32 bytes", QueryRequest(kNv, 32)});
  cases.push_back({"query: the code alone", CodeOnly(SMI_QUERY_VARIABLE_INFO)});
  cases.push_back({"enter runtime: 16 bytes", CodeOnly(SMI_ENTER_RUNTIME, 16)});
  cases.push_back({"no such command", CodeOnly(SMI_ENTER_RUNTIME + 1, 64)});
  cases.push_back({"command code 0", CodeOnly(0, 64)});

  for (const Case &c : cases) {
    const Bytes reply = Send(c.request);
    EXPECT_STATUS(StatusOf(reply), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(Body(reply), Body(c.request)) << c.what << ": wrote more than its status";
  }
  EXPECT_EQ(ReadVariable(u"Item"), testkit::Missing());
  EXPECT_EQ(LockCount(), 0u);
  EXPECT_EQ(Services().RuntimeMode, 0);
}

TEST_F(SmiHandlerTest, ANameWithoutTerminatorIsCheckedInItsCopyAndLeavesNoSmram) {
  Bytes request = SetRequest(u"Item", "data");
  request[VARIABLE_REQUEST_HEADER_SIZE + 8] = 'x'; // the terminator's low byte
  const std::uint64_t calls = Firmware().SmramAllocationCalls();
  EXPECT_STATUS(SendStatus(request), EFI_INVALID_PARAMETER); // Send checks that nothing is kept
  EXPECT_EQ(Firmware().SmramAllocationCalls(), calls + 1) << "the name was copied, then refused";
}

// Buffers the handler must leave untouched: the command code stays in place.
TEST_F(SmiHandlerTest, BuffersThatAreNotAcceptableAreLeftUntouched) {
  const Bytes request = SetRequest(u"Item", "data");
  auto expectUntouched = [&](const char *what, void *buffer, UINTN size, const Bytes &before) {
    UINTN commSize = size;
    EXPECT_EQ(VariableSmiHandler(nullptr, nullptr, buffer, &commSize), EFI_SUCCESS) << what;
    EXPECT_EQ(Bytes(static_cast<UINT8 *>(buffer), static_cast<UINT8 *>(buffer) + before.size()),
              before)
        << what;
    EXPECT_EQ(commSize, size) << what;
  };

  // Inside SMRAM.
  void *smram = SmramAllocate(request.size());
  ASSERT_NE(smram, nullptr);
  std::memcpy(smram, request.data(), request.size());
  expectUntouched("inside SMRAM", smram, request.size(), request);
  RoutedFree(smram);

  // Refused by the platform's check.
  CommBuffer refused(request, 0);
  Firmware().ForceStatus(FirmwareService::ValidateBuffer, EFI_ACCESS_DENIED);
  expectUntouched("refused by the check", refused.Start(), refused.Size(), request);
  Firmware().ClearForcedStatus(FirmwareService::ValidateBuffer);

  // No buffer-validation protocol found at start-up.
  CommBuffer unchecked(request, 0);
  BUFFER_VALIDATION_PROTOCOL *validation = Environment().BufferValidation;
  Environment().BufferValidation = nullptr;
  expectUntouched("no validation protocol", unchecked.Start(), unchecked.Size(), request);
  Environment().BufferValidation = validation;

  // Too small before or after alignment.
  const Bytes code = CodeOnly(SMI_QUERY_VARIABLE_INFO);
  CommBuffer seven(code, 0);
  expectUntouched("7 bytes", seven.Start(), 7, code);
  CommBuffer shrunk(CodeOnly(SMI_QUERY_VARIABLE_INFO), 1); // 7 bytes skipped, 8 more
  const Bytes shrunkBefore(shrunk.Start(), shrunk.Start() + shrunk.Size());
  expectUntouched("7 bytes once aligned", shrunk.Start(), shrunk.Size() - 1, shrunkBefore);
  // ... while 8 bytes once aligned are a request (a QueryVariableInfo of the wrong size).
  UINTN eight = shrunk.Size();
  EXPECT_EQ(VariableSmiHandler(nullptr, nullptr, shrunk.Start(), &eight), EFI_SUCCESS);
  EXPECT_STATUS(StatusOf(shrunk.Request()), EFI_INVALID_PARAMETER);

  // No buffer or no size at all.
  UINTN size = 64;
  EXPECT_EQ(VariableSmiHandler(nullptr, nullptr, nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(VariableSmiHandler(nullptr, nullptr, refused.Start(), nullptr), EFI_SUCCESS);
  EXPECT_STATUS(StatusOf(refused.Request()), SMI_SET_VARIABLE);

  EXPECT_EQ(ReadVariable(u"Item"), testkit::Missing());
}

TEST_F(SmiHandlerTest, OnlyTheSizeGivenIsTheRequest) {
  // The caller's buffer is larger than the size it passes: the request is the prefix, and a
  // request that would need more than that prefix is refused.
  Bytes request = SetRequest(u"Item", "data");
  const UINTN exact = request.size();
  request.resize(exact + 16, 0x5A);
  Bytes reply = Send(request, 0, exact);
  EXPECT_STATUS(StatusOf(reply), EFI_SUCCESS);
  EXPECT_EQ(Bytes(reply.begin() + exact, reply.end()), Bytes(16, 0x5A));
  reply = Send(request, 3, 5 + exact - 1); // 5 skipped bytes, one byte short
  EXPECT_STATUS(StatusOf(reply), EFI_INVALID_PARAMETER);
}

// Every SMRAM allocation a command makes is made to fail in turn: the command answers
// EFI_OUT_OF_RESOURCES, keeps no SMRAM and has no effect; with no failure it succeeds.
TEST_F(SmiHandlerTest, EachAllocationOfEachCommandCanFail) {
  ASSERT_STATUS(SendStatus(SetRequest(u"Item", "old")), EFI_SUCCESS);
  struct Case {
    const char *what;
    Bytes request;
    std::uint64_t allocations;
    std::function<bool()> unchanged; // true while the command has had no effect
  };
  const Case cases[] = {
      {"get", GetRequest(u"Item", 3), 1, [] { return true; }},
      {"next", NextNameRequest(u"", 16, kTestVendor), 1, [] { return true; }},
      {"set with data", SetRequest(u"Item", "new"), 2,
       [this] { return ReadVariable(u"Item") == "old"; }},
      {"set without data (delete)", SetRequest(u"Item", ""), 1,
       [this] { return ReadVariable(u"Item") == "new"; }},
      {"lock", LockRequest(u"Item"), 1, [this] { return LockCount() == 0; }},
      {"query", QueryRequest(kNv), 0, [] { return true; }},
      {"enter runtime (last: it changes the rules)", CodeOnly(SMI_ENTER_RUNTIME), 0,
       [] { return true; }},
  };
  for (const Case &c : cases) {
    for (std::uint64_t n = 1; n <= c.allocations; ++n) {
      Firmware().FailSmramAllocation(n);
      EXPECT_STATUS(SendStatus(c.request), EFI_OUT_OF_RESOURCES) << c.what << ", allocation " << n;
      Firmware().FailSmramAllocation(0);
      EXPECT_TRUE(c.unchanged()) << c.what << ", allocation " << n;
    }
    // The count of allocations is right: one more failure point would not be reached.
    const std::uint64_t before = Firmware().SmramAllocationCalls();
    EXPECT_FALSE(EFI_ERROR(SendStatus(c.request))) << c.what;
    EXPECT_EQ(Firmware().SmramAllocationCalls() - before, c.allocations) << c.what;
  }
  EXPECT_EQ(ReadVariable(u"Item"), testkit::Missing()) << "deleted at last";
}

TEST_F(SmiHandlerTest, LockRequestsAreTakenUntilReadyToLockAndEnforcedAfter) {
  ASSERT_STATUS(SendStatus(SetRequest(u"Locked", "1")), EFI_SUCCESS);
  EXPECT_STATUS(SendStatus(LockRequest(u"Locked")), EFI_SUCCESS);
  EXPECT_STATUS(SendStatus(LockRequest(u"Locked")), EFI_SUCCESS) << "a repeat adds a second entry";
  EXPECT_EQ(LockCount(), 2u);
  EXPECT_STATUS(SendStatus(LockRequest(u"")), EFI_INVALID_PARAMETER) << "the empty name";
  EXPECT_STATUS(SendStatus(SetRequest(u"Locked", "2")), EFI_SUCCESS) << "not enforced yet";

  Services().ReadyToLock = 1;
  EXPECT_STATUS(SendStatus(LockRequest(u"Other")), EFI_ACCESS_DENIED);
  EXPECT_EQ(LockCount(), 2u);
  EXPECT_STATUS(SendStatus(SetRequest(u"Locked", "3")), EFI_WRITE_PROTECTED);
  EXPECT_STATUS(SendStatus(SetRequest(u"Locked", "")), EFI_WRITE_PROTECTED) << "nor deleted";
  EXPECT_EQ(ReadVariable(u"Locked"), "2");
  // Another GUID is another variable; SMM callers are not bound by the list.
  EXPECT_STATUS(SendStatus(VariableRequest(SMI_SET_VARIABLE, Name(u"Locked"), kNv, Text("x"),
                                           std::nullopt, kOtherVendor)),
                EFI_SUCCESS);
  EXPECT_EQ(SmmSetVariable(u"Locked", &kTestVendor, kNv, 1, "4"), EFI_SUCCESS);
  EXPECT_EQ(ReadVariable(u"Locked"), "4");
}

// The enter-runtime command under both platform choices: by default the index stays on and
// keeps answering; with STORE_CONFIG_RUNTIME_WALK it is switched off for good. Either way the
// boot-time variables are hidden and the answers are the same.
TEST_F(SmiHandlerTest, EnterRuntimeKeepsOrSwitchesOffTheIndexAndHidesBootTimeVariables) {
  struct Case {
    const char *what;
    UINT32 config;
    bool indexAfter;
  };
  for (const Case &c : {Case{"default: the index stays on", 0, true},
                        Case{"runtime walk: off for good", STORE_CONFIG_RUNTIME_WALK, false}}) {
    SCOPED_TRACE(c.what);
    TearDown(); // each case boots a driver of its own over the flash as it stands
    SetUp();
    StoreEngine().StoreConfig |= c.config;
    ASSERT_STATUS(SendStatus(SetRequest(u"BootOnly", "b", 0x03)), EFI_SUCCESS);
    ASSERT_STATUS(SendStatus(SetRequest(u"Runtime", "r")), EFI_SUCCESS);
    ASSERT_STATUS(SendStatus(CodeOnly(SMI_ENTER_RUNTIME, 16)), EFI_INVALID_PARAMETER);
    ASSERT_EQ(Services().RuntimeMode, 0);
    const bool indexBefore = IndexEnabled(); // on in the indexed run of the tests

    EXPECT_STATUS(SendStatus(CodeOnly(SMI_ENTER_RUNTIME)), EFI_SUCCESS);
    EXPECT_EQ(Services().RuntimeMode, 1);
    EXPECT_EQ(IndexState().SwitchedOff, !c.indexAfter);
    EXPECT_EQ(IndexEnabled(), indexBefore && c.indexAfter);
    if (!c.indexAfter) {
      std::vector<UINT8> pool(INDEX_POOL_SIZE);
      IndexEnable(pool.data(), pool.size());
      EXPECT_FALSE(IndexEnabled()) << "off for good";
    }

    EXPECT_STATUS(SendStatus(GetRequest(u"BootOnly", 1)), EFI_NOT_FOUND);
    EXPECT_STATUS(SendStatus(GetRequest(u"Runtime", 1)), EFI_SUCCESS);
    const Bytes next = Send(NextNameRequest(u"", 64, kTestVendor));
    EXPECT_STATUS(StatusOf(next), EFI_SUCCESS);
    EXPECT_EQ(NameAt(next, NAME_REQUEST_HEADER_SIZE), u"Runtime");
    EXPECT_STATUS(SendStatus(SetRequest(u"Volatile", "v", 0x06)), EFI_INVALID_PARAMETER);
    EXPECT_STATUS(SendStatus(SetRequest(u"Runtime", "r2")), EFI_SUCCESS);
    EXPECT_EQ(ReadVariable(u"Runtime"), "r2");
    EXPECT_STATUS(SendStatus(SetRequest(u"Runtime", "")), EFI_SUCCESS) << "deleted at runtime";
    EXPECT_STATUS(SendStatus(GetRequest(u"Runtime", 1)), EFI_NOT_FOUND);
    EXPECT_STATUS(SendStatus(CodeOnly(SMI_ENTER_RUNTIME)), EFI_SUCCESS)
        << "a repeat changes nothing";
    EXPECT_EQ(Services().RuntimeMode, 1);
    EXPECT_EQ(IndexEnabled(), indexBefore && c.indexAfter);
  }
}

} // namespace
