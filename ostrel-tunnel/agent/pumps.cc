// The two pumps of each stream and its opening and reset.
#include <array>
#include <asio/experimental/awaitable_operators.hpp>

#include "agent/cloexec.h"
#include "agent/frame_batch.h"
#include "agent/streams.h"

namespace ostrel_tunnel_agent::detail {

using asio::experimental::as_tuple;

namespace {

// Local read buffers per stream: a stream with this many Data frames not yet
// sealed waits before it reads again, and its buffers are reused rather
// than allocated (and faulted in) for every frame.
constexpr size_t kStreamBuffers = 8;
// A stream moving much data reads into up to this many buffers (a frame
// each) at once, and writes up to twice as many waiting frames at once:
// fewer system calls per byte on the local connection.
constexpr size_t kReadSpan = 4;
constexpr size_t kWriteSpan = 2 * kReadSpan;
static_assert(kReadSpan <= kStreamBuffers);
// Buffers the session keeps for the next loan: streams old and new reuse
// memory already in use rather than allocate (and fault in) their own.
constexpr size_t kStoreKept = 32;
// File bytes go to the local side through a buffer of this size, which a
// stream holds only while it reads back from its file.
constexpr size_t kReadBack = 64 * 1024;

// One stream's loans: how many of its buffers are out, and a timer that a
// returning buffer cancels to wake the stream's reader.
struct StreamLoans {
  explicit StreamLoans(const asio::any_io_executor& ex)
      : returned(ex, asio::steady_timer::time_point::max()) {}
  size_t out = 0;
  asio::steady_timer returned;
};

using SharedBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// Lends a buffer of the store to a stream; it comes back when the last view
// of it (its Data frame, once sealed or dropped) has gone.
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

// Ends one pump of a stream; the last one to end closes the connection.
struct PumpEnd {
  std::shared_ptr<Session> s;
  std::shared_ptr<LocalStream> st;
  ~PumpEnd() {
    s->remove_stream(*st);
    if (--st->pumps_running == 0) {
      close_local(*st);
      s->live.erase(st);
    }
  }
};

asio::awaitable<void> to_relay_pump(std::shared_ptr<Task> task, std::shared_ptr<Session> s,
                                    std::shared_ptr<LocalStream> st, QueueSender<sh::Frame> tx);

// The stream's local connect, bounded by the connect time-out. Once
// connected it starts the local-to-relay pump; a connect that fails or
// times out drops what the stream holds and, while the id is still its
// own, answers the relay with Reset. False when the stream is not to go on.
asio::awaitable<bool> connect_local(std::shared_ptr<Session> s, std::shared_ptr<LocalStream> st) {
  using namespace asio::experimental::awaitable_operators;
  auto connect = st->socket.async_connect(s->local, as_tuple(asio::use_awaitable));
  auto done = co_await (std::move(connect) || sleep_for(s->d.local_connect_timeout));
  auto state = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(state)) co_return false;  // the relay's Reset, or the session's end
  if (done.index() == 1 || std::get<0>(std::get<0>(done))) {
    const bool current = s->remove_stream(*st);
    s->release(*st, st->held);
    st->backlog.discard();
    if (current) co_await tell_reset(s, st->id);
    co_return false;
  }
  std::error_code ignored;
  st->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // After the session's end nothing read locally could reach the relay.
  if (s->writer_tx.valid()) {
    ++st->pumps_running;
    st->to_relay = spawn(s->ex, [&](std::shared_ptr<Task> t) {
      return to_relay_pump(std::move(t), s, st, s->writer_tx);
    });
  }
  co_return true;
}

// Relay to local: connects, then writes what the stream's backlog holds to
// the local connection, in order, until Close, a write failure, the end of
// the backlog or a cancellation (the relay's Reset). Data frames already
// waiting go out together in one write; what the stream holds is let go of
// once written.
asio::awaitable<void> to_local_pump(std::shared_ptr<Task> task, std::shared_ptr<Session> s,
                                    std::shared_ptr<LocalStream> st) {
  TaskEnd end{std::move(task)};
  PumpEnd pump{s, st};
  Backlog& b = st->backlog;
  const bool connected = co_await connect_local(s, st);
  if (!connected) {
    s->release(*st, st->held);  // held for a connect that was abandoned
    b.discard();
    co_return;
  }
  std::vector<uint8_t> readback;
  for (;;) {
    if (auto frame = b.try_take()) {
      DataRun<kWriteSpan> run;
      run.gather(std::move(*frame), b);
      size_t cost = run.rest ? cost_of(*run.rest) : 0;
      for (size_t i = 0; i < run.count; ++i) cost += cost_of(*run.frames[i]);
      if (run.count > 0) {
        auto [ec, n] =
            co_await asio::async_write(st->socket, run.buffers, as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      s->release(*st, cost);
      if (run.rest && run.rest->is<sh::Close>()) break;
      continue;
    }
    if (b.file && b.file->pending() > 0) {
      readback.resize(kReadBack);
      auto n = b.file->read(readback);
      if (!n) {
        // Bytes are lost: the local side gets a reset, never a clean end.
        b.budget->refused(n.error().cause, n.error().text);
        if (abort_stream(*s, *st)) {
          asio::co_spawn(s->ex, tell_reset(s, st->id), rethrow_unless_cancelled);
        }
        break;
      }
      file_read_back(*st);
      auto [ec, m] = co_await asio::async_write(st->socket, asio::buffer(readback.data(), *n),
                                                as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!b.spilled) readback = {};  // back on the memory path
      continue;
    }
    if (b.close_after_file) break;
    if (!b.open) {
      // What the relay sent is written; a stream whose session ended before
      // its Close was cut short, and its local side sees a reset.
      if (b.cut) abort_stream(*s, *st);
      break;
    }
    co_await b.wake.async_wait(as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (is_cancelled(state)) break;
  }
  s->release(*st, st->held);  // what is still held goes with the stream
  st->backlog.discard();
  std::error_code ignored;
  if (!st->aborted) st->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Local to relay: reads the local connection in chunks that fit one Data
// frame, behind room for the frame's header, and hands them on without
// copying; ends with Close or Reset. While reads fill all they are given
// (the local side is ahead), each read is given one more buffer, up to
// `kReadSpan`; a read that falls short goes back to one.
asio::awaitable<void> to_relay_pump(std::shared_ptr<Task> task, std::shared_ptr<Session> s,
                                    std::shared_ptr<LocalStream> st, QueueSender<sh::Frame> tx) {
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
      if (is_cancelled(state)) break;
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
    if (is_cancelled(state)) break;
    if (n > 0) {
      const size_t used = (n + kLocalChunk - 1) / kLocalChunk;
      span = n == k * kLocalChunk ? std::min(kReadSpan, k + 1) : 1;
      bool queued = true;
      for (size_t i = 0; i < used && queued; ++i) {
        const size_t m = std::min(n - i * kLocalChunk, kLocalChunk);
        // With its header in front, the frame is sealed as one piece.
        sh::put_data_head(bytes_of(bufs[i]), st->id, m);
        sh::Frame data = sh::Data{st->id, sh::Bytes(std::move(bufs[i]), sh::kDataHead, m)};
        queued = co_await tx.put(std::move(data));
      }
      if (!queued) break;
      continue;
    }
    sh::Frame last =
        ec == asio::error::eof ? sh::Frame(sh::Close{st->id}) : sh::Frame(sh::Reset{st->id});
    bool queued = co_await tx.put(std::move(last));
    (void)queued;  // a closed writer queue is ignored
    break;
  }
}

}  // namespace

bool open_stream(const std::shared_ptr<Session>& s, uint64_t id) {
  auto refuse = [&s](StreamRefusal why, const std::string& detail = {}) {
    if (s->refused) s->refused(why, detail);
    return false;
  };
  auto st = std::make_shared<LocalStream>(s->ex, id);
  if (s->live.size() >= s->max_streams) return refuse(StreamRefusal::kStreams);
  if (s->slots) {
    if (!s->slots->try_take()) return refuse(StreamRefusal::kSlots);
    st->slot = s->slots;
  }
  if (auto ec = open_cloexec(st->socket, s->local.protocol())) {
    return refuse(StreamRefusal::kSocket, sh::error_text(ec));
  }
  // A live entry of this id is replaced, and the old stream told that
  // nothing more comes.
  s->table.insert_or_assign(id, StreamEntry(st));
  s->live.insert(st);
  st->to_local =
      spawn(s->ex, [&](std::shared_ptr<Task> t) { return to_local_pump(std::move(t), s, st); });
  return true;
}

asio::awaitable<void> tell_reset(std::shared_ptr<Session> s, uint64_t id) {
  sh::Frame reset = sh::Reset{id};
  bool queued = co_await s->writer_tx.put(std::move(reset));
  (void)queued;  // a closed writer queue is ignored
}

void close_local(LocalStream& st) {
  std::error_code ignored;
  if (st.aborted) st.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  st.socket.close(ignored);
}

bool abort_stream(Session& s, LocalStream& st) {
  const bool current = s.remove_stream(st);
  s.release(st, st.held);
  st.backlog.discard();
  st.aborted = true;
  st.to_local->cancel();
  if (st.to_relay) st.to_relay->cancel();  // before any Reset, so that nothing follows it
  return current;
}

asio::awaitable<void> reset_stream(std::shared_ptr<Session> s, std::shared_ptr<LocalStream> st) {
  if (st->aborted) co_return;
  if (!abort_stream(*s, *st)) co_return;
  co_await tell_reset(s, st->id);
}

}  // namespace ostrel_tunnel_agent::detail
