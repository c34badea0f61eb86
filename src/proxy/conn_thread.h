// Threads for forwarded connections: one per accepted connection and one more
// per forwarded connection's client-to-server direction. They are many and
// short-lived, so they get a small, fixed stack. A panic inside a body is
// reported and ends only that thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "platform/os_error.h"
#include "platform/panic.h"

namespace proxy {

/// Stack size of connection and pipe threads: room for a 16 KiB copy buffer
/// and for the deepest path, a panic report through the log writer.
inline constexpr size_t kConnectionThreadStackBytes = 256 * 1024;

namespace detail {
// Starts `run(arg)` on a new thread; detached when `out` is null. Returns 0,
// or the error number when the thread could not be started (`run` is then
// not called).
int start_thread(void* (*run)(void*), void* arg, size_t stack_bytes, pthread_t* out);

template <typename F>
void* run_body(void* arg) {
  std::unique_ptr<F> body(static_cast<F*>(arg));
  platform::run_catching([&] { (*body)(); });
  return nullptr;
}
}  // namespace detail

/// A started thread that must be joined before it is destroyed.
class JoinableThread {
 public:
  explicit JoinableThread(pthread_t t) : thread_(t) {}
  JoinableThread(JoinableThread&& o) noexcept
      : thread_(o.thread_), joinable_(std::exchange(o.joinable_, false)) {}
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;
  JoinableThread& operator=(JoinableThread&&) = delete;
  ~JoinableThread() { join(); }

  void join() {
    if (joinable_) pthread_join(thread_, nullptr);
    joinable_ = false;
  }

 private:
  pthread_t thread_;
  bool joinable_ = true;
};

/// Runs `body` (move-only callables welcome) on a new detached thread.
/// Returns false, without running it, when no thread could be started.
template <typename F>
bool spawn_connection_thread(F&& body, size_t stack_bytes = kConnectionThreadStackBytes) {
  using Body = std::decay_t<F>;
  auto owned = std::make_unique<Body>(std::forward<F>(body));
  if (detail::start_thread(&detail::run_body<Body>, owned.get(), stack_bytes, nullptr) != 0) {
    return false;
  }
  owned.release();
  return true;
}

/// Runs `body` on a new joinable thread, or returns the OS error text when
/// no thread could be started.
template <typename F>
tl::expected<JoinableThread, std::string> spawn_joinable_thread(
    F&& body, size_t stack_bytes = kConnectionThreadStackBytes) {
  using Body = std::decay_t<F>;
  auto owned = std::make_unique<Body>(std::forward<F>(body));
  pthread_t t;
  if (int err = detail::start_thread(&detail::run_body<Body>, owned.get(), stack_bytes, &t)) {
    return tl::unexpected(platform::os_error_text(err));
  }
  owned.release();
  return JoinableThread(t);
}

}  // namespace proxy
