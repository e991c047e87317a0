// The variables engineers read every day, decoded from their data: the load options
// (Boot####, Driver####, SysPrep####, PlatformRecovery####), the hot keys (Key####), the boot order
// and its companions (BootOrder, DriverOrder, SysPrepOrder, BootNext, BootCurrent, Timeout), the
// language variables, the console device paths (ConIn, ConOut, ErrOut and their Dev forms),
// the OS indication bits, and the one-byte Secure Boot state variables. Only variables under
// EFI_GLOBAL_VARIABLE are decoded.
//
// A decoding is a list of fields, each with a text form and a JSON value, so that the text
// line and the JSON object carry the same fields. Data that breaks its variable's format is
// decoded as far as it goes and carries an "error" field that says what is wrong at which
// byte; no read leaves the data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/types.h"
#include "host/json_output.h"

struct DecodedField {
  std::string key;  // JSON member name
  std::string text; // the value as the text line shows it
  Json json;        // the value in JSON
};

struct DecodedVariable {
  std::string kind; // "load option", "boot order", ...
  std::vector<DecodedField> fields;
  // "load option: active, category boot, ..." for the text output.
  std::string Line() const;
  // {"kind": ..., fields...}
  Json ToJson() const;
};

// The decoding of a variable, or none when the tool does not decode it.
std::optional<DecodedVariable> DecodeVariable(std::u16string_view name, const EFI_GUID &guid,
                                              std::span<const std::uint8_t> data);

// The names of the bits of OsIndications / OsIndicationsSupported, lowest first; a bit
// without a name as 0x....
std::vector<std::string> OsIndicationNames(std::uint64_t bits);
