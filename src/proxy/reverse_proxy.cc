#include "proxy/reverse_proxy.h"

#include <atomic>
#include <charconv>
#include <utility>

#include "logging/log.h"
#include "platform/threads.h"
#include "proxy/http_head.h"
#include "platform/idle_trim.h"
#include "proxy/pipe.h"

namespace proxy {
namespace {

std::atomic<size_t> active{0};

// Counts a connection as active for the lifetime of its thread.
struct ActiveConnection {
  ActiveConnection() { active.fetch_add(1, std::memory_order_relaxed); }
  ~ActiveConnection() { active.fetch_sub(1, std::memory_order_relaxed); }
  ActiveConnection(const ActiveConnection&) = delete;
  ActiveConnection& operator=(const ActiveConnection&) = delete;
};

tl::expected<platform::Fd, std::string> connect_upstream(uint16_t port) {
  auto v4 = platform::connect_tcp("127.0.0.1", port);
  if (v4) return v4;
  return platform::connect_tcp("::1", port);
}

void remove_timeouts(const platform::Fd& client, const platform::Fd& upstream) {
  platform::set_read_timeout(client, std::chrono::milliseconds(0));
  platform::set_write_timeout(client, std::chrono::milliseconds(0));
  platform::set_read_timeout(upstream, std::chrono::milliseconds(0));
  platform::set_write_timeout(upstream, std::chrono::milliseconds(0));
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

size_t active_connections() {
  return active.load(std::memory_order_relaxed);
}

void handle_connection(platform::Fd client, RouteState& routes, TrafficLog& log,
                       const ProxyOptions& options, platform::ThreadPool& threads) {
  const auto t0 = std::chrono::steady_clock::now();
  platform::set_nodelay(client);
  platform::set_read_timeout(client, options.client_timeout);
  platform::set_write_timeout(client, options.client_timeout);

  auto read = read_http_header_prefix(client);
  if (!read) {
    (void)write_response(client, 400, "Bad Request", read.error());
    return;
  }
  const std::string& bytes = *read;

  auto lines = head_lines(bytes);
  auto host = host_header(lines);
  if (!host) {
    (void)write_response(client, 400, "Bad Request", "Missing Host header");
    return;
  }
  auto route = lookup_host(routes, host_key(*host));
  if (!route) {
    (void)write_response(client, 404, "Not Found", "No Kestrav route is registered for this host");
    return;
  }

  auto line = request_line(bytes);
  std::string method = line ? std::move(line->first) : std::string();
  std::string path = line ? std::move(line->second) : std::string();
  const bool upgrade = is_upgrade(lines);
  lines.clear();

  if (!route->enabled) {
    (void)write_response(client, 503, "Service Unavailable", "Route is disabled");
    client.reset();
    record(log, route->name, method, path, 503, elapsed_ms(t0), bytes, {});
    return;
  }

  auto upstream = connect_upstream(route->port);
  if (!upstream) {
    (void)write_response(client, 502, "Bad Gateway",
                         "Could not connect to localhost:" + std::to_string(route->port));
    client.reset();
    record(log, route->name, method, path, 502, elapsed_ms(t0), bytes, {});
    return;
  }
  platform::set_nodelay(*upstream);

  std::string forward = upgrade ? std::move(*read) : force_connection_close(bytes);
  remove_timeouts(client, *upstream);

  auto fail = [&](const std::string& error) {
    client.reset();
    upstream->reset();
    record(log, route->name, method, path, 502, elapsed_ms(t0), forward,
           "kestrav proxy pipe failed: " + error);
  };
  if (auto w = platform::write_all(*upstream, forward); !w) return fail(w.error());

  auto request = std::make_shared<CaptureBuffer>(forward);
  auto response = std::make_shared<CaptureBuffer>();
  if (auto p = pipe_connection(std::move(client), std::move(*upstream), request, response, threads);
      !p) {
    return fail(p.error());
  }

  std::string req = request->take("req capture");
  std::string resp = response->take("resp capture");
  auto captured_line = request_line(req);
  if (captured_line) {
    method = std::move(captured_line->first);
    path = std::move(captured_line->second);
  } else {
    method = "GET";
    path = "/";
  }
  record(log, route->name, method, path, response_status(resp), elapsed_ms(t0), req, resp);
}

tl::expected<uint16_t, std::string> start_with(std::shared_ptr<RouteState> routes,
                                               std::shared_ptr<TrafficLog> log,
                                               const ProxyOptions& options) {
  auto listener = platform::listen_tcp(options.listen_host, options.listen_port);
  if (!listener) return tl::unexpected(listener.error());
  uint16_t port = platform::local_port(*listener);

  auto shared_listener = std::make_shared<platform::Fd>(std::move(*listener));
  auto threads = std::make_shared<platform::ThreadPool>(options.threads);
  auto trimmer = std::make_shared<platform::IdleTrimmer>(options.trim_after_idle);
  bool started =
      platform::spawn_detached([shared_listener, threads, trimmer, routes, log, options] {
        platform::accept_loop(
            *shared_listener,
            [&](platform::Fd client) {
              // A connection for which no thread can be started is closed at once.
              trimmer->connection_started();
              bool running = threads->run(
                  [client = std::move(client), routes, log, threads, trimmer, &options]() mutable {
                    ActiveConnection counted;
                    struct Ended {
                      platform::IdleTrimmer& t;
                      ~Ended() { t.connection_ended(); }
                    } ended{*trimmer};
                    handle_connection(std::move(client), *routes, *log, options, *threads);
                  });
              if (!running) trimmer->connection_ended();
            },
            [](const std::string& error) {
              logging::log(logging::LogLevel::Warn, "proxy connection failed: " + error);
            },
            [] { return true; }, options.accept_backoff);
      });
  if (!started) return tl::unexpected(std::string("could not start the proxy accept thread"));
  return port;
}

tl::expected<void, std::string> start(std::shared_ptr<RouteState> routes,
                                      std::shared_ptr<TrafficLog> log) {
  auto port = start_with(std::move(routes), std::move(log), ProxyOptions{});
  if (!port) return tl::unexpected(port.error());
  return {};
}

}  // namespace proxy
