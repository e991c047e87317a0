// Checks of the driver's stores that need no test framework, shared by the tests and the
// write-path fuzzer: status texts, the whole variable set as the services show it, and
// whether every ScratchPool slice is back.
#pragma once

#include <string>
#include <string_view>

#include "efi/types.h"
#include "stress/variable_set.h"

namespace testkit {

// The system's text of `status`, or "0x" and its sixteen hex digits when it has none.
std::string StatusText(EFI_STATUS status);

// True when every ScratchPool slice has been returned.
bool NoScratchSliceInUse();

// ---- Variable sets ------------------------------------------------------------------------

// Variable sets are the stress sweep's (stress/variable_set.h): the power-cut tests judge
// their cut points by the same rule.
using stress::GuidOf;
using stress::KeyOf;
using stress::VariableKey;
using stress::VariableSet;
using stress::VariableValue;

// `text` with every character outside ASCII shown as '?'.
std::string Narrow(std::u16string_view text);

// `set` on one line: name/first GUID byte=attributes:"data" for each variable.
std::string Describe(const VariableSet &set);

// Reads one variable with GetVariable, with a buffer of the size it asks for; *value is set
// only on success.
EFI_STATUS ReadValue(const VariableKey &key, VariableValue *value);

// True for the volatile variables every start-up writes to show the Secure Boot mode the
// driver acts in: SetupMode and VendorKeys under EFI_GLOBAL_VARIABLE.
bool IsStartUpVariable(std::u16string_view name, const EFI_GUID &guid);

// Every variable the services can see, read with GetNextVariableName and GetVariable, but for
// the volatile (BS|RT) start-up variables above, which a store's own contents never decide.
// A failing step is recorded as a variable named "<error>" whose data names the status.
VariableSet ReadAll();

} // namespace testkit
