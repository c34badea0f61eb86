/*
 * Picks between running a task in place and queuing it by comparing the calling thread's id with
 * the one `mark_main_thread` stored; until that is set, every task is queued. A queued task lives
 * on the heap, owned by its idle source. Exceptions from either path end up in `held`, which a
 * mutex guards because any thread may store one.
 */
#include "shell/main_loop.h"

#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace shell {
namespace {

std::thread::id main_thread_id;
std::mutex held_mutex;
std::exception_ptr held;

gboolean run_task(gpointer data) {
  auto* task = static_cast<platform::Task*>(data);
  guarded([task] { (*task)(); });
  // One run per source: removing it makes GLib call `drop_task`, which frees the task.
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
  delete static_cast<platform::Task*>(data);
}

}  // namespace

void mark_main_thread() {
  main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
  return std::this_thread::get_id() == main_thread_id;
}

void post_to_main(platform::Task task) {
  if (on_main_thread()) {
    guarded([&task] { task(); });
    return;
  }
  // Always through the default context's loop, never run in the calling
  // thread (g_main_context_invoke would when the loop is not running).
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new platform::Task(std::move(task)), drop_task);
}

void hold_panic(std::exception_ptr panic) {
  {
    std::lock_guard lock(held_mutex);
    // The first panic wins; later ones are dropped.
    if (!held) held = panic;
  }
  if (GApplication* app = g_application_get_default()) g_application_quit(app);
}

void rethrow_held_panic() {
  std::exception_ptr panic;
  {
    std::lock_guard lock(held_mutex);
    panic = held;
  }
  if (panic) std::rethrow_exception(panic);
}

}  // namespace shell
