// The Kestrav application's whole run, shared by its program and by test
// programs built the same way: the desktop shell when there is a display to
// open, otherwise the same application without windows.
#pragma once

#include "app/startup.h"

namespace kestrav_bin {

/// Runs the application with the program's command line (kestrav:// links
/// opened with it come as arguments; nothing else on it counts); its exit
/// code. On a desktop where the application runs already, the links go to
/// that instance and the exit code is 0. `options`: see app::RunOptions (the
/// program itself takes the defaults).
int run_application(int argc, char** argv, app::RunOptions options = {});

}  // namespace kestrav_bin
