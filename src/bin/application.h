// The Kestrav application's whole run, shared by its program and by test
// programs built the same way: the desktop shell when there is a display to
// open, otherwise the same application without windows.
#pragma once

#include <optional>

#include "app/startup.h"
#include "shell/desktop_shell.h"

namespace kestrav_bin {

/// The exit code of a start whose running instance did not take its links.
inline constexpr int kHandOverFailedExitCode = 1;

/// The update check mode (app/updater_check_mode.h), settled before
/// anything else: when the environment asks for it, loads the desktop module
/// beside the program as start-up does, prints the check line and gives the
/// exit code (app::kUpdateCheckModuleFailed, the loader's message on
/// standard error, when the module does not load). None otherwise: the
/// program runs as usual.
std::optional<int> run_update_check();

/// Runs the application with the program's command line (kestrav:// links
/// opened with it come as arguments; nothing else on it counts); its exit
/// code. On a desktop where the application runs already, the links go to
/// that instance and the exit code is 0; when that instance does not answer
/// within `timings.hand_over` (or refuses), WARN "could not hand over to the
/// running instance: <error>" is logged and the exit code is
/// kHandOverFailedExitCode. `options`: see app::RunOptions (the program
/// itself takes the defaults, as it does `timings`).
int run_application(int argc, char** argv, app::RunOptions options = {},
                    shell::DesktopTimings timings = {});

}  // namespace kestrav_bin
