// Start-up of the Kestrav application: process settings, shared state, the
// shell (the desktop one when a display can be opened, else the headless
// one), and its event loop, which runs the setup step once it is ready.
#pragma once

#include <functional>
#include <memory>

#include "app/app_context.h"
#include "app/shell.h"

namespace app {

/// Prepares the process (panic logging, open-file limit, SIGPIPE), creates
/// the shared state (route table, traffic log, share manager, account
/// manager, proxy status) in this order and starts the wake watcher.
AppContext start_process();

/// Opens the desktop shell for the shared state; none when there is no
/// display to open.
using ShellFactory = std::function<std::shared_ptr<Shell>(const AppContext& ctx)>;

/// Runs the whole application until it quits or gets SIGINT, SIGTERM or
/// SIGHUP; returns the process exit code.
int run(const ShellFactory& open_desktop_shell);

}  // namespace app
