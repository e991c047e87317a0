// The short names of the UEFI variable attribute bits.
#include "host/attribute_names.h"

namespace {

constexpr AttributeName kAttributeNames[] = {
    {EFI_VARIABLE_NON_VOLATILE, "NV"},
    {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
    {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
    {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
    {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
    {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
    {EFI_VARIABLE_APPEND_WRITE, "AP"}};

} // namespace

std::span<const AttributeName> AttributeNameTable() {
  return kAttributeNames;
}

std::string KnownAttributeNames(UINT32 attributes) {
  std::string out;
  for (const AttributeName &n : kAttributeNames) {
    if (attributes & n.bit) {
      if (!out.empty()) {
        out += ',';
      }
      out += n.name;
    }
  }
  return out;
}
