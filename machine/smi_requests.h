// Requests of the SMI communication buffer, built byte by byte as code outside SMM builds them
// (layouts in driver/smi_buffer.h), the fields of their replies, and a communication buffer at
// any start alignment in its own heap block (which ends where the buffer ends, so that
// AddressSanitizer sees any access past it). Shared by the smmvars tool and the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/smi_buffer.h"
#include "efi/le.h"
#include "efi/types.h"

namespace smi_request {

using Bytes = std::vector<std::uint8_t>;

// UCS-2 bytes of a name with its terminator.
inline Bytes Name(std::u16string_view name) {
  Bytes bytes;
  for (char16_t c : name) {
    bytes.push_back(static_cast<UINT8>(c));
    bytes.push_back(static_cast<UINT8>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}
inline Bytes Text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline void PutU64(Bytes &bytes, UINT64 offset, UINT64 value) {
  WriteU64(bytes.data() + offset, value);
}
inline void PutGuid(Bytes &bytes, UINT64 offset, const EFI_GUID &guid) {
  std::memcpy(bytes.data() + offset, &guid, sizeof(guid));
}
inline EFI_GUID GuidAt(const Bytes &bytes, UINT64 offset) {
  EFI_GUID guid{};
  std::memcpy(&guid, bytes.data() + offset, sizeof(guid));
  return guid;
}

// A GetVariable or SetVariable request: header, name, then `data`, or `dataSize` zero bytes
// when no data is given.
inline Bytes VariableRequest(UINT64 code, const Bytes &name, UINT32 attributes, const Bytes &data,
                             std::optional<UINT64> dataSize, const EFI_GUID &guid) {
  const UINT64 size = dataSize.value_or(data.size());
  // Sized once and filled in place (g++ 12 at -O3 sees false bounds faults in an insert).
  Bytes request(VARIABLE_REQUEST_HEADER_SIZE + name.size() + (data.empty() ? size : data.size()),
                0);
  PutU64(request, SMI_STATUS, code);
  PutGuid(request, VARIABLE_REQUEST_GUID, guid);
  WriteU32(request.data() + VARIABLE_REQUEST_ATTRIBUTES, attributes);
  PutU64(request, VARIABLE_REQUEST_NAME_SIZE, name.size());
  PutU64(request, VARIABLE_REQUEST_DATA_SIZE, size);
  if (!name.empty()) {
    std::memcpy(request.data() + VARIABLE_REQUEST_HEADER_SIZE, name.data(), name.size());
  }
  if (!data.empty()) {
    std::memcpy(request.data() + VARIABLE_REQUEST_HEADER_SIZE + name.size(), data.data(),
                data.size());
  }
  return request;
}

// A GetNextVariableName or lock request: header, then the name field.
inline Bytes NameRequest(UINT64 code, const Bytes &name, const EFI_GUID &guid) {
  Bytes request(NAME_REQUEST_HEADER_SIZE + name.size(), 0);
  PutU64(request, SMI_STATUS, code);
  PutU64(request, NAME_REQUEST_NAME_SIZE, name.size());
  PutGuid(request, NAME_REQUEST_GUID, guid);
  if (!name.empty()) {
    std::memcpy(request.data() + NAME_REQUEST_HEADER_SIZE, name.data(), name.size());
  }
  return request;
}
// A GetNextVariableName request with `room` bytes of name field holding `previous`.
inline Bytes NextNameRequest(std::u16string_view previous, UINT64 room, const EFI_GUID &guid) {
  Bytes name = Name(previous);
  name.resize(room, 0);
  return NameRequest(SMI_GET_NEXT_VARIABLE_NAME, name, guid);
}
inline Bytes QueryRequest(UINT32 attributes, UINT64 size = QUERY_REQUEST_SIZE) {
  Bytes request(size, 0);
  PutU64(request, SMI_STATUS, SMI_QUERY_VARIABLE_INFO);
  WriteU32(request.data() + QUERY_REQUEST_ATTRIBUTES, attributes);
  return request;
}
inline Bytes CodeOnly(UINT64 code, UINT64 size = 8) {
  Bytes request(size, 0);
  PutU64(request, SMI_STATUS, code);
  return request;
}

inline EFI_STATUS StatusOf(const Bytes &reply) {
  return ReadU64(reply.data());
}
// The reply without its status word.
inline Bytes Body(const Bytes &reply) {
  return Bytes(reply.begin() + 8, reply.end());
}
inline std::u16string NameAt(const Bytes &reply, UINT64 offset) {
  std::u16string name;
  for (UINT64 i = offset; i + 1 < reply.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(ReadU16(reply.data() + i));
    if (c == 0) {
      break;
    }
    name.push_back(c);
  }
  return name;
}

// A communication buffer in its own heap block whose start address is `misalignment` modulo
// 8: the bytes skipped to reach the next multiple of 8 (filled with a marker), then the
// request. The block ends where the buffer ends.
class CommBuffer {
public:
  CommBuffer(const Bytes &request, unsigned misalignment)
      : skip_((8 - misalignment % 8) % 8), size_(skip_ + request.size()),
        block_(new UINT8[misalignment % 8 + size_]) {
    start_ = block_.get() + misalignment % 8;
    std::memset(start_, kSkippedMarker, skip_);
    std::memcpy(start_ + skip_, request.data(), request.size());
  }
  UINT8 *Start() const { return start_; }
  UINTN Size() const { return size_; }
  Bytes Request() const { return Bytes(start_ + skip_, start_ + size_); }
  bool SkippedBytesUntouched() const {
    for (UINTN i = 0; i < skip_; ++i) {
      if (start_[i] != kSkippedMarker) {
        return false;
      }
    }
    return true;
  }

  static constexpr UINT8 kSkippedMarker = 0xEE;

private:
  UINTN skip_;
  UINTN size_;
  std::unique_ptr<UINT8[]> block_;
  UINT8 *start_ = nullptr;
};

} // namespace smi_request
