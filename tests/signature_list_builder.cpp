/*
 * Serialises one list into a flat buffer: a 28-byte fixed header, the optional header bytes, then
 * a 16-byte owner GUID and data per entry. The size fields are written last, so an override
 * changes only the number stored, not the layout.
 */
#include "tests/signature_list_builder.h"

#include <cstring>

#include "efi/le.h"

namespace testkit {

Bytes SignatureList(const SignatureListFields &fields) {
  const std::size_t dataSize = fields.entries.empty() ? 0 : fields.entries.front().size();
  // With 32-byte entries the field reads 16 + 32 = 48; with no entries it reads 16. Later entries
  // of another size are still copied whole.
  const std::uint32_t signatureSize =
      fields.signatureSize != 0 ? fields.signatureSize : static_cast<std::uint32_t>(16 + dataSize);
  std::size_t total = 28 + fields.header.size();
  for (const Bytes &entry : fields.entries) {
    total += 16 + entry.size();
  }
  // Sized once and filled in place (g++ 12 at -O3 sees false bounds faults in an insert).
  Bytes out(total, 0);
  std::memcpy(out.data(), &fields.type, 16);
  std::size_t at = 28;
  if (!fields.header.empty()) {
    std::memcpy(out.data() + at, fields.header.data(), fields.header.size());
    at += fields.header.size();
  }
  for (const Bytes &entry : fields.entries) {
    std::memcpy(out.data() + at, &fields.owner, 16);
    if (!entry.empty()) {
      std::memcpy(out.data() + at + 16, entry.data(), entry.size());
    }
    at += 16 + entry.size();
  }
  // One 32-byte entry without header bytes gives 28 + 48 = 76. Zero selects this computed size, so
  // a stored zero cannot be requested.
  WriteU32(out.data() + 16,
           fields.listSize != 0 ? fields.listSize : static_cast<std::uint32_t>(total));
  WriteU32(out.data() + 20, static_cast<std::uint32_t>(fields.header.size()));
  WriteU32(out.data() + 24, signatureSize);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

} // namespace testkit
