// Start-up of the Kestrav application: process settings, shared state, the
// shell (the desktop one when a display can be opened, else the headless
// one), and its event loop, which runs the setup step once it is ready.
#pragma once

#include <memory>
#include <optional>

#include "app/app_context.h"
#include "app/commands.h"
#include "app/shell.h"
#include "share/share_manager.h"
#include "updater/updater.h"

namespace app {

/// What a run may change from the deployment's values: test programs point
/// the shares at a relay of their own, and drive the commands.
struct RunOptions {
  /// The relay, its trust anchors and the share domain.
  share::ShareSettings shares;
  /// The update feed, its key and trust, and the installation it updates:
  /// this process's compiled-in ones when none.
  std::optional<UpdaterSettings> updates;
  /// Called once the shell exists, before its loop runs.
  std::function<void(const CommandEnv& env)> started;
};

/// Prepares the process (panic logging, open-file limit, SIGPIPE), creates
/// the shared state (route table, traffic log, share manager, account
/// manager, proxy status) in this order and starts the wake watcher. A
/// removed route takes its public share with it.
AppContext start_process(share::ShareSettings share_settings = {});

/// From here a stop signal (SIGINT, SIGTERM, SIGHUP) is recorded for the
/// shell's loop, whenever it comes; the threads started from now on leave
/// the stop signals to the main thread once its loop runs.
void prepare_stop_signals();

/// Runs the whole application in `desktop` (the headless shell when none)
/// until it quits or gets a stop signal: `start_process`, then the shell's
/// loop; then the update attempt under way is stopped (UpdateStop), so that
/// nothing it started or staged outlives the application. Returns the
/// process exit code. `options`: see RunOptions (the program itself takes
/// the defaults).
int run(std::shared_ptr<Shell> desktop, RunOptions options = {});

}  // namespace app
