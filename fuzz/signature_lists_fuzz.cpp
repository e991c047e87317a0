// Runs the payload checks of the key variables over arbitrary bytes: ValidateSignatureLists
// over an append's payload, then FilterKnownSignatures against arbitrary stored lists. Both
// buffers are exact-size heap copies, so any access outside them is caught. Invariants: the
// filtered data never grows; when the payload was a whole, valid sequence of lists, what is
// left is one too, and every entry left was in the payload, in a list of the same type and
// entry size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "auth/signature_lists.h"
#include "driver/driver_state.h"
#include "host/emulated_firmware.h"
#include "tests/environment_boot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// (type, entry size, owner and data) of one entry.
using Entry = std::tuple<Bytes, UINT32, Bytes>;

// The entries of a buffer that is a whole sequence of lists; false when it is not one.
bool EntriesOf(const Bytes &buffer, std::set<Entry> *entries) {
  UINT64 offset = 0;
  SignatureListView list;
  while (offset < buffer.size() &&
         ReadSignatureList(buffer.data() + offset, buffer.size() - offset, &list)) {
    const Bytes type(list.Start, list.Start + 16);
    for (UINT64 i = 0; i < list.EntryCount; ++i) {
      const UINT8 *entry = list.Entries + i * list.SignatureSize;
      entries->insert({type, list.SignatureSize, Bytes(entry, entry + list.SignatureSize)});
    }
    offset += list.ListSize;
  }
  return offset == buffer.size();
}

// The block pool the certificate reader allocates from, created once.
void BootOnce() {
  static std::unique_ptr<EmulatedFirmware> firmware;
  if (!firmware) {
    firmware = std::make_unique<EmulatedFirmware>();
    if (EFI_ERROR(testkit::BootEnvironment(*firmware))) {
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  BootOnce();
  const std::size_t split = std::min<std::size_t>(size - 2, (input[0] << 8 | input[1]));
  Bytes payload(input + 2, input + 2 + split);
  const Bytes stored(input + 2 + split, input + size);

  const EFI_STATUS validated = ValidateSignatureLists(payload.data(), payload.size());
  std::set<Entry> before;
  const bool whole = !EFI_ERROR(validated) && EntriesOf(payload, &before);

  UINT64 length = payload.size();
  const EFI_STATUS filtered =
      FilterKnownSignatures(payload.data(), &length, stored.data(), stored.size());
  if (length > payload.size() ||
      (filtered == EFI_ALREADY_STARTED) != (length == 0 && !stored.empty())) {
    std::abort();
  }
  if (whole) {
    payload.resize(length);
    std::set<Entry> after;
    if (!EntriesOf(payload, &after)) {
      std::abort(); // the filter broke the list structure
    }
    for (const Entry &entry : after) {
      if (before.count(entry) == 0) {
        std::abort(); // an entry that was not in the payload
      }
    }
  }
  return 0;
}
