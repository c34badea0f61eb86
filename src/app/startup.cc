#include "app/startup.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include "logging/log.h"
#include "platform/limits.h"
#include "proxy/local_api.h"
#include "proxy/reverse_proxy.h"

namespace app {

AppContext start_process() {
  logging::init();
  if (auto raised = platform::raise_open_file_limit()) {
    logging::log(logging::LogLevel::Info,
                 fmt::format("kestrav: raised fd soft limit to {}", *raised));
  }
  // Peers that vanish must surface as write errors, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  AppContext ctx;
  ctx.routes = proxy::route_state();
  ctx.traffic = proxy::traffic_log();
  return ctx;
}

void app_setup(AppContext& ctx) {
  proxy::restore(*ctx.routes);
  uint16_t port = proxy::proxy_port();
  if (auto started = proxy::start(ctx.routes, ctx.traffic); !started) {
    logging::log(logging::LogLevel::Error,
                 fmt::format("proxy could not bind port {}: {}", port, started.error()));
  }
  proxy::start_api(ctx.routes);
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
