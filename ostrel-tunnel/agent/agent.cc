/*
 * Keeps dialling the relay until a stop is requested. `start` makes three watch channels (stop,
 * state, done), spawns the run task with one end of each and hands the other ends to the caller.
 * The task loops over `connect_once`, which connects, handshakes, greets and then stays inside
 * `run_session` while the connection lives. Failures come back as error texts that the loop
 * publishes as Disconnected before it pauses, whereas a stop during a step comes back as success
 * and is noticed by the test at the top of the loop.
 */
#include "agent/agent.h"

#include <asio/ssl.hpp>

#include "agent/cloexec.h"
#include "agent/race.h"
#include "agent/session.h"
#include "shared/frame.h"
#include "shared/tls.h"

namespace ostrel_tunnel_agent {

namespace sh = ostrel_tunnel_shared;
using asio::experimental::as_tuple;
using detail::Ended;
using sh::fail;

namespace {

bool stop_requested(const WatchReceiver<bool>& stop) {
  return !stop.sender_alive() || stop.borrow();
}

// Letters of either case pass. A dot does not, so "a.b" is refused as two labels, and so is "-a"
// for its leading hyphen.
bool is_dns_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Writes Hello and reads the relay's answer.
asio::awaitable<Result<std::optional<sh::Frame>>> greet(TlsStream& conn, const AgentConfig& cfg) {
  // The label is read afresh for each greeting, so one that `connect_once` stored from an earlier
  // grant is asked for again.
  sh::Frame hello = sh::Hello{cfg.label, cfg.token};
  auto written = co_await sh::Frame::write(hello, conn);
  if (!written) co_return fail(written.error());
  co_return co_await sh::Frame::read(conn);
}

// Runs the task and signals its end through `done` (also when it is
// destroyed without finishing).
asio::awaitable<void> run_task(AgentConfig cfg, WatchReceiver<bool> stop,
                               WatchSender<AgentState> state, WatchSender<bool> done) {
  co_await run(std::move(cfg), std::move(stop), std::move(state));
  done.send(true);
}

// Takes the handle by value so that the coroutine frame owns it: both channel ends stay alive
// until the wait is over, whatever the caller does with its own object.
asio::awaitable<void> stop_handle(AgentHandle handle) {
  handle.stop_tx.send(true);
  co_await handle.task.wait();
}

}  // namespace

bool StreamSlots::try_take() {
  size_t now = taken_.load();
  while (now < capacity_) {
    // A failed exchange reloads `now`, so the bound is tested again before each retry. With
    // capacity 2 and one place taken, two racing callers cannot both win: the loser reads 2,
    // leaves the loop and gets false.
    if (taken_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

std::string_view describe(StreamRefusal why) {
  switch (why) {
    case StreamRefusal::kStreams:
      return "the share's bound on streams at once is reached";
    case StreamRefusal::kSlots:
      return "the bound on streams at once of all shares is reached";
    case StreamRefusal::kSocket:
      return "no socket could be opened";
  }
  return "unknown";
}

std::string describe(const AgentState& state) {
  if (std::holds_alternative<Connecting>(state)) return "Connecting";
  if (auto* c = std::get_if<Connected>(&state)) return "Connected(" + c->url + ")";
  if (auto* d = std::get_if<Disconnected>(&state)) return "Disconnected(" + d->error + ")";
  return "Stopped";
}

bool TaskHandle::finished() const {
  // A handle without a channel counts as finished, and so does one whose sender is gone, which
  // covers a task destroyed before it could send true.
  return !done_.valid() || !done_.sender_alive() || done_.borrow();
}

asio::awaitable<void> TaskHandle::wait() {
  if (!done_.valid()) co_return;
  while (!finished()) {
    bool changed = co_await done_.changed();
    if (!changed) co_return;
  }
}

bool TaskHandle::wait_for(Ms timeout) const {
  if (!done_.valid()) return true;
  return done_.wait_for([](bool done, bool alive) { return done || !alive; }, timeout);
}

asio::awaitable<void> AgentHandle::stop() && {
  return stop_handle(std::move(*this));
}

void AgentHandle::stop_blocking() && {
  AgentHandle handle = std::move(*this);
  handle.stop_tx.send(true);
  // The minute is only the length of one wait, not a limit: the loop goes on until the task has
  // ended.
  while (!handle.task.wait_for(Ms(60'000))) {
  }
}

AgentHandle start(const asio::any_io_executor& ex, AgentConfig config) {
  auto [stop_tx, stop_rx] = watch_channel<bool>(false);
  auto [state_tx, state_rx] = watch_channel<AgentState>(Connecting{});
  auto [done_tx, done_rx] = watch_channel<bool>(false);
  // The strand keeps the task's handlers from running at the same time, even when several threads
  // run `ex`.
  asio::co_spawn(
      asio::make_strand(ex),
      run_task(std::move(config), std::move(stop_rx), std::move(state_tx), std::move(done_tx)),
      detail::rethrow_unless_cancelled);
  return AgentHandle{std::move(stop_tx), std::move(state_rx), TaskHandle(std::move(done_rx))};
}

asio::awaitable<void> run(AgentConfig config, WatchReceiver<bool> stop,
                          WatchSender<AgentState> state) {
  const Durations& d = config.durations;
  Ms backoff = d.backoff_initial;
  for (;;) {
    if (stop_requested(stop)) break;
    state.send(Connecting{});
    auto result = co_await connect_once(config, stop, state);
    if (result) {
      backoff = d.backoff_initial;
      continue;
    }
    state.send(Disconnected{result.error()});
    using namespace asio::experimental::awaitable_operators;
    // Whichever finishes first cancels the other. Index 1 is the stop, so a stop request cuts the
    // pause short.
    auto paused = co_await (detail::sleep_for(backoff) || wait_stop(stop));
    if (paused.index() == 1) break;
    // With the default durations the pauses run 250, 500, 1000, 2000, 4000 and then 5000 ms, where
    // 8000 is capped.
    backoff = std::min(backoff * 2, d.backoff_max);
  }
  state.send(Stopped{});
}

asio::awaitable<Result<void>> connect_once(AgentConfig& config, const WatchReceiver<bool>& stop,
                                           WatchSender<AgentState>& state) {
  const Durations& d = config.durations;
  auto tls = sh::client_tls(config.ca_path);
  if (!tls) co_return fail(tls.error());
  auto conn = std::make_shared<TlsStream>(co_await asio::this_coro::executor, **tls);
  auto& socket = conn->next_layer();
  if (open_cloexec(socket, config.relay.protocol())) co_return fail("connect relay");

  auto connected = co_await detail::bounded(
      socket.async_connect(config.relay, as_tuple(asio::use_awaitable)), d.connect_timeout, stop);
  if (connected.how == Ended::stopped) co_return Result<void>{};
  // The order of the tests matters: `value` is read only once a stop and a timeout are ruled out.
  // The later steps follow the same pattern.
  if (connected.how == Ended::timed_out || std::get<0>(*connected.value)) {
    co_return fail("connect relay");
  }
  std::error_code ec;
  // Sends small frames at once instead of letting TCP hold them back to merge them.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return fail(sh::error_text(ec));

  auto name = sh::server_name(config.server_name);
  if (!name) co_return fail(name.error());
  // Has to come before the handshake, which works from the settings already on the native handle.
  if (auto applied = sh::apply_server_name(conn->native_handle(), *name); !applied) {
    co_return fail(applied.error());
  }
  auto shaken = co_await detail::bounded(conn->handshake(), d.handshake_timeout, stop);
  if (shaken.how == Ended::stopped) co_return Result<void>{};
  if (shaken.how == Ended::timed_out || *shaken.value) co_return fail("tls relay");

  auto greeting = co_await detail::bounded(greet(*conn, config), d.greeting_timeout, stop);
  if (greeting.how == Ended::stopped) co_return Result<void>{};
  if (greeting.how == Ended::timed_out) co_return fail("invalid relay greeting");
  auto& answer = *greeting.value;
  if (!answer) co_return fail(answer.error());
  // The read itself succeeded but brought no frame, which is a different case from the error
  // above.
  if (!*answer) co_return fail("invalid relay greeting");
  const sh::Frame& frame = **answer;
  if (const auto* rejected = frame.get_if<sh::Rejected>()) {
    co_return fail("rejected: " + rejected->reason);
  }
  const auto* ready = frame.get_if<sh::Ready>();
  if (!ready) co_return fail("invalid relay greeting");
  // `config` belongs to `run`, so the granted label outlives this attempt. A URL that yields no
  // label leaves the previous one in place.
  if (auto label = label_from_url(ready->url, config.domain)) config.label = *label;
  state.send(Connected{ready->url});
  co_return co_await run_session(std::move(conn), config, stop);
}

namespace {
asio::awaitable<void> wait_stop_value(WatchReceiver<bool> stop) {
  for (;;) {
    if (stop.borrow_and_update()) co_return;
    bool changed = co_await stop.changed();
    if (!changed) co_return;
  }
}
}  // namespace

// A plain function in front of the coroutine: see QueueSender::put.
asio::awaitable<void> wait_stop(WatchReceiver<bool> stop) {
  return wait_stop_value(std::move(stop));
}

std::optional<std::string> label_from_url(std::string_view url, std::string_view domain) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::string_view host = url.substr(0, url.find('/'));
  std::string suffix = "." + std::string(domain);
  // The length test also refuses a host that is nothing but the suffix, so the label is never
  // empty and the subtraction below cannot wrap.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return std::nullopt;
  std::string_view label = host.substr(0, host.size() - suffix.size());
  if (!is_dns_label(label)) return std::nullopt;
  return std::string(label);
}

}  // namespace ostrel_tunnel_agent
