// The GTK main thread: handing work to it, and keeping panics from crossing
// GTK's C frames.
#pragma once

#include <exception>
#include <utility>

#include "platform/panic.h"
#include "platform/thread_pool.h"

namespace shell {

/// Records the calling thread as the main thread (once, before the loop).
void mark_main_thread();
bool on_main_thread();

/// Runs `task` on the main thread: at once when called there, otherwise
/// from the default main context's loop.
void post_to_main(platform::Task task);

/// Where a panic caught in a callback waits until the loop has ended: the
/// loop is asked to quit, and the panic is rethrown on the main thread.
void hold_panic(std::exception_ptr panic);
/// Rethrows a held panic, if any.
void rethrow_held_panic();

/// Runs a callback body from GTK: a panic (or any exception) is held and
/// ends the loop instead of unwinding through C code.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    hold_panic(std::current_exception());
    if constexpr (!std::is_void_v<decltype(body())>) return decltype(body())();
  }
}

}  // namespace shell
