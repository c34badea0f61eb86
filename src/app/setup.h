// The setup step: what the application brings up once its shell's event loop
// is ready, in this order: the update loop, the popover's window behaviour,
// the `kestrav` command link, the deep-link listener, the routes file,
// the proxy and its status record, the local API, the port-80 redirection
// (quitting with code 0 when it cannot be granted), the application menu,
// the status item with its menu, and the popover's reveal on the very first
// run.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "app/app_context.h"
#include "app/shell.h"
#include "updater/updater.h"

namespace app {

/// Runs the setup step on the main thread, the update loop with `updates`
/// and the context's stop. Error: the shell's text when the menus or the
/// status item cannot be built (fatal for the shell).
tl::expected<void, std::string> app_setup(AppContext& ctx, const std::shared_ptr<Shell>& shell,
                                          UpdaterSettings updates);

/// The status item: id "kestrav-menubar", the template icon, tooltip
/// "Kestrav", the status item menu, no menu on a left click, and clicks
/// going to `handle_tray_event` with a lock of its own.
StatusItemDesc status_item_desc(Shell& shell);

}  // namespace app
