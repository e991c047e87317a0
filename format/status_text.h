// StatusTextTable: the fixed English text of every EFI_STATUS value the system names, and
// EfiStatusText, which looks a status up in it. The "%r" directive of the format engine and
// the command-line tool print statuses through these texts.
//
// Warnings (high bit clear) are indexed by their value 0..5; errors (high bit set) by their
// value without the high bit, 1..33. Any other value has no text.
#pragma once

#include <array>

#include "efi/types.h"

struct StatusTexts {
  std::array<const CHAR8 *, 6> Warnings; // index = status value
  std::array<const CHAR8 *, 33> Errors;  // index = status value without the high bit, - 1
};

inline constexpr StatusTexts StatusTextTable = {
    {
        "Success",                  // 0
        "Warning Unknown Glyph",    // 1
        "Warning Delete Failure",   // 2
        "Warning Write Failure",    // 3
        "Warning Buffer Too Small", // 4
        "Warning Stale Data",       // 5
    },
    {
        "Load Error",           // 1
        "Invalid Parameter",    // 2
        "Unsupported",          // 3
        "Bad Buffer Size",      // 4
        "Buffer Too Small",     // 5
        "Not Ready",            // 6
        "Device Error",         // 7
        "Write Protected",      // 8
        "Out of Resources",     // 9
        "Volume Corrupt",       // 10
        "Volume Full",          // 11
        "No Media",             // 12
        "Media changed",        // 13
        "Not Found",            // 14
        "Access Denied",        // 15
        "No Response",          // 16
        "No mapping",           // 17
        "Time out",             // 18
        "Not started",          // 19
        "Already started",      // 20
        "Aborted",              // 21
        "ICMP Error",           // 22
        "TFTP Error",           // 23
        "Protocol Error",       // 24
        "Incompatible Version", // 25
        "Security Violation",   // 26
        "CRC Error",            // 27
        "End of Media",         // 28
        "Reserved (29)",        // 29
        "Reserved (30)",        // 30
        "End of File",          // 31
        "Invalid Language",     // 32
        "Compromised Data",     // 33
    },
};

// The text of `status` from StatusTextTable, or nullptr when the table has none for it.
constexpr const CHAR8 *EfiStatusText(EFI_STATUS status) {
  if (!EFI_ERROR(status)) {
    return status < StatusTextTable.Warnings.size() ? StatusTextTable.Warnings[status] : nullptr;
  }
  const EFI_STATUS code = status & ~EFI_ERROR_BIT;
  if (code == 0 || code > StatusTextTable.Errors.size()) {
    return nullptr;
  }
  return StatusTextTable.Errors[code - 1];
}
