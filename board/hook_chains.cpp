// The fixed hook chains of GetVariable and of the SetVariable pipeline. They are defined here,
// above every layer that contributes a hook, so the services below only declare them.
#include "board/board_flag_hooks.h"
#include "board/protected_items.h"
#include "services/get_variable.h"
#include "services/set_variable.h"

constinit const GetHook GetHookChain[] = {ProtectedItemGetHook, BoardItemControlGetHook,
                                          SavedSetupGetHook, nullptr};
// The Secure Boot Set hooks go before BootFlowHook, in front of it in this table.
constinit const SetHook SetHookChain[] = {BootFlowHook, nullptr};
constinit const SetResultHook SetResultHookChain[] = {ProtectedItemResultHook, nullptr};
