// The state one part of the driver keeps between requests is reached through the instance
// bound for it. The firmware has one driver, whose state is each part's own instance here,
// bound from the start; a host that runs several drivers in one process binds the instances
// of the driver it is about to call (driver/driver_state.h), and binding none returns a part
// to its own instance. A layer reads its own state through an accessor over BoundState.
#pragma once

template <typename State>
class BoundState {
public:
  static State &Get() { return *current_; }
  static void Bind(State *state) { current_ = state != nullptr ? state : &own_; }

private:
  static inline constinit State own_{};
  static inline constinit State *current_ = &own_;
};
