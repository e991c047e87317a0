/*
 * Carries test reads and writes to the variable services and folds each outcome into one value.
 * Both reads hand the callee a kReadBuffer-byte buffer with its size, and DataOrFailure then cuts
 * the buffer to the size reported back, or gives the status as text. Writes and deletes go
 * straight to SetVariablePipeline and return its status unchanged.
 */
#include "tests/variable_io.h"

#include "services/get_variable.h"
#include "services/set_variable.h"
#include "store/record_match.h"

namespace testkit {
namespace {

// Larger than any variable a test store holds.
constexpr UINT64 kReadBuffer = 0x10000;

std::string DataOrFailure(EFI_STATUS status, const std::string &buffer, UINT64 size) {
  // The size is used only on success; after a failure it need not describe bytes in the buffer.
  return status == EFI_SUCCESS ? buffer.substr(0, size) : ReadFailure(status);
}

} // namespace

std::string ReadFailure(EFI_STATUS status) {
  return "<" + StatusText(status) + ">";
}

std::string Missing() {
  return ReadFailure(EFI_NOT_FOUND);
}

std::string ReadVariable(const char16_t *name, const EFI_GUID &guid) {
  // The nullptr selects the overload with attributes; without it this would call itself forever.
  return ReadVariable(name, nullptr, guid);
}

std::string ReadVariable(const char16_t *name, UINT32 *attributes, const EFI_GUID &guid) {
  std::string buffer(kReadBuffer, '\0');
  UINT64 size = buffer.size();
  const EFI_STATUS status = GetVariable(name, &guid, attributes, &size, buffer.data());
  return DataOrFailure(status, buffer, size);
}

std::string ReadFromStore(const VariableStore &store, const char16_t *name, const EFI_GUID &guid) {
  std::string buffer(kReadBuffer, '\0');
  UINT64 size = buffer.size();
  const EFI_STATUS status = FindAndRead(name, &guid, nullptr, &size, buffer.data(), store);
  return DataOrFailure(status, buffer, size);
}

EFI_STATUS WriteVariable(const char16_t *name, std::string_view data, UINT32 attributes,
                         const EFI_GUID &guid) {
  return SetVariablePipeline(name, &guid, attributes, data.size(),
                             data.empty() ? nullptr : data.data());
}

EFI_STATUS DeleteVariable(const char16_t *name, const EFI_GUID &guid) {
  return SetVariablePipeline(name, &guid, 0, 0, nullptr);
}

} // namespace testkit
