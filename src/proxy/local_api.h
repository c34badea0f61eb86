// The local command-line API on 127.0.0.1:4761: one JSON request per TCP
// connection, working directly on the route table.
//
// Only the launcher is meant to call it, so a request that carries an Origin
// header, or whose Host is not this listener's own address, is refused with
// 403 (no web page can drive the API by cross-site requests or DNS
// rebinding). Connections have a read time-out, a shorter one for the head,
// and a body cap; beyond a cap on connections served at once, later ones
// wait in the listen backlog.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/net.h"
#include "proxy/api_request.h"
#include "proxy/routes.h"

namespace proxy {

struct ApiOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 4761;
  ApiLimits limits;
  /// A request that has not fully arrived this long after its connection's
  /// turn came is answered 400 with the read error.
  std::chrono::milliseconds read_timeout{10'000};
  /// The same for the head alone, which the launcher sends at once: a client
  /// that sends nothing, or trickles, frees its place soon.
  std::chrono::milliseconds head_timeout{2'000};
  /// Writing the answer gives up after this long.
  std::chrono::milliseconds write_timeout{10'000};
  /// Connections served at once; further ones wait in the listen backlog
  /// until a place frees.
  size_t max_connections = 1024;
  /// Pause after accept errors that more accepts cannot cure at once.
  std::chrono::milliseconds accept_backoff{50};
};

/// The 400 answer's text for a name longer than kMaxRouteNameLength once
/// normalised.
inline constexpr std::string_view kRouteNameTooLong =
    "route name must be at most 63 characters long";

/// A status code and the complete JSON body.
struct ApiResponse {
  int status = 200;
  std::string body;
};

/// Starts the accept thread, which binds `options.address:options.port`
/// (a bind failure is logged at ERROR and ends the thread) and serves each
/// connection on a thread of its own, at most `options.max_connections` at
/// once. Returns at once.
void start_api(std::shared_ptr<RouteState> state, ApiOptions options = {});

/// Serves connections from `listener` until `keep_going` returns false
/// (checked after every accept).
void serve_api(
    const platform::Fd& listener, std::shared_ptr<RouteState> state, const ApiOptions& options,
    const std::function<bool()>& keep_going = [] { return true; });

/// Reads one request from `conn`, answers it and closes the connection.
void handle_api_connection(platform::Fd conn, std::shared_ptr<RouteState> state,
                           const ApiOptions& options = {});

/// False when the request must be refused with 403: it carries an Origin
/// header, or its Host is missing or is not "<address>:<port>" or
/// "localhost:<port>" (compared ignoring ASCII case).
bool request_allowed(const ApiRequest& request, std::string_view address, uint16_t port);

/// Routes a read request to its endpoint and builds the answer.
ApiResponse route_api_request(RouteState& state, const ApiRequest& request);

/// The compact JSON text of a generic value (keys sorted); "{}" when it
/// cannot be serialised.
std::string json_body(const nlohmann::json& value);

/// The complete HTTP response text for `status` and a JSON `body`.
std::string format_json_response(int status, std::string_view body);

/// Writes a complete response; returns the write error, if any.
tl::expected<void, std::string> write_json_response(const platform::Fd& conn, int status,
                                                    const nlohmann::json& value);
/// Answers 200 with a route, keys in the order name, port, status, enabled, hosts.
tl::expected<void, std::string> write_json_response(const platform::Fd& conn, const Route& route);

}  // namespace proxy
