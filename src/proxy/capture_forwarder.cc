/*
 * Sets up a listener on the engine that forwards to one local port, and edits the hot-reload
 * requests passing through it. start_capture_forwarder binds a port, reads its number back, and
 * hands socket, rules and log to the engine. For each head that arrives the engine calls the
 * decide rule, which names the service and supplies the bytes to send, filtered by
 * strip_hmr_origin.
 */
#include "proxy/capture_forwarder.h"

#include <cerrno>

#include "platform/text.h"

namespace proxy {
namespace {

constexpr std::string_view kHmrPath = "/_next/webpack-hmr";

}  // namespace

// True lets the engine's accept loop try again; false makes that loop stop accepting on the
// listener. The engine checks for exhausted descriptors or memory first and pauses, so those cases
// do not spin.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string strip_hmr_origin(const RequestHead& head, std::string_view bytes) {
  auto line = head.request_line();
  if (!line || !line->second.starts_with(kHmrPath)) return std::string(bytes);
  std::string out = rebuild_lines(head, [](std::string_view l) -> std::string_view {
    auto colon = l.find(':');
    if (colon != std::string_view::npos &&
        platform::equals_ignore_ascii_case(l.substr(0, colon), "origin")) {
      return {};
    }
    return l;
  });
  out.append("\r\n");
  // Body bytes that arrived with the head follow unchanged.
  out.append(bytes.substr(head.length()));
  return out;
}

std::string strip_hmr_origin(std::string_view bytes) {
  RequestHead head;
  if (!head.parse(bytes)) return std::string(bytes);
  return strip_hmr_origin(head, bytes);
}

tl::expected<CaptureForwarder, std::string> start_capture_forwarder(Engine& engine,
                                                                    uint16_t target_port,
                                                                    std::string route_name,
                                                                    std::shared_ptr<TrafficLog> log,
                                                                    ForwarderTimings timings) {
  auto socket = platform::listen_tcp("127.0.0.1", 0, kListenBacklog);
  if (!socket) return tl::unexpected(socket.error());
  // The system chose the port; decide needs the real number to recognise a loop.
  const uint16_t own_port = platform::local_port(*socket);
  ListenerRules rules;
  rules.head_timeout = timings.head_timeout;
  rules.accept_backoff = timings.accept_backoff;
  // A bad head or failed connect closes the connection with no 400 or 502 and no record.
  rules.answers_failures = false;
  rules.ipv6_fallback = false;
  // A record's duration starts once the forwarded bytes are written, and is 0 if they never were.
  rules.time_from_forward = true;
  rules.decide = [target_port, own_port, route_name = std::move(route_name)](
                     const RequestHead& head, std::string_view bytes) {
    Verdict v;
    v.service = route_name;
    // A target that is the forwarder itself would loop: such a connection
    // ends as one whose server cannot be reached.
    if (target_port == own_port) return v;
    v.kind = Verdict::Kind::kForward;
    v.port = target_port;
    v.forward = strip_hmr_origin(head, bytes);
    return v;
  };
  auto listener = engine.serve(std::move(*socket), std::move(rules), std::move(log));
  if (!listener) return tl::unexpected(listener.error());
  return CaptureForwarder(engine, std::move(*listener));
}

}  // namespace proxy
