// A value guarded by its own mutex, with poisoning: a lock released while the
// holder is unwinding from an exception marks the value poisoned, and every
// later lock panics with "<what> poisoned".
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/panic.h"

namespace platform {

template <typename T>
class Guarded {
 public:
  /// `what` names the value in the poison panic, e.g. "route state".
  template <typename... Args>
  explicit Guarded(std::string what, Args&&... args)
      : what_(std::move(what)), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(g), lock_(g.mutex_), unwinding_(std::uncaught_exceptions()) {
      if (g_.poisoned_) {
        lock_.unlock();
        panic(g_.what_ + " poisoned");
      }
    }
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) g_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    T& operator*() { return g_.value_; }
    T* operator->() { return &g_.value_; }

   private:
    Guarded& g_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  /// Locks the value; panics with "<what> poisoned" when it is poisoned.
  Lock lock() { return Lock(*this); }

  /// Locks the value; returns false instead of panicking when it is poisoned.
  template <typename F>
  bool try_with(F&& f) {
    std::unique_lock l(mutex_);
    if (poisoned_) return false;
    try {
      f(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::string what_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace platform
