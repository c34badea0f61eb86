// SIGINT, SIGTERM and SIGHUP end the application with code 0. Their handler
// only records the signal in a pipe, which the shell's event loop watches:
// any thread may take the signal (libraries start threads of their own,
// before main, that cannot be made to block it).
#pragma once

#include <signal.h>

namespace app {

/// The stop signals.
sigset_t stop_signals();

/// Installs the handler for the stop signals (once; later calls return the
/// same pipe) and returns the read end of its pipe (close-on-exec,
/// non-blocking). A byte arrives for every stop signal and every
/// `notify_stop`.
int stop_signal_pipe();

/// Wakes the loop that watches the pipe, as a stop signal would.
void notify_stop();

/// Reads everything the pipe holds.
void drain_stop_signal_pipe();

}  // namespace app
