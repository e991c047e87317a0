// The variable name index.
#include "store/name_index.h"

#include <cstring>

#include "efi/le.h"
#include "smm/memory.h"
#include "store/reclaim_tally.h"
#include "store/record.h"
#include "store/record_match.h"
#include "store/store_view.h"
#include "store/variable_table.h"

namespace {

constexpr UINT32 kPrefixLength = 7;

UINT32 BucketOf(CHAR16 first) {
  if (first >= u'A' && first <= u'Z') {
    return static_cast<UINT32>(first - u'A');
  }
  if (first >= u'a' && first <= u'z') {
    return static_cast<UINT32>(first - u'a');
  }
  return INDEX_BUCKETS - 1;
}

// Up to `count` characters of a first record's stored name, widened, stopping at the
// terminator or at the end of the record. Returns how many were read.
UINT32 StoredNameChars(const UINT8 *record, CHAR16 *out, UINT32 count) {
  const UINT8 flags = RecordFlags(record);
  const UINT32 width = (flags & NVAR_ASCII_NAME) ? 1 : 2;
  const UINT32 offset = NameOffset(flags);
  const UINT32 size = RecordSize(record);
  UINT32 read = 0;
  for (UINT32 at = offset; read < count && at + width <= size; at += width) {
    const CHAR16 c = width == 1 ? record[at] : static_cast<CHAR16>(ReadU16(record + at));
    if (c == 0) {
      break;
    }
    out[read++] = c;
  }
  return read;
}

UINT32 RecordBucket(const UINT8 *record) {
  CHAR16 first = 0;
  StoredNameChars(record, &first, 1);
  return BucketOf(first);
}

void Append(IndexNode *&head, IndexNode *&tail, IndexNode *node) {
  node->Next = nullptr;
  node->Prev = tail;
  if (tail != nullptr) {
    tail->Next = node;
  } else {
    head = node;
  }
  tail = node;
}

void Unlink(IndexNode *&head, IndexNode *&tail, IndexNode *node) {
  if (node->Prev != nullptr) {
    node->Prev->Next = node->Next;
  } else {
    head = node->Next;
  }
  if (node->Next != nullptr) {
    node->Next->Prev = node->Prev;
  } else {
    tail = node->Prev;
  }
  node->Next = node->Prev = nullptr;
}

bool InBucket(const IndexBucket &bucket, const IndexNode *node) {
  for (const IndexNode *n = bucket.Head; n != nullptr; n = n->Next) {
    if (n == node) {
      return true;
    }
  }
  return false;
}

// Whether a node's links place it in `bucket`: its neighbours point back at it, and where it
// has none the bucket's Head or Tail is the node. (Only a node of another bucket with two
// neighbours would pass as well; a node is filed in the bucket of its record's name, and the
// name's bytes never change under it.)
bool LinkedIn(const IndexBucket &bucket, const IndexNode *node) {
  return (node->Prev != nullptr ? node->Prev->Next == node : bucket.Head == node) &&
         (node->Next != nullptr ? node->Next->Prev == node : bucket.Tail == node);
}

// The store a node points into, or null when the StoreSet no longer has that entry.
VariableStore *NodeStore(const IndexNode *node) {
  StoreEngineState &engine = StoreEngine();
  return node->StoreIndex < engine.Set.Count ? &engine.Set.Stores[node->StoreIndex] : nullptr;
}

// Whether a node's prefix admits `name`; reads nothing after the name's terminator.
bool PrefixAdmits(const IndexNode *node, const CHAR16 *name) {
  if (name[0] == 0) {
    return node->Prefix[0] == 0;
  }
  UINT32 i = 0;
  while (i < kPrefixLength && node->Prefix[i] != 0 && node->Prefix[i] == name[i + 1]) {
    ++i;
  }
  return i == kPrefixLength || node->Prefix[i] == 0;
}

// ---- The table of nodes by hash --------------------------------------------------------

bool TableUsable(const NameIndex &index) {
  return index.Slots != nullptr && !index.TableRefused;
}

UINT32 NodeHandle(const NameIndex &index, const IndexNode *node);
IndexNode *NodeOfHandle(const NameIndex &index, UINT32 handle);

// Enters a node under the hash of the record it was filed for. A record whose hash cannot
// be read (its name runs off the record) matches no request and is left out; a table too
// full to take the node is given up until the next rebuild.
void TableInsert(NameIndex &index, const IndexNode *node) {
  if (!TableUsable(index)) {
    return;
  }
  const VariableStore *store = NodeStore(node);
  UINT64 hash = 0;
  if (store == nullptr || !RecordHash(node->Record, *store, &hash)) {
    return;
  }
  if (2 * (index.SlotsUsed + 1) > index.SlotCount) {
    index.TableRefused = true;
    return;
  }
  UINT64 i = hash % index.SlotCount;
  while (index.Slots[i] != 0) {
    i = (i + 1) % index.SlotCount;
  }
  index.Slots[i] = NodeHandle(index, node);
  ++index.SlotsUsed;
}

// Takes a node out of the table (its slot keeps the probe chains through it unbroken).
void TableRemove(NameIndex &index, const IndexNode *node) {
  if (!TableUsable(index)) {
    return;
  }
  const UINT32 handle = NodeHandle(index, node);
  const VariableStore *store = NodeStore(node);
  UINT64 hash = 0;
  if (store != nullptr && RecordHash(node->Record, *store, &hash)) {
    for (UINT64 i = hash % index.SlotCount; index.Slots[i] != 0; i = (i + 1) % index.SlotCount) {
      if (index.Slots[i] == handle) {
        index.Slots[i] = INDEX_SLOT_RELEASED;
        return;
      }
    }
  }
  // The record's name can no longer be read: look through the whole table.
  for (UINT64 i = 0; i < index.SlotCount; ++i) {
    if (index.Slots[i] == handle) {
      index.Slots[i] = INDEX_SLOT_RELEASED;
      return;
    }
  }
}

// Calls visit(node) for every node of the table filed under `hash`'s probe chain.
template <typename Visit>
void TableProbe(const NameIndex &index, UINT64 hash, Visit visit) {
  for (UINT64 i = hash % index.SlotCount; index.Slots[i] != 0; i = (i + 1) % index.SlotCount) {
    if (index.Slots[i] != INDEX_SLOT_RELEASED) {
      visit(NodeOfHandle(index, index.Slots[i]));
    }
  }
}

// A candidate node's answer to a lookup: whether it is stale (its record no longer a live,
// well-formed record, or gone with its store) and, when not, whether it holds the variable.
bool Candidate(IndexNode *node, const CHAR16 *name, const EFI_GUID *guid, bool acceptDeleted,
               bool *stale, VariableStore **storeOut, UINT64 *nameSize) {
  if (!PrefixAdmits(node, name)) {
    return false;
  }
  VariableStore *store = NodeStore(node);
  if (store == nullptr || !IsWellFormed(node->Record, *store) ||
      (!acceptDeleted && !IsLiveFlags(RecordFlags(node->Record)))) {
    *stale = true;
    return false;
  }
  if (!MatchRecord(node->Record, name, guid, *store, nameSize)) {
    return false;
  }
  *storeOut = store;
  return true;
}

void RefreshLatest(IndexNode *node, const VariableStore &store) {
  UINT8 *latest = node->Latest != nullptr ? LatestInstance(node->Latest, store) : nullptr;
  node->Latest = latest != nullptr ? latest : LatestInstance(node->Record, store);
}

// The lookup through the table: the nodes filed under the request's hash are the only ones
// that can hold it (a node's record keeps the name it was filed under: store bytes change
// under the index only by a cleared valid flag, and every rewrite of a store rebuilds it).
// Of those that match, the one filed last answers, as the walk from the bucket's tail
// would; a stale one among them, or a variable of the bucket without a node, leaves the
// answer undecided.
IndexAnswer TableLookup(NameIndex &index, const IndexBucket &bucket, const CHAR16 *name,
                        const EFI_GUID *guid, bool acceptDeleted, IndexNode **nodeOut,
                        VariableStore **storeOut, UINT64 *nameSize) {
  IndexNode *best = nullptr;
  VariableStore *bestStore = nullptr;
  UINT64 bestSize = 0;
  bool stale = false;
  TableProbe(index, VariableHash(name, guid), [&](IndexNode *node) {
    VariableStore *store = nullptr;
    UINT64 n = 0;
    if (Candidate(node, name, guid, acceptDeleted, &stale, &store, &n) &&
        (best == nullptr || node->Sequence > best->Sequence)) {
      best = node;
      bestStore = store;
      bestSize = n;
    }
  });
  if (best != nullptr) {
    RefreshLatest(best, *bestStore);
    *nodeOut = best;
    *storeOut = bestStore;
    *nameSize = bestSize;
    return IndexAnswer::Node;
  }
  return (stale || bucket.Nodes < bucket.Count) ? IndexAnswer::Undecided : IndexAnswer::Absent;
}

// The lookup behind IndexLookup; `acceptDeleted` also answers with a node whose record has
// just been deleted (IndexForget looks for exactly that node).
IndexAnswer Lookup(NameIndex &index, const CHAR16 *name, const EFI_GUID *guid, bool acceptDeleted,
                   IndexNode **nodeOut, VariableStore **storeOut, UINT64 *nameSize) {
  IndexBucket &bucket = index.Buckets[BucketOf(name[0])];
  if (TableUsable(index)) {
    return TableLookup(index, bucket, name, guid, acceptDeleted, nodeOut, storeOut, nameSize);
  }
  UINT64 examined = 0;
  bool stale = false;
  // Searched from the tail: a rebuild enters the stores from the last to the first, so when
  // two nodes match one request (the same name in a non-volatile and a volatile store, or
  // in 8-bit and UCS-2 form) the one nearer the tail lies in the earlier store, which is the
  // copy a walk of the stores finds. Recently created variables are found first, too.
  for (IndexNode *node = bucket.Tail; node != nullptr; node = node->Prev, ++examined) {
    if (!PrefixAdmits(node, name)) {
      continue;
    }
    VariableStore *store = NodeStore(node);
    if (store == nullptr || !IsWellFormed(node->Record, *store) ||
        (!acceptDeleted && !IsLiveFlags(RecordFlags(node->Record)))) {
      stale = true;
      continue;
    }
    UINT64 n = 0;
    if (!MatchRecord(node->Record, name, guid, *store, &n)) {
      continue;
    }
    UINT8 *latest = node->Latest != nullptr ? LatestInstance(node->Latest, *store) : nullptr;
    node->Latest = latest != nullptr ? latest : LatestInstance(node->Record, *store);
    *nodeOut = node;
    *storeOut = store;
    *nameSize = n;
    return IndexAnswer::Node;
  }
  return (stale || examined < bucket.Count) ? IndexAnswer::Undecided : IndexAnswer::Absent;
}

IndexNode *TakeNode(NameIndex &index) {
  if (index.PoolUsed + sizeof(IndexNode) <= index.PoolSize) {
    auto *node = reinterpret_cast<IndexNode *>(index.PoolBase + index.PoolUsed);
    index.PoolUsed += sizeof(IndexNode);
    return node;
  }
  IndexNode *node = index.FreeTail;
  if (node != nullptr) {
    Unlink(index.FreeHead, index.FreeTail, node);
    --index.FreeCount;
  }
  return node;
}

// Files a new node for a first record of the StoreSet entry at `position` in its bucket, and
// counts the variable there; null when no node was left (the count still remembers it).
IndexNode *InsertNode(NameIndex &index, UINT8 *record, UINT32 position) {
  CHAR16 name[1 + kPrefixLength] = {};
  StoredNameChars(record, name, 1 + kPrefixLength);
  IndexBucket &bucket = index.Buckets[BucketOf(name[0])];
  ++bucket.Count;
  IndexNode *node = TakeNode(index);
  if (node == nullptr) {
    return nullptr;
  }
  *node = IndexNode{};
  node->Record = record;
  node->Latest = nullptr;
  node->StoreIndex = position;
  if (name[0] != 0) {
    for (UINT32 i = 0; i < kPrefixLength; ++i) {
      node->Prefix[i] = name[i + 1];
    }
  }
  node->Sequence = index.NextSequence++;
  Append(bucket.Head, bucket.Tail, node);
  ++bucket.Nodes;
  TableInsert(index, node);
  return node;
}

// Whether a node's prefix is that of a name whose first 1 + kPrefixLength characters (0 after
// its end) are `name`.
bool SamePrefix(const IndexNode *node, const CHAR16 name[1 + kPrefixLength]) {
  for (UINT32 i = 0; i < kPrefixLength; ++i) {
    if (node->Prefix[i] != (name[0] != 0 ? name[i + 1] : 0)) {
      return false;
    }
  }
  return true;
}

// Points a node at a first record of the StoreSet entry at `position`.
void Repoint(IndexNode *node, UINT8 *record, UINT32 position) {
  node->Record = record;
  node->Latest = nullptr;
  node->StoreIndex = position;
}

// A node's handle in a VariableTable: its place in the node pool, plus one.
UINT32 NodeHandle(const NameIndex &index, const IndexNode *node) {
  const auto offset = static_cast<UINT64>(reinterpret_cast<const UINT8 *>(node) - index.PoolBase);
  return static_cast<UINT32>(offset / sizeof(IndexNode)) + 1;
}
IndexNode *NodeOfHandle(const NameIndex &index, UINT32 handle) {
  return reinterpret_cast<IndexNode *>(index.PoolBase + (handle - 1) * sizeof(IndexNode));
}

// How FileRecord treats a node that already holds the record's variable.
enum class Refile {
  // A record just appended: the node moves to it unless it points into an earlier store.
  UnlessEarlierStore,
  // A rebuild, which enters the stores from the last to the first and each store in store
  // order: the node moves only out of a later store. A store that holds a variable twice
  // keeps the node on its first copy, the one every walk of the store (a lookup without the
  // index, a reclaim) finds.
  OnlyFromLaterStore,
};

// Whether a node in the StoreSet entry at `nodePosition` moves to a record of the entry at
// `position`.
bool Moves(Refile rule, UINT32 nodePosition, UINT32 position) {
  return rule == Refile::UnlessEarlierStore ? nodePosition >= position : nodePosition > position;
}

// Files a first record of a StoreSet store: the node of its variable moves to it (as `rule`
// says), or a new node is made.
void FileRecord(UINT8 *record, const VariableStore *store, Refile rule) {
  NameIndex *index = IndexState().Index;
  const UINT32 position = StoreIndexOf(store);
  if (index == nullptr || position >= STORE_SET_CAPACITY) {
    return;
  }
  // Only a node whose prefix is the record's can be its variable's (a node's prefix is that
  // of the name it was filed under): the full records are compared for those alone, as a
  // lookup does.
  CHAR16 name[1 + kPrefixLength] = {};
  StoredNameChars(record, name, 1 + kPrefixLength);
  IndexBucket &bucket = index->Buckets[BucketOf(name[0])];
  const auto holds = [&](const IndexNode *node) {
    const VariableStore *nodeStore = NodeStore(node);
    return SamePrefix(node, name) && nodeStore != nullptr &&
           IsWellFormed(node->Record, *nodeStore) &&
           SameVariable(node->Record, *nodeStore, record, *store);
  };
  UINT64 hash = 0;
  if (TableUsable(*index) && RecordHash(record, *store, &hash)) {
    // The node of the same variable is filed under the same hash; of several (there are
    // none unless a store holds a variable twice), the walk from the head meets the one
    // filed first.
    IndexNode *first = nullptr;
    TableProbe(*index, hash, [&](IndexNode *node) {
      if (holds(node) && (first == nullptr || node->Sequence < first->Sequence)) {
        first = node;
      }
    });
    if (first == nullptr) {
      InsertNode(*index, record, position);
    } else if (Moves(rule, first->StoreIndex, position)) {
      Repoint(first, record, position);
    }
    return;
  }
  for (IndexNode *node = bucket.Head; node != nullptr; node = node->Next) {
    if (!SamePrefix(node, name)) {
      continue;
    }
    const VariableStore *nodeStore = NodeStore(node);
    if (nodeStore != nullptr && IsWellFormed(node->Record, *nodeStore) &&
        SameVariable(node->Record, *nodeStore, record, *store)) {
      if (Moves(rule, node->StoreIndex, position)) {
        Repoint(node, record, position);
      }
      return;
    }
  }
  InsertNode(*index, record, position);
}

} // namespace

void IndexEnable(void *pool, UINT64 poolSize, UINT32 *slots, UINT64 slotCount) {
  NameIndexState &state = IndexState();
  if (state.SwitchedOff || pool == nullptr) {
    return;
  }
  state.Header = NameIndex{};
  state.Header.PoolBase = static_cast<UINT8 *>(pool);
  state.Header.PoolSize = poolSize;
  if (slots != nullptr && slotCount != 0) {
    std::memset(slots, 0, slotCount * sizeof(UINT32));
    state.Header.Slots = slots;
    state.Header.SlotCount = slotCount;
  }
  state.Index = &state.Header;
}

namespace {

// The bytes of node pool IndexStart provides for a main store of `length` bytes.
UINT64 PoolBytesFor(UINT64 length) {
  const UINT64 fromStore = length / INDEX_STORE_BYTES_PER_NODE * sizeof(IndexNode);
  return fromStore > INDEX_POOL_SIZE ? fromStore : INDEX_POOL_SIZE;
}

UINT64 SlotsFor(UINT64 poolBytes) {
  return 2 * (poolBytes / sizeof(IndexNode)) + 1;
}

} // namespace

UINT64 IndexBytesFor(UINT64 length) {
  const UINT64 pool = PoolBytesFor(length);
  return (pool + SlotsFor(pool) * sizeof(UINT32) + 0xFFF) & ~UINT64{0xFFF};
}

void IndexStart() {
  if (IndexState().SwitchedOff) {
    return;
  }
  // One allocation: the node pool, then the table.
  const VariableStore *main = StoreEngine().MainStore;
  const UINT64 length = main != nullptr ? main->Length : 0;
  const UINT64 poolBytes = PoolBytesFor(length);
  const UINT64 bytes = IndexBytesFor(length);
  auto *pool = static_cast<UINT8 *>(SmramAllocatePages(bytes));
  if (pool == nullptr) {
    return;
  }
  IndexEnable(pool, poolBytes, reinterpret_cast<UINT32 *>(pool + poolBytes), SlotsFor(poolBytes));
  IndexState().Header.AllocatedBytes = bytes;
  IndexRebuild();
}

void IndexSwitchOff() {
  NameIndexState &state = IndexState();
  state.Index = nullptr;
  state.SwitchedOff = true;
}

IndexAnswer IndexLookup(const CHAR16 *name, const EFI_GUID *guid, IndexNode **node,
                        VariableStore **store, UINT64 *nameSize) {
  NameIndex *index = IndexState().Index;
  if (index == nullptr || name == nullptr || guid == nullptr) {
    return IndexAnswer::Undecided;
  }
  return Lookup(*index, name, guid, false, node, store, nameSize);
}

void IndexCreated(UINT8 *record, const VariableStore *store) {
  FileRecord(record, store, Refile::UnlessEarlierStore);
}

void IndexForget(const CHAR16 *name, const EFI_GUID *guid, const VariableStore *store) {
  NameIndex *index = IndexState().Index;
  if (index == nullptr || name == nullptr || guid == nullptr || store == nullptr) {
    return;
  }
  IndexNode *node = nullptr;
  VariableStore *found = nullptr;
  UINT64 n = 0;
  if (Lookup(*index, name, guid, true, &node, &found, &n) != IndexAnswer::Node) {
    return;
  }
  if (store->StoreFlags & STORE_NV) {
    StoreEngineState &engine = StoreEngine();
    for (UINT32 i = 0; i < engine.Set.Count; ++i) {
      VariableStore &candidate = engine.Set.Stores[i];
      if (&candidate == store ||
          (candidate.StoreFlags & (STORE_NV | STORE_DEFAULTS)) != (STORE_NV | STORE_DEFAULTS)) {
        continue;
      }
      if (UINT8 *hit = FindInStore(name, guid, candidate)) {
        node->Latest = nullptr;
        node->Record = hit;
        node->StoreIndex = i;
        return;
      }
    }
  }
  IndexRelease(node);
}

void IndexRelease(IndexNode *node) {
  NameIndex *index = IndexState().Index;
  if (index == nullptr || node == nullptr) {
    return;
  }
  if (node->Record == nullptr) {
    return; // released already: it is on the free list
  }
  // The node sits in the bucket of its record's name, which its links show without a walk of
  // the bucket; should the record's bytes have changed under it, find the bucket that really
  // holds it.
  UINT32 b = RecordBucket(node->Record);
  if (!LinkedIn(index->Buckets[b], node)) {
    for (b = 0; b < INDEX_BUCKETS && !InBucket(index->Buckets[b], node); ++b) {
    }
    if (b == INDEX_BUCKETS) {
      return; // not a node of any bucket
    }
  }
  IndexBucket &bucket = index->Buckets[b];
  TableRemove(*index, node);
  Unlink(bucket.Head, bucket.Tail, node);
  --bucket.Nodes;
  if (bucket.Count > 0) {
    --bucket.Count;
  }
  node->Record = nullptr;
  node->Latest = nullptr;
  Append(index->FreeHead, index->FreeTail, node);
  ++index->FreeCount;
}

void IndexRebuild() {
  // The index is rebuilt after every rewrite of a store's bytes (reclaim, recovery, a merge
  // or move of the areas, an import, a replaced defaults image): the reclaim tallies no longer
  // hold either, and are measured again when next asked for.
  TallyForget();
  NameIndex *index = IndexState().Index;
  if (index == nullptr) {
    return;
  }
  index->PoolUsed = 0;
  for (IndexBucket &bucket : index->Buckets) {
    bucket = IndexBucket{};
  }
  index->FreeCount = 0;
  index->FreeHead = index->FreeTail = nullptr;
  index->NextSequence = 0;
  if (index->Slots != nullptr) {
    std::memset(index->Slots, 0, index->SlotCount * sizeof(UINT32));
    index->SlotsUsed = 0;
    index->TableRefused = false;
  }
  StoreEngineState &engine = StoreEngine();
  // The stores are entered from the last to the first, so that a variable held by two of
  // them ends up pointing into the earlier one (and one held twice by a store, at the first
  // copy). A table of the nodes by variable lets each
  // record find its variable's node without walking the bucket (a bucket can hold every
  // variable of the store); without the table, FileRecord walks it.
  UINT64 records = 0;
  for (UINT32 i = 0; i < engine.Set.Count; ++i) {
    records += LiveRecordCount(engine.Set.Stores[i]);
  }
  VariableTable nodes;
  nodes.Open(records);
  for (UINT32 i = engine.Set.Count; i-- > 0;) {
    const VariableStore &store = engine.Set.Stores[i];
    for (UINT8 *r = FirstLiveRecord(store); r != nullptr; r = NextLiveRecord(r, store)) {
      UINT64 hash = 0;
      if (!nodes.IsOpen() || !RecordHash(r, store, &hash)) {
        FileRecord(r, &store, Refile::OnlyFromLaterStore);
        continue;
      }
      const UINT32 handle = nodes.Find(hash, [&](UINT32 h) {
        const IndexNode *node = NodeOfHandle(*index, h);
        const VariableStore *nodeStore = NodeStore(node);
        return nodeStore != nullptr && SameVariable(node->Record, *nodeStore, r, store);
      });
      if (handle != 0) {
        IndexNode *node = NodeOfHandle(*index, handle);
        if (Moves(Refile::OnlyFromLaterStore, node->StoreIndex, i)) {
          Repoint(node, r, i);
        }
      } else if (IndexNode *node = InsertNode(*index, r, i)) {
        nodes.Insert(hash, NodeHandle(*index, node));
      }
    }
  }
}
