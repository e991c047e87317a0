// The SMI requests of machine/smi_requests.h for the tests, whose variables default to the test
// vendor GUID.
#pragma once

#include <optional>
#include <string_view>

#include "machine/smi_requests.h"
#include "tests/store_image_builder.h"

namespace testkit::smi {

using ::smi_request::Body;
using ::smi_request::CodeOnly;
using ::smi_request::CommBuffer;
using ::smi_request::Name;
using ::smi_request::NameAt;
using ::smi_request::NextNameRequest;
using ::smi_request::PutGuid;
using ::smi_request::PutU64;
using ::smi_request::QueryRequest;
using ::smi_request::StatusOf;
using ::smi_request::Text;

inline constexpr UINT32 kNv = 0x07; // NV, BS, RT

// The leading :: is needed: unqualified, the call would find this wrapper again and recurse
// without end. dataSize is separate from data, so a request can state a size other than that of
// the bytes passed.
inline Bytes VariableRequest(UINT64 code, const Bytes &name, UINT32 attributes, const Bytes &data,
                             std::optional<UINT64> dataSize = std::nullopt,
                             const EFI_GUID &guid = kTestVendor) {
  return ::smi_request::VariableRequest(code, name, attributes, data, dataSize, guid);
}
inline Bytes SetRequest(std::u16string_view name, std::string_view data, UINT32 attributes = kNv) {
  return VariableRequest(SMI_SET_VARIABLE, Name(name), attributes, Text(data));
}
// Passes no data and gives room as the explicit size: with room 16, data is empty while dataSize
// is 16.
inline Bytes GetRequest(std::u16string_view name, UINT64 room) {
  return VariableRequest(SMI_GET_VARIABLE, Name(name), 0, {}, room);
}
// Takes the name as bytes already encoded, so a test can pass one that Name() would not produce.
inline Bytes NameRequest(UINT64 code, const Bytes &name, const EFI_GUID &guid = kTestVendor) {
  return ::smi_request::NameRequest(code, name, guid);
}
// Encodes the text with Name() first, then uses the wrapper above.
inline Bytes LockRequest(std::u16string_view name, const EFI_GUID &guid = kTestVendor) {
  return NameRequest(SMI_LOCK_VARIABLE, Name(name), guid);
}

} // namespace testkit::smi
