// The variable name index: an in-memory cache that lets FindVariable find a variable
// without walking every store.
//
// One node per live variable, filed in 27 buckets by the first letter of the name (A..Z in
// either case, and one bucket for everything else), each carrying characters 2..8 of the
// name and the variable's first record. A lookup answers found, absent or undecided; only
// undecided costs a store walk, and a node whose record is no longer a live, well-formed
// record is never returned. Running out of nodes is not an error: the bucket's Count
// remembers the variable, and lookups in that bucket that find no node answer undecided.
// The index stays on at runtime; a platform whose StoreConfig has STORE_CONFIG_RUNTIME_WALK
// has it switched off for good by the enter-runtime command.
//
// Beside the buckets, an index may keep a table of its nodes by a hash of the name and GUID
// they were filed under (IndexStart gives it one, with a pool sized from the main store):
// a lookup then compares the few nodes of one probe chain instead of walking a bucket that
// may hold every variable of a large store, and answers what the walk would.
#pragma once

#include "efi/types.h"
#include "smm/bound_state.h"
#include "store/variable_store.h"

struct IndexNode {
  IndexNode *Next;
  IndexNode *Prev;
  UINT8 *Record;     // the variable's first record
  UINT8 *Latest;     // its latest instance as last seen, or null
  UINT32 StoreIndex; // StoreSet position of the store holding Record
  CHAR16 Prefix[8];  // name characters 2..8 (UCS-2, 8-bit ones widened), then 0
  UINT32 Sequence;   // order of filing into its bucket: a later node lies nearer the tail
};
static_assert(sizeof(IndexNode) == 56);

struct IndexBucket {
  UINT64 Count; // variables entered, including those that got no node
  UINT64 Nodes; // nodes in the list
  IndexNode *Head;
  IndexNode *Tail;
};

inline constexpr UINT32 INDEX_BUCKETS = 27;
inline constexpr UINT64 INDEX_POOL_SIZE = 0x10000; // 1170 nodes
// IndexStart's pool holds a node for every 128 bytes of the main store, and is no smaller
// than INDEX_POOL_SIZE; its table has two slots a node.
inline constexpr UINT64 INDEX_STORE_BYTES_PER_NODE = 128;
// The SMRAM IndexStart takes for a main store of `length` bytes: the pool and its table.
UINT64 IndexBytesFor(UINT64 length);

struct NameIndex {
  IndexBucket Buckets[INDEX_BUCKETS];
  UINT64 FreeCount;
  IndexNode *FreeHead;
  IndexNode *FreeTail;
  UINT8 *PoolBase;
  UINT64 PoolUsed;
  UINT64 PoolSize;
  // The table of nodes by hash (null: none; lookups walk the bucket): node handles (pool
  // position + 1), 0 for an empty slot, INDEX_SLOT_RELEASED for a released node's.
  UINT32 *Slots;
  UINT64 SlotCount;
  UINT64 SlotsUsed;  // slots not empty, released ones included
  bool TableRefused; // a node could not be entered: lookups walk the buckets until a rebuild
  UINT32 NextSequence;
  UINT64 AllocatedBytes; // of the SMRAM block that holds the pool and the table (IndexStart)
};
inline constexpr UINT32 INDEX_SLOT_RELEASED = 0xFFFFFFFF;

struct NameIndexState {
  NameIndex Header;
  NameIndex *Index = nullptr; // null: the index is off and every operation does nothing
  bool SwitchedOff = false;   // set for good by IndexSwitchOff
};

// The index state, of the bound driver state.
inline NameIndexState &IndexState() {
  return BoundState<NameIndexState>::Get();
}

enum class IndexAnswer { Node, Absent, Undecided };

// Gives the index its node pool and turns it on (empty); does nothing once switched off.
void IndexEnable(void *pool, UINT64 poolSize, UINT32 *slots = nullptr, UINT64 slotCount = 0);
// Start-up: takes a pool and a table sized from the main store (IndexBytesFor) from SMRAM, or
// a 64 KiB pool without table when that much is not there, and rebuilds; without any pool
// the index stays off.
void IndexStart();
// Turns the index off for good (the enter-runtime command, with STORE_CONFIG_RUNTIME_WALK).
void IndexSwitchOff();
inline bool IndexEnabled() {
  return IndexState().Index != nullptr;
}

// The node of a live variable (Node, with its store and stored name size), Absent when the
// index knows the variable is in no store, Undecided when only a walk can tell.
IndexAnswer IndexLookup(const CHAR16 *name, const EFI_GUID *guid, IndexNode **node,
                        VariableStore **store, UINT64 *nameSize);
// Files a full record just appended to a StoreSet store (the record writer calls it): the
// variable's node moves to it unless it points into an earlier store of the StoreSet, and a
// variable without a node gets one. Does nothing for a store outside the StoreSet.
void IndexCreated(UINT8 *record, const VariableStore *store);
// A variable was deleted in `store`: its node moves to its copy in a non-volatile defaults
// store when there is one, and is released otherwise.
void IndexForget(const CHAR16 *name, const EFI_GUID *guid, const VariableStore *store);
// Returns a node to the free list and uncounts its variable.
void IndexRelease(IndexNode *node);
// Files every live variable of the StoreSet afresh.
void IndexRebuild();
