// Loopback socket helpers for tests: connected pairs, small
// upstream servers with scripted behaviour, and descriptor counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace kestrav_test {

/// Two ends of one TCP connection on 127.0.0.1.
std::pair<platform::Fd, platform::Fd> tcp_pair();

/// Reads until CR LF CR LF has arrived (or end of stream / error); returns
/// everything read.
std::string read_until_head_end(const platform::Fd& fd);

/// Reads until end of stream or error.
std::string read_to_end(const platform::Fd& fd);

/// Opens `n` connections to 127.0.0.1:port that each send `sent` (nothing,
/// or a part of a request) and then wait; a failed connect fails the test.
std::vector<platform::Fd> open_waiting_clients(uint16_t port, size_t n, std::string_view sent);

/// How many of the connections have something to read or were closed.
size_t count_answered(const std::vector<platform::Fd>& fds);

/// A burst of `n` clients on threads of their own: each connects and sends
/// `request`, and once all have sent, each reads until the end of the answer
/// (or `timeout`) and closes. Returns every client's answer ("" on failure).
std::vector<std::string> burst(uint16_t port, size_t n, const std::string& request,
                               std::chrono::milliseconds timeout);

/// Open descriptors and threads of this process.
size_t open_fd_count();
size_t thread_count();

/// A development server stand-in: listens on host:0 and runs `handler` for
/// each accepted connection on its own thread. Stopped and joined on
/// destruction.
class TestServer {
 public:
  using Handler = std::function<void(platform::Fd& conn, TestServer& self)>;
  TestServer(const std::string& host, Handler handler, uint16_t port = 0);
  /// A server whose handler needs only the connection.
  explicit TestServer(std::function<void(platform::Fd& conn)> handler,
                      const std::string& host = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  /// Bytes each connection received, as the handler stored them.
  std::vector<std::string> received() const;
  void store(std::string bytes);

  /// A handler that reads the request head, stores it and answers
  /// `response`, then closes.
  static Handler respond(std::string response);
  /// A handler that reads until `marker` has arrived (or the stream ends),
  /// stores what it read and answers `response`, then closes.
  static Handler respond_after(std::string marker, std::string response);

 private:
  platform::Fd listener_;
  uint16_t port_ = 0;
  Handler handler_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kestrav_test
