// Start-up of the Kestrav application: process settings, shared state, the
// shell (the desktop one when a display can be opened, else the headless
// one), and its event loop, which runs the setup step once it is ready.
#pragma once

#include <functional>
#include <memory>

#include "app/app_context.h"
#include "app/commands.h"
#include "app/shell.h"
#include "share/share_manager.h"

namespace app {

/// What a run may change from the deployment's values: test programs point
/// the shares at a relay of their own, and drive the commands.
struct RunOptions {
  /// The relay, its trust anchors and the share domain.
  share::ShareSettings shares;
  /// Called once the shell exists, before its loop runs.
  std::function<void(const CommandEnv& env)> started;
};

/// Prepares the process (panic logging, open-file limit, SIGPIPE), creates
/// the shared state (route table, traffic log, share manager, account
/// manager, proxy status) in this order and starts the wake watcher. A
/// removed route takes its public share with it.
AppContext start_process(share::ShareSettings share_settings = {});

/// Opens the desktop shell for the shared state; none when there is no
/// display to open.
using ShellFactory = std::function<std::shared_ptr<Shell>(const AppContext& ctx)>;

/// Runs the whole application until it quits or gets SIGINT, SIGTERM or
/// SIGHUP; returns the process exit code.
int run(const ShellFactory& open_desktop_shell, RunOptions options = {});

}  // namespace app
