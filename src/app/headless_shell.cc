/*
 * Runs the application without windows: setup, then a wait on the stop pipe, then the exit code,
 * which stays 0 unless `quit` stored another.
 */
#include "app/headless_shell.h"

#include <poll.h>
#include <pthread.h>

#include "app/stop_signals.h"
#include "platform/panic.h"

namespace app {

int HeadlessShell::run(ShellHandlers handlers) {
  int stop = stop_signal_pipe();
  if (auto ready = handlers.setup(); !ready)
    platform::panic("Failed to setup app: " + ready.error());
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  pollfd wait{stop, POLLIN, 0};
  // A signal can interrupt poll, which then returns -1; the loop waits again.
  while (::poll(&wait, 1, -1) <= 0) {
  }
  return exit_code_.load();
}

void HeadlessShell::quit(int code) {
  // Stored before the wake-up, so `run` cannot read the old code.
  exit_code_.store(code);
  notify_stop();
}

tl::expected<void, std::string> HeadlessShell::create_window(const WindowDesc&) {
  return tl::unexpected(std::string("no display to open a window on"));
}

}  // namespace app
