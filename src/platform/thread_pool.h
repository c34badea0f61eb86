// Threads for forwarded connections. Each accepted connection runs on a
// thread of its own, and each forwarded connection on one more; such threads
// are many and short-lived, so they are recycled: a thread that finishes its
// body waits a while for the next one before it ends. Threads get a small,
// fixed stack. A panic inside a body is reported and ends only that body.
// A body is handed straight to one waiting thread, which is woken alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

/// Stack size of connection and pipe threads: room for two 16 KiB buffers
/// and for the deepest path, a panic report through the log writer.
inline constexpr size_t kConnectionThreadStackBytes = 256 * 1024;

/// A move-only body to run once.
class Task {
 public:
  Task() = default;
  template <typename F>
  Task(F&& body) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(body))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }
  void reset() { impl_.reset(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl : Base {
    explicit Impl(F&& f) : body(std::move(f)) {}
    explicit Impl(const F& f) : body(f) {}
    void run() override { body(); }
    F body;
  };
  std::unique_ptr<Base> impl_;
};

class ThreadPool {
 public:
  struct Options {
    size_t stack_bytes = kConnectionThreadStackBytes;
    /// How long a finished thread waits for another body before it ends.
    std::chrono::milliseconds idle_timeout{2000};
  };

  explicit ThreadPool(Options options);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// The process-wide pool with the default options.
  static ThreadPool& shared();

  /// Runs `body` on a waiting thread, or on a new one; never queues it
  /// behind another body. Returns false when no thread could be started;
  /// `body` is then destroyed without running.
  bool run(Task body);

  /// Threads alive (running a body or waiting for one).
  size_t threads() const;
  /// Threads waiting for a body.
  size_t idle() const;

 private:
  struct Worker;
  struct State {
    Options options;
    mutable std::mutex mutex;
    // Waiting threads, the most recently idle last: it is woken first, so
    // surplus threads stay idle long enough to end.
    std::vector<Worker*> idle;
    size_t live = 0;
  };
  static void* worker(void* arg);

  std::shared_ptr<State> state_;
};

/// Runs `body` on a thread of the shared pool: a connection's own thread.
/// Returns false, without running it, when no thread could be started.
template <typename F>
bool spawn_connection_thread(F&& body) {
  return ThreadPool::shared().run(Task(std::forward<F>(body)));
}

}  // namespace platform
