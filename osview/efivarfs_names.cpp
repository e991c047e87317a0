// efivarfs file names, contents, errno values and the removable list.
#include "osview/efivarfs_names.h"

#include <cerrno>
#include <cstring>

#include "efi/guids.h"
#include "efi/le.h"
#include "host/device_path.h"
#include "host/text.h"

// Converts between a UEFI variable, held as a UTF-16 name and a GUID, and the way efivarfs shows
// it. EfivarfsFileName goes out through Utf16ToUtf8 and LowerGuid; ParseEfivarfsFileName comes
// back through ParseGuid and Utf8ToUtf16. Both directions refuse a bad name instead of repairing
// it, so two variables cannot end up sharing one file name. The functions share no mutable state
// and need no order of calls. This operator compares the GUID's bytes in memory, then the name,
// which gives sorted containers a consistent order.
bool EfivarfsId::operator<(const EfivarfsId &other) const {
  const int byGuid = std::memcmp(&guid, &other.guid, sizeof guid);
  return byGuid != 0 ? byGuid < 0 : name < other.name;
}

bool EfivarfsId::operator==(const EfivarfsId &other) const {
  return name == other.name && std::memcmp(&guid, &other.guid, sizeof guid) == 0;
}

std::string LowerGuid(const EFI_GUID &guid) {
  std::string text = GuidToString(guid);
  for (char &c : text) {
    // Digits and dashes pass through unchanged, so each GUID has one spelling, which EfivarfsTree
    // relies on when it compares file names.
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600, which the four-byte branch below writes as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    // The smallest character that needs this many bytes; a smaller result means an overlong form.
    char32_t least = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      c = lead & 0x1F;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      c = lead & 0x0F;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      c = lead & 0x07;
      least = 0x10000;
    } else {
      return std::nullopt;
    }
    // Must come before the loop, which reads up to text[i + length - 1].
    if (i + length > text.size()) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return std::nullopt;
      }
      c = (c << 6) | (next & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach, and ED A0 80 decodes to
    // 0xD800, a surrogate. Both have well-formed continuation bytes, so only this test stops them.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

std::optional<std::string> EfivarfsFileName(const EfivarfsId &id, std::string *why) {
  const auto fail = [&](const char *reason) -> std::optional<std::string> {
    if (why != nullptr) {
      *why = reason;
    }
    return std::nullopt;
  };
  const std::optional<std::string> name = Utf16ToUtf8(id.name);
  if (!name) {
    return fail("the name is not valid UTF-16 (an unpaired surrogate)");
  }
  if (name->empty()) {
    return fail("the name is empty");
  }
  if (name->find('/') != std::string::npos) {
    return fail("the name holds a '/', which no file name can");
  }
  std::string fileName = *name + "-" + LowerGuid(id.guid);
  // The dash and the GUID take 37 bytes, which leaves 218 for the name, counted in UTF-8 bytes and
  // not in characters.
  if (fileName.size() > EFIVARFS_NAME_MAX) {
    return fail("the file name would be longer than 255 bytes");
  }
  return fileName;
}

std::optional<EfivarfsId> ParseEfivarfsFileName(std::string_view fileName) {
  constexpr std::size_t kGuidText = 36;
  // The shortest file name has 38 characters: one for the name, the dash, and 36 for the GUID.
  // Splitting from the end lets the name hold dashes of its own.
  if (fileName.size() < kGuidText + 2 || fileName[fileName.size() - kGuidText - 1] != '-') {
    return std::nullopt;
  }
  const std::string_view guidText = fileName.substr(fileName.size() - kGuidText);
  const std::string_view nameText = fileName.substr(0, fileName.size() - kGuidText - 1);
  const std::optional<EFI_GUID> guid = ParseGuid(guidText);
  if (!guid || guidText.front() == '{' || nameText.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::u16string> name = Utf8ToUtf16(nameText);
  // OsView passes names on as NUL-terminated strings, so a NUL inside one would cut it short and
  // address another variable.
  if (!name || name->empty() || name->find(u'\0') != std::u16string::npos) {
    return std::nullopt;
  }
  return EfivarfsId{std::move(*name), *guid};
}

std::vector<UINT8> EfivarfsContents(UINT32 attributes, std::span<const UINT8> data) {
  std::vector<UINT8> contents(EFIVARFS_ATTRIBUTES_SIZE + data.size());
  WriteU32(contents.data(), attributes);
  // An empty span may have a null data(), which memcpy must not be given even for zero bytes.
  if (!data.empty()) {
    std::memcpy(contents.data() + EFIVARFS_ATTRIBUTES_SIZE, data.data(), data.size());
  }
  return contents;
}

int EfivarfsErrno(EFI_STATUS status) {
  switch (status) {
  case EFI_SUCCESS:
    return 0;
  case EFI_INVALID_PARAMETER:
    return EINVAL;
  case EFI_OUT_OF_RESOURCES:
    return ENOSPC;
  case EFI_DEVICE_ERROR:
    return EIO;
  case EFI_WRITE_PROTECTED:
    return EROFS;
  case EFI_SECURITY_VIOLATION:
    return EACCES;
  case EFI_NOT_FOUND:
    return ENOENT;
  case EFI_ABORTED:
    return EINTR;
  default:
    return EINVAL;
  }
}

std::optional<std::string> CanonicalEfivarfsFileName(std::string_view fileName) {
  const std::optional<EfivarfsId> id = ParseEfivarfsFileName(fileName);
  if (!id) {
    return std::nullopt;
  }
  return EfivarfsFileName(*id);
}

int EfivarfsWriteErrno(EFI_STATUS status) {
  return status == EFI_NOT_FOUND ? EIO : EfivarfsErrno(status);
}

namespace {

constexpr EFI_GUID kLinuxCrashGuid = {
    0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};

enum class Rule { None, TwoBytes, EvenSize, LoadOption, DevicePath, Ascii };

struct Standard {
  const char16_t *pattern; // a final '*' matches any rest of the name
  Rule rule;
};

// The standard variables of EFI_GLOBAL_VARIABLE, in the order efivarfs tries them: an exact
// name before the pattern that would also match it.
const Standard kStandardGlobal[] = {
    {u"BootNext", Rule::TwoBytes},    {u"BootOrder", Rule::EvenSize},
    {u"Boot*", Rule::LoadOption},     {u"DriverOrder", Rule::EvenSize},
    {u"Driver*", Rule::LoadOption},   {u"ConIn", Rule::DevicePath},
    {u"ConInDev", Rule::DevicePath},  {u"ConOut", Rule::DevicePath},
    {u"ConOutDev", Rule::DevicePath}, {u"ErrOut", Rule::DevicePath},
    {u"ErrOutDev", Rule::DevicePath}, {u"Lang", Rule::Ascii},
    {u"OsIndications", Rule::None},   {u"PlatformLang", Rule::Ascii},
    {u"Timeout", Rule::TwoBytes}};

bool Matches(std::u16string_view name, std::u16string_view pattern) {
  // Boot* compares only the first four characters: Boot0001 and a bare Boot match, Boo does not. A
  // '*' anywhere but at the end is an ordinary character.
  if (!pattern.empty() && pattern.back() == u'*') {
    return name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  }
  return name == pattern;
}

// The standard variable `id` is, or none.
const Standard *StandardOf(const EfivarfsId &id) {
  if (std::memcmp(&id.guid, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)) != 0) {
    return nullptr;
  }
  for (const Standard &standard : kStandardGlobal) {
    if (Matches(id.name, standard.pattern)) {
      return &standard;
    }
  }
  return nullptr;
}

bool Fail(std::string *why, std::string reason) {
  if (why != nullptr) {
    *why = std::move(reason);
  }
  return false;
}

// A device path as efivarfs walks it: node after node, each at least a header long and inside
// the bytes, until an end-of-entire-path node.
bool DevicePathEnds(std::span<const UINT8> path, std::string *why) {
  constexpr std::size_t kHeader = 4;
  std::size_t at = 0;
  while (path.size() - at >= kHeader) {
    const UINT16 length = ReadU16(path.data() + at + 2);
    if (length < kHeader || length > path.size() - at) {
      return Fail(why, "the device path node at byte " + std::to_string(at) + " has length " +
                           std::to_string(length) + ", outside the path");
    }
    const UINT8 type = path[at];
    const UINT8 subType = path[at + 1];
    at += length;
    if ((type == 0x7F || type == 0xFF) && subType == 0xFF) {
      return true;
    }
  }
  return Fail(why, path.size() < kHeader ? "too short for a device path node"
                                         : "the device path has no end-of-path node");
}

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool LoadOptionValid(std::u16string_view name, std::size_t prefix, std::span<const UINT8> data,
                     std::string *why) {
  for (std::size_t i = prefix; i < prefix + 4; ++i) {
    if (i >= name.size() || !IsHexDigit(name[i])) {
      return true; // not a numbered load option
    }
  }
  if (name.size() > prefix + 4) {
    return Fail(why, "the name has more after its four hex digits");
  }
  if (data.size() < 8) {
    return Fail(why, std::to_string(data.size()) + " bytes, too few for a load option (8)");
  }
  const LoadOption option = DecodeLoadOption(data);
  if (option.error) {
    return Fail(why, "not a load option: " + option.error->Text());
  }
  const std::size_t pathStart = 6 + (option.description.size() + 1) * sizeof(char16_t);
  return DevicePathEnds(data.subspan(pathStart, option.filePathLength), why);
}

bool AsciiValid(std::span<const UINT8> data, std::string *why) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] > 0x7F) {
      return Fail(why, "the byte at " + std::to_string(i) + " is not ASCII");
    }
    if (data[i] == 0) {
      return true;
    }
  }
  return Fail(why, "the string has no NUL terminator");
}

} // namespace

bool EfivarfsValidContents(const EfivarfsId &id, std::span<const UINT8> data, std::string *why) {
  const Standard *standard = StandardOf(id);
  if (standard == nullptr) {
    return true;
  }
  switch (standard->rule) {
  case Rule::None:
    return true;
  case Rule::TwoBytes:
    return data.size() == 2 ||
           Fail(why, std::to_string(data.size()) + " bytes, not the 2 of a 16-bit value");
  case Rule::EvenSize:
    return data.size() % 2 == 0 ||
           Fail(why, std::to_string(data.size()) + " bytes, an odd size for a list of 16-bit "
                                                   "option numbers");
  case Rule::LoadOption:
    return LoadOptionValid(id.name, std::u16string_view(standard->pattern).size() - 1, data, why);
  case Rule::DevicePath:
    return DevicePathEnds(data, why);
  case Rule::Ascii:
    return AsciiValid(data, why);
  }
  return true;
}

bool EfivarfsRemovable(const EfivarfsId &id) {
  return std::memcmp(&id.guid, &kLinuxCrashGuid, sizeof(EFI_GUID)) == 0 ||
         StandardOf(id) != nullptr;
}
