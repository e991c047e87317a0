// The state one part of the driver keeps between requests is reached through the instance
// bound for it. The firmware has one driver, whose state is each part's own instance here,
// bound from the start; a host that runs several drivers in one process binds the instances
// of the driver it is about to call (driver/driver_state.h), and binding none returns a part
// to its own instance. The binding is the calling thread's: drivers run by different threads
// never see each other's state, and a thread that binds nothing uses the own instances. A
// layer reads its own state through an accessor over BoundState.
#pragma once

template <typename State>
class BoundState {
public:
  static State &Get() { return *current_; }
  static State *Bound() { return current_; }
  static void Bind(State *state) { current_ = state != nullptr ? state : &own_; }

private:
  static inline constinit State own_{};
  static inline constinit thread_local State *current_ = &own_;
};
