// The launcher's client for the application's local API: one hand-written
// HTTP/1.1 request per TCP connection, answer read until the server closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "cli/timings.h"

namespace cli {

struct ApiEndpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 4761;
};

/// Status code (0 when no valid status line could be read) and body.
struct RawAnswer {
  uint16_t status = 0;
  std::string body;
};

/// What the launcher reads of a route that GET /routes lists.
struct ListedRoute {
  uint16_t port = 0;
  bool enabled = true;
};

/// The route named exactly `name` in a GET /routes body ({"routes": [...]}):
/// none when no route has that name. Error: "unexpected routes answer: ...".
tl::expected<std::optional<ListedRoute>, std::string> find_listed_route(std::string_view body,
                                                                        std::string_view name);

/// Splits a complete answer into status code and body (everything after the
/// first "\r\n\r\n"; empty when there is none).
RawAnswer parse_answer(std::string_view answer);

/// The exact request text sent for `method`, `path` and optional `body`.
std::string build_request(const ApiEndpoint& endpoint, std::string_view method,
                          std::string_view path, const std::optional<std::string>& body);

/// Talks to the local API. Errors are human-readable texts; failed system
/// calls read "<description> (os error N)" so callers can classify them, and
/// every time-out reads "... timed out ...".
class ApiClient {
 public:
  explicit ApiClient(ApiEndpoint endpoint = {}, Timings timings = {})
      : endpoint_(std::move(endpoint)), timings_(timings) {}

  const ApiEndpoint& endpoint() const { return endpoint_; }

  /// One exchange; any status is returned.
  tl::expected<RawAnswer, std::string> request_raw(std::string_view method, std::string_view path,
                                                   const std::optional<std::string>& body) const;
  /// The body of a 2xx answer; "HTTP <code>" for any other status.
  tl::expected<std::string, std::string> request(std::string_view method, std::string_view path,
                                                 const std::optional<std::string>& body) const;
  /// POST /routes {"name":..,"port":..}. On failure: "kestrav could not reach
  /// the menubar app at <host>:<port>. Start the Kestrav app first.\n<error>".
  tl::expected<void, std::string> register_route(std::string_view name, uint16_t port) const;
  /// DELETE /routes/<name>; the request's error text unchanged.
  tl::expected<void, std::string> unregister_route(std::string_view name) const;
  /// GET /routes, and the route named exactly `name` in it (none: no such
  /// route); the request's error text unchanged.
  tl::expected<std::optional<ListedRoute>, std::string> find_route(std::string_view name) const;
  /// POST /routes/<name>/enabled {"enabled":..}; the request's error text
  /// unchanged.
  tl::expected<void, std::string> set_enabled(std::string_view name, bool enabled) const;

 private:
  ApiEndpoint endpoint_;
  Timings timings_;
};

}  // namespace cli
