// efivarfs file names, contents, errno values and the removable list.
#include "osview/efivarfs_names.h"

#include <cerrno>
#include <cstring>

#include "efi/guids.h"
#include "efi/le.h"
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

namespace {

constexpr EFI_GUID kLinuxCrashGuid = {
    0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};

const char16_t *const kRemovableGlobal[] = {
    u"BootNext",  u"BootOrder", u"Boot*",         u"DriverOrder",  u"Driver*",
    u"ConIn",     u"ConInDev",  u"ConOut",        u"ConOutDev",    u"ErrOut",
    u"ErrOutDev", u"Lang",      u"OsIndications", u"PlatformLang", u"Timeout"};

bool Matches(std::u16string_view name, std::u16string_view pattern) {
  // Boot* compares only the first four characters: Boot0001 and a bare Boot match, Boo does not. A
  // '*' anywhere but at the end is an ordinary character.
  if (!pattern.empty() && pattern.back() == u'*') {
    return name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  }
  return name == pattern;
}

} // namespace

bool EfivarfsRemovable(const EfivarfsId &id) {
  if (std::memcmp(&id.guid, &kLinuxCrashGuid, sizeof(EFI_GUID)) == 0) {
    return true;
  }
  if (std::memcmp(&id.guid, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)) != 0) {
    return false;
  }
  for (const char16_t *pattern : kRemovableGlobal) {
    if (Matches(id.name, pattern)) {
      return true;
    }
  }
  return false;
}
