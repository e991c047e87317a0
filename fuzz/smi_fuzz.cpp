// Feeds sequences of SMI communication buffers to the variable SMI handler of a driver
// booted once over a fresh store, as code outside SMM would send them, and aborts when a
// command leaks SMRAM or a scratch slice, or leaves the store unreadable.
//
// Input: records of [placement byte: the buffer's start address modulo 8 in its low three
// bits] [length, 16-bit little-endian] [that many buffer bytes]; a record cut short by the end
// of the input takes what is left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/smi_handler.h"
#include "host/emulated_firmware.h"
#include "machine/image_store.h"
#include "tests/store_checks.h"

namespace {

ImageSession &Session() {
  static ImageSession *session = [] {
    ImageSession *booted = ImageSession::Fresh(0x10000, true).release();
    if (EFI_ERROR(booted->Boot({0, true}))) {
      std::fprintf(stderr, "smi fuzz: the store did not boot\n");
      std::abort();
    }
    return booted;
  }();
  return *session;
}

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "smi fuzz: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The handler and the read-back are called directly: the session's machine stays bound for
  // the life of the process.
  static const DriverMachine::CallScope bound(&Session().Machine());
  const EmulatedFirmware *firmware = &Session().Machine().Firmware();
  std::size_t at = 0;
  while (at < size) {
    const std::size_t placement = data[at] & 7;
    std::size_t length = 0;
    if (at + 3 <= size) {
      length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
      at += 3;
    } else {
      at = size;
    }
    length = length < size - at ? length : size - at;
    // The buffer ends where its allocation ends, so that a read or write past it is caught.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[placement + length + 1]);
    std::uint8_t *buffer = block.get() + placement;
    std::memcpy(buffer, data + at, length);
    at += length;

    const std::size_t allocations = firmware->LiveSmramAllocations();
    const std::size_t bytes = firmware->LiveSmramBytes();
    UINTN commSize = length;
    VariableSmiHandler(nullptr, nullptr, buffer, &commSize);
    if (firmware->LiveSmramAllocations() != allocations || firmware->LiveSmramBytes() != bytes) {
      Fail("a command left SMRAM allocated");
    }
    if (!testkit::NoScratchSliceInUse()) {
      Fail("a command left a scratch slice taken");
    }
    for (const auto &[key, value] : testkit::ReadAll()) {
      if (key.name == u"<error>") {
        std::fprintf(stderr, "smi fuzz: the store no longer reads back: %s\n", value.data.c_str());
        std::abort();
      }
    }
  }
  return 0;
}
