// The reader of a firmware volume of NV data over volumes built here field by field: what it
// reads from well-formed stores of both header kinds, which record of a variable an operating
// system sees, and a table of damaged volumes, each refused with the reason.
#include "host/edk2_varstore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "efi/guids.h"
#include "efi/le.h"

namespace {

using Bytes = std::vector<UINT8>;

struct TestVariable {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  Bytes data;
  UINT8 state = EDK2_VAR_ADDED;
  UINT16 year = 0; // of the time stamp, authenticated headers only
};

void PutGuid(Bytes &out, size_t at, const EFI_GUID &guid) {
  std::memcpy(out.data() + at, &guid, sizeof guid);
}

// A volume of `blocks` 4 KiB blocks holding one variable store with `variables`.
Bytes Volume(const std::vector<TestVariable> &variables, bool authenticated = true,
             UINT32 blocks = 4) {
  const UINT64 length = UINT64{blocks} * 0x1000;
  Bytes out(length, 0xFF);
  std::memset(out.data(), 0, 16);
  PutGuid(out, 16, EDK2_NV_DATA_FV_GUID);
  WriteU64(out.data() + 32, length);
  WriteU32(out.data() + 40, EDK2_FV_SIGNATURE);
  WriteU32(out.data() + 44, 0x0004FEFF);
  WriteU16(out.data() + 48, 72);
  WriteU16(out.data() + 50, 0);
  WriteU16(out.data() + 52, 0);
  out[54] = 0;
  out[55] = 2;
  WriteU32(out.data() + 56, blocks);
  WriteU32(out.data() + 60, 0x1000);
  WriteU64(out.data() + 64, 0);
  UINT16 sum = 0;
  for (size_t i = 0; i < 72; i += 2) {
    sum = static_cast<UINT16>(sum + ReadU16(out.data() + i));
  }
  WriteU16(out.data() + 50, static_cast<UINT16>(0x10000 - sum));
  PutGuid(out, 72, authenticated ? EDK2_AUTH_VARIABLE_STORE_GUID : EDK2_VARIABLE_STORE_GUID);
  WriteU32(out.data() + 72 + 16, static_cast<UINT32>(length / 2 - 72));
  out[72 + 20] = EDK2_STORE_FORMATTED;
  out[72 + 21] = EDK2_STORE_HEALTHY;
  std::memset(out.data() + 72 + 22, 0, 6);
  size_t at = 100;
  for (const TestVariable &v : variables) {
    const size_t header = authenticated ? 60 : 32;
    const UINT32 nameSize = static_cast<UINT32>((v.name.size() + 1) * 2);
    std::memset(out.data() + at, 0, header);
    WriteU16(out.data() + at, EDK2_VARIABLE_START_ID);
    out[at + 2] = v.state;
    WriteU32(out.data() + at + 4, v.attributes);
    if (authenticated) {
      WriteU64(out.data() + at + 8, 7);
      WriteU16(out.data() + at + 16, v.year);
      WriteU32(out.data() + at + 36, nameSize);
      WriteU32(out.data() + at + 40, static_cast<UINT32>(v.data.size()));
      PutGuid(out, at + 44, v.guid);
    } else {
      WriteU32(out.data() + at + 8, nameSize);
      WriteU32(out.data() + at + 12, static_cast<UINT32>(v.data.size()));
      PutGuid(out, at + 16, v.guid);
    }
    size_t p = at + header;
    for (char16_t c : v.name) {
      WriteU16(out.data() + p, c);
      p += 2;
    }
    WriteU16(out.data() + p, 0);
    p = at + header + nameSize;
    std::memcpy(out.data() + p, v.data.data(), v.data.size());
    at = (p + v.data.size() + 3) & ~size_t{3};
  }
  return out;
}

const TestVariable kPk{u"PK", EFI_GLOBAL_VARIABLE, 0x27, Bytes{1, 2, 3}, EDK2_VAR_ADDED, 2024};
const TestVariable kBootOrder{u"BootOrder", EFI_GLOBAL_VARIABLE, 0x07, Bytes{0, 0, 1, 0}};

TEST(Edk2VarStoreTest, ReadsBothHeaderKindsWithTheirPadding) {
  for (const bool authenticated : {true, false}) {
    SCOPED_TRACE(authenticated ? "authenticated headers" : "plain headers");
    // The data follows the name unpadded; only the next header is aligned.
    const TestVariable odd{u"Lang", EFI_GLOBAL_VARIABLE, 0x07, Bytes{'e', 'n'}};
    std::string error;
    const auto store = ReadEdk2VarStore(Volume({kPk, odd, kBootOrder}, authenticated), &error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->authenticated, authenticated);
    EXPECT_EQ(store->fvLength, 0x4000u);
    ASSERT_EQ(store->blockMap.size(), 1u);
    EXPECT_EQ(store->blockMap[0].count, 4u);
    ASSERT_EQ(store->records.size(), 3u);
    EXPECT_EQ(store->records[0].offset, 100u);
    const size_t header = authenticated ? 60 : 32;
    // PK: name 6 bytes and data 3, the next header on the 4-byte boundary after them; Lang:
    // name 10 and data 2 end on one.
    EXPECT_EQ(store->records[1].offset, 100 + header + 12);
    EXPECT_EQ(store->records[2].offset, store->records[1].offset + header + 12);
    EXPECT_EQ(store->records[1].name, u"Lang");
    EXPECT_EQ(store->records[1].data, odd.data);
    const Edk2Variable *bootOrder = store->Find(u"BootOrder", EFI_GLOBAL_VARIABLE);
    ASSERT_NE(bootOrder, nullptr);
    EXPECT_EQ(bootOrder->data, kBootOrder.data);
    EXPECT_EQ(bootOrder->attributes, 0x07u);
    EXPECT_EQ(store->records[0].timeStamp.Year, authenticated ? 2024 : 0);
    EXPECT_EQ(store->records[0].monotonicCount, authenticated ? 7u : 0u);
    EXPECT_GT(store->freeOffset, bootOrder->offset);
    EXPECT_EQ(store->freeOffset % 4, 0u);
  }
}

TEST(Edk2VarStoreTest, AnOperatingSystemSeesTheRecordThatCompleted) {
  TestVariable old = kBootOrder;
  old.state = EDK2_VAR_ADDED & EDK2_VAR_IN_DELETED_TRANSITION;
  TestVariable replacement = kBootOrder;
  replacement.data = {1, 0};
  TestVariable deleted = kPk;
  deleted.state = EDK2_VAR_ADDED & EDK2_VAR_DELETED;
  TestVariable torn{u"Timeout", EFI_GLOBAL_VARIABLE, 0x07, Bytes{5, 0}, EDK2_VAR_HEADER_VALID_ONLY};
  // Marked for deletion with no replacement: the old value is still the variable's.
  TestVariable lone{u"Lang", EFI_GLOBAL_VARIABLE, 0x07, Bytes{'e', 'n', 'g'},
                    EDK2_VAR_ADDED & EDK2_VAR_IN_DELETED_TRANSITION};
  std::string error;
  const auto store = ReadEdk2VarStore(Volume({old, deleted, torn, replacement, lone}), &error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->records.size(), 5u);
  const std::vector<const Edk2Variable *> seen = store->Variables();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]->name, u"BootOrder");
  EXPECT_EQ(seen[0]->data, replacement.data);
  EXPECT_EQ(seen[1]->name, u"Lang");
  EXPECT_EQ(store->Find(u"PK", EFI_GLOBAL_VARIABLE), nullptr);
  EXPECT_EQ(store->Find(u"Timeout", EFI_GLOBAL_VARIABLE), nullptr);
  EXPECT_EQ(store->Find(u"BootOrder", EFI_IMAGE_SECURITY_DATABASE_GUID), nullptr);
}

TEST(Edk2VarStoreTest, DamagedVolumesAreRefusedWithTheReason) {
  const Bytes good = Volume({kPk, kBootOrder});
  const size_t second = 100 + 60 + 12; // BootOrder's header
  struct Case {
    const char *what;
    std::function<void(Bytes &)> damage;
    const char *reason;
  };
  const Case cases[] = {
      {"shorter than a header", [](Bytes &b) { b.resize(40); }, "fewer than a firmware-volume"},
      {"no signature", [](Bytes &b) { b[40] = 'X'; }, "\"_FVH\""},
      {"another file system", [](Bytes &b) { b[16] ^= 1; }, "not that of NV data"},
      {"volume longer than the file", [](Bytes &b) { b.resize(0x3000); }, "runs past the end"},
      {"checksum", [](Bytes &b) { b[55] ^= 1; }, "checksum"},
      {"header length past the volume", [](Bytes &b) { WriteU16(b.data() + 48, 0xFFF0); },
       "header length"},
      {"store signature", [](Bytes &b) { b[72] ^= 1; }, "no variable-store signature"},
      {"store larger than the volume", [](Bytes &b) { WriteU32(b.data() + 72 + 16, 0x10000); },
       "does not fit the volume"},
      {"store not formatted", [](Bytes &b) { b[72 + 20] = 0xFF; }, "not formatted"},
      {"data size past the store", [&](Bytes &b) { WriteU32(b.data() + second + 40, 0xFFFFFFF0); },
       "do not fit the store"},
      {"odd name size", [&](Bytes &b) { WriteU32(b.data() + second + 36, 7); },
       "do not fit the store"},
      {"name without its NUL", [&](Bytes &b) { WriteU16(b.data() + second + 60 + 18, u'x'); },
       "no terminating NUL"},
      {"NUL inside the name", [&](Bytes &b) { WriteU16(b.data() + second + 60 + 2, 0); },
       "NUL before its end"},
      {"garbage where a header starts", [&](Bytes &b) { WriteU16(b.data() + second, 0x1234); },
       "no variable header at offset 0xac"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = good;
    // The checksum is fixed again for damage past it, so that each case meets its own check.
    c.damage(bytes);
    if (std::string(c.what) != "checksum" && bytes.size() >= 72) {
      WriteU16(bytes.data() + 50, 0);
      UINT16 sum = 0;
      for (size_t i = 0; i < 72; i += 2) {
        sum = static_cast<UINT16>(sum + ReadU16(bytes.data() + i));
      }
      WriteU16(bytes.data() + 50, static_cast<UINT16>(0x10000 - sum));
    }
    std::string error;
    EXPECT_FALSE(ReadEdk2VarStore(bytes, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// ---- Writing --------------------------------------------------------------------------------

Edk2Variable Written(std::u16string name, const EFI_GUID &guid, UINT32 attributes, Bytes data,
                     UINT16 year = 0) {
  Edk2Variable v;
  v.name = std::move(name);
  v.guid = guid;
  v.attributes = attributes;
  v.data = std::move(data);
  if (year != 0) {
    v.timeStamp.Year = year;
    v.timeStamp.Month = 3;
    v.timeStamp.Day = 10;
    v.timeStamp.Hour = 2;
    v.timeStamp.Minute = 53;
    v.timeStamp.Second = 39;
  }
  return v;
}

bool SameTime(const EFI_TIME &a, const EFI_TIME &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Edk2VarStoreWriterTest, WhatIsWrittenReadsBackInEveryLayout) {
  // Odd name and data lengths, an empty value, a counter and a stamp: each field in its place.
  Edk2Variable counted = Written(u"Counted", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x17, Bytes(5, 9));
  counted.monotonicCount = 0x0102030405060708;
  counted.pubKeyIndex = 3;
  const std::vector<Edk2Variable> variables = {
      Written(u"PK", EFI_GLOBAL_VARIABLE, 0x27, Bytes{1, 2, 3}, 2025),
      Written(u"Lang", EFI_GLOBAL_VARIABLE, 0x07, Bytes{'e', 'n', 'g'}),
      Written(u"Empty", EFI_GLOBAL_VARIABLE, 0x03, Bytes{}), counted};
  struct Layout {
    UINT64 fileSize;
    UINT64 storeRegion;
  };
  // The firmware's two builds, and the smallest division.
  for (const Layout layout :
       {Layout{0x84000, 0x40000}, Layout{0x20000, 0xE000}, Layout{0x6000, 0x1000}}) {
    SCOPED_TRACE(layout.fileSize);
    std::string error;
    const auto bytes = WriteEdk2VarStore(variables, layout.fileSize, &error);
    ASSERT_TRUE(bytes) << error;
    ASSERT_EQ(bytes->size(), layout.fileSize);
    const auto store = ReadEdk2VarStore(*bytes, &error);
    ASSERT_TRUE(store) << error;
    EXPECT_TRUE(store->authenticated);
    EXPECT_EQ(store->fvLength, layout.fileSize);
    EXPECT_EQ(store->storeOffset + store->storeSize, layout.storeRegion);
    ASSERT_EQ(store->blockMap.size(), 1u);
    EXPECT_EQ(store->blockMap[0].count * UINT64{store->blockMap[0].length}, layout.fileSize);
    ASSERT_EQ(store->Variables().size(), variables.size());
    for (size_t i = 0; i < variables.size(); ++i) {
      const Edk2Variable &want = variables[i];
      const Edk2Variable &got = *store->Variables()[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(got.name, want.name);
      EXPECT_TRUE(got.guid == want.guid);
      EXPECT_EQ(got.attributes, want.attributes);
      EXPECT_EQ(got.data, want.data);
      EXPECT_EQ(got.monotonicCount, want.monotonicCount);
      EXPECT_EQ(got.pubKeyIndex, want.pubKeyIndex);
      EXPECT_TRUE(SameTime(got.timeStamp, want.timeStamp));
      EXPECT_EQ(got.state, EDK2_VAR_ADDED);
    }
    // After the last variable the store is erased to its end, and so is the event log.
    for (UINT64 at = store->freeOffset; at < layout.storeRegion + 0x1000; ++at) {
      ASSERT_EQ((*bytes)[at], 0xFF) << "at " << at;
    }
    // The working block follows the log, with its signature's first bytes.
    EXPECT_EQ(ReadU32(bytes->data() + layout.storeRegion + 0x1000), 0x9E58292Bu);
  }
}

TEST(Edk2VarStoreWriterTest, SizesTheFirmwareCannotUseAndFullStoresAreRefused) {
  struct Case {
    const char *what;
    UINT64 fileSize;
    size_t dataSize;
    const char *reason;
  };
  const Case cases[] = {
      {"not whole blocks", 0x84001, 1, "cannot be divided"},
      {"an odd number of blocks", 0x7000, 1, "cannot be divided"},
      {"too small for a store", 0x4000, 1, "cannot be divided"},
      // A region of 0x1000 bytes: 100 bytes of headers, then 60 + 4 + data.
      {"one byte too many", 0x6000, 0x1000 - 100 - 64 + 1, "give a larger --size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const std::vector<Edk2Variable> one = {
        Written(u"A", EFI_GLOBAL_VARIABLE, 0x07, Bytes(c.dataSize, 0x5A))};
    EXPECT_FALSE(WriteEdk2VarStore(one, c.fileSize, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // The largest value that fits is written.
  std::string error;
  const std::vector<Edk2Variable> fits = {
      Written(u"A", EFI_GLOBAL_VARIABLE, 0x07, Bytes(0x1000 - 100 - 64, 0x5A))};
  EXPECT_TRUE(WriteEdk2VarStore(fits, 0x6000, &error)) << error;
}

} // namespace
