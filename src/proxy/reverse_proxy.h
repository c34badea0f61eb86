// The routing proxy on 127.0.0.1:8080: each connection's first request head
// names a route by its Host header ("<name>.localhost"); the connection is
// then forwarded raw to the route's development server on loopback, and the
// exchange is recorded in the traffic log. Cases it cannot forward get short
// plain-text answers (400, 404, 502, 503).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/net.h"
#include "proxy/routes.h"
#include "platform/thread_pool.h"
#include "proxy/traffic_log.h"

namespace proxy {

inline constexpr std::string_view kListenAddress = "127.0.0.1:8080";

/// Where the proxy listens and how long it waits; the defaults are the
/// designed values, tests shorten them.
struct ProxyOptions {
  std::string listen_host = "127.0.0.1";
  /// 0 picks an ephemeral port.
  uint16_t listen_port = 8080;
  /// Client read and write time-outs while the request head is read and
  /// answered; removed once the connection is forwarded.
  std::chrono::milliseconds client_timeout{10000};
  /// Pause of the accept loop after errors such as EMFILE.
  std::chrono::milliseconds accept_backoff{50};
  /// Connection and pipe threads.
  platform::ThreadPool::Options threads;
  /// Freed memory goes back to the system after this long without traffic;
  /// longer than the threads' idle time, so that what ending threads free
  /// goes back too.
  std::chrono::milliseconds trim_after_idle{3000};
};

/// The port of an address "host:port": the text after its last ':' as a
/// 16-bit decimal number, 0 when that fails.
uint16_t port_of(std::string_view address);

/// The port of kListenAddress: 8080.
uint16_t proxy_port();

/// Binds 127.0.0.1:8080 and starts the accept thread; returns the bind
/// error's text (starting nothing) on failure. Call once.
tl::expected<void, std::string> start(std::shared_ptr<RouteState> routes,
                                      std::shared_ptr<TrafficLog> log);

/// `start` with explicit options; returns the port actually bound.
tl::expected<uint16_t, std::string> start_with(std::shared_ptr<RouteState> routes,
                                               std::shared_ptr<TrafficLog> log,
                                               const ProxyOptions& options);

/// Serves one accepted connection to its end: answers it, or forwards it and
/// records the exchange. Runs on the connection's own thread; the pipe thread
/// of a forwarded connection comes from `threads`.
void handle_connection(platform::Fd client, RouteState& routes, TrafficLog& log,
                       const ProxyOptions& options = {},
                       platform::ThreadPool& threads = platform::ThreadPool::shared());

/// Connections being served right now (for tests and load measurements).
size_t active_connections();

}  // namespace proxy
