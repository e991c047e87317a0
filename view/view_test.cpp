// The views of an image read bytes from outside: over damaged and random areas, files and
// device paths every read stays inside what it was given (ASan watches), and what comes back
// is consistent: records in store order, inside the area, covering it without overlap; areas
// inside the file; decode errors inside the bytes.
#include <gtest/gtest.h>

#include <random>

#include "efi/le.h"
#include "host/device_path.h"
#include "image/store_locate.h"
#include "store/area_image.h"
#include "view/store_records.h"

namespace {

using Bytes = std::vector<UINT8>;

// Bytes that look like records often enough to reach every branch: random bytes laid out as
// records back to back (signatures, sizes, links and flags mostly plausible), some of them
// broken.
void Scribble(std::mt19937 &random, UINT8 *p, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    p[i] = static_cast<UINT8>(random());
  }
  size_t at = 0;
  while (at + 16 < size) {
    const UINT16 length = static_cast<UINT16>(11 + random() % 60);
    if (random() % 8 != 0) {
      std::memcpy(p + at, "NVAR", 4);
    }
    WriteU16(p + at + 4, random() % 16 == 0 ? static_cast<UINT16>(random()) : length);
    WriteU24(p + at + 6,
             random() % 3 == 0 ? 0xFFFFFF : static_cast<UINT32>(length + random() % 200));
    p[at + 9] = static_cast<UINT8>(random() % 0xFF);
    at += length;
  }
}

TEST(StoreRecordsView, DamagedAreasAreWalkedInsideTheirBytes) {
  std::mt19937 random(21);
  size_t wellFormed = 0;
  for (int round = 0; round < 300; ++round) {
    const UINT64 size = 0x1000 * (1 + random() % 2);
    Bytes area(size, 0xFF);
    WriteStoreAreaHeader(area.data(), size);
    const size_t written = random() % (size - STORE_AREA_HEADER_SIZE);
    Scribble(random, area.data() + STORE_AREA_HEADER_SIZE, written);
    if (round % 5 == 0) {
      Scribble(random, area.data() + size - 64, 64); // a GuidTable of random entries
    }
    const AreaView view = ViewArea(area);
    UINT64 at = view.HeaderSize;
    for (const RecordView &r : view.Records) {
      EXPECT_EQ(r.Offset, at) << "round " << round;
      EXPECT_GT(r.Size, 0u);
      wellFormed += r.WellFormed;
      at = r.Offset + r.Size;
      if (r.NextOffset) {
        EXPECT_GE(*r.NextOffset, r.Offset + r.Size);
        EXPECT_LE(*r.NextOffset, view.FreeOffset); // a link may point at Free itself
      }
    }
    EXPECT_EQ(at, view.Records.empty() ? view.HeaderSize : view.FreeOffset) << "round " << round;
    EXPECT_LE(view.FreeOffset + view.FreeSize, size);
    // Entries a hostile GuidIndex claims may reach down over the records; each is still
    // inside the area.
    for (const GuidTableEntryView &entry : view.GuidTable) {
      EXPECT_LE(entry.Offset + 16, size);
    }
  }
  // The scribbles reach the record walk, not only its first check.
  EXPECT_GT(wellFormed, 300u);
  // Areas too small for a header, or without one, are no trouble either.
  EXPECT_TRUE(ViewArea(Bytes(10, 0)).Records.empty());
  EXPECT_EQ(ViewArea(Bytes(0x1000, 0)).HeaderSize, 0u);
}

TEST(StoreLocator, PlantedHeadersNeverLeadOutsideTheFile) {
  std::mt19937 random(17);
  for (int round = 0; round < 100; ++round) {
    Bytes file(0x10000 + 0x1000 * (random() % 8), 0xFF);
    for (int n = 0; n < 4; ++n) {
      const UINT64 offset = 0x1000 * (random() % (file.size() / 0x1000));
      const UINT64 length = 0x1000 * (1 + random() % 24); // may run past the file's end
      if (offset + STORE_AREA_HEADER_SIZE <= file.size()) {
        Bytes header(STORE_AREA_HEADER_SIZE);
        WriteStoreAreaHeader(header.data(), length);
        std::copy(header.begin(), header.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
      }
    }
    for (const LocatedStore &store : LocateStores(file)) {
      EXPECT_LE(store.Offset + store.Bytes(), file.size()) << "round " << round;
      EXPECT_LT(store.Active, store.Areas.size());
      for (const LocatedArea &area : store.Areas) {
        EXPECT_EQ(area.Size, store.Layout.AreaSize);
      }
    }
  }
}

// Which areas the locator pairs into one store: in a file that is exactly two areas, the
// half beside a valid header whatever it holds; inside a larger file, only an area whose
// header (valid or torn) declares the same size; erased bytes after a store of one area in a
// larger file are a spare, not part of the store.
TEST(StoreLocator, AreasArePairedByTheFileAndTheirHeaders) {
  constexpr UINT64 kArea = 0x4000;
  enum Fill { Erased, Valid, Torn, Garbage, Smaller };
  const auto put = [](Bytes *file, UINT64 offset, Fill fill) {
    UINT8 *p = file->data() + offset;
    if (fill == Valid || fill == Torn) {
      WriteStoreAreaHeader(p, kArea);
    }
    if (fill == Torn) {
      // Programmed up to the signature: FvLength, the file-system GUID and "_FVH" stand.
      std::fill(p + 46, p + STORE_AREA_HEADER_SIZE, UINT8{0xFF});
    }
    if (fill == Garbage) {
      std::fill(p, p + 0x100, UINT8{0x00}); // an erase cut short, say
    }
    if (fill == Smaller) {
      WriteStoreAreaHeader(p, kArea / 2);
    }
  };
  const struct {
    const char *name;
    UINT64 fileSize;
    UINT64 at; // where the two candidate areas begin
    Fill first;
    Fill second;
    UINT64 storeOffset;
    bool pair;
    bool spare;
  } cases[] = {
      {"image: torn second", 2 * kArea, 0, Valid, Torn, 0, true, false},
      {"image: second cut short", 2 * kArea, 0, Valid, Garbage, 0, true, false},
      {"image: erased second", 2 * kArea, 0, Valid, Erased, 0, true, false},
      {"image: torn first", 2 * kArea, 0, Torn, Valid, 0, true, false},
      {"image: first cut short", 2 * kArea, 0, Garbage, Valid, 0, true, false},
      {"dump: two valid", 0x40000, 0x10000, Valid, Valid, 0x10000, true, false},
      {"dump: torn second", 0x40000, 0x10000, Valid, Torn, 0x10000, true, false},
      {"dump: torn first", 0x40000, 0x10000, Torn, Valid, 0x10000, true, false},
      {"dump: erased after one area", 0x40000, 0x10000, Valid, Erased, 0x10000, false, true},
      {"dump: other bytes after one area", 0x40000, 0x10000, Valid, Garbage, 0x10000, false, false},
      {"dump: other bytes before one area", 0x40000, 0x10000, Garbage, Valid, 0x14000, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file(c.fileSize, 0xFF);
    put(&file, c.at, c.first);
    put(&file, c.at + kArea, c.second);
    const std::vector<LocatedStore> stores = LocateStores(file);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].Offset, c.storeOffset);
    EXPECT_EQ(stores[0].Layout.Backup, c.pair);
    EXPECT_EQ(stores[0].Areas.size(), c.pair ? 2u : 1u);
    EXPECT_EQ(stores[0].Spare.has_value(), c.spare);
    // The area with the valid header is the one a load uses.
    const size_t valid = c.first == Valid ? 0 : 1;
    EXPECT_EQ(stores[0].Areas[stores[0].Active].Offset, c.at + valid * kArea);
    EXPECT_TRUE(stores[0].Usable);
  }

  // A valid header of another size beside a store is a store of its own, never its area.
  Bytes file(2 * kArea, 0xFF);
  put(&file, 0, Valid);
  put(&file, kArea, Smaller);
  const std::vector<LocatedStore> stores = LocateStores(file);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_FALSE(stores[0].Layout.Backup);
  EXPECT_EQ(stores[1].Offset, kArea);
  EXPECT_EQ(stores[1].Layout.AreaSize, kArea / 2);
}

TEST(DevicePathText, RandomBytesAreDecodedOrRefusedInsideThem) {
  std::mt19937 random(5);
  for (int round = 0; round < 2000; ++round) {
    Bytes path(random() % 64);
    for (size_t i = 0; i < path.size(); ++i) {
      path[i] = static_cast<UINT8>(random());
    }
    // Plausible node headers now and then.
    for (size_t at = 0; at + 4 <= path.size(); at += 4 + random() % 20) {
      path[at] = static_cast<UINT8>(1 + random() % 5);
      WriteU16(path.data() + at + 2, static_cast<UINT16>(4 + random() % 40));
    }
    const DevicePathText text = DevicePathToText(path);
    if (text.error) {
      EXPECT_LE(text.error->offset, path.size());
    }
    const LoadOption option = DecodeLoadOption(path);
    if (option.error) {
      EXPECT_LE(option.error->offset, path.size());
    }
  }
}

} // namespace
