#include "tests/signature_list_builder.h"

#include <cstring>

#include "efi/le.h"

namespace testkit {

Bytes SignatureList(const SignatureListSpec &spec) {
  const std::size_t dataSize = spec.entries.empty() ? 0 : spec.entries.front().size();
  const std::uint32_t signatureSize =
      spec.signatureSize != 0 ? spec.signatureSize : static_cast<std::uint32_t>(16 + dataSize);
  Bytes out(28, 0);
  std::memcpy(out.data(), &spec.type, 16);
  out.insert(out.end(), spec.header.begin(), spec.header.end());
  for (const Bytes &entry : spec.entries) {
    const auto *owner = reinterpret_cast<const std::uint8_t *>(&spec.owner);
    out.insert(out.end(), owner, owner + 16);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  WriteU32(out.data() + 16,
           spec.listSize != 0 ? spec.listSize : static_cast<std::uint32_t>(out.size()));
  WriteU32(out.data() + 20, static_cast<std::uint32_t>(spec.header.size()));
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
