#pragma once
// A value behind its own mutex. A holder that fails (an exception escapes while it
// holds the lock) poisons it: every later access fails hard by throwing LockPoisoned,
// which ends the program on the main thread and only the failing task in a task.

#include <mutex>
#include <stdexcept>
#include <utility>

namespace tarno {

struct LockPoisoned : std::runtime_error {
  LockPoisoned() : std::runtime_error("lock poisoned") {}
};

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  // Runs f on the value under the lock. Keep f to one copy or one change.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mutex_);
    if (poisoned_) throw LockPoisoned();
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  T get() {
    return with([](T& v) { return v; });
  }
  void set(T value) {
    with([&](T& v) { v = std::move(value); });
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tarno
