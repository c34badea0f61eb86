// The Kestrav application's whole run, shared by its program and by test
// programs built the same way: the desktop shell when there is a display to
// open, otherwise the same application without windows.
#pragma once

#include "app/startup.h"
#include "shell/desktop_shell.h"

namespace kestrav_bin {

/// The exit code of a start whose running instance did not take its links.
inline constexpr int kHandOverFailedExitCode = 1;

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
