// The forwarding engine behind the routing proxy and every capture
// forwarder: event loop threads (one for every two cores) serve every
// listener. A connection's request head is read (bounded in size and time),
// a listener's rules decide where it goes, and from then on its bytes are
// copied raw both ways while the start of each direction is captured; when
// either direction ends, both sockets close and the exchange is recorded
// once.
//
// Sockets are non-blocking and registered once, edge-triggered. A loop reads
// into one scratch buffer, so an idle connection holds no read buffer; bytes
// are buffered per connection only after a short write. Once a direction's
// capture holds all that its record shows (the head and the body preview),
// its bytes move through a kernel pipe without being copied into the
// process, and are only counted. Records are appended undecoded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "proxy/http_head.h"
#include "proxy/traffic_log.h"

namespace platform {
class IdleTrimmer;
}

namespace proxy {

/// Whether an accept error is passing (accepting goes on) rather than a
/// broken listener (its loop stops accepting on it).
bool accept_error_is_transient(int err);

/// Backlog of the engine's listening sockets: connections wait there while
/// the loops are busy.
inline constexpr int kListenBacklog = 4096;

/// What a listener does with a connection whose request head has been read.
struct Verdict {
  enum class Kind {
    /// Forward to the development server on loopback at `port`.
    kForward,
    /// Answer with a plain-text response and close.
    kAnswer,
    /// Close without a word.
    kDrop,
  };
  Kind kind = Kind::kDrop;

  /// The name the exchange is recorded under.
  std::string service;

  // kForward: what is written to the server first (the head as forwarded
  // and the body bytes that came with it).
  uint16_t port = 0;
  std::string forward;

  // kAnswer: the answer, and whether the exchange is recorded (with the
  // answer's status and an empty response side).
  uint16_t code = 0;
  std::string reason;
  std::string body;
  bool record = false;
};

/// How a listener serves its connections.
struct ListenerRules {
  /// Longest time a client may take to send its whole request head.
  std::chrono::milliseconds head_timeout{10000};
  /// Pause of accepting after errors such as EMFILE, which more accepts
  /// cannot cure at once.
  std::chrono::milliseconds accept_backoff{50};
  /// Answer a head that cannot be read with 400, and a server that cannot
  /// be reached with 502 (recorded); otherwise such connections just close.
  bool answers_failures = true;
  /// Connect to [::1] when 127.0.0.1 refuses.
  bool ipv6_fallback = true;
  /// Measure durations from the moment the head was written to the server,
  /// not from the accept.
  bool time_from_forward = false;
  /// Accept errors are logged at WARN with this prefix; empty: not logged.
  std::string accept_error_prefix;
  /// Decides where a connection goes. Runs on a loop thread; `bytes` are all
  /// bytes read so far, `head` their parsed head.
  std::function<Verdict(const RequestHead& head, std::string_view bytes)> decide;
};

struct EngineOptions {
  /// Loop threads; 0: one for every two cores (at least one). The proxy
  /// shares the machine with the browser and the servers it forwards to:
  /// fewer loops stay busy and batch their events where one per core would
  /// sleep and wake for nearly every request.
  size_t loops = 0;
  /// Bytes of request heads that may be held at once, across all loops; a
  /// connection whose head would need more waits until some are freed (its
  /// head deadline still runs).
  size_t head_budget_bytes = 32u << 20;
  /// Freed memory goes back to the system after this long without traffic.
  std::chrono::milliseconds trim_after_idle{1000};
};

class Listener;

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  /// Stops every loop and closes every listener and connection (without
  /// recording them).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// Serves the listening socket `socket` by `rules` on every loop,
  /// recording into `log`. Error: the OS error text of preparing it.
  tl::expected<std::shared_ptr<Listener>, std::string> serve(platform::Fd socket,
                                                             ListenerRules rules,
                                                             std::shared_ptr<TrafficLog> log);

  /// Closes `listener` and ends its connections: forwarded ones are recorded
  /// with what they captured, ones still reading a head close unrecorded.
  /// Returns when every loop has done so; new connections are refused from
  /// then on. Call from outside the loops; calling it again changes nothing.
  void close(Listener& listener);

  /// Connections open right now.
  size_t active_connections() const { return active_.load(std::memory_order_relaxed); }
  size_t loop_count() const { return loops_.size(); }
  /// How many times freed memory was given back to the system (for tests).
  size_t trims() const;

  struct Loop;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> active_{0};
  std::unique_ptr<platform::IdleTrimmer> trimmer_;
};

/// A bound listener: its port, for as long as the engine serves it.
class Listener {
 public:
  uint16_t port() const { return port_; }

 private:
  friend class Engine;
  friend struct Engine::Loop;
  friend struct Connection;
  Listener(platform::Fd fd, uint16_t port, ListenerRules rules, std::shared_ptr<TrafficLog> log)
      : fd_(std::move(fd)), port_(port), rules_(std::move(rules)), log_(std::move(log)) {}

  platform::Fd fd_;
  uint16_t port_;
  ListenerRules rules_;
  std::shared_ptr<TrafficLog> log_;
  std::atomic<bool> closed_{false};
};

}  // namespace proxy
