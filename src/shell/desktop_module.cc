// The desktop shell as a loadable module. The application loads it only when
// it has a display to open, so a run without one never maps GTK and WebKit
// (their libraries take long to load and start threads of their own). The
// module uses the application's own code from the program that loads it.
#include <memory>

#include "shell/desktop_shell.h"

/// Opens the desktop shell into `*out`; null when no display can be opened.
extern "C" __attribute__((visibility("default"))) void kestrav_open_desktop_shell(
    shell::DesktopOptions* options, std::shared_ptr<app::Shell>* out) {
  *out = shell::open_desktop_shell(std::move(*options));
}
