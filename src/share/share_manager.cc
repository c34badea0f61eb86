/*
 * Publishes local routes through a relay: each share pairs an agent, running on one of a few event
 * loops, with a capture forwarder it connects to on loopback. start_share launches both, waits for
 * the granted URL and lists the share in the locked table; stop_share and the destructor take
 * entries out and stop both halves. reestablish replaces only the agent, keeping label, forwarder
 * and loop. Callers block on work done by the loops, so these calls must come from other threads.
 * All agents draw on one set of stream slots and one spill budget.
 */
#include "share/share_manager.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <limits>

#include "logging/log.h"
#include "platform/panic.h"
#include "platform/text.h"
#include "share/spill_warnings.h"

namespace share {

using logging::LogLevel;

namespace {

// Accepts one label of 1 to 63 letters, digits and inner hyphens. A dot fails, so a name of
// several levels is not a label.
bool is_dns_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Descriptors of one public stream at most: the agent's local connection,
// the forwarder's two connections, a kernel pipe each way (two each) and,
// once it has spilled, its file, kept for the rest of its life. And the
// share of the open-file limit that public streams may take.
constexpr uint64_t kStreamDescriptors = 8;
constexpr uint64_t kStreamShareOfFiles = 2;  // one half

// Returns 0 when the limit can't be read, which affordable_streams turns into a single stream.
uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : limit.rlim_cur;
}

// Half the hardware threads, kept within 1 to 4: 6 give 3 loops, 16 give 4, and an unknown count,
// reported as 0, gives 1.
size_t default_loops() {
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

// Follows the agent's state until it settles: connected yields the URL, while the first disconnect
// or a stop ends the wait with an error instead of waiting for another attempt.
asio::awaitable<tl::expected<std::string, std::string>> wait_connected(
    ag::WatchReceiver<ag::AgentState> state, Ms limit) {
  using namespace asio::experimental::awaitable_operators;
  using asio::experimental::as_tuple;
  // Armed once, outside the loop, so state changes along the way don't extend the limit.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  for (;;) {
    // The state is examined before the first wait, so an agent that is already connected returns
    // at once.
    ag::AgentState now = state.borrow_and_update();
    if (auto* c = std::get_if<ag::Connected>(&now)) co_return c->url;
    if (auto* d = std::get_if<ag::Disconnected>(&now)) co_return tl::unexpected(d->error);
    if (std::holds_alternative<ag::Stopped>(now)) {
      co_return tl::unexpected<std::string>("agent stopped before connecting");
    }
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto changed = state.changed();
    auto expired = deadline.async_wait(as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(changed) || std::move(expired));
    // The index tells which wait finished first: 0 is the state change, 1 the timer.
    if (first.index() == 1)
      co_return tl::unexpected<std::string>("timed out waiting for relay URL");
    if (!std::get<0>(first))
      co_return tl::unexpected<std::string>("agent state closed before connecting");
  }
}

// Runs until the state's sender is gone, then ends by itself. It owns its strings and the last
// logged error, and uses neither the manager nor its table.
asio::awaitable<void> watch(std::string route, std::string url,
                            ag::WatchReceiver<ag::AgentState> state) {
  std::optional<std::string> last;
  // Logs a disconnect that came before the watcher began to run, which waiting first could miss.
  log_agent_disconnect(route, url, last, state.borrow_and_update());
  for (;;) {
    bool changed = co_await state.changed();
    if (!changed) break;
    log_agent_disconnect(route, url, last, state.borrow_and_update());
  }
}

}  // namespace

// Takes a numeric IP address and a port from 0 to 65535; host names are refused, since nothing
// here resolves them. Every failure gives the same message.
tl::expected<asio::ip::tcp::endpoint, std::string> parse_relay_address(std::string_view text) {
  const std::string invalid = "invalid socket address syntax";
  // The last colon is the one before the port, as an IPv6 host contains colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return tl::unexpected(invalid);
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned long long number = 0;
  if (port.starts_with('+') || !platform::parse_decimal_u64(port, number) || number > 65535) {
    return tl::unexpected(invalid);
  }
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  // Brackets must go with IPv6 and only with it: a bare IPv6 host would be ambiguous with its
  // port, and a bracketed IPv4 host is refused as well.
  if (ec || address.is_v6() != bracketed) return tl::unexpected(invalid);
  return asio::ip::tcp::endpoint(address, static_cast<uint16_t>(number));
}

// Extracts the label the relay chose, or nothing if the URL is not exactly one label under the
// domain. With domain "share.test", the rest "abc.share.test" has 14 characters and the suffix 11,
// leaving "abc". A port or path after the domain fails the suffix test.
std::optional<std::string> label_of_granted_url(std::string_view url, std::string_view domain) {
  if (!url.starts_with("https://")) return std::nullopt;
  std::string_view rest = url.substr(8);
  std::string suffix = "." + std::string(domain);
  // Equal sizes would mean an empty label, so they are refused too.
  if (rest.size() <= suffix.size() || !rest.ends_with(suffix)) return std::nullopt;
  std::string_view label = rest.substr(0, rest.size() - suffix.size());
  if (!is_dns_label(label)) return std::nullopt;
  return std::string(label);
}

// Picks the first usable base: the XDG cache directory if absolute, then the home directory, then
// the temporary one. The last may be common to several users, so the uid in the name keeps their
// directories apart.
std::string spill_dir_for(std::string_view xdg_cache_home, std::string_view home,
                          std::string_view tmpdir, unsigned uid) {
  if (xdg_cache_home.starts_with('/')) return std::string(xdg_cache_home) + "/kestrav/spill";
  if (!home.empty()) return std::string(home) + "/.cache/kestrav/spill";
  const std::string_view tmp = tmpdir.starts_with('/') ? tmpdir : "/tmp";
  return fmt::format("{}/kestrav-{}-spill", tmp, uid);
}

// Example: 1024 open files give 1024 / 2 / 8 = 64 streams. Below 16 the division gives 0, and the
// lower bound still allows one.
size_t affordable_streams(uint64_t open_files) {
  const uint64_t streams = open_files / kStreamShareOfFiles / kStreamDescriptors;
  return static_cast<size_t>(
      std::clamp<uint64_t>(streams, 1, std::numeric_limits<uint32_t>::max()));
}

ShareManager::ShareManager(ShareSettings settings, ForwarderStarter start_forwarder)
    : settings_(std::move(settings)), start_forwarder_(std::move(start_forwarder)) {
  // A zero setting means the process's own limit is used.
  const uint64_t files = settings_.open_files ? settings_.open_files : open_file_limit();
  open_files_ = files;
  stream_slots_ = std::make_shared<ag::StreamSlots>(affordable_streams(files));
  logging::log(LogLevel::Info,
               fmt::format("kestrav share: {} public streams at most (open-file limit {})",
                           stream_slots_->capacity(), files));
  if (settings_.spill_dir.empty()) {
    auto env = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string_view(value ? value : "");
    };
    settings_.spill_dir =
        spill_dir_for(env("XDG_CACHE_HOME"), env("HOME"), env("TMPDIR"), ::getuid());
  }
  auto warnings =
      std::make_shared<SpillWarnings>(settings_.spill_dir, settings_.spill_limit,
                                      settings_.spill_floor, settings_.spill_warning_every);
  // Shared by the spill callback below and the refusal callback of each agent. They hold it by
  // shared_ptr, so they don't depend on the manager's lifetime.
  warnings_ = warnings;
  spill_budget_ = std::make_shared<ag::SpillBudget>(
      settings_.spill_dir, settings_.spill_limit, settings_.spill_floor,
      [warnings](ag::SpillCause cause, const std::string& detail) {
        auto line = warnings->line(cause, detail, SpillWarnings::Clock::now());
        if (line) logging::log(LogLevel::Warn, *line);
      });
  logging::log(
      LogLevel::Info,
      fmt::format("kestrav share: visitors' data past memory waits in {} ({} MiB at "
                  "most, {} MiB left free)",
                  settings_.spill_dir, settings_.spill_limit >> 20, settings_.spill_floor >> 20));
  const size_t n = settings_.threads ? settings_.threads : default_loops();
  for (size_t i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    // The pointer to io stays valid when the unique_ptr moves into loops_, because the Loop itself
    // stays where it was allocated.
    loop->thread = std::thread([io = &loop->io] {
      // A panic inside a task is reported; the loop then goes on serving.
      while (!platform::run_catching([io] { io->run(); })) {
      }
    });
    // Linux limits a thread name to 15 characters; this one has 13.
    pthread_setname_np(loop->thread.native_handle(), "kestrav-share");
    loops_.push_back(std::move(loop));
  }
}

// Stops the shares while the loops still run, because the agents' tasks need them to finish. Only
// then are the loops ended and joined.
ShareManager::~ShareManager() {
  std::map<std::string, ShareEntry> entries;
  table_.try_with([&](Table& t) { entries.swap(t.entries); });
  for (auto& [route, entry] : entries) {
    stop_agent(std::move(entry.agent));
    entry.forwarder.stop();
  }
  for (auto& loop : loops_) {
    loop->work.reset();
    // Watchers may still be waiting; stop makes run return without waiting for them, so the join
    // can finish.
    loop->io.stop();
    loop->thread.join();
  }
}

std::shared_ptr<ShareManager> share_manager(ForwarderStarter start_forwarder,
                                            ShareSettings settings) {
  return std::make_shared<ShareManager>(std::move(settings), std::move(start_forwarder));
}

std::string ShareManager::public_url(std::string_view label) const {
  return "https://" + std::string(label) + "." + settings_.domain;
}

// start_share passes an empty label and learns the real one from the granted URL; put_back passes
// the label the share already has.
ag::AgentConfig ShareManager::agent_config(std::string label, std::string token,
                                           const asio::ip::tcp::endpoint& relay,
                                           uint16_t local_port) const {
  ag::AgentConfig config;
  config.server_name = settings_.server_name;
  config.ca_path = settings_.ca_path;
  config.domain = settings_.domain;
  config.label = std::move(label);
  config.token = std::move(token);
  config.relay = relay;
  config.local = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), local_port);
  config.durations = settings_.agent;
  // An agent may not promise more streams than all shares have together: with 64 shared slots, a
  // higher limit of its own drops to 64.
  config.max_streams = std::min(config.max_streams, stream_slots_->capacity());
  config.shared_slots = stream_slots_;
  // Captures copies, not the manager, so the callback stays valid on its own. The bound reported
  // is the one that was hit: the agent's streams, the shared slots or, for other reasons, the
  // open-file limit.
  config.refused = [warnings = warnings_, streams = config.max_streams,
                    shared = stream_slots_->capacity(),
                    files = open_files_](ag::StreamRefusal why, const std::string& detail) {
    const uint64_t bound = why == ag::StreamRefusal::kStreams ? streams
                           : why == ag::StreamRefusal::kSlots ? shared
                                                              : files;
    auto line = warnings->refused_line(why, bound, detail, SpillWarnings::Clock::now());
    if (line) logging::log(LogLevel::Warn, *line);
  };
  config.spill = spill_budget_;
  return config;
}

// A loop thread that blocked on its own loop would wait for work only it can run, so this panics
// instead of hanging.
void ShareManager::check_outside_runtime() const {
  for (const auto& loop : loops_) {
    if (loop->io.get_executor().running_in_this_thread()) {
      platform::panic("share manager driven from its own run time");
    }
  }
}

// Deals the loops out in turn: with three loops, the fourth call gets the same one as the first.
asio::any_io_executor ShareManager::next_loop() {
  return loops_[turn_++ % loops_.size()]->io.get_executor();
}

// Can block for up to stop_wait, so its callers do this with the table unlocked.
void ShareManager::stop_agent(ag::AgentHandle agent) const {
  check_outside_runtime();
  agent.stop_tx.send(true);
  // The agent notices a stop at every step, so this wait is short; should it
  // not be, the handle is dropped (which also asks the task to stop) rather
  // than holding the caller.
  agent.task.wait_for(settings_.stop_wait);
}

// Runs a coroutine on the loop and blocks the calling thread for its result; an exception thrown
// in it is rethrown here.
template <typename T>
T ShareManager::drive(const asio::any_io_executor& loop, asio::awaitable<T> work) {
  check_outside_runtime();
  return asio::co_spawn(loop, std::move(work), asio::use_future).get();
}

std::vector<std::string> ShareManager::route_names() {
  std::vector<std::string> names;
  auto table = table_.lock();
  for (const auto& [route, entry] : table->entries) names.push_back(route);
  return names;
}

asio::awaitable<tl::expected<std::string, std::string>> wait_for_agent_connected(
    ag::WatchReceiver<ag::AgentState> state, Ms limit) {
  return wait_connected(std::move(state), limit);
}

void watch_agent_state(ShareManager& manager, const asio::any_io_executor& loop, std::string route,
                       std::string label, ag::WatchReceiver<ag::AgentState> state) {
  // Built here so that the coroutine carries its own copy and needs no reference to the manager.
  std::string url = manager.public_url(label);
  asio::co_spawn(loop, watch(std::move(route), std::move(url), std::move(state)), asio::detached);
}

// Logs a disconnect unless its error equals the last one logged: errors A, A, B, A give three
// lines. Other states leave `last` alone, so a reconnect does not reset it.
void log_agent_disconnect(std::string_view route, std::string_view public_url,
                          std::optional<std::string>& last, const ag::AgentState& state) {
  const auto* d = std::get_if<ag::Disconnected>(&state);
  if (!d || (last && *last == d->error)) return;
  logging::log(LogLevel::Warn, fmt::format("share relay disconnected route={} public_url={}: {}",
                                           route, public_url, d->error));
  last = d->error;
}

// Returns the public URL, or an empty string on failure, with the reason logged. A route already
// shared gets its present URL, and its port, traffic log and token arguments go unused.
std::string start_share(ShareManager& m, const std::string& route, uint16_t port,
                        std::shared_ptr<proxy::TrafficLog> traffic, const std::string& token) {
  m.check_outside_runtime();
  {
    // Answers for a listed share before the relay address is looked at. The lock is then released,
    // so the check is repeated below under the lock that covers the start.
    auto table = m.table_.lock();
    if (auto it = table->entries.find(route); it != table->entries.end()) {
      return m.public_url(it->second.label);
    }
  }
  auto relay = parse_relay_address(m.settings_.relay_address);
  if (!relay) {
    logging::log(LogLevel::Error, "share relay address invalid: " + relay.error());
    return "";
  }

  // What a failed start leaves to stop once the table is unlocked.
  std::optional<std::pair<ag::AgentHandle, proxy::CaptureForwarder>> failed;
  std::string url;
  {
    // Held through the wait, so two starts of one route never both share it.
    auto table = m.table_.lock();
    if (auto it = table->entries.find(route); it != table->entries.end()) {
      return m.public_url(it->second.label);
    }
    auto forwarder = m.start_forwarder_(port, route, std::move(traffic));
    if (!forwarder) {
      logging::log(LogLevel::Warn, "share capture forwarder failed: " + forwarder.error());
      return "";
    }
    logging::log(LogLevel::Info, "kestrav share: requesting relay URL for " + route);
    // The agent, the wait and the watcher share this loop, and the entry keeps it so that a
    // replacement agent runs there too.
    auto loop = m.next_loop();
    auto agent = ag::start(loop, m.agent_config("", token, *relay, forwarder->port()));
    // Blocks with the table locked, so nothing this wait depends on may take the table lock on a
    // loop, or neither side would go on.
    auto granted =
        m.drive(loop, wait_for_agent_connected(agent.state_rx, m.settings_.connect_wait));
    std::optional<std::string> label;
    if (!granted) {
      logging::log(LogLevel::Warn, fmt::format("share relay connection failed route={}: {}", route,
                                               granted.error()));
    } else if (label = label_of_granted_url(*granted, m.settings_.domain); !label) {
      logging::log(LogLevel::Warn,
                   fmt::format("share relay returned invalid URL route={}: {}", route, *granted));
    }
    if (!label) {
      // Only moved aside here: stopping the agent can wait, and that would keep the table locked
      // for longer.
      failed.emplace(std::move(agent), *forwarder);
    } else {
      // Must come before the agent is moved into the entry, as it reads the agent's state
      // receiver.
      watch_agent_state(m, loop, route, *label, agent.state_rx);
      url = m.public_url(*label);
      table->entries.emplace(route, ShareEntry{*label, std::move(agent), *forwarder, loop});
    }
  }
  if (failed) {
    m.stop_agent(std::move(failed->first));
    failed->second.stop();
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> shares(ShareManager& m) {
  std::vector<std::pair<std::string, std::string>> out;
  auto table = m.table_.lock();
  for (const auto& [route, entry] : table->entries) {
    out.emplace_back(route, m.public_url(entry.label));
  }
  return out;
}

// Returns true if a share was stopped or one being re-established was marked to stay down, false
// if the route had neither.
bool stop_share(ShareManager& m, const std::string& route) {
  std::optional<ShareEntry> entry;
  bool held_by_watcher = false;
  {
    auto table = m.table_.lock();
    // While the wake watcher replaces the route's agent, its old share must
    // not come back, whether or not a newer start of the route is listed.
    if (table->reestablishing.count(route)) {
      // put_back reads and clears this mark.
      table->stopped_while_reestablishing.insert(route);
      held_by_watcher = true;
    }
    auto it = table->entries.find(route);
    if (it == table->entries.end()) return held_by_watcher;
    // Taken out under the lock, so just one caller gets to stop it; the slow part follows
    // unlocked.
    entry.emplace(std::move(it->second));
    table->entries.erase(it);
  }
  // The agent goes first, since it connects to the forwarder's port.
  m.stop_agent(std::move(entry->agent));
  entry->forwarder.stop();
  return true;
}

void stop_share_of_removed_route(ShareManager& manager, const std::string& route) {
  if (stop_share(manager, route)) {
    logging::log(LogLevel::Info, "kestrav share: route removed - stopped its share " + route);
  }
}

// False if the route was not listed, or if a stop or a newer start came in between. True means the
// new agent was started, not that it has connected.
bool ShareManager::reestablish(const std::string& route, const std::string& token,
                               const asio::ip::tcp::endpoint& relay) {
  auto old = take_for_reestablish(route);
  return old && put_back(route, std::move(*old), token, relay);
}

// Removes the entry and marks the route in one locked step, so a stop can't fall between them.
// Each successful take needs a put_back, which clears the mark; until then stop_share reports true
// for this route.
std::optional<ShareEntry> ShareManager::take_for_reestablish(const std::string& route) {
  auto table = table_.lock();
  auto it = table->entries.find(route);
  if (it == table->entries.end()) return std::nullopt;
  std::optional<ShareEntry> old(std::move(it->second));
  table->entries.erase(it);
  table->reestablishing.insert(route);
  return old;
}

bool ShareManager::put_back(const std::string& route, ShareEntry old, const std::string& token,
                            const asio::ip::tcp::endpoint& relay) {
  // Waits for the old agent before another starts with the same label. Only the agent is moved
  // from, so the label, forwarder and loop in `old` remain usable.
  stop_agent(std::move(old.agent));
  ag::AgentConfig config = agent_config(old.label, token, relay, old.forwarder.port());
  bool placed = false;
  {
    auto table = table_.lock();
    // Both marks are cleared in the same locked section that decides and lists, so a later stop
    // finds either the mark or the entry.
    table->reestablishing.erase(route);
    bool stopped = table->stopped_while_reestablishing.erase(route) > 0;
    // If the route was stopped and started again meanwhile, the newer share stays listed and the
    // old one is dropped.
    if (!stopped && !table->entries.count(route)) {
      auto agent = ag::start(old.loop, std::move(config));
      watch_agent_state(*this, old.loop, route, old.label, agent.state_rx);
      table->entries.emplace(route,
                             ShareEntry{old.label, std::move(agent), old.forwarder, old.loop});
      placed = true;
    }
  }
  // When placed, the new entry goes on using this forwarder, so it is stopped only if the share
  // did not come back.
  if (!placed) old.forwarder.stop();
  return placed;
}

}  // namespace share
