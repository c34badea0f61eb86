/*
 * Turns a request head into a verdict, either a short answer or a port and bytes to forward, and
 * opens the listener that asks for one. start fills in default options and calls start_with, which
 * binds the socket, collects the ports that lead back to the proxy and hands the engine a callback
 * into route_request. Each verdict reads the shared route table afresh, so route changes apply to
 * the next request without a restart.
 */
#include "proxy/reverse_proxy.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace proxy {
namespace {

Verdict answer(uint16_t code, std::string reason, std::string body, bool record) {
  Verdict v;
  v.kind = Verdict::Kind::kAnswer;
  v.code = code;
  v.reason = std::move(reason);
  v.body = std::move(body);
  v.record = record;
  return v;
}

}  // namespace

uint16_t port_of(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = address.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return port;
}

uint16_t proxy_port() {
  return port_of(kListenAddress);
}

Verdict route_request(RouteState& routes, const RequestHead& head, std::string_view bytes,
                      const std::vector<uint16_t>& own_ports) {
  auto host = head.host();
  if (!host) return answer(400, "Bad Request", "Missing Host header", false);
  auto route = lookup_host(routes, host_key(*host));
  if (!route) {
    return answer(404, "Not Found", "No Kestrav route is registered for this host", false);
  }
  Verdict v;
  // The disabled check comes first, so a disabled route on one of the proxy's own ports answers
  // 503, not 502.
  if (!route->enabled) {
    v = answer(503, "Service Unavailable", "Route is disabled", true);
  } else if (std::find(own_ports.begin(), own_ports.end(), route->port) != own_ports.end()) {
    v = answer(502, "Bad Gateway", "Could not connect to localhost:" + std::to_string(route->port),
               true);
  } else {
    v.kind = Verdict::Kind::kForward;
    v.port = route->port;
    // An upgrade keeps its bytes because its own Connection header must reach the server;
    // elsewhere "close" stops a second request from following on a connection routed by its first
    // head.
    v.forward = head.is_upgrade() ? std::string(bytes) : force_connection_close(head, bytes);
  }
  // Set after the branches, since assigning an answer replaces the whole verdict. The route is a
  // copy, so moving its name leaves the table intact.
  v.service = std::move(route->name);
  return v;
}

tl::expected<uint16_t, std::string> start_with(Engine& engine, std::shared_ptr<RouteState> routes,
                                               std::shared_ptr<TrafficLog> log,
                                               ProxyOptions options) {
  ListenerRules rules;
  rules.head_timeout = options.client_timeout;
  rules.accept_backoff = options.accept_backoff;
  rules.answers_failures = true;
  rules.ipv6_fallback = true;
  rules.accept_error_prefix = "proxy connection failed: ";
  auto socket = platform::listen_tcp(options.listen_host, options.listen_port, kListenBacklog);
  if (!socket) return tl::unexpected(socket.error());
  // Read before the socket moves into the engine; with listen_port 0 only the bound socket knows
  // the port.
  uint16_t port = platform::local_port(*socket);
  // Its own port leads back to the proxy too.
  std::vector<uint16_t> own = std::move(options.own_ports);
  own.push_back(port);
  rules.decide = [routes, own = std::move(own)](const RequestHead& head, std::string_view bytes) {
    return route_request(*routes, head, bytes, own);
  };
  auto listener = engine.serve(std::move(*socket), std::move(rules), std::move(log));
  if (!listener) return tl::unexpected(listener.error());
  return port;
}

tl::expected<void, std::string> start(Engine& engine, std::shared_ptr<RouteState> routes,
                                      std::shared_ptr<TrafficLog> log,
                                      std::vector<uint16_t> own_ports) {
  ProxyOptions options;
  options.own_ports = std::move(own_ports);
  auto port = start_with(engine, std::move(routes), std::move(log), std::move(options));
  if (!port) return tl::unexpected(port.error());
  return {};
}

}  // namespace proxy
