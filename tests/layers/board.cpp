// The board hooks linked with the layers below them only.
#include "board/board_flag_hooks.h"
#include "board/protected_items.h"
#include "tests/layers/layer_program.h"

int main() {
  return Uses(BoardItemControlGetHook, SavedSetupGetHook, BootFlowHook, ProtectedItemGetHook,
              ProtectedItemResultHook);
}
