#include "agent/session.h"

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/cloexec.h"
#include "agent/frame_batch.h"
#include "agent/queue.h"
#include "agent/race.h"
#include "shared/frame.h"

namespace ostrel_tunnel_agent {

namespace sh = ostrel_tunnel_shared;
using asio::experimental::as_tuple;
using sh::fail;
using sh::Frame;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kWriterQueue = 512;
// A stream queue is bounded by the bytes it holds (see AgentConfig), not
// by a count of frames: the read loop never waits for room in one.
constexpr size_t kUnboundedQueue = std::numeric_limits<size_t>::max();
// What a frame held for a stream costs besides its data: the frame, its
// place in the queue and its buffer's bookkeeping.
constexpr size_t kFrameCost = 256;
// Local read buffers per stream: a stream with this many Data frames not yet
// sealed waits before it reads again, and its buffers are reused rather
// than allocated (and faulted in) for every frame.
constexpr size_t kStreamBuffers = 8;
// Local reads: at most the largest Data, and sized so that a whole frame
// (13 bytes of header and id, then the data) fills exactly four TLS records.
constexpr size_t kLocalChunk = 4 * 16384 - sh::kDataHead;
static_assert(kLocalChunk <= sh::kMaxData);
// The frames already waiting when the writer takes one go out with it, up
// to this many bytes, so that one socket write carries many TLS records: a
// download through a share spends a tenth less of the agent's CPU per byte
// with 1 MiB than with 256 KiB (fewer writes, fewer waits for the socket).
constexpr size_t kWriteBatch = 1024 * 1024;
// A stream moving much data reads into up to this many buffers (a frame
// each) at once, and writes up to twice as many waiting frames at once:
// fewer system calls per byte on the local connection.
constexpr size_t kReadSpan = 4;
constexpr size_t kWriteSpan = 2 * kReadSpan;
static_assert(kReadSpan <= kStreamBuffers);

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
                   detail::rethrow_unless_cancelled(e);
                 }));
  return task;
}

// The local read buffers of a session. They are lent to its streams, at
// most `kStreamBuffers` to each, and come back when the last view of one
// (its Data frame, once sealed or dropped) has gone; the session keeps some
// for the next loan, so that streams old and new reuse memory already in
// use rather than allocate (and fault in) their own.
struct BufferStore {
  std::vector<std::unique_ptr<std::vector<uint8_t>>> spare;
};
constexpr size_t kStoreKept = 32;

// One stream's loans: how many of its buffers are out, and a timer that a
// returning buffer cancels to wake the stream's reader.
struct StreamLoans {
  explicit StreamLoans(const asio::any_io_executor& ex)
      : returned(ex, asio::steady_timer::time_point::max()) {}
  size_t out = 0;
  asio::steady_timer returned;
};

using SharedBuffer = std::shared_ptr<const std::vector<uint8_t>>;

SharedBuffer lend(const std::shared_ptr<BufferStore>& store,
                  const std::shared_ptr<StreamLoans>& loans) {
  std::unique_ptr<std::vector<uint8_t>> buf;
  if (!store->spare.empty()) {
    buf = std::move(store->spare.back());
    store->spare.pop_back();
  } else {
    buf = std::make_unique<std::vector<uint8_t>>(sh::kDataHead + kLocalChunk);
  }
  ++loans->out;
  std::weak_ptr<BufferStore> home = store;
  std::weak_ptr<StreamLoans> borrower = loans;
  return SharedBuffer(buf.release(), [home, borrower](const std::vector<uint8_t>* b) {
    std::unique_ptr<std::vector<uint8_t>> owned(const_cast<std::vector<uint8_t>*>(b));
    if (auto l = borrower.lock()) {
      --l->out;
      l->returned.cancel();
    }
    auto s = home.lock();
    if (s && s->spare.size() < kStoreKept) s->spare.push_back(std::move(owned));
  });
}

struct LocalStream {
  LocalStream(const asio::any_io_executor& ex, uint64_t id) : id(id), socket(ex) {}
  ~LocalStream() {
    if (slot) slot->give_back();
  }
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  uint64_t id;
  asio::ip::tcp::socket socket;
  std::shared_ptr<Task> to_local, to_relay;
  int pumps_running = 2;
  size_t held = 0;                    // cost of the relay frames not yet written locally
  bool aborted = false;               // reset by the agent: closed with a TCP reset
  std::shared_ptr<StreamSlots> slot;  // the shared place it holds, if any
};

// A stream's entry in the table; dropping it closes the stream queue.
struct StreamEntry {
  std::shared_ptr<LocalStream> stream;
  QueueSender<Frame> tx;
};

struct Session {
  Session(std::shared_ptr<TlsStream> c, const AgentConfig& cfg)
      : conn(std::move(c)),
        local(cfg.local),
        d(cfg.durations),
        max_streams(cfg.max_streams),
        slots(cfg.shared_slots),
        stream_buffer(cfg.stream_buffer),
        session_buffer(cfg.session_buffer) {}
  std::shared_ptr<TlsStream> conn;
  asio::ip::tcp::endpoint local;
  Durations d;
  size_t max_streams;
  std::shared_ptr<StreamSlots> slots;
  size_t stream_buffer, session_buffer;
  size_t held = 0;  // what every stream holds together
  QueueSender<Frame> writer_tx;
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
  // Lets go of up to `cost` of what `st` holds.
  void release(LocalStream& st, size_t cost) {
    cost = std::min(cost, st.held);
    st.held -= cost;
    held -= cost;
  }
};

size_t cost_of(const Frame& frame) {
  const auto* data = frame.get_if<sh::Data>();
  return kFrameCost + (data ? data->bytes.size() : 0);
}

// Ends one pump of a stream; the second one to end closes the connection.
struct PumpEnd {
  std::shared_ptr<Session> s;
  std::shared_ptr<LocalStream> st;
  ~PumpEnd() {
    s->remove_stream(*st);
    if (--st->pumps_running == 0) {
      std::error_code ignored;
      if (st->aborted) st->socket.set_option(asio::socket_base::linger(true, 0), ignored);
      st->socket.close(ignored);
      s->live.erase(st);
    }
  }
};

// Takes frames in queue order and writes them: each one with those already
// waiting behind it (never waiting for more), sealed into TLS and flushed
// in one socket write.
asio::awaitable<void> writer_task(std::shared_ptr<Task> task, std::shared_ptr<Session> s,
                                  QueueReceiver<Frame> rx) {
  TaskEnd end{std::move(task)};
  TlsStream& conn = *s->conn;
  auto seal = [&conn](std::span<const uint8_t> piece) { return conn.seal(piece); };
  FrameBatch batch;
  for (;;) {
    auto frame = co_await rx.take();
    if (!frame) break;
    auto added = batch.add(*frame, seal);
    frame.reset();  // a sealed frame's buffer goes back to its stream at once
    while (added && conn.pending_output() + batch.gathered() < kWriteBatch) {
      auto next = rx.try_take();
      if (!next) break;
      added = batch.add(*next, seal);
    }
    if (added) added = batch.finish(seal);
    if (!added) break;
    std::error_code ec = co_await conn.flush();
    if (ec) break;
  }
}

asio::awaitable<void> heartbeat_task(std::shared_ptr<Task> task, Ms every, QueueSender<Frame> tx) {
  TaskEnd end{std::move(task)};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (detail::is_cancelled(state)) break;
    Frame ping = sh::Ping{};
    bool queued = co_await tx.put(std::move(ping));
    if (!queued) break;
  }
}

// Relay to local: writes the stream queue's Data to the local connection
// until Close, a write failure, the queue's end or a cancellation (the
// relay's Reset). Data frames that are already waiting go out together in
// one write. What the stream holds is let go of once written.
asio::awaitable<void> to_local_pump(std::shared_ptr<Task> task, std::shared_ptr<Session> s,
                                    std::shared_ptr<LocalStream> st, QueueReceiver<Frame> rx) {
  TaskEnd end{std::move(task)};
  PumpEnd pump{s, st};
  for (;;) {
    auto frame = co_await rx.take();
    if (!frame) break;
    DataRun<kWriteSpan> run;
    run.gather(std::move(*frame), rx);
    size_t cost = run.rest ? cost_of(*run.rest) : 0;
    for (size_t i = 0; i < run.count; ++i) cost += cost_of(*run.frames[i]);
    if (run.count > 0) {
      auto [ec, n] =
          co_await asio::async_write(st->socket, run.buffers, as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    s->release(*st, cost);
    if (run.rest && run.rest->is<sh::Close>()) break;
  }
  s->release(*st, st->held);  // what is still queued goes with the queue
  std::error_code ignored;
  if (!st->aborted) st->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Local to relay: reads the local connection in chunks that fit one Data
// frame, behind room for the frame's header, and hands them on without
// copying; ends with Close or Reset. While reads fill all they are given
// (the local side is ahead), each read is given one more buffer, up to
// `kReadSpan`; a read that falls short goes back to one.
asio::awaitable<void> to_relay_pump(std::shared_ptr<Task> task, std::shared_ptr<Session> s,
                                    std::shared_ptr<LocalStream> st, QueueSender<Frame> tx) {
  TaskEnd end{std::move(task)};
  PumpEnd pump{s, st};
  auto loans = std::make_shared<StreamLoans>(co_await asio::this_coro::executor);
  auto bytes_of = [](const SharedBuffer& b) {
    return const_cast<std::vector<uint8_t>*>(b.get())->data();
  };
  size_t span = 1;
  for (;;) {
    // With every buffer still in a frame on its way, wait for one to return.
    if (loans->out == kStreamBuffers) {
      co_await loans->returned.async_wait(as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (detail::is_cancelled(state)) break;
      continue;
    }
    std::array<SharedBuffer, kReadSpan> bufs;
    std::array<asio::mutable_buffer, kReadSpan> space;  // the unused ones stay empty
    size_t k = 0;
    while (k < span && loans->out < kStreamBuffers) {
      bufs[k] = lend(s->buffers, loans);
      space[k] = asio::buffer(bytes_of(bufs[k]) + sh::kDataHead, kLocalChunk);
      ++k;
    }
    auto [ec, n] = co_await st->socket.async_read_some(space, as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (detail::is_cancelled(state)) break;
    if (n > 0) {
      const size_t used = (n + kLocalChunk - 1) / kLocalChunk;
      span = n == k * kLocalChunk ? std::min(kReadSpan, k + 1) : 1;
      bool queued = true;
      for (size_t i = 0; i < used && queued; ++i) {
        const size_t m = std::min(n - i * kLocalChunk, kLocalChunk);
        // With its header in front, the frame is sealed as one piece.
        sh::put_data_head(bytes_of(bufs[i]), st->id, m);
        Frame data = sh::Data{st->id, sh::Bytes(std::move(bufs[i]), sh::kDataHead, m)};
        queued = co_await tx.put(std::move(data));
      }
      if (!queued) break;
      continue;
    }
    Frame last = ec == asio::error::eof ? Frame(sh::Close{st->id}) : Frame(sh::Reset{st->id});
    bool queued = co_await tx.put(std::move(last));
    (void)queued;  // a closed writer queue is ignored
    break;
  }
}

// Opens one stream: a local connection, its queue and its two pumps. A
// local failure, or a stream beyond those the session may hold, is answered
// with Reset.
asio::awaitable<void> open_local(std::shared_ptr<Session> s, uint64_t id) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<LocalStream>(ex, id);
  bool connected = s->live.size() < s->max_streams;
  if (connected && s->slots) {
    connected = s->slots->try_take();
    if (connected) st->slot = s->slots;
  }
  if (connected) connected = !open_cloexec(st->socket, s->local.protocol());
  if (connected) {
    auto done = co_await (st->socket.async_connect(s->local, as_tuple(asio::use_awaitable)) ||
                          detail::sleep_for(s->d.local_connect_timeout));
    connected = done.index() == 0 && !std::get<0>(std::get<0>(done));
  }
  if (!connected) {
    Frame reset = sh::Reset{id};
    bool queued = co_await s->writer_tx.put(std::move(reset));
    (void)queued;  // a closed writer queue is ignored
    co_return;
  }
  std::error_code ignored;
  st->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto queue = make_queue<Frame>(ex, kUnboundedQueue);
  QueueReceiver<Frame> rx = std::move(queue.second);
  // A live entry of this id is replaced, and its sender dropped.
  s->table.insert_or_assign(id, StreamEntry{st, std::move(queue.first)});
  s->live.insert(st);
  st->to_local = spawn(ex, [&](std::shared_ptr<Task> t) {
    return to_local_pump(std::move(t), s, st, std::move(rx));
  });
  st->to_relay = spawn(ex, [&](std::shared_ptr<Task> t) {
    return to_relay_pump(std::move(t), s, st, s->writer_tx);
  });
}

// Ends a stream that would hold more than it may: what it holds is dropped,
// its local connection closed with a TCP reset and, while the id is still
// its own, the relay told with Reset; later frames for the id are dropped.
asio::awaitable<void> reset_stream(std::shared_ptr<Session> s, std::shared_ptr<LocalStream> st) {
  const bool current = s->remove_stream(*st);
  s->release(*st, st->held);
  st->aborted = true;
  st->to_local->cancel();
  st->to_relay->cancel();  // before the Reset, so that nothing follows it
  if (!current) co_return;
  Frame reset = sh::Reset{st->id};
  bool queued = co_await s->writer_tx.put(std::move(reset));
  (void)queued;  // a closed writer queue is ignored
}

// The stream to reset before `cost` more can be held for `st`: `st` itself
// past its bound, else, while all streams together would pass the
// session's cap, the one holding the most; none when there is room.
std::shared_ptr<LocalStream> over_bound(const Session& s, const std::shared_ptr<LocalStream>& st,
                                        size_t cost) {
  if (st->held + cost > s.stream_buffer) return st;
  if (s.held + cost <= s.session_buffer) return nullptr;
  std::shared_ptr<LocalStream> most = st;
  for (const auto& other : s.live) {
    if (other->held > most->held) most = other;
  }
  return most;
}

// Puts a Data or Close frame into its stream's queue, never waiting: the
// queue takes whatever fits the bounds, so that a local side that does not
// read holds up no other stream, nor the relay's Close behind its data.
// False, with `frame` untouched, when a stream must be reset first; a frame
// for an id not in the table, or whose queue has closed, is dropped.
bool try_queue(Session& s, Frame& frame, uint64_t id) {
  auto it = s.table.find(id);
  if (it == s.table.end()) return true;
  LocalStream& st = *it->second.stream;
  const size_t cost = cost_of(frame);
  if (st.held + cost > s.stream_buffer || s.held + cost > s.session_buffer) return false;
  if (it->second.tx.try_put(frame)) {
    st.held += cost;
    s.held += cost;
  }
  return true;
}

// `try_queue` for a frame past a bound: resets streams until it fits, or
// until its own stream has been reset.
asio::awaitable<void> queue_over_bound(std::shared_ptr<Session> s, Frame frame, uint64_t id) {
  for (;;) {
    auto it = s->table.find(id);
    if (it == s->table.end()) co_return;
    std::shared_ptr<LocalStream> st = it->second.stream;
    auto victim = over_bound(*s, st, cost_of(frame));
    if (!victim) break;
    co_await reset_stream(s, victim);  // waits for room in the writer queue
    if (victim == st) co_return;
  }
  try_queue(*s, frame, id);
}

uint64_t stream_id(const Frame& frame) {
  if (const auto* d = frame.get_if<sh::Data>()) return d->id;
  if (const auto* c = frame.get_if<sh::Close>()) return c->id;
  return frame.get_if<sh::Reset>()->id;
}

asio::awaitable<Result<void>> read_loop(std::shared_ptr<Session> s) {
  for (;;) {
    s->reading = true;
    s->read_started = Clock::now();
    sh::PayloadPool* payloads = &s->payloads;
    auto read = co_await Frame::read(*s->conn, payloads);
    s->reading = false;
    if (!read) co_return fail(read.error());
    if (!*read) co_return fail("relay closed");
    s->last_seen = Clock::now();
    Frame& frame = **read;
    // An if-chain, not a switch: g++ 12 miscompiles co_await inside switch cases.
    const uint8_t tag = frame.tag();
    if (tag == 4) {
      uint64_t id = frame.get_if<sh::Open>()->id;
      co_await open_local(s, id);
    } else if (tag == 5 || tag == 6) {
      const uint64_t id = stream_id(frame);
      if (!try_queue(*s, frame, id)) co_await queue_over_bound(s, std::move(frame), id);
    } else if (tag == 7) {
      // The relay's Reset ends the relay-to-local direction at once, with
      // whatever the stream still holds.
      auto it = s->table.find(stream_id(frame));
      if (it == s->table.end()) continue;
      std::shared_ptr<LocalStream> st = it->second.stream;
      s->table.erase(it);
      s->release(*st, st->held);
      st->to_local->cancel();
    } else if (tag == 8) {
      Frame pong = sh::Pong{};
      bool queued = co_await s->writer_tx.put(std::move(pong));
      (void)queued;  // with the writer gone the answer is dropped
    } else if (tag != 9) {
      co_return fail("unexpected frame");
    }
  }
}

// Ends the session when a read has waited for the read time-out with no
// frame for as long. Wakes at most once per time-out, not per frame.
asio::awaitable<Result<void>> watchdog(std::shared_ptr<Session> s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Ms limit = s->d.read_timeout;
  for (;;) {
    timer.expires_at(s->reading ? s->read_started + limit : Clock::now() + limit);
    co_await timer.async_wait(asio::use_awaitable);
    auto now = Clock::now();
    if (s->reading && now - s->read_started >= limit && now - s->last_seen >= limit) {
      co_return fail("relay heartbeat timeout");
    }
  }
}

asio::awaitable<void> drain_then_close(std::shared_ptr<Session> s) {
  co_await detail::sleep_for(s->d.drain_grace);
  for (auto& st : std::vector(s->live.begin(), s->live.end())) st->to_local->cancel();
}

void teardown(const std::shared_ptr<Session>& s) {
  s->writer_tx.reset();
  // Closing every stream queue lets each relay-to-local pump write what it
  // holds and then shut its local write direction.
  auto table = std::move(s->table);
  s->table.clear();
  table.clear();
  s->heartbeat->cancel();
  s->writer->cancel();
  // With the writer gone nothing read locally can reach the relay.
  for (auto& st : std::vector(s->live.begin(), s->live.end())) st->to_relay->cancel();
  if (!s->live.empty()) {
    asio::co_spawn(s->conn->get_executor(), drain_then_close(s), detail::rethrow_unless_cancelled);
  }
  std::error_code ignored;
  s->conn->next_layer().close(ignored);
}

}  // namespace

asio::awaitable<Result<void>> run_session(std::shared_ptr<TlsStream> conn,
                                          const AgentConfig& config, WatchReceiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(std::move(conn), config);
  auto queue = make_queue<Frame>(ex, kWriterQueue);
  QueueSender<Frame> writer_tx = std::move(queue.first);
  QueueReceiver<Frame> writer_rx = std::move(queue.second);
  s->writer_tx = writer_tx;
  s->writer = spawn(ex, [&](std::shared_ptr<Task> t) {
    return writer_task(std::move(t), s, std::move(writer_rx));
  });
  s->heartbeat = spawn(ex, [&](std::shared_ptr<Task> t) {
    return heartbeat_task(std::move(t), s->d.heartbeat, std::move(writer_tx));
  });
  s->last_seen = Clock::now();
  // The stop and the dead-relay rule race the read loop; whichever ends
  // first cancels the others, whatever the loop was waiting for.
  auto ended = co_await (read_loop(s) || wait_stop(std::move(stop)) || watchdog(s));
  Result<void> result;
  if (ended.index() == 0) result = std::get<0>(std::move(ended));
  if (ended.index() == 2) result = std::get<2>(std::move(ended));
  teardown(s);
  co_return result;
}

}  // namespace ostrel_tunnel_agent
