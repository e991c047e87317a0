// How host objects reached through instance-less interfaces (the flash device table, the I/O
// port functions, the firmware's tables, the board item service) find the object a call is
// meant for.
//
// ThreadBinding<T>: the object of type T bound on the calling thread. Nothing is bound by
// constructing an object: a Scope binds one for its own lifetime and puts back what was bound
// before, so bindings nest (a machine calling while another is bound) and two threads never
// see each other's. An object being destroyed forgets itself on its own thread; it must not be
// destroyed while another thread has it bound.
//
// BindingSlots<Owner> and SlotBound<Owner, Fn>: a function pointer that always reaches the
// same object, for tables handed to code that calls them without an instance argument. Each
// live owner holds one of kBindingSlots slots; SlotBound<Owner, Fn>::For(slot) is a distinct
// function for each slot, which runs Fn inside Owner::CallScope(owner). A pointer taken
// from an owner's table therefore binds that owner whatever the calling thread had bound:
// a wrong binding cannot happen, however the pointer was reached.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <utility>

template <typename T>
class ThreadBinding {
public:
  static T *Current() { return current_; }

  class Scope {
  public:
    explicit Scope(T *object) : previous_(current_) { current_ = object; }
    ~Scope() { current_ = previous_; }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

  private:
    T *previous_;
  };

  // Called by an object's destructor: a binding of it on this thread ends with it.
  static void Forget(const T *object) {
    if (current_ == object) {
      current_ = nullptr;
    }
  }

private:
  static inline thread_local T *current_ = nullptr;
};

inline constexpr std::size_t kBindingSlots = 64;

template <typename Owner>
class BindingSlots {
public:
  // A free slot for `owner`; std::length_error when kBindingSlots owners are alive.
  static std::size_t Claim(Owner *owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < kBindingSlots; ++i) {
      if (slots_[i].load(std::memory_order_relaxed) == nullptr) {
        slots_[i].store(owner, std::memory_order_release);
        return i;
      }
    }
    throw std::length_error("binding slots: too many live objects of one kind");
  }
  static void Release(std::size_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot].store(nullptr, std::memory_order_release);
  }
  static Owner *At(std::size_t slot) { return slots_[slot].load(std::memory_order_acquire); }

private:
  static inline std::mutex mutex_;
  static inline std::array<std::atomic<Owner *>, kBindingSlots> slots_{};
};

// Holds a slot for the life of its owner.
template <typename Owner>
class BindingSlot {
public:
  explicit BindingSlot(Owner *owner) : slot_(BindingSlots<Owner>::Claim(owner)) {}
  ~BindingSlot() { BindingSlots<Owner>::Release(slot_); }
  BindingSlot(const BindingSlot &) = delete;
  BindingSlot &operator=(const BindingSlot &) = delete;
  std::size_t Index() const { return slot_; }

private:
  std::size_t slot_;
};

template <typename Owner, typename F, F Fn>
struct SlotBoundImpl;

template <typename Owner, typename R, typename... A, R (*Fn)(A...)>
struct SlotBoundImpl<Owner, R (*)(A...), Fn> {
  using Pointer = R (*)(A...);

  template <std::size_t Slot>
  static R Call(A... args) {
    Owner *owner = BindingSlots<Owner>::At(Slot);
    if (owner == nullptr) {
      // The owner is gone: behave as the function with nothing bound.
      return Fn(args...);
    }
    typename Owner::CallScope scope(owner);
    return Fn(args...);
  }

  static Pointer For(std::size_t slot) {
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Pointer, sizeof...(I)>{&Call<I>...};
    }
    (std::make_index_sequence<kBindingSlots>{});
    return table[slot];
  }
};

template <typename Owner, auto Fn>
using SlotBound = SlotBoundImpl<Owner, decltype(Fn), Fn>;
