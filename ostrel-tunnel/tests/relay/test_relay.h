// A relay for tests and benchmarks: a TLS listener on 127.0.0.1 that speaks
// the frame protocol in the relay's role. It answers each greeting as told,
// records what the agent sends, answers Pings, and lets a test open streams
// and read and write their bytes. Everything runs on the relay's own thread.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/queue.h"
#include "io_thread.h"
#include "shared/frame.h"
#include "test_pki.h"

namespace ostrel_tunnel_test {

namespace sh = ostrel_tunnel_shared;
using Clock = std::chrono::steady_clock;

enum class Greeting {
  ready,   // Ready with the URL
  reject,  // Rejected with the reason
  close,   // close the connection after Hello
  silent,  // never answer Hello
  other,   // answer with Pong
};

struct RelayOptions {
  Greeting greeting = Greeting::ready;
  std::string url = "https://abc.share.test/";
  std::string reason = "bad token";
  bool answer_pings = true;
  bool speak_tls = true;            // false: accept and never answer (a stalled handshake)
  bool silent_after_ready = false;  // send nothing at all once Ready is out
  bool read_after_ready = true;     // false: never read again once Ready is out
  std::chrono::milliseconds greeting_delay{0};  // pause before answering Hello
};

/// A frame the agent sent, as recorded (the first 256 bytes of Data).
struct Received {
  uint8_t tag = 0;
  uint64_t id = 0;
  std::string bytes;
  size_t size = 0;
};

/// The relay's end of one stream. Use from the relay's thread only.
class RelayStream {
 public:
  RelayStream(const asio::any_io_executor& ex, uint64_t id, class RelayConn* conn);
  uint64_t id() const { return id_; }
  /// The next bytes the agent sent; none after its Close or Reset.
  asio::awaitable<std::optional<sh::Bytes>> read();
  /// Sends `bytes` as Data frames of at most the largest size.
  asio::awaitable<bool> write(std::string_view bytes);
  /// Sends `bytes` (at most the largest Data) as one Data frame, without a copy.
  asio::awaitable<bool> write_shared(sh::Bytes bytes);
  asio::awaitable<bool> close();
  bool reset_seen() const { return reset_; }

 private:
  friend class RelayConn;
  uint64_t id_;
  RelayConn* conn_;
  ostrel_tunnel_agent::QueueSender<sh::Frame> inbox_tx_;
  ostrel_tunnel_agent::QueueReceiver<sh::Frame> inbox_rx_;
  bool reset_ = false;
};

/// One accepted connection that got past the greeting.
class RelayConn : public std::enable_shared_from_this<RelayConn> {
 public:
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  explicit RelayConn(Tls tls);

  /// Queues a frame for the agent (relay thread).
  asio::awaitable<bool> send(sh::Frame frame) { return out_.put(std::move(frame)); }
  /// Opens a stream: registers it, then sends Open (relay thread).
  asio::awaitable<std::shared_ptr<RelayStream>> open(uint64_t id);
  /// Closes the transport without a word (any thread).
  void drop();

  // Thread-safe observations.
  std::vector<Received> received() const;
  size_t pings() const;
  bool closed() const;

 private:
  friend class TestRelay;
  asio::awaitable<void> serve(bool answer_pings, bool silent, bool reading);
  asio::awaitable<void> writer(ostrel_tunnel_agent::QueueReceiver<sh::Frame> rx);
  Tls tls_;
  ostrel_tunnel_agent::QueueSender<sh::Frame> out_;
  std::unordered_map<uint64_t, std::shared_ptr<RelayStream>> streams_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  size_t pings_ = 0;
  bool closed_ = false;
};

class TestRelay {
 public:
  explicit TestRelay(const TestPki& pki, RelayOptions options = {});
  ~TestRelay();

  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  void set_options(RelayOptions options);
  IoThread& thread() { return thread_; }

  size_t connections() const;
  std::vector<sh::Hello> hellos() const;
  std::vector<Clock::time_point> accept_times() const;
  /// The newest connection answered with Ready, waiting up to `limit`.
  std::shared_ptr<RelayConn> wait_session(
      std::chrono::milliseconds limit = std::chrono::seconds(10), size_t index = 0);

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> handle(asio::ip::tcp::socket socket, RelayOptions options);

  IoThread thread_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  RelayOptions options_;
  std::vector<sh::Hello> hellos_;
  std::vector<Clock::time_point> accepts_;
  std::vector<std::shared_ptr<RelayConn>> sessions_;
  std::vector<asio::ip::tcp::socket> held_;  // connections that never hear TLS
};

}  // namespace ostrel_tunnel_test
