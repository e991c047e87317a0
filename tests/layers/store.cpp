// The store engine linked with the layers below it only.
#include "store/lookup.h"
#include "store/reclaim.h"
#include "store/record_writer.h"
#include "store/store_init.h"
#include "tests/layers/layer_program.h"

int main() {
  // An empty store set holds nothing.
  VariableMatch match;
  const EFI_GUID guid{};
  return !FindVariable(u"Absent", &guid, &match) && !StoreAtRuntime()
             ? Uses(InitStores, AppendRecord, AppendUpdateRecord, InvalidateRecord, PeekVariable)
             : 1;
}
