// How Linux efivarfs shows a variable: the file name `Name-guid` (the name in UTF-8, the GUID
// in lower-case registry format), the file's contents (the 4-byte little-endian attribute word,
// then the data), the errno a refused SetVariable becomes, and the variables whose files
// efivarfs leaves without the immutable flag. Shared by export, import and the mount.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "efi/types.h"

// The longest file name a Linux file system takes (NAME_MAX).
inline constexpr std::size_t EFIVARFS_NAME_MAX = 255;
// The size of the attribute word that begins every file.
inline constexpr std::size_t EFIVARFS_ATTRIBUTES_SIZE = 4;
// The attribute bits a write may carry (efivarfs refuses any other with EINVAL).
inline constexpr UINT32 EFIVARFS_ATTRIBUTE_MASK = 0x7F;

struct EfivarfsId {
  std::u16string name;
  EFI_GUID guid{};
  bool operator<(const EfivarfsId &other) const;
  bool operator==(const EfivarfsId &other) const;
};

// The file name of a variable, or none with the reason in *why: a name that is not valid
// UTF-16 (an unpaired surrogate), that holds a '/', or whose file name would be longer than
// EFIVARFS_NAME_MAX bytes cannot be a file name. Such a name is never changed into another.
std::optional<std::string> EfivarfsFileName(const EfivarfsId &id, std::string *why = nullptr);

// The variable a file name names: everything before the last 37 characters is the name
// (UTF-8, not empty), then '-' and the GUID in registry format (either case). None for any
// other name.
std::optional<EfivarfsId> ParseEfivarfsFileName(std::string_view fileName);

// "8be4df61-93ca-11d2-aa0d-00e098032b8c".
std::string LowerGuid(const EFI_GUID &guid);

// Strict UTF-16 and UTF-8 conversions: surrogate pairs become characters above U+FFFF and
// back; an unpaired surrogate, or UTF-8 that is malformed or encodes a surrogate, fails.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// A file's contents: the attribute word, then the data.
std::vector<UINT8> EfivarfsContents(UINT32 attributes, std::span<const UINT8> data);

// The file name a file name stands for: efivarfs compares the name part exactly and the GUID
// part without case, so "Timeout-8BE4DF61-..." is the file "Timeout-8be4df61-...". None for a
// name that is not Name-GUID.
std::optional<std::string> CanonicalEfivarfsFileName(std::string_view fileName);

// The errno that Linux efivarfs returns for a SetVariable that failed with `status` (0 for a
// success): EFI_INVALID_PARAMETER EINVAL, EFI_OUT_OF_RESOURCES ENOSPC, EFI_DEVICE_ERROR EIO,
// EFI_WRITE_PROTECTED EROFS, EFI_SECURITY_VIOLATION EACCES, EFI_NOT_FOUND ENOENT,
// EFI_ABORTED EINTR, any other error EINVAL.
int EfivarfsErrno(EFI_STATUS status);
// The errno of a write to a file whose SetVariable failed: as above, except that EFI_NOT_FOUND
// (a delete of a variable that is not there) is EIO, as efivarfs answers a write.
int EfivarfsWriteErrno(EFI_STATUS status);

// The space that Linux on x86 keeps free in the variable store (EFI_MIN_RESERVE, unless booted
// with efi_no_storage_paranoia): statfs shows it as free but not available.
inline constexpr UINT64 EFIVARFS_RESERVED_SPACE = 5120;

// The check efivarfs makes of the data a write carries before it sends SetVariable (a refusal is
// EINVAL, and nothing is sent). It checks the standard variables of EFI_GLOBAL_VARIABLE, each
// name taking the first rule that matches it:
//  - BootNext and Timeout: exactly 2 bytes;
//  - BootOrder and DriverOrder: an even size;
//  - Boot* and Driver*: when the four characters after the prefix are hex digits (of either
//    case), nothing may follow them and the data must be an EFI_LOAD_OPTION of at least
//    8 bytes, whose description ends in a UCS-2 terminator and whose file path list, inside the
//    data, holds an end-of-entire-path node; other names (BootCurrent, BootOptionSupport) pass;
//  - ConIn, ConInDev, ConOut, ConOutDev, ErrOut, ErrOutDev: a device path: nodes of at least 4
//    bytes, each inside the data, up to an end-of-entire-path node (type 0x7F or 0xFF, subtype
//    0xFF); bytes after it are not looked at;
//  - Lang and PlatformLang: bytes below 0x80 up to a NUL, which must be there;
//  - OsIndications, and every variable of another GUID, pass.
// The same rule applies to a delete (no data) and to the data an append carries. False, with
// what is wrong in *why, when the data fails its rule.
bool EfivarfsValidContents(const EfivarfsId &id, std::span<const UINT8> data,
                           std::string *why = nullptr);

// True for the variables whose files efivarfs creates without the immutable flag: the standard
// variables above (BootNext, BootOrder, Boot*, DriverOrder, Driver*, ConIn, ConInDev, ConOut,
// ConOutDev, ErrOut, ErrOutDev, Lang, OsIndications, PlatformLang and Timeout, a '*' matching
// any rest of the name), and every variable of the Linux crash-dump GUID
// CFC8FC79-BE2E-4DDC-97F0-9F98BFE298A0. Every other file starts immutable.
bool EfivarfsRemovable(const EfivarfsId &id);
