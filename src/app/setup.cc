#include "app/setup.h"

#include <fmt/format.h>
#include <unistd.h>

#include "app/cli_link.h"
#include "app/deep_link.h"
#include "app/menus.h"
#include "app/popover.h"
#include "app/status_icon.h"
#include "app/tray.h"
#include "logging/log.h"
#include "proxy/first_run.h"
#include "proxy/local_api.h"
#include "proxy/proxy_status.h"
#include "proxy/redirect.h"
#include "proxy/reverse_proxy.h"
#include "updater/updater.h"

namespace app {

StatusItemDesc status_item_desc(Shell& shell) {
  StatusItemDesc desc;
  desc.id = kStatusItemId;
  desc.icon = status_item_icon();
  desc.tooltip = "Kestrav";
  desc.menu = status_item_menu();
  desc.menu_on_left_click = false;
  auto lock = std::make_shared<TrayToggleLock>();
  // The shell keeps the handler for as long as it lives itself.
  desc.on_event = [&shell, lock](const TrayEvent& event) {
    handle_tray_event(shell, *lock, event);
  };
  return desc;
}

tl::expected<void, std::string> app_setup(AppContext& ctx, const std::shared_ptr<Shell>& shell,
                                          UpdaterSettings updates) {
  updates.stop = ctx.update_stop;
  start_update_loop(std::move(updates));
  configure_popup_window(*shell);
  cli_link::ensure(ctx.paths);
  listen_for_deep_links(ctx.paths, shell);

  proxy::restore(*ctx.routes);
  uint16_t port = proxy::proxy_port();
  // Port 80 is redirected to the proxy (the application does not run
  // without that): a route on it would lead back to the proxy.
  auto started = proxy::start(*ctx.engine, ctx.routes, ctx.traffic, {80});
  if (started) {
    proxy::set_report(
        *ctx.status, proxy::report_after_start(port, true, proxy::port_has_foreign_listener(port)));
  } else {
    logging::log(logging::LogLevel::Error,
                 fmt::format("proxy could not bind port {}: {}", port, started.error()));
    proxy::set_report(*ctx.status, proxy::report_after_start(port, false, false));
  }
  proxy::start_api(ctx.routes);

  // Plain http://<name>.localhost needs port 80 redirected to the proxy; the
  // application does not run without it.
  if (auto forwarded = proxy::ensure_port_forward(proxy::RedirectOptions::for_this_process());
      !forwarded) {
    logging::log(logging::LogLevel::Warn,
                 "admin setup not granted; quitting: " + forwarded.error());
    // An update attempt under way leaves nothing behind.
    ctx.update_stop->stop();
    // Other threads are running; end at once without running exit handlers.
    ::_exit(0);
  }

  if (auto menu = shell->set_application_menu(application_menu()); !menu) return menu;
  if (auto item = shell->add_status_item(status_item_desc(*shell)); !item) return item;

  // The marker is claimed even without a display, so the first run is
  // counted once; only a desktop has a popover to reveal.
  if (proxy::claim_first_run(ctx.paths) && shell->has_display()) launch_popover_thread(shell);
  return {};
}

}  // namespace app
