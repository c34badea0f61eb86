// Runs the routing proxy alone, for benchmarks and load tests:
//   kestrav_proxy_driver --port 18080 --route bench=18081 [--route name=port...]
//                        [--loops N] [--stats-file PATH]
// Prints "listening <port>" once the listener is bound, then serves forever,
// rewriting PATH every 200 ms with the traffic log's retained bytes.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "logging/log.h"
#include "platform/panic.h"
#include "platform/paths.h"
#include "proxy/reverse_proxy.h"

int main(int argc, char** argv) {
  logging::init(platform::Paths::from_environment().log_file());
  std::signal(SIGPIPE, SIG_IGN);
  // As the application does: as many descriptors as the hard limit allows.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  auto routes = std::make_shared<proxy::RouteState>();  // no routes file
  auto log = proxy::traffic_log();
  proxy::ProxyOptions options;
  proxy::EngineOptions engine_options;
  std::string stats_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") {
      options.listen_port = static_cast<uint16_t>(std::stoi(value));
    } else if (flag == "--loops") {
      engine_options.loops = std::stoul(value);
    } else if (flag == "--stats-file") {
      stats_file = value;
    } else if (flag == "--route") {
      auto eq = value.find('=');
      proxy::register_route(*routes, value.substr(0, eq),
                            static_cast<uint16_t>(std::stoi(value.substr(eq + 1))));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  proxy::Engine engine(engine_options);
  auto port = proxy::start_with(engine, routes, log, options);
  if (!port) {
    std::fprintf(stderr, "proxy could not bind port %u: %s\n", options.listen_port,
                 port.error().c_str());
    return 1;
  }
  std::printf("listening %u\n", *port);
  std::fflush(stdout);
  // The traffic log's own bytes, for the memory figures of the benchmarks.
  for (;;) {
    if (!stats_file.empty()) {
      std::FILE* f = std::fopen((stats_file + ".tmp").c_str(), "w");
      if (f != nullptr) {
        std::fprintf(f, "log_bytes %zu\nlog_entries %zu\nconnections %zu\ntrims %zu\n",
                     proxy::retained_bytes(*log), proxy::traffic_meta(*log, std::nullopt).size(),
                     engine.active_connections(), engine.trims());
        std::fclose(f);
        std::rename((stats_file + ".tmp").c_str(), stats_file.c_str());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
