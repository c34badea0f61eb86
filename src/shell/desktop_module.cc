// The desktop shell as a loadable module. The application loads it only when
// it has a display to open, so a run without one never maps GTK and WebKit
// (their libraries take long to load and start threads of their own). The
// module uses the application's own code from the program that loads it.
#include <memory>

#include "shell/desktop_shell.h"

/// Starts the desktop shell into `*out` (see `shell::start_desktop`).
extern "C" __attribute__((visibility("default"))) void kestrav_start_desktop(
    shell::DesktopOptions* options, shell::DesktopStart* out) {
  *out = shell::start_desktop(std::move(*options));
}
