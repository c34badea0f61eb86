/*
 * Blocks the signals and takes them with sigwait on a detached thread, so the callback runs as
 * ordinary code and may lock or allocate.
 */
#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "platform/os_error.h"
#include "platform/threads.h"

namespace cli {

tl::expected<void, std::string> SystemSignals::install(std::function<void()> on_signal) {
  static std::atomic<bool> installed{false};
  // Test and set in one step, so one of two racing callers wins; the failure paths below clear it
  // to allow another attempt.
  if (installed.exchange(true)) {
    return tl::unexpected(std::string("signal handler already registered"));
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    installed = false;
    return tl::unexpected(platform::os_error_text(rc));
  }
  bool started = platform::spawn_detached([set, on_signal = std::move(on_signal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) on_signal();
    }
  });
  if (!started) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    installed = false;
    return tl::unexpected(std::string("could not start the signal thread"));
  }
  return {};
}

}  // namespace cli
