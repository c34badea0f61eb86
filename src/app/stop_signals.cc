/*
 * Turns stop signals into bytes on a pipe shared by the handler, notify_stop and the reader.
 * stop_signal_pipe must run first: until then the descriptors are -1 and a notification is lost.
 */
#include "app/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/panic.h"

namespace app {
namespace {

int pipe_fds[2] = {-1, -1};

void on_stop_signal(int) {
  // write may change errno under the code the signal interrupted.
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

int stop_signal_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Non-blocking, so a full pipe cannot stall the handler and draining ends once it is empty.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      platform::panic("cannot create the stop signal pipe");
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  });
  return pipe_fds[0];
}

void notify_stop() {
  on_stop_signal(0);
}

void drain_stop_signal_pipe() {
  char buf[64];
  while (::read(pipe_fds[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace app
