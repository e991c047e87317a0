// The fixed hook chains of GetVariable and of the SetVariable pipeline. They are defined here,
// above every layer that contributes a hook, so the services below only declare them.
#include "services/get_variable.h"
#include "services/set_variable.h"

// No board or Secure Boot hook is installed in this build; each chain holds only its end.
constinit const GetHook GetHookChain[] = {nullptr};
constinit const SetHook SetHookChain[] = {nullptr};
constinit const SetResultHook SetResultHookChain[] = {nullptr};
