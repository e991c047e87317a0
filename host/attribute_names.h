// The short names of the UEFI variable attribute bits, as the tool takes and shows them: NV,
// BS, RT, HR, AW, AT and AP.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "efi/types.h"

struct AttributeName {
  UINT32 bit;
  const char *name;
};

// Every named bit, lowest first.
std::span<const AttributeName> AttributeNameTable();

// "NV,BS,RT" for 0x07: the names of the named bits set, joined by commas; bits without a name
// are left out.
std::string KnownAttributeNames(UINT32 attributes);

// A number of at most 32 bits, or names of the table joined by commas (either case).
std::optional<UINT32> ParseAttributes(const std::string &text);
