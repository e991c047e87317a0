// The records of a store area, one by one, in store order, with the store engine's own
// reading of each: its flags, its state (the live first record of a variable, its latest
// instance, a superseded instance, a deleted variable's record, damaged bytes, or a hole a
// write left without its signature), its name and GUID, and where its Next link leads; then
// the GuidTable entries and the free space. smmvars records prints this view and smmvars map
// draws it.
//
// The walk is the store engine's (the well-formed rule, NextRecord, LatestInstance, the
// GuidTable bounds) over a copy of the area, so every read stays inside the area whatever
// its bytes hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/types.h"

enum class RecordState {
  Live,       // the first record of a live variable (its latest instance too when not updated)
  Latest,     // the latest instance of a live variable, after its first record
  Superseded, // an older instance of a live variable, or a data-only record no chain reaches
  Deleted,    // a record of a deleted variable
  Damaged,    // bytes that are not a well-formed record
  Hole,       // a record whose header was written but not its signature (an interrupted write)
};

// "live", "latest", "superseded", "deleted", "damaged", "hole".
const char *RecordStateName(RecordState state);

struct RecordView {
  UINT64 Offset = 0; // from the start of the area
  UINT64 Size = 0;
  RecordState State = RecordState::Damaged;
  bool WellFormed = false;
  UINT8 Flags = 0;
  std::u16string Name; // first records only
  bool HasName = false;
  std::optional<EFI_GUID> Guid;     // first records: the GUID read, when it can be
  int GuidIndex = -1;               // the GuidTable index, or -1 for a full GUID
  UINT32 Next = 0;                  // the stored Next field
  std::optional<UINT64> NextOffset; // where Next leads, when it is a valid link
  std::optional<UINT64> DataSize;
  std::optional<UINT64> DataOffset; // where the instance's data begins, with DataSize
  UINT64 AuthStamp = 0;             // the time stamp its ExtHeader holds, 0 when none
  std::optional<UINT64> Variable;   // offset of the first record of the chain it belongs to
};

struct GuidTableEntryView {
  UINT32 Index = 0;
  UINT64 Offset = 0;
  EFI_GUID Guid{};
};

struct AreaView {
  UINT64 Size = 0;
  UINT64 HeaderSize = 0; // 0: no valid store area header
  UINT8 State = 0;       // logical
  std::vector<RecordView> Records;
  std::vector<GuidTableEntryView> GuidTable; // entry 0 first (the area's last 16 bytes)
  UINT64 FreeOffset = 0;
  UINT64 FreeSize = 0;
};

AreaView ViewArea(std::span<const UINT8> area);

// The names of the flag bits set, "VALID,ASCII_NAME,...".
std::string RecordFlagNames(UINT8 flags);
