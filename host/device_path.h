// UEFI device paths and load options as people read and write them: the UEFI device-path
// text form of the hardware, ACPI, messaging, media and legacy BIOS boot (BBS) nodes
// (PciRoot, Pci, Serial, Uart, VenPcAnsi, UsbClass, Sata, NVMe, MAC, IPv4, IPv6, Uri, HD,
// File, FvFile, Fv, VenHw/VenMsg/VenMedia, BBS and the others; docs/smmvars.md lists them),
// the generic Path(type,subtype,hex) form for every other node, and EFI_LOAD_OPTION with its
// flags, description, file path list and optional data. The text reads back (TextToDevicePath)
// as the bytes it was made from.
//
// Both decoders read bytes that come from outside: every read is bounded by the size given,
// and a path or option that breaks its format is shown as such, with what is wrong and the
// byte (counted from the start of the bytes given) where it is wrong; the text decoded up to
// there is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What is wrong with a device path or load option, and where.
struct DecodeError {
  std::uint64_t offset = 0; // byte of the path or option where the fault lies
  std::string what;
  std::string Text() const; // "at byte 12: ..."
};

struct DevicePathText {
  std::string text;                 // instances separated by ',' (nodes by '/')
  std::optional<DecodeError> error; // the path is malformed; text holds what came before
};

// The text of the device path in `bytes` (one or more instances, up to the end-of-path
// node). Bytes after the end node are an error; so is a path without one. `base` is added
// to the offsets reported, for a path inside a larger structure.
DevicePathText DevicePathToText(std::span<const std::uint8_t> bytes, std::uint64_t base = 0);

struct DevicePathBytes {
  std::vector<std::uint8_t> bytes;  // the nodes, each instance's end and the end of the path
  std::optional<DecodeError> error; // offset: the byte of the text where it is wrong
};

// The bytes of a device path written as DevicePathToText writes it: nodes joined by '/',
// instances by ','; FvVol() and UartFlowControl() are taken for Fv() and UartFlowCtrl(), as
// efibootmgr writes them. An empty text is the path of the end node alone.
DevicePathBytes TextToDevicePath(std::string_view text);

// The names of the nodes the text forms above give a name (Path() aside), in table order.
std::vector<std::string> DevicePathNodeNames();

// EFI_LOAD_OPTION attribute bits.
inline constexpr std::uint32_t LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr std::uint32_t LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr std::uint32_t LOAD_OPTION_HIDDEN = 0x00000008;
inline constexpr std::uint32_t LOAD_OPTION_CATEGORY = 0x00001F00;
inline constexpr std::uint32_t LOAD_OPTION_CATEGORY_APP = 0x00000100;

struct LoadOption {
  std::uint32_t attributes = 0;
  std::uint16_t filePathLength = 0;
  std::u16string description;
  DevicePathText path;
  std::uint64_t optionalDataSize = 0;
  std::optional<DecodeError> error; // the option itself is malformed (path errors: path.error)
};

LoadOption DecodeLoadOption(std::span<const std::uint8_t> bytes);

// The bytes of an EFI_LOAD_OPTION; none when the path is longer than its length field holds.
std::optional<std::vector<std::uint8_t>> LoadOptionBytes(std::uint32_t attributes,
                                                         std::u16string_view description,
                                                         std::span<const std::uint8_t> path,
                                                         std::span<const std::uint8_t> optional);

// "boot" or "app" or "0x200" for the category bits of a load option's attributes.
std::string LoadOptionCategory(std::uint32_t attributes);
