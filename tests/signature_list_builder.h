// Builds EFI_SIGNATURE_LIST buffers for tests: one list of a type with entries of one size,
// and buffers of several lists back to back.
#pragma once

#include <cstdint>
#include <vector>

#include "efi/types.h"
#include "tests/store_image_builder.h"

namespace testkit {

inline constexpr EFI_GUID kOwnerA = {0xA0A0A0A0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kOwnerB = {0xB0B0B0B0, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

struct SignatureListFields {
  EFI_GUID type;
  std::vector<Bytes> entries;      // the data of each entry; all of one size
  EFI_GUID owner = kOwnerA;        // the owner of every entry
  Bytes header = {};               // SignatureHeader bytes (SignatureHeaderSize)
  std::uint32_t signatureSize = 0; // 0: 16 + the size of the first entry's data
  std::uint32_t listSize = 0;      // 0: the size the list really has
};

// One list, laid out field by field; sizes can be overridden to build malformed lists.
Bytes SignatureList(const SignatureListFields &fields);

// Lists back to back.
Bytes Concat(std::initializer_list<Bytes> parts);

// Entry data of n bytes, every byte `fill`.
inline Bytes Filled(std::size_t n, std::uint8_t fill) {
  return Bytes(n, fill);
}

} // namespace testkit
