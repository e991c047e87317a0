#include "tests/store_checks.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "efi/guids.h"
#include "format/status_text.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "store/scratch_pool.h"

namespace testkit {

std::string StatusText(EFI_STATUS status) {
  if (const CHAR8 *text = EfiStatusText(status)) {
    return text;
  }
  // "0x", sixteen digits and the terminator take 19 of the 24 bytes.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%016llX", static_cast<unsigned long long>(status));
  return buffer;
}

bool NoScratchSliceInUse() {
  const ScratchPool &pool = Scratch();
  for (bool inUse : pool.InUse) {
    if (inUse) {
      return false;
    }
  }
  return true;
}

// ---- Variable sets ------------------------------------------------------------------------

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::string Describe(const VariableSet &set) {
  std::ostringstream out;
  out << "{";
  for (const auto &[key, value] : set) {
    out << " " << Narrow(key.name) << "/" << std::hex << int(key.guid[0]) << std::dec << "="
        << value.attributes << ":\"" << value.data << "\"";
  }
  out << " }";
  return out.str();
}

EFI_STATUS ReadValue(const VariableKey &key, VariableValue *value) {
  const EFI_GUID guid = GuidOf(key);
  std::string data(0x100, '\0');
  UINT64 size = data.size();
  UINT32 attributes = 0;
  EFI_STATUS status = GetVariable(key.name.c_str(), &guid, &attributes, &size, data.data());
  // The size goes in as the buffer's capacity and comes back as the data's size: 300 bytes do not
  // fit in 256, so the buffer grows to 300 and the second call fills it.
  if (status == EFI_BUFFER_TOO_SMALL) {
    data.resize(size);
    status = GetVariable(key.name.c_str(), &guid, &attributes, &size, data.data());
  }
  if (status == EFI_SUCCESS) {
    *value = {attributes, data.substr(0, size)};
  }
  return status;
}

bool IsStartUpVariable(std::u16string_view name, const EFI_GUID &guid) {
  return guid == EFI_GLOBAL_VARIABLE && (name == u"SetupMode" || name == u"VendorKeys");
}

VariableSet ReadAll() {
  VariableSet set;
  // An empty name with a zero GUID asks for the first variable; after that, both hold the last
  // answer and are the position for the next call.
  std::vector<CHAR16> name(512, 0);
  EFI_GUID guid{};
  // A store of at most 64 KiB holds fewer records than this.
  for (int guard = 0; guard < 20000; ++guard) {
    UINT64 nameSize = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(&nameSize, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // Growing the vector keeps the previous name, which the repeated call still needs as its
      // position.
      name.resize(nameSize / sizeof(CHAR16) + 1, 0);
      nameSize = name.size() * sizeof(CHAR16);
      status = GetNextVariableName(&nameSize, name.data(), &guid);
    }
    if (status == EFI_NOT_FOUND) {
      return set;
    }
    if (status != EFI_SUCCESS) {
      set[KeyOf(u"<error>", guid)] = {0, "GetNextVariableName " + StatusText(status)};
      return set;
    }
    const VariableKey key = KeyOf(name.data(), guid);
    VariableValue value;
    const EFI_STATUS read = ReadValue(key, &value);
    if (read != EFI_SUCCESS) {
      set[KeyOf(u"<error>", guid)] = {0, Narrow(key.name) + ": " + StatusText(read)};
      continue;
    }
    // The attributes are compared exactly, so a SetupMode that is also non-volatile stays in the
    // set.
    if (IsStartUpVariable(key.name, guid) &&
        value.attributes == (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) {
      continue;
    }
    set[key] = value;
  }
  set[KeyOf(u"<error>", guid)] = {0, "the enumeration does not end"};
  return set;
}

} // namespace testkit
