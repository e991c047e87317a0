// A test-side store image builder that assembles NVAR records byte by byte, independent of
// the record writer, so that a fault in the writer cannot hide a fault in the readers.
//
//   StoreImage image(0x1000);
//   uint8_t g = image.AddGuid(EFI_GLOBAL_VARIABLE);
//   size_t first = image.Append(RecordBuilder::Full(u"Lang", g).Data({'e', 'n'}));
//   size_t update = image.Append(RecordBuilder::DataOnly().Data({'f', 'r'}));
//   image.Link(first, update);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"
#include "store/area_image.h"
#include "store/variable_store.h"

namespace testkit {

using Bytes = std::vector<std::uint8_t>;

class RecordBuilder {
public:
  // A full record whose GUID is GuidTable entry `guidIndex`.
  static RecordBuilder Full(std::u16string_view name, std::uint8_t guidIndex);
  // A full record carrying its 16-byte GUID (NVAR_GUID).
  static RecordBuilder FullGuid(std::u16string_view name, const EFI_GUID &guid);
  // A data-only record (a later instance of a variable).
  static RecordBuilder DataOnly();

  RecordBuilder &Data(Bytes data);
  RecordBuilder &Data(std::string_view text);
  // Adds flag bits (NVAR_RUNTIME, NVAR_HW_ERROR, ...).
  RecordBuilder &Flags(std::uint8_t bits);
  // Stores the name as UCS-2 even when every character is below 0x100.
  RecordBuilder &Ucs2Name();
  // Stores the name in the 8-bit form (low bytes), whatever its characters.
  RecordBuilder &AsciiName();
  // An ExtHeader of ExtFlags, `body` and ExtSize; with `checksum`, NVAR_EXT_CHECKSUM is set
  // and the byte after ExtFlags balances the record checksum to 0.
  RecordBuilder &Ext(std::uint8_t extFlags, Bytes body, bool checksum = false);
  // The authenticated ExtHeader that this system writes (43 bytes for a full record,
  // 11 for a data-only record), with NVAR_AUTH_WRITE.
  RecordBuilder &Auth(std::uint8_t authBits, std::uint64_t stamp,
                      std::array<std::uint8_t, 32> digest = {});
  RecordBuilder &Deleted();                    // NVAR_VALID clear
  RecordBuilder &Signature(std::uint32_t sig); // e.g. 0xFFFFFFFF for a torn record
  RecordBuilder &Torn() { return Signature(0xFFFFFFFF); }
  RecordBuilder &SizeOverride(std::uint16_t size);
  RecordBuilder &Next(std::uint32_t next);
  // Replaces the whole Flags byte (after everything else is decided).
  RecordBuilder &RawFlags(std::uint8_t flags);
  // Leaves out the name terminator, so the name runs on into the data.
  RecordBuilder &OmitNameTerminator();

  Bytes Build() const;

private:
  enum class Kind { Full, FullGuid, DataOnly };
  Kind kind_ = Kind::Full;
  std::u16string name_;
  std::uint8_t guidIndex_ = 0;
  EFI_GUID guid_{};
  Bytes data_;
  std::uint8_t flags_ = 0x80;
  std::optional<bool> ascii_;
  bool hasExt_ = false;
  std::uint8_t extFlags_ = 0;
  Bytes extBody_;
  bool checksum_ = false;
  std::uint32_t signature_ = 0x5241564E;
  std::optional<std::uint16_t> size_;
  std::uint32_t next_ = 0xFFFFFF;
  std::optional<std::uint8_t> rawFlags_;
  bool omitTerminator_ = false;
};

class StoreImage {
public:
  // An area of `length` bytes, all 0xFF; records start at `headerSize`.
  explicit StoreImage(std::size_t length, std::size_t headerSize = 0);

  // Adds the next GuidTable entry and returns its index.
  std::uint8_t AddGuid(const EFI_GUID &guid);
  void SetGuid(std::uint32_t index, const EFI_GUID &guid);

  // Appends a record at the write position and returns its offset.
  std::size_t Append(const RecordBuilder &record);
  // Appends raw bytes (an incomplete write, garbage) and returns their offset.
  std::size_t AppendRaw(const Bytes &bytes);
  // Sets the Next field of the record at `from` to reach the record at `to`.
  void Link(std::size_t from, std::size_t to);
  // Clears NVAR_VALID of the record at `offset`.
  void Delete(std::size_t offset);

  std::size_t End() const { return end_; }
  std::size_t HeaderSize() const { return headerSize_; }
  Bytes &bytes() { return bytes_; }
  const Bytes &bytes() const { return bytes_; }
  std::uint8_t *data() { return bytes_.data(); }

private:
  Bytes bytes_;
  std::size_t headerSize_;
  std::size_t end_;
  std::uint32_t guidCount_ = 0;
};

// Size of the store area header (firmware-volume header and file header).
inline constexpr std::size_t kAreaHeaderSize = STORE_AREA_HEADER_SIZE;

// Writes the complete store area header of store/area_image.h at the start of `image` for an
// area of `length` bytes, with the given stored state byte (0xF0: committed).
void WriteAreaHeader(Bytes &image, std::size_t length, std::uint8_t stateByte = 0xF0);

// A main store image with an area header; records start after it.
StoreImage MainStoreImage(std::size_t length);

// A descriptor over `image` opened with OpenStoreView (no Ops).
VariableStore ViewOf(StoreImage &image, std::uint8_t storeFlags = STORE_NV);

inline constexpr EFI_GUID kTestVendor = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

struct TestVariable {
  std::u16string name;
  std::string data;
  std::uint8_t flags = 0; // extra record flags, e.g. NVAR_RUNTIME
  EFI_GUID guid = kTestVendor;
};

// A store image holding `vars`, one full record each (GUIDs entered in the GuidTable).
inline StoreImage ImageOf(const std::vector<TestVariable> &vars, std::size_t length = 0x1000,
                          std::size_t headerSize = 0) {
  StoreImage image(length, headerSize);
  std::vector<EFI_GUID> guids;
  for (const TestVariable &v : vars) {
    std::size_t index = 0;
    while (index < guids.size() && !(guids[index] == v.guid)) {
      ++index;
    }
    if (index == guids.size()) {
      guids.push_back(v.guid);
      image.AddGuid(v.guid);
    }
    image.Append(
        RecordBuilder::Full(v.name, static_cast<std::uint8_t>(index)).Flags(v.flags).Data(v.data));
  }
  return image;
}

// The data of a "StdDefaults" or "MfgDefaults" variable: a store of 0x400 bytes without an
// area header holding `vars`, as ImageOf builds it.
inline Bytes DefaultsImage(const std::vector<TestVariable> &vars) {
  return ImageOf(vars, 0x400).bytes();
}

// With SMMVARS_TEST_INDEX=1 in the environment, the fixtures turn the name index on.
inline bool IndexModeRequested() {
  const char *mode = std::getenv("SMMVARS_TEST_INDEX");
  return mode != nullptr && mode[0] == '1';
}

// Two bytes of little-endian UCS-2 per character, with terminator.
Bytes Ucs2Bytes(std::u16string_view text);

} // namespace testkit
