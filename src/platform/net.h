// Blocking TCP sockets on loopback: an owning descriptor type and the few
// operations the proxy, the local API and their tests need. Every descriptor
// is close-on-exec; writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace platform {

/// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  void reset(int fd = -1);
  int release() { return std::exchange(fd_, -1); }
  /// A close-on-exec duplicate, or the OS error text.
  tl::expected<Fd, std::string> duplicate() const;

 private:
  int fd_ = -1;
};

/// Binds a listening TCP socket (SO_REUSEADDR) to `host:port`, where host is
/// an IPv4 or IPv6 literal. Port 0 picks an ephemeral port.
tl::expected<Fd, std::string> listen_tcp(const std::string& host, uint16_t port,
                                         int backlog = 1024);

/// The local port a socket is bound to, or 0.
uint16_t local_port(const Fd& fd);

/// Connects to `host:port` (an IPv4 or IPv6 literal). With a time-out the
/// connect gives up after it, with the text of ETIMEDOUT.
tl::expected<Fd, std::string> connect_tcp(
    const std::string& host, uint16_t port,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

/// Accepts one connection (close-on-exec, blocking), or returns errno.
tl::expected<Fd, int> accept_tcp(const Fd& listener);

/// Runs forever: accepts connections from `listener` and hands each to
/// `on_connection`. An accept error is handed to `on_error` with its text; after
/// errors that more accepts cannot cure at once (out of descriptors or memory)
/// the loop pauses for `backoff` instead of spinning. Returns only when
/// `keep_going` (checked after every accept) returns false.
void accept_loop(
    const Fd& listener, const std::function<void(Fd)>& on_connection,
    const std::function<void(const std::string&)>& on_error,
    const std::function<bool()>& keep_going = [] { return true; },
    std::chrono::milliseconds backoff = std::chrono::milliseconds(50));

/// Reads at most buf.size() bytes; 0 means end of stream.
tl::expected<size_t, std::string> read_some(const Fd& fd, std::span<char> buf);

/// Writes all bytes (MSG_NOSIGNAL), retrying on EINTR and short writes.
tl::expected<void, std::string> write_all(const Fd& fd, std::string_view bytes);

/// Socket options. Failures are ignored by design: they never fail an operation.
void set_nodelay(const Fd& fd);
/// Read and write time-outs; a zero duration removes the time-out.
void set_read_timeout(const Fd& fd, std::chrono::milliseconds t);
void set_write_timeout(const Fd& fd, std::chrono::milliseconds t);
/// Shuts both directions down; errors ignored.
void shutdown_both(const Fd& fd);

}  // namespace platform
