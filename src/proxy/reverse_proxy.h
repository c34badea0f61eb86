// The routing proxy on 127.0.0.1:8080: each connection's first request head
// names a route by its Host header ("<name>.localhost"); the connection is
// then forwarded raw to the route's development server on loopback, and the
// exchange is recorded in the traffic log. Cases it cannot forward get short
// plain-text answers (400, 404, 502, 503). It runs on the forwarding engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "proxy/engine.h"
#include "proxy/routes.h"
#include "proxy/traffic_log.h"

namespace proxy {

inline constexpr std::string_view kListenAddress = "127.0.0.1:8080";

/// Where the proxy listens and how long it waits; the defaults are the
/// designed values, tests shorten them.
struct ProxyOptions {
  std::string listen_host = "127.0.0.1";
  /// 0 picks an ephemeral port.
  uint16_t listen_port = 8080;
  /// Longest time a client may take to send its whole request head.
  std::chrono::milliseconds client_timeout{10000};
  /// Pause of accepting after errors such as EMFILE.
  std::chrono::milliseconds accept_backoff{50};
  /// Ports besides its own that lead back to the proxy (the port-80
  /// redirection): a route on one of them would have the proxy connect to
  /// itself without end, so it is answered like an unreachable server.
  std::vector<uint16_t> own_ports;
};

/// The port of an address "host:port": the text after its last ':' as a
/// 16-bit decimal number, 0 when that fails.
uint16_t port_of(std::string_view address);

/// The port of kListenAddress: 8080.
uint16_t proxy_port();

/// Binds 127.0.0.1:8080 and serves it on `engine`, with the ports in
/// `own_ports` known to lead back to it; returns the bind error's text
/// (starting nothing) on failure. Call once.
tl::expected<void, std::string> start(Engine& engine, std::shared_ptr<RouteState> routes,
                                      std::shared_ptr<TrafficLog> log,
                                      std::vector<uint16_t> own_ports = {});

/// `start` with explicit options; returns the port actually bound.
tl::expected<uint16_t, std::string> start_with(Engine& engine, std::shared_ptr<RouteState> routes,
                                               std::shared_ptr<TrafficLog> log,
                                               ProxyOptions options);

/// Where one request goes: the answer for a missing Host header (400), an
/// unknown host (404), a disabled route (503, recorded) or a route whose
/// port leads back to the proxy (502, recorded); else the route's server,
/// with "Connection: close" forced into the head unless it is an upgrade.
/// `own_ports` are the ports that lead back to the proxy.
Verdict route_request(RouteState& routes, const RequestHead& head, std::string_view bytes,
                      const std::vector<uint16_t>& own_ports);

}  // namespace proxy
