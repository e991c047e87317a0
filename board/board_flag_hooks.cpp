// The flag-controlled board hooks.
#include "board/board_flag_hooks.h"

#include <cstring>

#include "board/board_variables.h"
#include "efi/le.h"

namespace {

// How much of each variable is read, and where the answers lie in it.
constexpr UINT64 SI_BOARD_FLAG_TABLE_SIZE = 33;
// The read zeroes the buffer first, so a stored table too short to reach this byte counts as
// disabled.
constexpr UINT64 SI_BOARD_FLAG_ENABLE = 1;
constexpr UINT64 SI_BOARD_FLAG_ANSWER = 2;
constexpr UINT64 SI_BOARD_ITEM_CONTROL_SIZE = 31;

// A stored table of three bytes or more does not fit and fails the read, which turns the hook off;
// a single byte 01 is enough to enable it.
constexpr UINT64 VEXA_PSW_FLAG_TABLE_SIZE = 2;
constexpr UINT64 SAVE_KOVRAN_SETUP_SIZE = 163;
constexpr UINT64 SAVE_KOVRAN_SETUP_ANSWER = 1;
constexpr UINT64 KOVRAN_SETUP_SIZE = 81;
constexpr UINT32 KOVRAN_SETUP_ATTRIBUTES = 0x07; // non-volatile, boot service, runtime

constexpr UINT32 BOOT_FLOW_DROPPED = 6;

} // namespace

EFI_STATUS BoardItemControlGetHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 *,
                                   UINT64 *dataSize, void *data) {
  if (data == nullptr || !IsBoardVariable(variableName, vendorGuid, SiBoardItemControl)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 flags[SI_BOARD_FLAG_TABLE_SIZE];
  const EFI_STATUS status = ReadBoardVariable(SiBoardFlagTable, flags, sizeof flags);
  if (EFI_ERROR(status) || flags[SI_BOARD_FLAG_ENABLE] == 0) {
    return EFI_UNSUPPORTED;
  }
  // The size is both input and output, so the caller's room is kept before the answer's size
  // replaces it.
  const UINT64 room = *dataSize;
  *dataSize = SI_BOARD_ITEM_CONTROL_SIZE;
  if (room < SI_BOARD_ITEM_CONTROL_SIZE) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // The copy ends exactly at the end of the table: 2 + 31 = 33.
  std::memcpy(data, flags + SI_BOARD_FLAG_ANSWER, SI_BOARD_ITEM_CONTROL_SIZE);
  return status;
}

EFI_STATUS SavedSetupGetHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid,
                             UINT32 *attributes, UINT64 *dataSize, void *data) {
  if (data == nullptr || !IsBoardVariable(variableName, vendorGuid, KovranSetup)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 flags[VEXA_PSW_FLAG_TABLE_SIZE];
  EFI_STATUS status = ReadBoardVariable(VexaPswFlagTable, flags, sizeof flags);
  if (EFI_ERROR(status) || flags[0] == 0) {
    return EFI_UNSUPPORTED;
  }
  UINT8 saved[SAVE_KOVRAN_SETUP_SIZE];
  // The saved copy goes into a local buffer, so when this read fails the caller's size, attributes
  // and data are still untouched for the stores to fill.
  status = ReadBoardVariable(SaveKovranSetup, saved, sizeof saved);
  if (EFI_ERROR(status)) {
    return EFI_UNSUPPORTED;
  }
  const UINT64 room = *dataSize;
  *dataSize = KOVRAN_SETUP_SIZE;
  // Set before the room is checked, so a too-small reply carries the attributes as well as the
  // size.
  if (attributes != nullptr) {
    *attributes = KOVRAN_SETUP_ATTRIBUTES;
  }
  if (room < KOVRAN_SETUP_SIZE) {
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, saved + SAVE_KOVRAN_SETUP_ANSWER, KOVRAN_SETUP_SIZE);
  return status;
}

EFI_STATUS BootFlowHook(const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32,
                        UINT64 dataSize, const void *data) {
  if (data == nullptr || !IsBoardVariable(variableName, vendorGuid, BootFlow)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 control[SI_BOARD_ITEM_CONTROL_SIZE];
  // This read bypasses the Get hooks, so an answer BoardItemControlGetHook would give has no
  // effect here.
  const EFI_STATUS status = ReadBoardVariable(SiBoardItemControl, control, sizeof control);
  if (EFI_ERROR(status) || control[0] != 1 || control[1] != 0) {
    return EFI_UNSUPPORTED;
  }
  // The length is tested first so that ReadU32 never reads past a short write; bytes after the
  // fourth are ignored.
  if (dataSize >= 4 && ReadU32(static_cast<const UINT8 *>(data)) == BOOT_FLOW_DROPPED) {
    return EFI_SUCCESS; // taken: nothing is stored
  }
  return EFI_UNSUPPORTED;
}
