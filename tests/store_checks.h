// Checks of the driver's stores that need no test framework, shared by the tests and the
// write-path fuzzer: the whole variable set as the services show it, and whether every
// ScratchPool slice is back.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "efi/types.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "store/scratch_pool.h"

namespace testkit {

// True when every ScratchPool slice has been returned.
inline bool NoScratchSliceInUse() {
  const ScratchPool &pool = Scratch();
  for (bool inUse : pool.InUse) {
    if (inUse) {
      return false;
    }
  }
  return true;
}

// ---- Variable sets ------------------------------------------------------------------------

struct VariableKey {
  std::u16string name;
  std::array<UINT8, 16> guid{};
  auto operator<=>(const VariableKey &) const = default;
};

struct VariableValue {
  UINT32 attributes = 0;
  std::string data;
  bool operator==(const VariableValue &) const = default;
};

using VariableSet = std::map<VariableKey, VariableValue>;

inline VariableKey KeyOf(std::u16string_view name, const EFI_GUID &guid) {
  VariableKey key{std::u16string(name), {}};
  std::memcpy(key.guid.data(), &guid, sizeof guid);
  return key;
}

inline EFI_GUID GuidOf(const VariableKey &key) {
  EFI_GUID guid;
  std::memcpy(&guid, key.guid.data(), sizeof guid);
  return guid;
}

inline std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

inline std::string Describe(const VariableSet &set) {
  std::ostringstream out;
  out << "{";
  for (const auto &[key, value] : set) {
    out << " " << Narrow(key.name) << "/" << std::hex << int(key.guid[0]) << std::dec << "="
        << value.attributes << ":\"" << value.data << "\"";
  }
  out << " }";
  return out.str();
}

// Reads one variable with GetVariable, with a buffer of the size it asks for.
inline EFI_STATUS ReadVariable(const VariableKey &key, VariableValue *value) {
  const EFI_GUID guid = GuidOf(key);
  std::string data(0x100, '\0');
  UINT64 size = data.size();
  UINT32 attributes = 0;
  EFI_STATUS status = GetVariable(key.name.c_str(), &guid, &attributes, &size, data.data());
  if (status == EFI_BUFFER_TOO_SMALL) {
    data.resize(size);
    status = GetVariable(key.name.c_str(), &guid, &attributes, &size, data.data());
  }
  if (status == EFI_SUCCESS) {
    *value = {attributes, data.substr(0, size)};
  }
  return status;
}

// Every variable the services can see, read with GetNextVariableName and GetVariable. A
// failing step is recorded as a variable named "<error>" whose data is the status.
inline VariableSet ReadAll() {
  VariableSet set;
  std::vector<CHAR16> name(512, 0);
  EFI_GUID guid{};
  // A store of at most 64 KiB holds fewer records than this.
  for (int guard = 0; guard < 20000; ++guard) {
    UINT64 nameSize = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(&nameSize, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(nameSize / sizeof(CHAR16) + 1, 0);
      nameSize = name.size() * sizeof(CHAR16);
      status = GetNextVariableName(&nameSize, name.data(), &guid);
    }
    if (status == EFI_NOT_FOUND) {
      return set;
    }
    if (status != EFI_SUCCESS) {
      set[KeyOf(u"<error>", guid)] = {0, "GetNextVariableName " + std::to_string(status)};
      return set;
    }
    const VariableKey key = KeyOf(name.data(), guid);
    VariableValue value;
    const EFI_STATUS read = ReadVariable(key, &value);
    if (read != EFI_SUCCESS) {
      set[KeyOf(u"<error>", guid)] = {0, Narrow(key.name) + ": " + std::to_string(read)};
      continue;
    }
    set[key] = value;
  }
  set[KeyOf(u"<error>", guid)] = {0, "the enumeration does not end"};
  return set;
}

} // namespace testkit
