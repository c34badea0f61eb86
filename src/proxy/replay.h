// Request replay: the inspector resends a captured (possibly edited) request
// straight to the route's development server and records the exchange like
// a proxied one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "proxy/routes.h"
#include "proxy/traffic_log.h"

namespace proxy {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// Bounds of one replay. A response that never ends (an event stream) is cut
/// at `max_response_bytes` or after `max_duration`, and recorded with what
/// was kept and a note saying so.
struct ReplayLimits {
  /// Time-out of each read and write.
  std::chrono::milliseconds io_timeout{10'000};
  /// How long the whole response may take, from the connect.
  std::chrono::milliseconds max_duration{30'000};
  /// Response bytes kept at most.
  size_t max_response_bytes = 8 * 1024 * 1024;
};

/// Refuses a method, path or header value that holds a CR, LF or NUL, which
/// would end a line of the request early (and could start another request)
/// or cut it, and a header name that is not an HTTP token, which servers
/// read each their own way (a "Content-Length " with a blank might frame the
/// body for one and not for another). The pages apply the same rule in the
/// same words. Errors: "Refused: the method contains CR, LF or NUL",
/// "Refused: the path contains CR, LF or NUL", "Refused: the header name <n>
/// is not a valid HTTP header name", "Refused: the value of the header <n>
/// contains CR, LF or NUL", for the first header at fault (<n> is
/// `quoted_header_name` of its name).
tl::expected<void, std::string> check_request_parts(std::string_view method, std::string_view path,
                                                    const HeaderList& headers);

/// A header name as a refusal names it: its first 60 characters (an
/// ellipsis after a longer one) quoted as a JSON string.
std::string quoted_header_name(std::string_view name);

/// The request bytes: the request line, the given headers in order without
/// any Connection or Content-Length header, "Host: <service>.localhost" when
/// no Host header was given, "Connection: close", the blank line and the
/// body. The body gets one framing: the given Transfer-Encoding when its
/// last coding is chunked (the body is then already framed by it); otherwise
/// no Transfer-Encoding, and "Content-Length" for a non-empty body. Header
/// names are compared in ASCII lower case, as tokens (see
/// `check_request_parts`).
std::string compose_replay_request(std::string_view service, std::string_view method,
                                   std::string_view path, const HeaderList& headers,
                                   std::string_view body);

/// Sends the composed request to the route "<service>.localhost" (enabled or
/// not) on 127.0.0.1, else [::1], reads the response until the server closes
/// (or a limit cuts it), records the exchange and returns the entry. Errors:
/// those of `check_request_parts` (nothing is sent), "No route registered for
/// <service>", or the connect, write or read error's text; nothing is
/// recorded then.
tl::expected<CapturedRequest, std::string> send_request(
    RouteState& routes, TrafficLog& log, std::string_view service, std::string_view method,
    std::string_view path, const HeaderList& headers, std::string_view body,
    const ReplayLimits& limits = {});

}  // namespace proxy
