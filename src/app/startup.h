// Start-up of the Kestrav application: process settings, shared state, the
// setup step that brings up the proxy and the local API, and the main loop.
#pragma once

#include "app/app_context.h"

namespace app {

/// Prepares the process (panic logging, open-file limit, SIGPIPE), creates
/// the shared state (route table, traffic log, share manager, account
/// manager, proxy status) in this order and starts the wake watcher.
AppContext start_process();

/// The setup step: restores the routes file, starts the proxy (logging
/// "proxy could not bind port ..." when it cannot) and records its status,
/// starts the local API, and makes sure port 80 is redirected to the proxy,
/// ending the process with code 0 when that cannot be granted.
void app_setup(AppContext& ctx);

/// Runs the whole application until SIGINT, SIGTERM or SIGHUP; returns the
/// process exit code.
int run();

}  // namespace app
