#include "agent/session.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <vector>

#include "agent/frame_batch.h"
#include "agent/streams.h"

namespace ostrel_tunnel_agent {

namespace sh = ostrel_tunnel_shared;
using asio::experimental::as_tuple;
using sh::fail;
using sh::Frame;

namespace {

using namespace detail;

constexpr size_t kWriterQueue = 512;
// The frames already waiting when the writer takes one go out with it, up
// to this many bytes, so that one socket write carries many TLS records: a
// download through a share spends a tenth less of the agent's CPU per byte
// with 1 MiB than with 256 KiB (fewer writes, fewer waits for the socket).
constexpr size_t kWriteBatch = 1024 * 1024;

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
    // Nothing here waits for a stream: a stream connects on its own, and
    // what the relay sends it is held for it.
    if (tag == 4) {
      const uint64_t id = frame.get_if<sh::Open>()->id;
      if (!open_stream(s, id)) co_await tell_reset(s, id);
    } else if (tag == 5 || tag == 6) {
      const uint64_t id = stream_id(frame);
      co_await hold(s, std::move(frame), id);
    } else if (tag == 7) {
      // The relay's Reset ends the stream at once, with whatever it still
      // holds (a connect under way included), and the local side sees a
      // reset too; the relay needs no Reset back.
      auto it = s->table.find(stream_id(frame));
      if (it == s->table.end()) continue;
      std::shared_ptr<LocalStream> st = it->second.stream;
      abort_stream(*s, *st);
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

// A stream still delivering when the grace ends is cut short: its local
// side sees a reset.
asio::awaitable<void> drain_then_close(std::shared_ptr<Session> s) {
  co_await detail::sleep_for(s->d.drain_grace);
  for (auto& st : std::vector(s->live.begin(), s->live.end())) abort_stream(*s, *st);
}

void teardown(const std::shared_ptr<Session>& s) {
  s->writer_tx.reset();
  // Closing every stream's backlog lets each relay-to-local pump write what
  // it holds and then end its local write direction: cleanly after the
  // relay's Close, with a reset when the stream's data was cut.
  std::vector<std::shared_ptr<LocalStream>> cut;
  for (auto& [id, entry] : s->table) {
    entry.stream->backlog.cut_input();
    cut.push_back(entry.stream);
  }
  auto table = std::move(s->table);
  s->table.clear();
  table.clear();
  // A cut stream that holds nothing for its local side (nothing in memory,
  // no file ever) is reset now, before the session's end is known, so that
  // whoever ends that side next finds the reset; the others write what they
  // hold first.
  for (auto& st : cut) {
    if (st->held > 0 || st->backlog.file || st->backlog.close_after_file) continue;
    abort_stream(*s, *st);
    close_local(*st);
  }
  s->heartbeat->cancel();
  s->writer->cancel();
  // With the writer gone nothing read locally can reach the relay.
  for (auto& st : std::vector(s->live.begin(), s->live.end())) {
    if (st->to_relay) st->to_relay->cancel();
  }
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
  auto s = std::make_shared<Session>(std::move(conn), config, ex);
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
