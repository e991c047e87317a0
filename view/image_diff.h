// The differences between the variables of two images: added, removed and changed
// (attributes, data), in a stable order (name, then GUID), with the decoded value of the
// variables the tool decodes (the order lists: which entries came and went) and a short hex
// diff of other changed data, for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"

struct VariableSnapshot {
  std::u16string Name;
  EFI_GUID Guid{};
  UINT32 Attributes = 0;
  std::vector<UINT8> Data;
};

enum class ChangeKind { Added, Removed, Changed };

struct VariableChange {
  ChangeKind Kind = ChangeKind::Changed;
  std::u16string Name;
  EFI_GUID Guid{};
  std::optional<VariableSnapshot> Before; // Removed, Changed
  std::optional<VariableSnapshot> After;  // Added, Changed
};

// Every variable of `after` that `before` lacks, every one it lacks of `before`, and every
// one whose attributes or data differ, sorted by name and then by GUID bytes.
std::vector<VariableChange> DiffVariables(std::vector<VariableSnapshot> before,
                                          std::vector<VariableSnapshot> after);

// The first byte at which two data differ (the shorter size when one is a prefix of the
// other), or none when they are equal.
std::optional<UINT64> FirstDifference(const std::vector<UINT8> &a, const std::vector<UINT8> &b);

// The change as decoded values, for a variable the tool decodes (host/decoded_variable.h):
// "- LINE" for the value before and "+ LINE" for the one after (one of them for an added or
// removed variable), and for an order list (BootOrder and its companions) the entries it
// gained and lost. Empty when the variable is not decoded.
std::vector<std::string> DecodedChange(const VariableChange &change);

// Lines "-OFFSET  hex" / "+OFFSET  hex" for the 16-byte rows that differ, at most maxRows
// of them, then a line that counts the rest.
std::vector<std::string> HexDiff(const std::vector<UINT8> &a, const std::vector<UINT8> &b,
                                 size_t maxRows);
