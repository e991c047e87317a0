// Matching and reading the single board variables.
#include "board/board_variables.h"

#include <cstring>

#include "efi/ucs2_name.h"
#include "services/get_variable.h"

bool IsBoardVariable(const CHAR16 *name, const EFI_GUID *guid, const BoardVariable &variable) {
  return name != nullptr && guid != nullptr && *guid == variable.Guid &&
         NameEqual(name, variable.Name);
}

// The length actually read is discarded, so callers cannot tell a short variable from one that
// ends in zeros. On entry the size passed on is the room in the buffer.
EFI_STATUS ReadBoardVariable(const BoardVariable &variable, UINT8 *buffer, UINT64 size) {
  std::memset(buffer, 0, size);
  UINT64 read = size;
  return StoreGetVariable(variable.Name, &variable.Guid, nullptr, &read, buffer);
}
