// The tunnel agent: keeps one local address reachable through the relay. It
// connects over TLS, greets with a label and a token, publishes the granted
// URL, carries the relay's streams to the local address, and reconnects with
// a growing pause until it is stopped. It never logs.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/spill.h"
#include "agent/watch.h"
#include "shared/error.h"

namespace ostrel_tunnel_agent {

using ostrel_tunnel_shared::Result;
using Ms = std::chrono::milliseconds;

/// Every wait of the agent, with the designed values as defaults. Tests
/// shorten them.
struct Durations {
  Ms backoff_initial{250};  // first pause after a failed attempt
  Ms backoff_max{5000};     // the pause doubles up to this
  Ms heartbeat{15000};      // Ping interval during a session
  Ms read_timeout{45000};   // a silent relay ends the session after this
  // Bounds of the steps of one attempt, so that no attempt hangs.
  Ms connect_timeout{10000};        // TCP connect ("connect relay")
  Ms handshake_timeout{10000};      // TLS handshake ("tls relay")
  Ms greeting_timeout{10000};       // Hello written and greeting read ("invalid relay greeting")
  Ms local_connect_timeout{10000};  // a stream's own local connect (answered with Reset)
  // After a session ends, how long its streams may still deliver what the
  // relay had sent before their local connections are closed.
  Ms drain_grace{5000};
};

/// Places for streams shared by several agents (the shares of one process),
/// so that all of them together hold no more streams, and with them local
/// connections, than the process can afford. Thread-safe.
class StreamSlots {
 public:
  explicit StreamSlots(size_t capacity) : capacity_(capacity) {}
  size_t capacity() const { return capacity_; }
  size_t taken() const { return taken_.load(); }
  /// Takes a place; false when all are taken.
  bool try_take();
  /// Gives back a place that `try_take` gave.
  void give_back() { taken_.fetch_sub(1); }

 private:
  const size_t capacity_;
  std::atomic<size_t> taken_{0};
};

/// Why the agent refused a stream that the relay opened (it answers with
/// Reset, and no local connection is made).
enum class StreamRefusal {
  kStreams,  // the agent's bound on streams held at once (`max_streams`)
  kSlots,    // every place shared with other agents (`shared_slots`) is taken
  kSocket,   // no socket could be opened (most often, no descriptor left)
};

/// A few words for the cause: "the share's bound on streams at once is
/// reached", ...
std::string_view describe(StreamRefusal why);

/// Tells the agent's user of a stream it refused: the cause and, for a
/// socket that could not be opened, the error's text. Called on the
/// agent's threads, under no lock of the agent's; it must not wait.
using StreamReport = std::function<void(StreamRefusal why, const std::string& detail)>;

struct AgentConfig {
  std::string server_name;             // the relay's TLS host name
  std::optional<std::string> ca_path;  // PEM trust anchors; none: compiled-in roots
  std::string domain;                  // the share domain, to find the label in a URL
  std::string label;                   // asked for in Hello; empty for a new share
  std::string token;                   // relay access token
  asio::ip::tcp::endpoint relay;
  asio::ip::tcp::endpoint local;  // where streams are delivered
  Durations durations{};
  /// Streams held at once (each holds a local connection until both of its
  /// directions have ended); an Open beyond them is answered with Reset, so
  /// that a relay cannot take every descriptor of the program.
  size_t max_streams = 256;
  /// Places shared with other agents, taken for each stream besides the
  /// bound above; none: only that bound.
  std::shared_ptr<StreamSlots> shared_slots;
  /// Told of every stream refused; none: refusals go untold.
  StreamReport refused;
  /// Relay data held in memory for streams whose local side has not taken
  /// it yet (the protocol has no flow control, so the relay sends on
  /// regardless): at most `stream_buffer` bytes for a stream, and
  /// `session_buffer` for all of them together. Each frame counts its data
  /// and a fixed cost for its bookkeeping. Past a stream's bound its data
  /// goes to its temporary file under `spill`, and so does everything after
  /// it until its local side has read the file back; past the session's,
  /// the stream holding the most in memory goes to its file. Without
  /// `spill`, or without room under it, the stream past its bound, or the
  /// one holding the most, is reset instead.
  size_t stream_buffer = size_t{8} << 20;
  size_t session_buffer = size_t{64} << 20;
  /// Room on disk shared with other agents; none: nothing goes to disk.
  std::shared_ptr<SpillBudget> spill;
};

struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  std::string url;
  bool operator==(const Connected&) const = default;
};
struct Disconnected {
  std::string error;
  bool operator==(const Disconnected&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
using AgentState = std::variant<Connecting, Connected, Disconnected, Stopped>;

/// "Connecting", "Connected(<url>)", "Disconnected(<text>)", "Stopped".
std::string describe(const AgentState& state);

/// The run task's end: awaitable from the run time, or blocking elsewhere.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(WatchReceiver<bool> done) : done_(std::move(done)) {}
  bool finished() const;
  asio::awaitable<void> wait();
  /// Blocks until the task has ended or `timeout` passes; true when ended.
  bool wait_for(Ms timeout) const;

 private:
  WatchReceiver<bool> done_;
};

struct AgentHandle {
  WatchSender<bool> stop_tx;
  WatchReceiver<AgentState> state_rx;
  TaskHandle task;

  /// Requests the stop and completes when the run task has ended (at once
  /// when it already has). Consumes the handle.
  asio::awaitable<void> stop() &&;
  /// The same for a thread outside the run time; never call it on a thread
  /// that runs the agent's executor.
  void stop_blocking() &&;
};

/// Starts an agent on `ex` (its tasks run on a strand of it) and returns at
/// once. Dropping the handle without `stop` also stops the agent.
AgentHandle start(const asio::any_io_executor& ex, AgentConfig config);

/// The body of the run task: attempts, state reports and back-off.
asio::awaitable<void> run(AgentConfig config, WatchReceiver<bool> stop,
                          WatchSender<AgentState> state);

/// One attempt and, after a good greeting, the relay session. Succeeds when
/// a stop request ended it.
asio::awaitable<Result<void>> connect_once(AgentConfig& config, const WatchReceiver<bool>& stop,
                                           WatchSender<AgentState>& state);

/// Completes as soon as a stop is requested (true sent, or the sender gone).
asio::awaitable<void> wait_stop(WatchReceiver<bool> stop);

/// The label of a granted URL: its host less "." + domain, when the URL is
/// http(s), the host ends with that suffix (case-sensitive) and what is left
/// is one DNS label.
std::optional<std::string> label_from_url(std::string_view url, std::string_view domain);

}  // namespace ostrel_tunnel_agent
