// Installing a driver's state for every layer, and starting it over.
#include "driver/driver_state.h"

namespace {

// State is deduced from the pointer's type, so each part of DriverState needs a distinct type.
template <typename State>
void Bind(State *part) {
  BoundState<State>::Bind(part);
}

template <typename State>
void Reset() {
  // Overwrites the bound instance in place; the binding itself stays.
  BoundState<State>::Get() = State{};
}

} // namespace

void InstallDriverState(DriverState *state) {
  // The conditional keeps a null typed as StoreEngineState *; Bind could not deduce State from a
  // bare nullptr.
  Bind(state != nullptr ? &state->Store : nullptr);
  Bind(state != nullptr ? &state->NameIndex : nullptr);
  Bind(state != nullptr ? &state->Services : nullptr);
  Bind(state != nullptr ? &state->Auth : nullptr);
  Bind(state != nullptr ? &state->Environment : nullptr);
  Bind(state != nullptr ? &state->Memory : nullptr);
}

DriverStateBinding BoundDriverState() {
  return {BoundState<StoreEngineState>::Bound(),  BoundState<NameIndexState>::Bound(),
          BoundState<ServiceState>::Bound(),      BoundState<AuthState>::Bound(),
          BoundState<EnvironmentRecord>::Bound(), BoundState<SmmMemoryState>::Bound()};
}

void RestoreDriverState(const DriverStateBinding &binding) {
  Bind(binding.Store);
  Bind(binding.NameIndex);
  Bind(binding.Services);
  Bind(binding.Auth);
  Bind(binding.Environment);
  Bind(binding.Memory);
}

void ResetDriverState() {
  Reset<StoreEngineState>();
  Reset<NameIndexState>();
  Reset<ServiceState>();
  Reset<AuthState>();
  Reset<EnvironmentRecord>();
  Reset<SmmMemoryState>();
}
