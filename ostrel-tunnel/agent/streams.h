// The relay session's state and its streams, shared by the session's read
// loop (session.cc), the pumps of each stream (pumps.cc) and the holding of
// relay data for streams whose local side has not taken it yet
// (holding.cc). Everything here runs on the session's strand.
#pragma once

#include <asio.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/agent.h"
#include "agent/queue.h"
#include "agent/race.h"
#include "agent/spill.h"
#include "agent/tls_stream.h"
#include "shared/frame.h"

namespace ostrel_tunnel_agent::detail {

namespace sh = ostrel_tunnel_shared;
using Clock = std::chrono::steady_clock;

// Local reads: at most the largest Data, and sized so that a whole frame
// (13 bytes of header and id, then the data) fills exactly four TLS records.
inline constexpr size_t kLocalChunk = 4 * 16384 - sh::kDataHead;
static_assert(kLocalChunk <= sh::kMaxData);
// What a frame held for a stream costs besides its data: the frame, its
// place in the backlog and its buffer's bookkeeping.
inline constexpr size_t kFrameCost = 256;

// A spawned task that can be told to end. The completion handler keeps it
// alive, so its signal outlives everything bound to it.
struct Task {
  asio::cancellation_signal signal;
  bool running = true;
  void cancel() {
    if (running) signal.emit(asio::cancellation_type::terminal);
  }
};

struct TaskEnd {
  std::shared_ptr<Task> task;
  ~TaskEnd() { task->running = false; }
};

template <typename Body>
std::shared_ptr<Task> spawn(const asio::any_io_executor& ex, Body body) {
  auto task = std::make_shared<Task>();
  asio::co_spawn(ex, std::move(body)(task),
                 asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr e) {
                   rethrow_unless_cancelled(e);
                 }));
  return task;
}

// The local read buffers of a session, lent to its streams (pumps.cc).
struct BufferStore {
  std::vector<std::unique_ptr<std::vector<uint8_t>>> spare;
};

// What the relay has sent one stream and its local side has not taken yet,
// in order: frames in memory; once the stream has spilled, bytes in its
// temporary file behind them; then the relay's Close when it came while the
// stream spilled. The read loop adds, the relay-to-local pump takes.
struct Backlog {
  explicit Backlog(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<sh::Frame> frames;
  std::shared_ptr<SpillBudget> budget;        // with the file: the room it takes from
  std::unique_ptr<SpillBudget::Holder> room;  // its share of that room
  std::unique_ptr<SpillFile> file;            // kept, emptied, when read back whole
  bool spilled = false;                       // what comes next goes to the file
  bool close_after_file = false;              // the relay's Close, behind the file's bytes
  bool open = true;                           // false once nothing more can come
  bool cut = false;                           // nothing more came for want of the session
  asio::steady_timer wake;                    // cancelled to wake the pump

  std::optional<sh::Frame> try_take() {
    if (frames.empty()) return std::nullopt;
    std::optional<sh::Frame> f(std::move(frames.front()));
    frames.pop_front();
    return f;
  }
  void notify() { wake.cancel(); }
  void close_input() {
    open = false;
    notify();
  }
  // The session ended before the relay's Close: the stream's data was cut.
  void cut_input() {
    cut = true;
    close_input();
  }
  // Drops all it holds; the file goes, and its room with it.
  void discard() {
    frames.clear();
    file.reset();
    room.reset();
    spilled = close_after_file = false;
  }
};

struct LocalStream {
  LocalStream(const asio::any_io_executor& ex, uint64_t id) : id(id), socket(ex), backlog(ex) {}
  ~LocalStream() {
    if (slot) slot->give_back();
  }
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  uint64_t id;
  asio::ip::tcp::socket socket;
  std::shared_ptr<Task> to_local, to_relay;  // to_relay once connected
  int pumps_running = 1;
  size_t held = 0;                    // cost of the relay frames in memory not yet written locally
  bool aborted = false;               // reset by the agent: closed with a TCP reset
  std::shared_ptr<StreamSlots> slot;  // the shared place it holds, if any
  Backlog backlog;
};

// A stream's entry in the table; dropping it tells the stream that the
// relay sends it nothing more.
struct StreamEntry {
  explicit StreamEntry(std::shared_ptr<LocalStream> st) : stream(std::move(st)) {}
  StreamEntry(StreamEntry&& o) noexcept = default;
  StreamEntry& operator=(StreamEntry&& o) noexcept {
    if (stream && stream != o.stream) stream->backlog.close_input();
    stream = std::move(o.stream);
    return *this;
  }
  ~StreamEntry() {
    if (stream) stream->backlog.close_input();
  }
  std::shared_ptr<LocalStream> stream;
};

struct Session {
  Session(std::shared_ptr<TlsStream> c, const AgentConfig& cfg, asio::any_io_executor strand)
      : conn(std::move(c)),
        ex(std::move(strand)),
        local(cfg.local),
        d(cfg.durations),
        max_streams(cfg.max_streams),
        slots(cfg.shared_slots),
        refused(cfg.refused),
        spill(cfg.spill),
        stream_buffer(cfg.stream_buffer),
        session_buffer(cfg.session_buffer) {}
  std::shared_ptr<TlsStream> conn;
  asio::any_io_executor ex;  // the session's strand
  asio::ip::tcp::endpoint local;
  Durations d;
  size_t max_streams;
  std::shared_ptr<StreamSlots> slots;
  StreamReport refused;
  std::shared_ptr<SpillBudget> spill;
  size_t stream_buffer, session_buffer;
  size_t held = 0;  // what every stream holds in memory together
  QueueSender<sh::Frame> writer_tx;
  std::unordered_map<uint64_t, StreamEntry> table;
  std::unordered_set<std::shared_ptr<LocalStream>> live;
  sh::PayloadPool payloads;  // the read loop's frame buffers
  std::shared_ptr<BufferStore> buffers = std::make_shared<BufferStore>();
  Clock::time_point last_seen;
  Clock::time_point read_started;
  bool reading = false;
  std::shared_ptr<Task> writer, heartbeat;

  // Removes the stream's entry only while its id still maps to it: a stream
  // whose id was reused by a later Open must not remove the newer stream's
  // entry. True when it removed it.
  bool remove_stream(const LocalStream& st) {
    auto it = table.find(st.id);
    if (it == table.end() || it->second.stream.get() != &st) return false;
    table.erase(it);
    return true;
  }
  // Lets go of up to `cost` of what `st` holds in memory.
  void release(LocalStream& st, size_t cost) {
    cost = std::min(cost, st.held);
    st.held -= cost;
    held -= cost;
  }
};

inline size_t cost_of(const sh::Frame& frame) {
  const auto* data = frame.get_if<sh::Data>();
  return kFrameCost + (data ? data->bytes.size() : 0);
}

/// Opens stream `id` for the relay's Open: its entry, its backlog and its
/// relay-to-local pump, which connects to the local address on its own.
/// False, with nothing opened, when the stream is beyond what the session
/// may hold or no socket can be had (told to the session's `refused`): the
/// caller answers with Reset.
bool open_stream(const std::shared_ptr<Session>& s, uint64_t id);

/// Tells the relay that stream `id` is reset; a closed writer queue is
/// ignored.
asio::awaitable<void> tell_reset(std::shared_ptr<Session> s, uint64_t id);

/// Ends a stream at once: its entry goes (while the id is still its own),
/// what it holds is dropped, both pumps end and the last one closes the
/// local connection with a TCP reset: a local side never takes a stream cut
/// short for a whole one. True when the id was still its own, so that the
/// relay is to be told (reset_stream).
bool abort_stream(Session& s, LocalStream& st);

/// Closes the stream's local connection, with a TCP reset when the stream
/// was aborted.
void close_local(LocalStream& st);

/// Ends a stream that cannot go on: abort_stream and, while the id is still
/// its own, the relay told with Reset; later frames for the id are dropped.
asio::awaitable<void> reset_stream(std::shared_ptr<Session> s, std::shared_ptr<LocalStream> st);

/// Holds a Data or Close frame that the relay sent stream `id` until its
/// local side takes it, never waiting for that side: in memory within the
/// bounds, else on disk or, without room to spill, by resetting streams as
/// the bounds say (see AgentConfig). It waits only for room in the writer
/// queue, for a Reset.
asio::awaitable<void> hold(std::shared_ptr<Session> s, sh::Frame frame, uint64_t id);

/// Moves the stream's file bytes read back by its pump in the budget's
/// books, and ends its spilling once everything was read back.
void file_read_back(LocalStream& st);

}  // namespace ostrel_tunnel_agent::detail
