/*
 * Builds the application's shared state and runs the shell's event loop around it. run blocks the
 * stop signals, calls start_process to fill the AppContext, then gives the shell handlers for
 * setup, menu events and page commands. Setup work waits until the loop calls its handler, and
 * once the loop returns, the update attempt is told to stop before the exit code is passed on.
 */
#include "app/startup.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include "app/command_bridge.h"
#include "app/headless_shell.h"
#include "app/menus.h"
#include "app/setup.h"
#include "app/stop_signals.h"
#include "logging/log.h"
#include "platform/limits.h"
#include "platform/paths.h"
#include "proxy/proxy_status.h"
#include "proxy/reverse_proxy.h"
#include "share/wake_watcher.h"

namespace app {

AppContext start_process(share::ShareSettings share_settings) {
  const platform::Paths paths = platform::Paths::from_environment();
  logging::init(paths.log_file());
  if (auto raised = platform::raise_open_file_limit()) {
    logging::log(logging::LogLevel::Info,
                 fmt::format("kestrav: raised fd soft limit to {}", *raised));
  }
  // Peers that vanish must surface as write errors, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  AppContext ctx;
  ctx.paths = paths;
  ctx.routes = proxy::route_state(paths.routes_file());
  ctx.traffic = proxy::traffic_log();
  ctx.engine = std::make_shared<proxy::Engine>();
  // Every share's capture forwarder runs on the proxy's loops.
  ctx.shares = share::share_manager(
      [engine = ctx.engine](uint16_t target_port, const std::string& route_name,
                            std::shared_ptr<proxy::TrafficLog> log) {
        return proxy::start_capture_forwarder(*engine, target_port, route_name, std::move(log));
      },
      std::move(share_settings));
  // Nothing public outlives its route: the launcher's exit, or any other
  // removal, stops the route's share.
  ctx.routes->removed = [shares = ctx.shares](const std::string& name) {
    // The callback holds the share manager's shared pointer, not a reference to ctx, which is a
    // local returned by value.
    share::stop_share_of_removed_route(*shares, name);
  };
  ctx.auth = auth::auth_manager();
  ctx.status = proxy::proxy_status(proxy::proxy_port());
  ctx.desktop = std::make_shared<platform::RealDesktopTools>();
  ctx.update_stop = std::make_shared<UpdateStop>();
  // Started last, since it needs both the account manager and the share manager to exist.
  share::start_wake_watcher(ctx.auth, ctx.shares);
  return ctx;
}

void prepare_stop_signals() {
  sigset_t stop = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  stop_signal_pipe();
}

int run(std::shared_ptr<Shell> desktop, RunOptions options) {
  // Must come before start_process: a new thread inherits its creator's signal mask, so a thread
  // started earlier could still take a stop signal with its default action and end the process.
  prepare_stop_signals();
  AppContext ctx = start_process(std::move(options.shares));
  std::shared_ptr<Shell> shell = desktop ? std::move(desktop) : std::make_shared<HeadlessShell>();

  CommandEnv env{ctx, shell};
  if (options.started) options.started(env);
  UpdaterSettings updates =
      options.updates ? std::move(*options.updates) : UpdaterSettings::for_this_process();
  ShellHandlers handlers;
  // The references to these locals hold because shell->run blocks this function while the loop
  // runs. updates is moved out, so this handler is good for a single call, as ShellHandlers
  // promises.
  handlers.setup = [&ctx, &shell, &updates] { return app_setup(ctx, shell, std::move(updates)); };
  handlers.menu_event = [&shell](std::string_view id) { handle_menu_event(*shell, id); };
  handlers.command = [env](std::string_view message, std::function<void(std::string)> respond) {
    handle_bridge_message(env, message, std::move(respond));
  };
  int code = shell->run(std::move(handlers));
  // app_setup gave this same stop object to the update loop, so the call reaches an attempt
  // running there.
  ctx.update_stop->stop();
  return code;
}

}  // namespace app
