// The vendor GUID a variable name calls for when the user names none: the GUID under which
// the driver's tables accept the name (the global table and its numbered patterns, the image
// security databases, the hardware error records), or the one GUID the driver's own state
// variables live under. Also the names people know the GUIDs by.
#pragma once

#include <optional>
#include <string>

#include "efi/types.h"

struct GuidChoice {
  EFI_GUID guid{};
  const char *label = ""; // "EFI_GLOBAL_VARIABLE", ...
  const char *why = "";   // what makes the name call for it
};

// The GUID `name` calls for, or none when the name is not one the driver knows.
std::optional<GuidChoice> GuidForName(const std::u16string &name);

// "EFI_GLOBAL_VARIABLE" and the other GUIDs of fixed meaning, or null for any other.
const char *GuidLabel(const EFI_GUID &guid);
// "EFI_GLOBAL_VARIABLE 8BE4DF61-..." or the GUID alone.
std::string GuidWithLabel(const EFI_GUID &guid);
