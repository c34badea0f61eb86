// Start-up of the Kestrav application: process settings, shared state, the
// shell (the desktop one when a display can be opened, else the headless
// one), and its event loop, which runs the setup step once it is ready.
#pragma once

#include <memory>

#include "app/app_context.h"
#include "app/shell.h"

namespace app {

/// Prepares the process (panic logging, open-file limit, SIGPIPE), creates
/// the shared state (route table, traffic log, share manager, account
/// manager, proxy status) in this order and starts the wake watcher.
AppContext start_process();

/// From here a stop signal (SIGINT, SIGTERM, SIGHUP) is recorded for the
/// shell's loop, whenever it comes; the threads started from now on leave
/// the stop signals to the main thread once its loop runs.
void prepare_stop_signals();

/// Runs the whole application in `desktop` (the headless shell when none)
/// until it quits or gets a stop signal: `start_process`, then the shell's
/// loop. Returns the process exit code.
int run(std::shared_ptr<Shell> desktop);

}  // namespace app
