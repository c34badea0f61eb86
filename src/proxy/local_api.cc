/*
 * Serves a JSON API over TCP that lists, registers, switches and removes routes, one request per
 * connection. A detached thread binds the listener and accepts; each connection takes a place from
 * a bounded pool and moves with it to a thread of its own. There the request is read under
 * deadlines, its headers are checked, and only then is it routed to the route state, whose answer
 * is written before a gentle close. Connection threads share the route state and the pool through
 * shared pointers, so neither depends on the accept loop still running.
 */
#include "proxy/local_api.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>

#include "logging/log.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "proxy/json_records.h"

namespace proxy {
namespace {

using logging::LogLevel;

// Longest wait for the client to close after the answer (see `close_gently`).
constexpr std::chrono::milliseconds kMaxLinger{1000};

// A status without a case here gets the 500 phrase, so a new status needs its own case: 409 would
// go out as "409 Internal Server Error".
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

// An address holding a colon is taken as IPv6 and bracketed, to keep the port apart: "::1" and 80
// give "[::1]:80". The Host check relies on this same form.
std::string host_port(std::string_view address, uint16_t port) {
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

ApiResponse error_response(int status, std::string_view text) {
  return {status, json_body(nlohmann::json{{"error", text}})};
}

// Building the object is inside the try as well as dumping it, so a JSON exception from either
// step gives "{}" and does not escape the connection thread.
std::string route_body(const Route& route) {
  try {
    return route_to_json(route).dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// The route name of "POST /routes/<name>/enabled": every leading "/routes/",
// every trailing "/enabled", then every trailing "/" removed.
std::string enabled_route_name(std::string_view path) {
  while (path.starts_with("/routes/")) path.remove_prefix(8);
  while (path.ends_with("/enabled")) path.remove_suffix(8);
  while (path.ends_with('/')) path.remove_suffix(1);
  // "/routes/app/enabled" gives "app". In "/routes/enabled" the two affixes share a slash; the
  // prefix goes first, which leaves "enabled" as the name.
  return std::string(path);
}

// Half-closes after the answer and reads what the client still sends, for a
// short while, so that closing with unread bytes does not reset the
// connection before the client has read the answer.
void close_gently(platform::Fd& conn, const ApiOptions& options) {
  ::shutdown(conn.get(), SHUT_WR);
  const auto linger = std::min(options.read_timeout, kMaxLinger);
  const auto deadline = std::chrono::steady_clock::now() + linger;
  platform::set_read_timeout(conn, linger);
  // Bounds the draining by bytes as well as by time, so a client that keeps sending cannot hold
  // the thread for longer than one oversized request would need.
  size_t budget = options.limits.max_head_bytes + options.limits.max_body_bytes;
  std::array<char, 4096> sink;
  while (budget > 0 && std::chrono::steady_clock::now() < deadline) {
    auto n = platform::read_some(conn, sink);
    if (!n || *n == 0) break;
    // The budget is unsigned: with 100 left and 4096 read, the `min` takes it to 0, where a plain
    // subtraction would wrap to a huge value.
    budget -= std::min(budget, *n);
  }
}

// Reads one chunk, giving up at the deadline (a client that trickles bytes is
// cut off too).
tl::expected<size_t, std::string> read_before(const platform::Fd& conn, std::span<char> buf,
                                              std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left counts as expired and the timeout
  // set below is at least 1 ms.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return tl::unexpected(platform::os_error_text(EAGAIN));
  // Set again before each read with only the time still left; a fixed timeout would start afresh
  // with every byte that arrives.
  platform::set_read_timeout(conn, left);
  return platform::read_some(conn, buf);
}

// Places for connections being served, so that their number stays bounded:
// taking one waits until one is free, and the connections that arrive
// meanwhile wait in the listen backlog. A place may outlive the accept loop.
class ConnectionPlaces {
 public:
  // Stands for one taken place and gives it back when destroyed. Moving empties the source's
  // `owner_`, and copying is deleted, so one `take` leads to exactly one `release`.
  class Place {
   public:
    explicit Place(std::shared_ptr<ConnectionPlaces> owner) : owner_(std::move(owner)) {}
    Place(Place&&) noexcept = default;
    Place(const Place&) = delete;
    ~Place() {
      if (owner_) owner_->release();
    }

   private:
    std::shared_ptr<ConnectionPlaces> owner_;
  };

  // A maximum of 0 is raised to 1, since `take` would otherwise wait forever.
  explicit ConnectionPlaces(size_t max) : max_(std::max<size_t>(max, 1)) {}

  static Place take(const std::shared_ptr<ConnectionPlaces>& places) {
    std::unique_lock lock(places->mutex_);
    // The test and the increment happen under the same lock, so two callers cannot both claim the
    // last place and `taken_` stays within `max_`.
    places->freed_.wait(lock, [&] { return places->taken_ < places->max_; });
    ++places->taken_;
    return Place(places);
  }

 private:
  void release() {
    {
      std::lock_guard lock(mutex_);
      --taken_;
    }
    // One place was freed, so one waiter is enough; notifying after the unlock lets it take the
    // mutex at once.
    freed_.notify_one();
  }

  const size_t max_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t taken_ = 0;
};

}  // namespace

// `dump` throws on strings that are not valid UTF-8; the fallback keeps the answer well-formed
// JSON.
std::string json_body(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::string format_json_response(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: "
      "*\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason(status), body.size(), body);
}

tl::expected<void, std::string> write_json_response(const platform::Fd& conn, int status,
                                                    const nlohmann::json& value) {
  return platform::write_all(conn, format_json_response(status, json_body(value)));
}

tl::expected<void, std::string> write_json_response(const platform::Fd& conn, const Route& route) {
  return platform::write_all(conn, format_json_response(200, route_body(route)));
}

bool request_allowed(const ApiRequest& request, std::string_view address, uint16_t port) {
  const std::string own = host_port(address, port);
  const std::string named = fmt::format("localhost:{}", port);
  bool saw_host = false;
  for (const auto& [raw_name, value] : request.headers) {
    auto name = platform::trim_unicode_whitespace(raw_name);
    if (platform::equals_ignore_ascii_case(name, "origin")) return false;
    if (platform::equals_ignore_ascii_case(name, "host")) {
      if (!platform::equals_ignore_ascii_case(value, own) &&
          !platform::equals_ignore_ascii_case(value, named)) {
        return false;
      }
      saw_host = true;
    }
  }
  return saw_host;
}

// Methods and paths are compared exactly, so a known path with another method falls through to the
// 404. Bodies are parsed before the state is touched: a 400 leaves the routes unchanged.
ApiResponse route_api_request(RouteState& state, const ApiRequest& request) {
  std::string_view method = request.method;
  std::string_view path = request.path;
  if (method == "GET" && path == "/routes") return {200, json_body(routes_json(state))};
  if (method == "POST" && path == "/routes") {
    auto body = read_register_route_request(request.body);
    if (!body) return error_response(400, body.error());
    std::string name = normalize_route_name(body->name);
    // Measured after normalizing, so the limit applies to the name that is registered, not to the
    // text the client sent.
    if (name.size() > kMaxRouteNameLength) return error_response(400, kRouteNameTooLong);
    return {200, route_body(register_route(state, name, body->port))};
  }
  if (method == "POST" && path.starts_with("/routes/") && path.ends_with("/enabled")) {
    std::string name = enabled_route_name(path);
    auto body = read_enabled_request(request.body);
    if (!body) return error_response(400, body.error());
    auto route = set_enabled(state, name, body->enabled);
    if (!route) return error_response(404, "unknown route");
    return {200, route_body(*route)};
  }
  if (method == "DELETE" && path.starts_with("/routes/")) {
    // An unknown name is not an error here: the answer is 200 with `removed` false, unlike the 404
    // for switching one.
    bool removed = remove(state, path.substr(8));
    return {200, json_body(nlohmann::json{{"removed", removed}})};
  }
  return error_response(404, "not found");
}

void handle_api_connection(platform::Fd conn, std::shared_ptr<RouteState> state,
                           const ApiOptions& options) {
  platform::set_write_timeout(conn, options.write_timeout);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options.read_timeout;
  // Both deadlines count from the start, so the body gets no fresh allowance. With 2 s for the
  // head and 5 s in all, a head done after 1.5 s leaves 3.5 s for the body.
  const auto head_deadline = std::min(deadline, start + options.head_timeout);
  ApiRequestReader reader(options.limits);
  std::array<char, 1024> chunk;
  std::optional<ApiRequest> request;
  while (!request) {
    std::optional<ApiRequestReader::Outcome> outcome;
    auto n = read_before(conn, chunk, reader.head_complete() ? deadline : head_deadline);
    if (n) {
      outcome = reader.add(std::string_view(chunk.data(), *n));
    } else {
      // A failed or timed-out read takes the same path as a malformed request: a 400 carrying the
      // error text.
      outcome = tl::unexpected(n.error());
    }
    // No outcome yet means the request is still incomplete, so read on.
    if (!outcome) continue;
    if (!*outcome) {
      // Answered before routing: a write error is not reported.
      (void)write_json_response(conn, 400, nlohmann::json{{"error", outcome->error()}});
      close_gently(conn, options);
      return;
    }
    request = std::move(**outcome);
  }

  // Logged before the check, so refused requests show up too.
  logging::log(LogLevel::Info, fmt::format("kestrav api: {} {}", request->method, request->path));
  ApiResponse response = request_allowed(*request, options.address, options.port)
                             ? route_api_request(*state, *request)
                             : error_response(403, "forbidden");
  auto written = platform::write_all(conn, format_json_response(response.status, response.body));
  if (!written) {
    logging::log(LogLevel::Warn, "local cli api response failed: " + written.error());
    return;
  }
  close_gently(conn, options);
}

void serve_api(const platform::Fd& listener, std::shared_ptr<RouteState> state,
               const ApiOptions& options, const std::function<bool()>& keep_going) {
  auto places = std::make_shared<ConnectionPlaces>(options.max_connections);
  platform::accept_loop(
      listener,
      [&](platform::Fd conn) {
        // At the cap this waits for a place; later connections stay in the
        // backlog meanwhile instead of being turned away.
        auto place = ConnectionPlaces::take(places);
        // The thread body must be copyable; what it owns travels in a shared box.
        auto box = std::make_shared<std::pair<platform::Fd, ConnectionPlaces::Place>>(
            std::move(conn), std::move(place));
        // The thread holds its own copies of the state pointer and the options, as it may outlive
        // this call. The handler moves only the connection out of the box; the place stays there
        // until the thread body is destroyed, so it counts for the whole exchange. If no thread
        // starts, dropping the box frees it.
        bool started = platform::spawn_detached([box, state, options] {
          handle_api_connection(std::move(box->first), state, options);
        });
        if (!started) {
          logging::log(LogLevel::Warn,
                       "local cli api connection failed: could not start a connection thread");
        }
      },
      [](const std::string& error) {
        logging::log(LogLevel::Warn, "local cli api connection failed: " + error);
      },
      keep_going, options.accept_backoff);
}

// Returns without waiting for the bind, so a port already in use is reported only in the log, not
// to the caller.
void start_api(std::shared_ptr<RouteState> state, ApiOptions options) {
  platform::spawn_detached([state = std::move(state), options = std::move(options)] {
    auto listener = platform::listen_tcp(options.address, options.port);
    if (!listener) {
      logging::log(LogLevel::Error,
                   fmt::format("local cli api failed to bind {}: {}",
                               host_port(options.address, options.port), listener.error()));
      return;
    }
    serve_api(*listener, state, options);
  });
}

}  // namespace proxy
