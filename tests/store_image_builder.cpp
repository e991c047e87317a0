// The test-side store image builder.
#include "tests/store_image_builder.h"

#include <cstring>
#include <stdexcept>

#include "efi/le.h"
#include "store/area_image.h"
#include "store/store_view.h"

namespace testkit {

namespace {

bool FitsEightBit(std::u16string_view name) {
  for (char16_t c : name) {
    if (c >= 0x100) {
      return false;
    }
  }
  return true;
}

} // namespace

RecordBuilder RecordBuilder::Full(std::u16string_view name, std::uint8_t guidIndex) {
  RecordBuilder r;
  r.kind_ = Kind::Full;
  r.name_ = name;
  r.guidIndex_ = guidIndex;
  return r;
}

RecordBuilder RecordBuilder::FullGuid(std::u16string_view name, const EFI_GUID &guid) {
  RecordBuilder r;
  r.kind_ = Kind::FullGuid;
  r.name_ = name;
  r.guid_ = guid;
  r.flags_ |= 0x04;
  return r;
}

RecordBuilder RecordBuilder::DataOnly() {
  RecordBuilder r;
  r.kind_ = Kind::DataOnly;
  r.flags_ |= 0x08;
  return r;
}

RecordBuilder &RecordBuilder::Data(Bytes data) {
  data_ = std::move(data);
  return *this;
}

RecordBuilder &RecordBuilder::Data(std::string_view text) {
  data_.assign(text.begin(), text.end());
  return *this;
}

RecordBuilder &RecordBuilder::Flags(std::uint8_t bits) {
  flags_ |= bits;
  return *this;
}

RecordBuilder &RecordBuilder::Ucs2Name() {
  ascii_ = false;
  return *this;
}

RecordBuilder &RecordBuilder::AsciiName() {
  ascii_ = true;
  return *this;
}

// A later call replaces the earlier extension whole, and Auth goes through here too, so a record
// carries one ExtHeader at most.
RecordBuilder &RecordBuilder::Ext(std::uint8_t extFlags, Bytes body, bool checksum) {
  hasExt_ = true;
  extFlags_ = extFlags;
  extBody_ = std::move(body);
  checksum_ = checksum;
  flags_ |= 0x10;
  return *this;
}

RecordBuilder &RecordBuilder::Auth(std::uint8_t authBits, std::uint64_t stamp,
                                   std::array<std::uint8_t, 32> digest) {
  // Stamp and digest make 40 bytes; ExtFlags and the two-byte ExtSize bring the header to 43. A
  // data-only record has the stamp alone: 1 + 8 + 2 = 11.
  Bytes body(8);
  WriteU64(body.data(), stamp);
  if (kind_ != Kind::DataOnly) {
    body.insert(body.end(), digest.begin(), digest.end());
  }
  Ext(kind_ == Kind::DataOnly ? 0 : static_cast<std::uint8_t>(authBits & 0x30), body);
  flags_ |= 0x40;
  return *this;
}

RecordBuilder &RecordBuilder::Deleted() {
  flags_ &= 0x7F;
  return *this;
}

RecordBuilder &RecordBuilder::Signature(std::uint32_t sig) {
  signature_ = sig;
  return *this;
}

RecordBuilder &RecordBuilder::SizeOverride(std::uint16_t size) {
  size_ = size;
  return *this;
}

RecordBuilder &RecordBuilder::Next(std::uint32_t next) {
  next_ = next;
  return *this;
}

RecordBuilder &RecordBuilder::RawFlags(std::uint8_t flags) {
  rawFlags_ = flags;
  return *this;
}

RecordBuilder &RecordBuilder::OmitNameTerminator() {
  omitTerminator_ = true;
  return *this;
}

// Lays out ten header bytes, then GUID and name (unless data-only), the data and the ExtHeader,
// and fills in the header last because Size and Flags depend on the rest. A full record named
// "Lang" with a GuidTable index and data "en" takes 10 + 1 + 5 + 2 = 18 bytes.
Bytes RecordBuilder::Build() const {
  Bytes r;
  r.reserve(10 + 16 + 2 * name_.size() + 2 + data_.size() + extBody_.size() + 5);
  r.resize(10);
  std::uint8_t flags = flags_;
  if (kind_ != Kind::DataOnly) {
    if (kind_ == Kind::Full) {
      r.push_back(guidIndex_);
    } else {
      const auto *g = reinterpret_cast<const std::uint8_t *>(&guid_);
      r.insert(r.end(), g, g + 16);
    }
    const bool ascii = ascii_.value_or(FitsEightBit(name_));
    if (ascii) {
      flags |= 0x02;
      for (char16_t c : name_) {
        r.push_back(static_cast<std::uint8_t>(c));
      }
      if (!omitTerminator_) {
        r.push_back(0);
      }
    } else {
      // Cleared here so that a 0x02 passed to Flags cannot contradict the stored form of the name.
      flags &= static_cast<std::uint8_t>(~0x02);
      Bytes wide = Ucs2Bytes(name_);
      if (omitTerminator_) {
        wide.resize(wide.size() - 2);
      }
      r.insert(r.end(), wide.begin(), wide.end());
    }
  }
  r.insert(r.end(), data_.begin(), data_.end());
  std::size_t balance = 0;
  if (hasExt_) {
    r.push_back(static_cast<std::uint8_t>(extFlags_ | (checksum_ ? 0x01 : 0)));
    if (checksum_) {
      balance = r.size();
      r.push_back(0);
    }
    r.insert(r.end(), extBody_.begin(), extBody_.end());
    // ExtSize counts the whole ExtHeader, including its own two bytes, and closes the record.
    const std::size_t extSize = 1 + (checksum_ ? 1 : 0) + extBody_.size() + 2;
    r.push_back(static_cast<std::uint8_t>(extSize));
    r.push_back(static_cast<std::uint8_t>(extSize >> 8));
  }
  if (rawFlags_) {
    flags = *rawFlags_;
  }
  // Size is a 16-bit field, so a longer record is refused before the cast below could wrap.
  if (r.size() > 0xFFFF) {
    throw std::length_error("record larger than 0xFFFF bytes");
  }
  WriteU32(r.data(), signature_);
  WriteU16(r.data() + 4, size_.value_or(static_cast<std::uint16_t>(r.size())));
  WriteU24(r.data() + 6, next_);
  r[9] = flags;
  // The sum covers Size, Flags and everything from byte 10 on, but not the signature or Next, so
  // Link can set Next later without upsetting it. The balance byte is still 0 here; a sum of 0xF0
  // makes it 0x10, and a sum of 0 leaves it 0.
  if (checksum_) {
    std::uint8_t sum = static_cast<std::uint8_t>(r[4] + r[5] + r[9]);
    for (std::size_t i = 10; i < r.size(); ++i) {
      sum = static_cast<std::uint8_t>(sum + r[i]);
    }
    r[balance] = static_cast<std::uint8_t>(0x100 - sum);
  }
  return r;
}

StoreImage::StoreImage(std::size_t length, std::size_t headerSize)
    : bytes_(length, 0xFF), headerSize_(headerSize), end_(headerSize) {}

std::uint8_t StoreImage::AddGuid(const EFI_GUID &guid) {
  SetGuid(guidCount_, guid);
  return static_cast<std::uint8_t>(guidCount_++);
}

void StoreImage::SetGuid(std::uint32_t index, const EFI_GUID &guid) {
  // Entries grow down from the end of the area: in 0x1000 bytes, index 0 lies at 0xFF0 and index 1
  // at 0xFE0.
  const std::size_t at = bytes_.size() - 16 * (index + 1);
  std::memcpy(bytes_.data() + at, &guid, 16);
}

std::size_t StoreImage::Append(const RecordBuilder &record) {
  return AppendRaw(record.Build());
}

std::size_t StoreImage::AppendRaw(const Bytes &bytes) {
  if (end_ + bytes.size() > bytes_.size()) {
    throw std::length_error("store image full");
  }
  const std::size_t at = end_;
  std::memcpy(bytes_.data() + at, bytes.data(), bytes.size());
  end_ += bytes.size();
  return at;
}

// Next holds a distance, not an offset in the area, so `to` must lie after `from`: an update at
// 0x52 of a record at 0x40 gets 0x12.
void StoreImage::Link(std::size_t from, std::size_t to) {
  WriteU24(bytes_.data() + from + 6, static_cast<std::uint32_t>(to - from));
}

void StoreImage::Delete(std::size_t offset) {
  bytes_[offset + 9] &= 0x7F;
}

void WriteAreaHeader(Bytes &image, std::size_t length, std::uint8_t stateByte) {
  if (image.size() < kAreaHeaderSize) {
    throw std::length_error("image too small for a store area header");
  }
  WriteStoreAreaHeader(image.data(), length, stateByte);
}

StoreImage MainStoreImage(std::size_t length) {
  StoreImage image(length, kAreaHeaderSize);
  WriteAreaHeader(image.bytes(), length);
  return image;
}

// The descriptor points into the image's own bytes, so the image must outlive it and keep its
// size. The fields are set first because OpenStoreView gets nothing but the descriptor.
VariableStore ViewOf(StoreImage &image, std::uint8_t storeFlags) {
  VariableStore store;
  store.Begin = image.data();
  store.Length = image.bytes().size();
  store.HeaderSize = static_cast<UINT32>(image.HeaderSize());
  store.StoreFlags = storeFlags;
  OpenStoreView(&store);
  return store;
}

// An empty text still gives the two terminator bytes, so Build can take two off without a check.
Bytes Ucs2Bytes(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

} // namespace testkit
