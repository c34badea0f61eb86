// Relay data held for streams whose local side has not taken it yet. The
// protocol has no flow control, so the relay sends on regardless; the read
// loop never waits for a local side. Within a stream's bound, and the
// session's, data waits in memory as the frames that carried it. Past them
// it goes to the stream's temporary file when the agent has a spill budget
// (see SpillBudget), and otherwise the stream past its bound, or the one
// holding the most, is reset.
#include <vector>

#include "agent/streams.h"

namespace ostrel_tunnel_agent::detail {

namespace {

// Reset on the stream's own strand, when the spill budget takes back the
// room of a stream (of any session of the process).
std::function<void()> reset_later(const std::shared_ptr<Session>& s,
                                  const std::shared_ptr<LocalStream>& st) {
  return [ex = s->ex, ws = std::weak_ptr<Session>(s), wst = std::weak_ptr<LocalStream>(st)] {
    asio::post(ex, [ex, ws, wst] {
      auto session = ws.lock();
      auto stream = wst.lock();
      if (session && stream) {
        asio::co_spawn(ex, reset_stream(std::move(session), std::move(stream)),
                       rethrow_unless_cancelled);
      }
    });
  };
}

// Appends to the stream's file what its budget has room for; false when the
// stream must be reset (no room, or the write failed: a full disk).
bool append(LocalStream& st, std::span<const std::span<const uint8_t>> pieces) {
  Backlog& b = st.backlog;
  uint64_t n = 0;
  for (const auto& p : pieces) n += p.size();
  if (n == 0) return true;
  if (!b.budget->take(*b.room, n)) return false;  // the budget tells why
  auto written = b.file->append(pieces, b.budget->free_floor());
  if (!written) {
    b.budget->give_back(*b.room, n);
    b.budget->refused(written.error().cause, written.error().text);
    return false;
  }
  b.notify();
  return true;
}

// Turns the stream to its file: what it holds in memory goes there, in
// order (what its pump already writes stays), and so does all that follows
// until the pump has read the file back whole. False when it must be reset.
bool spill_out(const std::shared_ptr<Session>& s, const std::shared_ptr<LocalStream>& st) {
  Backlog& b = st->backlog;
  if (!b.file) {
    auto file = SpillFile::create(s->spill->dir());
    if (!file) {
      s->spill->refused(file.error().cause, file.error().text);
      return false;
    }
    b.budget = s->spill;
    b.room = s->spill->enroll(reset_later(s, st));
    b.file = std::move(*file);
  }
  b.spilled = true;
  std::vector<std::span<const uint8_t>> pieces;
  size_t cost = 0;
  for (const auto& frame : b.frames) {
    cost += cost_of(frame);
    if (const auto* d = frame.get_if<sh::Data>()) {
      if (!b.close_after_file) pieces.emplace_back(d->bytes.data(), d->bytes.size());
    } else if (frame.is<sh::Close>()) {
      b.close_after_file = true;
    }
  }
  const bool ok = append(*st, pieces);
  b.frames.clear();
  s->release(*st, cost);
  return ok;
}

// A frame for a spilled stream: Data behind the file's bytes, Close after
// them. False when the stream must be reset.
bool to_file(LocalStream& st, const sh::Frame& frame) {
  Backlog& b = st.backlog;
  if (b.close_after_file) return true;  // nothing follows a Close
  if (frame.is<sh::Close>()) {
    b.close_after_file = true;
    b.notify();
    return true;
  }
  const auto& d = *frame.get_if<sh::Data>();
  const std::span<const uint8_t> piece(d.bytes.data(), d.bytes.size());
  return append(st, std::span(&piece, 1));
}

// The stream to make room in memory for `cost` more for `st`: `st` itself
// past its own bound, else the stream holding the most (`st` on a tie).
// With a spill budget only streams still in memory count: a spilled one
// holds no more than what its pump writes.
std::shared_ptr<LocalStream> to_make_room(const Session& s, const std::shared_ptr<LocalStream>& st,
                                          size_t cost) {
  if (st->held + cost > s.stream_buffer) return st;
  std::shared_ptr<LocalStream> most = st;
  for (const auto& other : s.live) {
    if (s.spill && other->backlog.spilled) continue;
    if (other->held > most->held) most = other;
  }
  return most;
}

}  // namespace

asio::awaitable<void> hold(std::shared_ptr<Session> s, sh::Frame frame, uint64_t id) {
  for (;;) {
    auto it = s->table.find(id);
    if (it == s->table.end()) co_return;  // an id not (or no longer) open: dropped
    std::shared_ptr<LocalStream> st = it->second.stream;
    Backlog& b = st->backlog;
    if (b.spilled) {
      if (to_file(*st, frame)) co_return;
      co_await reset_stream(s, st);  // waits for room in the writer queue
      co_return;
    }
    const size_t cost = cost_of(frame);
    if (st->held + cost <= s->stream_buffer && s->held + cost <= s->session_buffer) {
      b.frames.push_back(std::move(frame));
      st->held += cost;
      s->held += cost;
      b.notify();
      co_return;
    }
    auto victim = to_make_room(*s, st, cost);
    const bool spilled = s->spill && spill_out(s, victim);
    if (!spilled) co_await reset_stream(s, victim);
    if (victim == st && !spilled) co_return;
  }
}

void file_read_back(LocalStream& st) {
  Backlog& b = st.backlog;
  b.budget->give_back(*b.room, b.file->release_read());
  if (b.file->pending() == 0 && !b.close_after_file) b.spilled = false;
}

}  // namespace ostrel_tunnel_agent::detail
