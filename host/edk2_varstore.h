// The variable store of the other common firmware format, as a firmware volume of NV data
// holds it: the firmware-volume header (its block map and checksum), the 28-byte
// variable-store header, then the variables, each a 60-byte authenticated header (or the
// 32-byte plain one in a store of that kind) followed at once by its UCS-2 name and its data,
// every header starting on a 4-byte boundary. Writing lays a whole file out as the firmware
// formats one (volume, store, event log, working block, spare area). Reading is bounded by the
// file, by the volume's length and by the store's size; a malformed store is refused with the
// reason and the offset.
//
// Stateless: every function works on the bytes it is given and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/time.h"
#include "efi/types.h"

// The file system GUID of a firmware volume that holds NV data.
inline constexpr EFI_GUID EDK2_NV_DATA_FV_GUID = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// Signatures of the variable-store header: a store of authenticated headers, and one of
// plain headers.
inline constexpr EFI_GUID EDK2_AUTH_VARIABLE_STORE_GUID = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr EFI_GUID EDK2_VARIABLE_STORE_GUID = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

inline constexpr UINT32 EDK2_FV_SIGNATURE = 0x4856465F; // "_FVH"
inline constexpr UINT64 EDK2_FV_HEADER_MIN = 56 + 8;    // fixed fields, one block, terminator
inline constexpr UINT64 EDK2_STORE_HEADER_SIZE = 28;
inline constexpr UINT64 EDK2_AUTH_VARIABLE_HEADER_SIZE = 60;
inline constexpr UINT64 EDK2_VARIABLE_HEADER_SIZE = 32;
inline constexpr UINT16 EDK2_VARIABLE_START_ID = 0x55AA;
inline constexpr UINT8 EDK2_STORE_FORMATTED = 0x5A;
inline constexpr UINT8 EDK2_STORE_HEALTHY = 0xFE;
// Record states: bits are cleared as a record moves on, so a state is the AND of the steps.
inline constexpr UINT8 EDK2_VAR_HEADER_VALID_ONLY = 0x7F;
inline constexpr UINT8 EDK2_VAR_ADDED = 0x3F;
inline constexpr UINT8 EDK2_VAR_IN_DELETED_TRANSITION = 0xFE;
inline constexpr UINT8 EDK2_VAR_DELETED = 0xFD;

// One record of the store, as its header and the bytes after it give it.
struct Edk2Variable {
  UINT64 offset = 0; // of the header, in the bytes read
  UINT8 state = 0;
  UINT32 attributes = 0;
  // Authenticated headers only (0 in a store of plain headers).
  UINT64 monotonicCount = 0;
  EFI_TIME timeStamp{};
  UINT32 pubKeyIndex = 0;
  std::u16string name; // without its terminating NUL
  EFI_GUID guid{};
  std::vector<UINT8> data;

  // ADDED, or ADDED and marked for deletion while its replacement was being written.
  bool Live() const {
    return state == EDK2_VAR_ADDED || state == (EDK2_VAR_ADDED & EDK2_VAR_IN_DELETED_TRANSITION);
  }
};

struct Edk2VarStore {
  // The firmware volume.
  UINT64 fvLength = 0;
  UINT16 fvHeaderLength = 0;
  UINT32 fvAttributes = 0;
  UINT8 fvRevision = 0;
  struct Block {
    UINT32 count = 0;
    UINT32 length = 0;
  };
  std::vector<Block> blockMap;
  // The variable store inside it.
  UINT64 storeOffset = 0; // of the variable-store header
  UINT32 storeSize = 0;   // header included
  bool authenticated = false;
  UINT8 format = 0;
  UINT8 state = 0;
  std::vector<Edk2Variable> records; // in store order, every state
  UINT64 freeOffset = 0;             // where the first unwritten header would go

  // The variables an operating system would see: the live records, and for a name whose
  // replacement is ADDED, only that one. In store order.
  std::vector<const Edk2Variable *> Variables() const;
  const Edk2Variable *Find(std::u16string_view name, const EFI_GUID &guid) const;
};

// ---- Writing --------------------------------------------------------------------------------

// How the firmware divides a file of NV data of FileSize bytes (4 KiB blocks): the volume
// with the variable store fills the first StoreRegion bytes, a 4 KiB event log and the 4 KiB
// fault-tolerant-write working block follow, and the spare area after them is as large as the
// three together, so that the firmware can copy them into it. The 4 MiB build of the firmware
// uses 540672-byte files (a 256 KiB region), the 2 MiB build 131072-byte files (56 KiB).
struct Edk2Layout {
  UINT64 fileSize = 0;
  UINT64 storeRegion = 0;   // the volume's header, the store header and the variables
  UINT64 workingBlock = 0;  // offset of the fault-tolerant-write working block
  UINT64 StoreSize() const; // the variable store's size, its header included
};
inline constexpr UINT64 EDK2_DEFAULT_FILE_SIZE = 0x84000;
inline constexpr UINT64 EDK2_BLOCK_SIZE = 0x1000;
inline constexpr UINT64 EDK2_FV_HEADER_LENGTH = 72; // the fixed fields and a block map of one entry

// The layout of a file of `fileSize` bytes; null, with the reason in *error, for a size the
// firmware's division cannot make (not whole blocks, or too small for a store).
std::optional<Edk2Layout> Edk2LayoutFor(UINT64 fileSize, std::string *error);

// A whole file of NV data as the firmware formats one, holding `variables` (each as ADDED,
// authenticated headers, in the order given; offset and state are not read), the working
// block of its fault-tolerant writes and an erased spare area. Null, with the reason in
// *error, when the layout cannot be made or the variables do not fit the store.
std::optional<std::vector<UINT8>> WriteEdk2VarStore(std::span<const Edk2Variable> variables,
                                                    UINT64 fileSize, std::string *error);

// The bytes one variable takes in an authenticated store: header, name with its NUL, data,
// padding to 4 bytes.
UINT64 Edk2VariableFootprint(const Edk2Variable &variable);

// Reads a whole firmware volume of NV data (OVMF_VARS.fd and its kin). Null, with the reason
// and where it was found in *error, for anything that is not such a volume or does not hold
// a well-formed variable store.
std::optional<Edk2VarStore> ReadEdk2VarStore(std::span<const UINT8> bytes, std::string *error);
