// Builds benchmark stores with the test-side image builder and boots them the way firmware
// boots the driver: the image in the active area of a flash part model, the emulated machine
// around it (the store HOB, the flash window, the flash locator and the sibling driver), and
// DriverEntry.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "host/flash_part.h"
#include "machine/image_store.h"
#include "services/set_variable.h"
#include "store/name_index.h"
#include "tests/driver_machine.h"
#include "tests/store_image_builder.h"

namespace bench {

inline std::u16string NumberedName(int i) {
  const std::string digits = "Var" + std::to_string(i);
  return std::u16string(digits.begin(), digits.end());
}

// A main store of `count` variables named Var0..Var{count-1} with 16 bytes of data each,
// followed by the volatile store; with `indexed`, the name index start-up turned on stays on.
class BenchStore {
public:
  static constexpr UINT64 kArea = 0x40000;

  BenchStore(int count, bool indexed)
      : machine_(std::make_unique<FlashPart>(testkit::DriverMachine::kBase, Build(count)), kArea,
                 false) {
    booted_ = !EFI_ERROR(machine_.Boot());
    if (!indexed) {
      IndexState() = NameIndexState{};
    }
  }
  // False when start-up failed (a benchmark then reports an error).
  bool Booted() const { return booted_; }

  // The main store image of `count` variables (kArea bytes with its area header).
  static std::vector<UINT8> Build(int count) {
    testkit::StoreImage image = testkit::MainStoreImage(kArea);
    const UINT8 guid = image.AddGuid(testkit::kTestVendor);
    for (int i = 0; i < count; ++i) {
      image.Append(testkit::RecordBuilder::Full(NumberedName(i), guid)
                       .Data(std::string(16, static_cast<char>('a' + i % 26))));
    }
    return image.bytes();
  }

private:
  testkit::DriverMachine machine_;
  // The benchmarks call the engine themselves: the machine is bound for the store's life.
  testkit::DriverMachine::CallScope bound_{&machine_};
  bool booted_ = false;
};

// An image session whose machine stays bound for as long as it lives, so that a benchmark can
// call the driver's functions directly (SetVariablePipeline, GetVariable) between its
// requests. The binding is released before the session.
class BoundSession {
public:
  BoundSession() = default;
  explicit BoundSession(std::unique_ptr<ImageSession> session)
      : session_(std::move(session)),
        bound_(std::make_unique<DriverMachine::CallScope>(&session_->Machine())) {}
  BoundSession(BoundSession &&) = default;
  BoundSession &operator=(BoundSession &&other) {
    bound_.reset();
    session_ = std::move(other.session_);
    bound_ = std::move(other.bound_);
    return *this;
  }
  ~BoundSession() { bound_.reset(); }
  void reset() {
    bound_.reset();
    session_.reset();
  }
  ImageSession *operator->() const { return session_.get(); }
  ImageSession &operator*() const { return *session_; }
  bool operator==(std::nullptr_t) const { return session_ == nullptr; }

private:
  std::unique_ptr<ImageSession> session_;
  std::unique_ptr<DriverMachine::CallScope> bound_;
};

// A booted session over a fresh image of `area` bytes (two areas with `backup`) holding
// Var0..Var{count-1} under `vendor` with `attributes`, the data of variable i being data(i),
// written through SetVariable. Null, after reporting to `state`, when that fails.
template <typename Data>
BoundSession SessionHolding(benchmark::State &state, int count, const EFI_GUID &vendor,
                            UINT32 attributes, UINT64 area, bool backup, Data data) {
  BoundSession session(ImageSession::Fresh(area, backup));
  if (EFI_ERROR(session->Boot({0, true}))) {
    state.SkipWithError("the image session did not boot");
    return {};
  }
  for (int i = 0; i < count; ++i) {
    const std::u16string name = NumberedName(i);
    const auto bytes = data(static_cast<std::uint64_t>(i));
    if (SetVariablePipeline(name.c_str(), &vendor, attributes, bytes.size(), bytes.data()) !=
        EFI_SUCCESS) {
      state.SkipWithError("setting up the variables failed");
      return {};
    }
  }
  return session;
}

} // namespace bench
