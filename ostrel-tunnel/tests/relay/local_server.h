// Local TCP servers that relay streams are bridged to in tests and
// benchmarks, each on a thread of its own, on 127.0.0.1.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "io_thread.h"

namespace ostrel_tunnel_test {

enum class LocalMode {
  echo,       // writes back what it reads; closes after the peer's end
  http_echo,  // answers a request with Content-Length by echoing its body
  silent,     // accepts and never reads
  sink,       // reads to the end, then closes
  source,     // writes `source_bytes` (the first MiB of Pattern(0), repeated), then closes
};

/// FNV-1a, continued from `h`.
uint64_t fnv1a(std::string_view data, uint64_t h = 0xcbf29ce484222325ull);

/// A deterministic byte stream per seed, to tell streams apart.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}
  void fill(char* out, size_t n);

 private:
  uint64_t state_;
};

class LocalServer {
 public:
  explicit LocalServer(LocalMode mode, uint64_t source_bytes = 0);
  ~LocalServer();

  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  size_t connections() const { return connections_; }
  /// Connections whose peer has ended (echo, sink, http_echo).
  size_t ended() const { return ended_; }
  /// Of those (echo, sink): ended by the peer's clean end of its sending
  /// side, and by an error (the peer's TCP reset).
  size_t clean_ends() const { return clean_ends_; }
  size_t reset_ends() const { return reset_ends_; }
  uint64_t bytes_received() const { return received_; }
  /// Bytes the source has handed to its connections' sockets.
  uint64_t bytes_sent() const { return sent_; }
  /// http_echo: the checksum of each request body, by request path.
  std::map<std::string, uint64_t> body_sums() const;

  /// The next `n` connections are held unread (a local side that takes no
  /// data) until `release_held`, which serves them as the mode says.
  void hold_next(size_t n) { to_hold_ = n; }
  void release_held();
  /// Connections accepted from now on get a receive buffer of about
  /// `bytes` (the kernel doubles it), so that little of what a held
  /// connection is sent waits in the kernel.
  void set_receive_buffer(int bytes);
  /// Reads of sink mode take at most `bytes` every `every`: a local side
  /// that reads slowly but steadily.
  void pace_reads(size_t bytes, std::chrono::milliseconds every) {
    pace_bytes_ = bytes;
    pace_every_ = every;
  }

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> serve_http(asio::ip::tcp::socket socket);
  void start_serving(asio::ip::tcp::socket socket);

  LocalMode mode_;
  uint64_t source_bytes_;
  IoThread thread_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> ended_{0};
  std::atomic<size_t> clean_ends_{0};
  std::atomic<size_t> reset_ends_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<size_t> to_hold_{0};
  std::vector<asio::ip::tcp::socket> on_hold_;  // io thread only
  std::atomic<size_t> pace_bytes_{0};
  std::chrono::milliseconds pace_every_{0};
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> sums_;
  std::vector<asio::ip::tcp::socket> held_;
};

}  // namespace ostrel_tunnel_test
