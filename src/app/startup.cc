#include "app/startup.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "logging/log.h"
#include "platform/limits.h"
#include "platform/paths.h"
#include "proxy/first_run.h"
#include "proxy/local_api.h"
#include "proxy/proxy_status.h"
#include "proxy/redirect.h"
#include "proxy/reverse_proxy.h"
#include "share/wake_watcher.h"

namespace app {

AppContext start_process() {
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
  ctx.shares = share::share_manager([engine = ctx.engine](uint16_t target_port,
                                                          const std::string& route_name,
                                                          std::shared_ptr<proxy::TrafficLog> log) {
    return proxy::start_capture_forwarder(*engine, target_port, route_name, std::move(log));
  });
  ctx.auth = auth::auth_manager();
  ctx.status = proxy::proxy_status(proxy::proxy_port());
  share::start_wake_watcher(ctx.auth, ctx.shares);
  return ctx;
}

void app_setup(AppContext& ctx) {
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
    // Other threads are running; end at once without running exit handlers.
    ::_exit(0);
  }

  // The window that the first run reveals is not part of this build; the
  // marker is still claimed so the first run is counted once.
  proxy::claim_first_run(ctx.paths);
}

int run() {
  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and the main thread alone receives them through sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  AppContext ctx = start_process();
  app_setup(ctx);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  return 0;
}

}  // namespace app
