/*
 * One coroutine on the server's own thread accepts connections and, by mode and hold count, either
 * parks a socket unread or starts a coroutine that serves it to its end. The parked sockets and
 * the acceptor belong to that thread, so calls from a test thread that touch them post the work
 * there, and two of these wait until it is done. Counters are atomics that a test may poll
 * meanwhile, and the checksums of finished HTTP bodies sit behind a mutex.
 */
#include "local_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <cstring>
#include <future>

namespace ostrel_tunnel_test {

using asio::experimental::as_tuple;

// Passing an earlier result as `h` continues the sum, so hashing "a" and then "b" from that result
// gives the same value as hashing "ab". `serve_http` relies on this to sum a body piece by piece.
uint64_t fnv1a(std::string_view data, uint64_t h) {
  // Unsigned, because a signed char above 0x7f would be sign-extended and change the upper bits of
  // `h`.
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Continues from where the last call left the state. A length that is not a multiple of eight
// discards the rest of its last step: n = 12 takes two steps and copies 8 and then 4 bytes. Two
// fills of 4 bytes therefore differ from one fill of 8, so compare streams that were filled in the
// same pieces.
void Pattern::fill(char* out, size_t n) {
  // Eight bytes per step of the generator, least significant first.
  for (size_t i = 0; i < n; i += 8) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    uint8_t bytes[8];
    // Shifting the bytes out, rather than copying the word, gives the same stream on machines of
    // either byte order.
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(state_ >> (b * 8));
    std::memcpy(out + i, bytes, std::min<size_t>(8, n - i));
  }
}

// Binding to port 0 lets the kernel pick a free port, so the endpoint has to be read back from the
// bound acceptor before anyone can connect.
LocalServer::LocalServer(LocalMode mode, uint64_t source_bytes)
    : mode_(mode),
      source_bytes_(source_bytes),
      acceptor_(thread_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  endpoint_ = acceptor_.local_endpoint();
  asio::co_spawn(thread_.io(), accept_loop(), asio::detached);
}

// `stop` joins the thread, so no handler runs while the members go. The acceptor and the parked
// sockets are declared after `thread_` and so are destroyed before its io_context.
LocalServer::~LocalServer() {
  asio::post(thread_.io(), [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
  });
  thread_.stop();
}

std::map<std::string, uint64_t> LocalServer::body_sums() const {
  std::lock_guard lock(mutex_);
  return sums_;
}

asio::awaitable<void> LocalServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(asio::use_awaitable));
    // These two errors mean that the acceptor was closed; after another error the loop tries
    // again.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    ++connections_;
    socket.set_option(asio::ip::tcp::no_delay(true));
    if (mode_ == LocalMode::silent) {
      // Keeping the socket is what keeps the connection open: destroying it would close it.
      held_.push_back(std::move(socket));
    } else if (size_t n = to_hold_.load(); n > 0 && to_hold_.compare_exchange_strong(n, n - 1)) {
      // With a count of 2, the next two connections land here and the third is served.
      on_hold_.push_back(std::move(socket));
    } else {
      start_serving(std::move(socket));
    }
  }
}

void LocalServer::start_serving(asio::ip::tcp::socket socket) {
  if (mode_ == LocalMode::http_echo) {
    asio::co_spawn(thread_.io(), serve_http(std::move(socket)), asio::detached);
  } else {
    asio::co_spawn(thread_.io(), serve(std::move(socket)), asio::detached);
  }
}

// Blocks until the io thread has started serving the parked sockets, which also keeps the captured
// `done` alive. Calling it on the io thread would wait for itself. The hold count is left as it
// is, so connections still to be held are parked even after this.
void LocalServer::release_held() {
  std::promise<void> done;
  asio::post(thread_.io(), [&] {
    for (auto& socket : on_hold_) start_serving(std::move(socket));
    on_hold_.clear();
    done.set_value();
  });
  done.get_future().wait();
}

void LocalServer::set_receive_buffer(int bytes) {
  std::promise<void> done;
  asio::post(thread_.io(), [&] {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(bytes));
    done.set_value();
  });
  done.get_future().wait();
}

asio::awaitable<void> LocalServer::serve(asio::ip::tcp::socket socket) {
  std::vector<char> buf(1 << 16);
  if (mode_ == LocalMode::source) {
    // The pattern's first MiB, repeated: cheap enough for benchmarks.
    std::vector<char> block(1 << 20);
    Pattern(0).fill(block.data(), block.size());
    for (uint64_t sent = 0; sent < source_bytes_;) {
      // `at` is the place in the repeated block, and a write stops at the block's end. For 1 MiB +
      // 10 bytes, sixteen writes of 64 KiB come first; then `at` is 0 and n is 10.
      size_t at = sent % block.size();
      size_t n = std::min<uint64_t>({source_bytes_ - sent, buf.size(), block.size() - at});
      auto [ec, m] = co_await asio::async_write(socket, asio::buffer(block.data() + at, n),
                                                as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sent += n;
      sent_ += n;
    }
    co_return;
  }
  asio::steady_timer pace(socket.get_executor());
  // Fixed once per connection, so set the pace before a connection is served. 1000 bytes every 10
  // ms allows at most about 100,000 bytes a second.
  const size_t bite = pace_bytes_ ? std::min<size_t>(pace_bytes_, buf.size()) : buf.size();
  for (;;) {
    if (pace_bytes_) {
      pace.expires_after(pace_every_);
      co_await pace.async_wait(as_tuple(asio::use_awaitable));
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), bite),
                                                   as_tuple(asio::use_awaitable));
    received_ += n;
    if (ec) {
      ++(ec == asio::error::eof ? clean_ends_ : reset_ends_);
      break;
    }
    if (mode_ == LocalMode::echo) {
      auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                                 as_tuple(asio::use_awaitable));
      if (wec) {
        ++reset_ends_;  // after a clean end the peer would still take bytes
        break;
      }
    }
  }
  // Counted after the clean or reset count, so a test that has waited for `ended` can rely on
  // those two.
  ++ended_;
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Answers before the body has arrived and echoes it piece by piece, so the body is not held in
// memory as a whole. A request without the length header counts as an empty body.
asio::awaitable<void> LocalServer::serve_http(asio::ip::tcp::socket socket) {
  std::string head;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                 as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // `n` ends just after the blank line, but the read may have taken body bytes too; they must be
  // saved before `head` is cut. For "POST /a HTTP/1.1" the path below becomes "/a".
  std::string body = head.substr(n);  // bytes read past the head
  head.resize(n);
  std::string path = head.substr(head.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  uint64_t length = 0;
  if (auto at = head.find("Content-Length: "); at != std::string::npos) {
    length = std::stoull(head.substr(at + 16));
  }
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                       "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(answer), as_tuple(asio::use_awaitable));
  uint64_t sum = fnv1a(body);
  uint64_t seen = body.size();
  received_ += seen;
  co_await asio::async_write(socket, asio::buffer(body), as_tuple(asio::use_awaitable));
  std::vector<char> buf(1 << 16);
  while (seen < length) {
    size_t want = std::min<uint64_t>(buf.size(), length - seen);
    auto [rec, got] = co_await socket.async_read_some(asio::buffer(buf.data(), want),
                                                      as_tuple(asio::use_awaitable));
    if (rec) co_return;
    sum = fnv1a({buf.data(), got}, sum);
    seen += got;
    received_ += got;
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buf.data(), got),
                                               as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
  {
    std::lock_guard lock(mutex_);
    // Reached only once the whole body was read and echoed, so a broken transfer leaves no entry.
    // A second request for the same path replaces the first sum.
    sums_[path] = sum;
  }
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace ostrel_tunnel_test
