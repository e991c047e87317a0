// The fixed hook chains of GetVariable and of the SetVariable pipeline. They are defined here,
// above every layer that contributes a hook, so the services below only declare them.
#include "auth/secure_boot.h"
#include "board/board_flag_hooks.h"
#include "board/protected_items.h"
#include "services/get_variable.h"
#include "services/set_variable.h"

constinit const GetHook GetHookChain[] = {ProtectedItemGetHook, BoardItemControlGetHook,
                                          SavedSetupGetHook, nullptr};
// The Secure Boot hooks first, then the board's.
constinit const SetHook SetHookChain[] = {SecureBootSetupHook, KeyVariableHook,
                                          ReadOnlyVariableHook, BootFlowHook, nullptr};
constinit const SetResultHook SetResultHookChain[] = {ProtectedItemResultHook, nullptr};
