// The variable table: its hash and its open-addressing slots in a ScratchPool slice.
#include "store/variable_table.h"

#include "store/record.h"
#include "store/record_match.h"
#include "store/scratch_pool.h"

namespace {

// FNV-1a, one step per name character and per 32-bit word of the GUID.
constexpr UINT64 kFnvOffset = 14695981039346656037ull;
constexpr UINT64 kFnvPrime = 1099511628211ull;

// Unsigned arithmetic wraps modulo 2^64, which FNV-1a relies on; the XOR has to come before the
// multiplication.
UINT64 Mix(UINT64 h, UINT64 unit) {
  return (h ^ unit) * kFnvPrime;
}

UINT64 MixGuid(UINT64 h, const void *guid) {
  // Copying the GUID into words avoids reading it through a UINT32 pointer, so the source needs no
  // particular alignment.
  UINT32 words[sizeof(EFI_GUID) / sizeof(UINT32)];
  std::memcpy(words, guid, sizeof words);
  for (const UINT32 word : words) {
    h = Mix(h, word);
  }
  return h ^ (h >> 29); // the low bits pick the slot: fold the high ones in
}

} // namespace

UINT64 VariableHash(const CHAR16 *name, const EFI_GUID *guid) {
  UINT64 h = kFnvOffset;
  for (const CHAR16 *c = name; *c != 0; ++c) {
    h = Mix(h, *c);
  }
  return MixGuid(h, guid);
}

bool RecordHash(const UINT8 *record, const VariableStore &store, UINT64 *hash) {
  UINT64 characters = 0;
  UINT64 storedSize = 0;
  const UINT8 *guid = RecordGuid(record, store);
  if (guid == nullptr || !MeasureName(record, &characters, &storedSize)) {
    return false;
  }
  const UINT8 flags = RecordFlags(record);
  const UINT32 width = NameWidth(flags);
  const UINT8 *p = record + NameOffset(flags);
  // Hashes one unit per character whatever the stored width, starting from the same offset as
  // VariableHash, so both give equal hashes for equal names.
  UINT64 h = kFnvOffset;
  for (UINT64 i = 0; i < characters; ++i, p += width) {
    h = Mix(h, StoredChar(p, width));
  }
  *hash = MixGuid(h, guid);
  return true;
}

VariableTable::~VariableTable() {
  if (slots_ != nullptr) {
    FreeScratch(slots_);
  }
}

bool VariableTable::Open(UINT64 entries) {
  const UINT64 capacity = 2 * entries + 1;
  // Testing entries first keeps a huge count, whose doubled capacity could wrap, from passing the
  // size test.
  if (entries >= ScratchSliceSize() || capacity * sizeof(UINT32) > ScratchSliceSize()) {
    return false;
  }
  slots_ = static_cast<UINT32 *>(AllocScratch(capacity * sizeof(UINT32)));
  if (slots_ == nullptr) {
    return false;
  }
  // Zero marks an empty slot and ends a probe chain, so stale scratch bytes would read as handles.
  std::memset(slots_, 0, capacity * sizeof(UINT32));
  capacity_ = capacity;
  entries_ = entries;
  used_ = 0;
  refused_ = false;
  return true;
}

void VariableTable::Insert(UINT64 hash, UINT32 handle) {
  if (!IsOpen() || handle == 0) {
    return;
  }
  if (used_ >= entries_) {
    refused_ = true;
    return;
  }
  UINT64 i = hash % capacity_;
  // Ends because at most entries_ of the 2 * entries_ + 1 slots are ever filled. Opened for 3
  // handles, the table has 7 slots: hash 20 starts at slot 6 and, if that is taken, goes on at
  // slot 0.
  while (slots_[i] != 0) {
    i = (i + 1) % capacity_;
  }
  slots_[i] = handle;
  ++used_;
}
