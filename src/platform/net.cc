/*
 * Wraps blocking socket calls in functions that return an owned descriptor or an error, so that a
 * failure on the way closes the socket through Fd. Addresses are parsed as numeric literals first,
 * then used to listen or connect. Connecting with a time-out uses non-blocking mode only until the
 * connection stands. The accept loop builds on the single accept and gives accepted connections to
 * its callback for as long as it is told to keep going.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/os_error.h"

namespace platform {
namespace {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
};

std::optional<SockAddr> make_addr(const std::string& host, uint16_t port) {
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  // inet_pton does no name lookup, so a host such as "localhost" yields no address.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

const std::string kInvalidAddress = "invalid socket address";

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // The source gives up its descriptor before reset closes the old one, so at no time do two
  // objects own the same number.
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

tl::expected<Fd, std::string> Fd::duplicate() const {
  // The duplicate shares the open socket, so its blocking mode and time-outs are common to both.
  int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return tl::unexpected(last_os_error());
  return Fd(d);
}

tl::expected<Fd, std::string> listen_tcp(const std::string& host, uint16_t port, int backlog) {
  auto addr = make_addr(host, port);
  if (!addr) return tl::unexpected(kInvalidAddress);
  Fd fd(::socket(addr->family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(last_os_error());
  // Has to be set before bind; it lets a restarted listener take a port whose old connections are
  // still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr->storage), addr->len) != 0) {
    return tl::unexpected(last_os_error());
  }
  if (::listen(fd.get(), backlog) != 0) return tl::unexpected(last_os_error());
  return fd;
}

uint16_t local_port(const Fd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

tl::expected<Fd, std::string> connect_tcp(const std::string& host, uint16_t port,
                                          std::optional<std::chrono::milliseconds> timeout) {
  auto addr = make_addr(host, port);
  if (!addr) return tl::unexpected(kInvalidAddress);
  int flags = SOCK_STREAM | SOCK_CLOEXEC | (timeout ? SOCK_NONBLOCK : 0);
  Fd fd(::socket(addr->family, flags, 0));
  if (!fd) return tl::unexpected(last_os_error());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr->storage), addr->len);
  } while (rc != 0 && errno == EINTR && !timeout);
  if (rc == 0) {
    // Back to blocking mode, which read_some and write_all rely on: they return EAGAIN as an
    // error.
    if (timeout) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  if (!timeout || (errno != EINPROGRESS && errno != EINTR)) return tl::unexpected(last_os_error());

  pollfd p{fd.get(), POLLOUT, 0};
  // A fixed deadline keeps interruptions from extending the wait: of 500 ms, a signal after 200
  // leaves 300 for the next poll.
  auto deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as timed out; a negative value
    // would make poll wait without limit.
    if (left.count() <= 0) return tl::unexpected(os_error_text(ETIMEDOUT));
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(last_os_error());
    if (n == 0) return tl::unexpected(os_error_text(ETIMEDOUT));
    break;
  }
  // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return tl::unexpected(os_error_text(err));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

tl::expected<Fd, int> accept_tcp(const Fd& listener) {
  for (;;) {
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return Fd(c);
    if (errno == EINTR) continue;
    return tl::unexpected(errno);
  }
}

void accept_loop(const Fd& listener, const std::function<void(Fd)>& on_connection,
                 const std::function<void(const std::string&)>& on_error,
                 const std::function<bool()>& keep_going, std::chrono::milliseconds backoff) {
  for (;;) {
    auto c = accept_tcp(listener);
    // Checked after failed accepts too. A connection accepted once this is false is closed as c
    // goes out of scope.
    if (!keep_going()) return;
    if (c) {
      on_connection(std::move(*c));
      continue;
    }
    int err = c.error();
    on_error(os_error_text(err));
    // A waiting connection can stay queued after these errors, so an immediate accept would likely
    // fail again.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      std::this_thread::sleep_for(backoff);
    }
  }
}

tl::expected<size_t, std::string> read_some(const Fd& fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return tl::unexpected(last_os_error());
  }
}

tl::expected<void, std::string> write_all(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    if (n == 0) return tl::unexpected(std::string("failed to write whole buffer"));
    // After a send that took 4 of 10 bytes, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void set_nodelay(const Fd& fd) {
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

namespace {
void set_timeout(const Fd& fd, int opt, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // 1500 ms becomes 1 second and 500000 microseconds.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, opt, &tv, sizeof tv);
}
}  // namespace

void set_read_timeout(const Fd& fd, std::chrono::milliseconds t) {
  set_timeout(fd, SO_RCVTIMEO, t);
}
void set_write_timeout(const Fd& fd, std::chrono::milliseconds t) {
  set_timeout(fd, SO_SNDTIMEO, t);
}
// Wakes a thread blocked reading this socket, while the descriptor itself stays open until its Fd
// closes it.
void shutdown_both(const Fd& fd) {
  ::shutdown(fd.get(), SHUT_RDWR);
}

}  // namespace platform
