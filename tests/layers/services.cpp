// The variable services linked with the layers below them only: with the seams empty they
// run without authenticated writes and without hooks.
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "tests/layers/layer_program.h"

int main() {
  return GetVariable(nullptr, nullptr, nullptr, nullptr, nullptr) == EFI_INVALID_PARAMETER
             ? Uses(GetNextVariableName, PrivateSetVariable, SmmSetVariable, SetVariableCore,
                    QueryVariableInfo)
             : 1;
}
