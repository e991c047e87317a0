// Text for a terminal and for messages: names, paths and statuses as a person reads them.
#pragma once

#include <string>
#include <string_view>

#include "efi/types.h"

// Control characters (C0, DEL, C1) and the backslash are written as \xNN, \u00NN and
// \\ escapes, so that no escape sequence from a name, a path or data reaches the terminal, and
// UCS-2 code units in the surrogate range as \uXXXX, so that names that differ look
// different. The UTF-8 form takes text that may be malformed; bytes that are not part of a
// well-formed character are escaped as \xNN too.
std::string DisplayText(std::u16string_view text);
std::string DisplayText(std::string_view utf8);
// The same with the backslash left as it is, for decoded values: device paths and load
// options are written as efibootmgr writes them (File(\EFI\BOOT\BOOTX64.EFI)), and the
// data they come from is shown beside them in hex.
std::string DisplayDecodedText(std::string_view utf8);

// "Not Found", or the status in hex when it has no text.
std::string StatusText(EFI_STATUS status);
