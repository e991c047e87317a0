// Boot entries as efibootmgr manages them, on what an operating system sees of an image: the
// Boot#### load options, BootOrder, BootNext and Timeout under EFI_GLOBAL_VARIABLE, read and
// written through the OS view at runtime, so the driver judges every write as it judges
// efibootmgr's through efivarfs. Written variables carry NV, BS and RT, as efibootmgr writes
// them.
//
// Each change is one or more SetVariable calls; a change of two variables (an entry and
// BootOrder) puts the first back when the second is refused, so a refusal leaves the
// variables as they were.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi/types.h"
#include "host/device_path.h"
#include "osview/os_view.h"

// The attributes efibootmgr gives the variables it writes: NV, BS, RT.
inline constexpr UINT32 BOOT_VARIABLE_ATTRIBUTES = 0x07;

struct BootEntry {
  std::uint16_t number = 0;
  std::vector<UINT8> data; // the variable's data, the EFI_LOAD_OPTION
  LoadOption option;       // decoded; option.error when malformed
  std::vector<UINT8> optionalData;
};

struct BootState {
  std::optional<std::uint16_t> bootNext;
  std::optional<std::uint16_t> timeout;
  std::optional<std::vector<std::uint16_t>> bootOrder;
  std::vector<BootEntry> entries; // Boot#### by number
  // Variables of the four kinds whose data breaks its format, in words (BootOrder of an odd
  // size, a BootNext that is not 2 bytes, ...).
  std::vector<std::string> problems;
  const BootEntry *Find(std::uint16_t number) const;
};

// What the OS view lists now.
BootState ReadBootState(OsView &view);

// The text `efibootmgr -v` prints for the same variables, BootCurrent left out (the platform
// boots no option): BootNext, Timeout and BootOrder lines when they are set, then a line per
// entry: Boot####, '*' when active, the description, a tab, the device path and the optional
// data with every byte that is not printable ASCII as a '.'. `shown` makes each description
// and device path fit for where the text goes (a terminal escapes control characters).
std::string BootStateText(const BootState &state,
                          const std::function<std::string(std::string_view)> &shown = nullptr);

// "0001" for 1; the number of "0001" or "Boot0001" (four hex digits, either case).
std::string BootNumberText(std::uint16_t number);
std::optional<std::uint16_t> ParseBootNumber(const std::string &text);

struct NewBootEntry {
  std::u16string label;
  std::vector<UINT8> path; // the device path's bytes
  std::vector<UINT8> optionalData;
  bool active = true;
  bool first = false; // at the start of BootOrder rather than at its end
};

// The result of a change: the status of the write that decided it, and in words what was
// refused or what failed.
struct BootChange {
  EFI_STATUS status = EFI_SUCCESS;
  std::string why;
  std::uint16_t number = 0; // add: the entry's number
};

// Writes the entry under the lowest unused number and puts it into BootOrder (created when
// missing).
BootChange AddBootEntry(OsView &view, const NewBootEntry &entry);
// Deletes Boot#### and takes it out of BootOrder.
BootChange DeleteBootEntry(OsView &view, std::uint16_t number);
// Writes BootOrder; every number must name an entry, none twice.
BootChange SetBootOrder(OsView &view, const std::vector<std::uint16_t> &order);
// Writes BootNext (it must name an entry), or deletes it when none.
BootChange SetBootNext(OsView &view, std::optional<std::uint16_t> number);
// Writes Timeout in seconds (65535: wait for a key), or deletes it when none.
BootChange SetBootTimeout(OsView &view, std::optional<std::uint16_t> seconds);
