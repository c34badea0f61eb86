#include "proxy/capture_forwarder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "platform/os_error.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "proxy/http_head.h"
#include "proxy/pipe.h"

namespace proxy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHmrPath = "/_next/webpack-hmr";

/// Removes the connection's registry entry, closing its duplicates, on every
/// way out of the connection. A poisoned registry is left alone.
class ConnGuard {
 public:
  ConnGuard(SharedConnRegistry registry, uint64_t id) : registry_(std::move(registry)), id_(id) {}
  ~ConnGuard() {
    registry_->try_with([&](ConnRegistry& r) { r.streams.erase(id_); });
  }
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;

 private:
  SharedConnRegistry registry_;
  uint64_t id_;
};

struct Connection {
  platform::Fd client;
  uint16_t target_port;
  std::string route_name;
  std::shared_ptr<TrafficLog> log;
  SharedConnRegistry registry;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  ForwarderTimings timings;
};

/// Serves one accepted connection to its end.
void tee_connection(Connection c) {
  platform::set_nodelay(c.client);
  platform::set_read_timeout(c.client, c.timings.head_timeout);

  uint64_t id;
  {
    auto registry = c.registry->lock();
    id = registry->next_id++;
    // A connection that registers after `stop` has cleared the registry
    // would escape it: it ends here instead.
    if (c.stop_flag->load()) return;
    if (auto dup = c.client.duplicate()) registry->streams[id].push_back(std::move(*dup));
  }
  ConnGuard guard(c.registry, id);

  auto head = read_http_header_prefix(c.client);
  if (!head) return;
  std::string forward = strip_hmr_origin(std::move(*head));

  auto upstream = platform::connect_tcp("127.0.0.1", c.target_port);
  if (!upstream) return;
  platform::set_nodelay(*upstream);
  {
    auto registry = c.registry->lock();
    if (c.stop_flag->load()) return;
    if (auto dup = upstream->duplicate()) registry->streams[id].push_back(std::move(*dup));
  }

  platform::set_read_timeout(c.client, std::chrono::milliseconds(0));
  platform::set_write_timeout(c.client, std::chrono::milliseconds(0));
  platform::set_read_timeout(*upstream, std::chrono::milliseconds(0));
  platform::set_write_timeout(*upstream, std::chrono::milliseconds(0));

  if (!platform::write_all(*upstream, forward)) return;
  auto t0 = Clock::now();

  auto request_capture = std::make_shared<CaptureBuffer>(forward);
  auto response_capture = std::make_shared<CaptureBuffer>();
  if (!pipe_connection(std::move(c.client), std::move(*upstream), request_capture,
                       response_capture)) {
    return;
  }
  std::string request = request_capture->take("req capture");
  std::string response = response_capture->take("resp capture");
  auto line = request_line(request);
  std::string method = line ? line->first : "GET";
  std::string path = line ? line->second : "/";
  record(*c.log, c.route_name, method, path, response_status(response), elapsed_ms(t0), request,
         response);
}

void accept_thread(platform::Fd listener, std::shared_ptr<std::atomic<bool>> stop_flag,
                   SharedConnRegistry registry, std::string route_name,
                   std::shared_ptr<TrafficLog> log, uint16_t target_port,
                   ForwarderTimings timings) {
  for (;;) {
    pollfd p{listener.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timings.accept_poll.count()));
    platform::Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    int err = client ? 0 : errno;
    // Looked at after every attempt: a connection accepted after `stop` is
    // closed at once, and the listener with it.
    if (stop_flag->load()) return;
    if (!client) {
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      if (!accept_error_is_transient(err)) return;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(timings.accept_backoff);
      }
      continue;
    }
    auto conn = std::make_shared<Connection>(
        Connection{std::move(client), target_port, route_name, log, registry, stop_flag, timings});
    // Without a thread the connection is simply closed.
    platform::spawn_connection_thread([conn] { tee_connection(std::move(*conn)); });
  }
}

}  // namespace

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

std::string strip_hmr_origin(std::string bytes) {
  auto line = request_line(bytes);
  if (!line || !line->second.starts_with(kHmrPath)) return bytes;
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return bytes;
  std::string head = platform::decode_utf8_lossy(std::string_view(bytes).substr(0, end + 4));
  std::string out;
  size_t start = 0;
  while (start <= head.size()) {
    size_t next = head.find("\r\n", start);
    if (next == std::string::npos) next = head.size();
    std::string_view piece(head.data() + start, next - start);
    start = next + 2;
    if (piece.empty()) continue;
    if (platform::equals_ignore_ascii_case(piece.substr(0, piece.find(':')), "origin")) continue;
    out.append(piece).append("\r\n");
  }
  out.append("\r\n");
  out.append(bytes, end + 4, std::string::npos);
  return out;
}

void CaptureForwarder::stop() {
  stop_flag_->store(true);
  conns_->try_with([](ConnRegistry& r) {
    for (auto& [id, fds] : r.streams) {
      for (auto& fd : fds) platform::shutdown_both(fd);
    }
    r.streams.clear();
  });
}

tl::expected<CaptureForwarder, std::string> start_capture_forwarder(uint16_t target_port,
                                                                    std::string route_name,
                                                                    std::shared_ptr<TrafficLog> log,
                                                                    ForwarderTimings timings) {
  auto listener = platform::listen_tcp("127.0.0.1", 0);
  if (!listener) return tl::unexpected(listener.error());
  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return tl::unexpected(platform::last_os_error());
  }
  uint16_t port = platform::local_port(*listener);
  if (port == 0) return tl::unexpected(platform::last_os_error());

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto registry = std::make_shared<platform::Guarded<ConnRegistry>>("forwarder conns");
  auto listener_fd = std::make_shared<platform::Fd>(std::move(*listener));
  if (!platform::spawn_detached([=] {
        accept_thread(std::move(*listener_fd), stop_flag, registry, route_name, log, target_port,
                      timings);
      })) {
    return tl::unexpected(platform::os_error_text(EAGAIN));
  }
  return CaptureForwarder(stop_flag, registry, port);
}

}  // namespace proxy
