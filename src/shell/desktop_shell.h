// The desktop shell: GTK 3 on X11 with WebKit2GTK pages, a tray icon and
// one running instance per session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/assets.h"
#include "app/shell.h"

namespace shell {

struct DesktopOptions {
  /// Where pages come from, searched in order.
  std::vector<app::AssetTable> assets;
  /// Where the pages' own data (local storage) is kept; none: in memory.
  std::optional<std::string> web_data_dir;
  /// The single-instance name on the session bus: a second start with the
  /// same name hands over to the running one and its `run` returns 0 at once.
  std::string application_id;
  /// The program's command line, its name first. The kestrav:// URLs on it
  /// reach the running instance's "deep-link://new-url" listeners, whether
  /// that is this start or an earlier one.
  std::vector<std::string> arguments;
};

/// Opens the display (X11 only, so windows can be placed) and creates the
/// shell on the calling thread, which becomes the main thread. None when no
/// display can be opened.
std::shared_ptr<app::Shell> open_desktop_shell(DesktopOptions options);

}  // namespace shell
