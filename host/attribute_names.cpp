// The short names of the UEFI variable attribute bits.
#include "host/attribute_names.h"

#include <algorithm>
#include <cctype>

#include "host/text.h"

namespace {

// Turns UEFI variable attribute bits into short names and back, both by way of this one table.
// Printing and parsing walk the same rows, so a new name needs only a row here, and the row order
// fixes the order in which names are printed.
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

std::optional<UINT32> ParseAttributes(const std::string &text) {
  // A leading digit commits the text to the number path: a failed or too large number is refused
  // rather than tried as names. Bits without a name are accepted this way.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    const auto value = ParseNumber(text);
    if (!value || *value > 0xFFFFFFFFu) {
      return std::nullopt;
    }
    return static_cast<UINT32>(*value);
  }
  UINT32 attributes = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Words are matched untrimmed, and an empty word matches no name, so empty text and "NV," both
    // give nullopt.
    std::string word = text.substr(start, comma == std::string::npos ? comma : comma - start);
    for (char &c : word) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::span<const AttributeName> names = AttributeNameTable();
    const auto *match = std::find_if(names.data(), names.data() + names.size(),
                                     [&](const AttributeName &n) { return word == n.name; });
    if (match == names.data() + names.size()) {
      return std::nullopt;
    }
    attributes |= match->bit;
    if (comma == std::string::npos) {
      return attributes;
    }
    start = comma + 1;
  }
}
