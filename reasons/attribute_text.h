// An attribute word for a reason: "0x27 (NV,BS,RT,AT)".
#pragma once

#include <string>

#include "efi/types.h"

std::string AttributeText(UINT32 attributes);
