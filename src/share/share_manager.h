// Public shares: each makes one route reachable at
// "https://<label>.<share domain>". A share is a capture forwarder (a
// loopback listener that forwards to the route's port and records the traffic
// under the route's name) and a tunnel agent that carries the relay's streams
// to that forwarder. The relay picks the label when a share starts.
//
// The manager owns its Asio run time: a few event loops, one thread each.
// A share's agent runs on one loop, so its strand never moves between
// threads (a strand over a multi-threaded run time hands every step to
// another thread: futex wake-ups and task switches for each frame); shares
// are spread over the loops. Its blocking operations (`start_share`,
// `stop_share`, the wake watcher's re-establishing) drive work on that run
// time from the calling thread and must never be called from one of its
// threads.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "deployment.h"
#include "platform/guarded.h"
#include "proxy/capture_forwarder.h"
#include "proxy/traffic_log.h"

namespace share {

class SpillWarnings;

namespace ag = ostrel_tunnel_agent;
using Ms = std::chrono::milliseconds;

/// Starts the capture forwarder of a share: a listener that forwards to
/// 127.0.0.1:`target_port` and records under `route_name`.
using ForwarderStarter = std::function<tl::expected<proxy::CaptureForwarder, std::string>(
    uint16_t target_port, const std::string& route_name, std::shared_ptr<proxy::TrafficLog> log)>;

/// The relay's endpoints and the waits of this module. Defaults: the values
/// of the deployment, the compiled-in public roots (OSTREL_CA_BUNDLE) and
/// the designed durations.
struct ShareSettings {
  /// "address:port" (IPv6 in brackets), parsed at each use.
  std::string relay_address{deployment::kRelayAddress};
  std::string server_name{deployment::kRelayServerName};
  std::string domain{deployment::kShareDomain};
  /// PEM trust anchors for the relay; none: the compiled-in public roots.
  std::optional<std::string> ca_path;
  ag::Durations agent{};
  /// How long a new share waits for the relay to grant its URL.
  Ms connect_wait{5000};
  /// How long a stop waits for an agent's task to end before it lets go.
  Ms stop_wait{10000};
  /// Event loops of the run time, one thread each.
  size_t threads = 0;  // 0: one for every two cores, between 1 and 4
  /// The open-file limit that bounds the public streams of all shares
  /// together (see `affordable_streams`); 0: the process's soft limit,
  /// read when the manager is built.
  uint64_t open_files = 0;
  /// Where what a visitor sends waits on disk once more than a stream's
  /// memory bound waits for its development server (one unlinked file per
  /// such stream); empty: `spill_dir_for` the user's environment, read
  /// when the manager is built.
  std::string spill_dir;
  /// What all shares together may hold there; past it the stream holding
  /// the most is reset.
  uint64_t spill_limit = uint64_t{1} << 30;
  /// Free space that spilling leaves on that file system at the least; a
  /// write that would take more resets its stream, as a full disk does.
  uint64_t spill_floor = uint64_t{1} << 30;
  /// A stream reset for want of room on disk is logged at WARN with its
  /// cause, one line per cause at most this often (SpillWarnings).
  Ms spill_warning_every{60000};
};

/// The spill directory for the environment's XDG_CACHE_HOME, HOME and
/// TMPDIR (unset or empty: none) and the user id:
/// "$XDG_CACHE_HOME/kestrav/spill" when that is an absolute path, else
/// "$HOME/.cache/kestrav/spill", else "$TMPDIR/kestrav-<uid>-spill" (TMPDIR
/// absolute, otherwise /tmp): the user's cache, on disk, rather than a
/// temporary directory that may live in memory.
std::string spill_dir_for(std::string_view xdg_cache_home, std::string_view home,
                          std::string_view tmpdir, unsigned uid);

/// Public streams that all shares together may hold under an open-file
/// limit of `open_files`: half of the limit at 8 descriptors a stream (the
/// agent's local connection, the forwarder's two connections, a kernel
/// pipe each way and the stream's spill file), so that the other half
/// stays with the proxy and the rest of the process; at least 1.
size_t affordable_streams(uint64_t open_files);

/// One active share. Destroying it stops nothing: whoever takes it out of
/// the manager stops its agent and its forwarder.
struct ShareEntry {
  std::string label;
  ag::AgentHandle agent;
  proxy::CaptureForwarder forwarder;
  /// The event loop that its agent and watch task run on.
  asio::any_io_executor loop;
};

class ShareManager {
 public:
  ShareManager(ShareSettings settings, ForwarderStarter start_forwarder);
  /// Stops every share, then the run time. (The application's manager lives
  /// as long as the process.)
  ~ShareManager();
  ShareManager(const ShareManager&) = delete;
  ShareManager& operator=(const ShareManager&) = delete;

  const ShareSettings& settings() const { return settings_; }
  /// "https://" + label + "." + the share domain.
  std::string public_url(std::string_view label) const;

  /// The route names of every share (a snapshot).
  std::vector<std::string> route_names();

  /// Replaces the agent of `route`'s share by a new one with the same label,
  /// `token` and the same forwarder; the old agent is stopped first. Returns
  /// false when the route has no share, or when it was stopped or started
  /// anew meanwhile (see `put_back`).
  bool reestablish(const std::string& route, const std::string& token,
                   const asio::ip::tcp::endpoint& relay);
  /// The first half of `reestablish`: takes the share out of the table.
  std::optional<ShareEntry> take_for_reestablish(const std::string& route);
  /// The second half: stops the old agent, then puts the share back with a
  /// new one, unless a stop of the route came meanwhile (the share stays
  /// stopped) or a start did (that share stays); the old forwarder is then
  /// stopped. Returns whether the share was put back.
  bool put_back(const std::string& route, ShareEntry old, const std::string& token,
                const asio::ip::tcp::endpoint& relay);

  friend std::string start_share(ShareManager& manager, const std::string& route, uint16_t port,
                                 std::shared_ptr<proxy::TrafficLog> traffic,
                                 const std::string& token);
  friend std::vector<std::pair<std::string, std::string>> shares(ShareManager& manager);
  friend bool stop_share(ShareManager& manager, const std::string& route);

 private:
  struct Table {
    std::map<std::string, ShareEntry> entries;
    // Routes whose agent the wake watcher is replacing, and those of them
    // that a stop asked for meanwhile.
    std::set<std::string> reestablishing;
    std::set<std::string> stopped_while_reestablishing;
  };

  ag::AgentConfig agent_config(std::string label, std::string token,
                               const asio::ip::tcp::endpoint& relay, uint16_t local_port) const;
  /// Asks the agent to stop and waits (bounded) for its task to end.
  void stop_agent(ag::AgentHandle agent) const;
  /// Runs `work` on `loop` and blocks the calling thread for its result.
  template <typename T>
  T drive(const asio::any_io_executor& loop, asio::awaitable<T> work);
  void check_outside_runtime() const;

  // One event loop and the thread that runs it.
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::thread thread;
  };
  /// The loop for a new agent or watch task, taking turns.
  asio::any_io_executor next_loop();

  ShareSettings settings_;
  ForwarderStarter start_forwarder_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // Stream places and room on disk that every share's agent takes from.
  std::shared_ptr<ag::StreamSlots> stream_slots_;
  std::shared_ptr<ag::SpillBudget> spill_budget_;
  // The open-file limit the bounds come from, and the log's word on
  // streams reset or refused for want of room.
  uint64_t open_files_ = 0;
  std::shared_ptr<SpillWarnings> warnings_;
  std::atomic<size_t> turn_{0};
  platform::Guarded<Table> table_{"share state"};
};

/// The manager of the process: deployment settings, with `start_forwarder`.
std::shared_ptr<ShareManager> share_manager(ForwarderStarter start_forwarder,
                                            ShareSettings settings = {});

/// Starts a share of `route` (its development server on `port`) with the
/// relay access token, waiting up to `connect_wait` for the relay's URL.
/// Returns the public URL, that of the existing share when the route is
/// already shared, or empty text on failure (logged; nothing stays running).
std::string start_share(ShareManager& manager, const std::string& route, uint16_t port,
                        std::shared_ptr<proxy::TrafficLog> traffic, const std::string& token);

/// (route name, public URL) of every share, ordered by route name.
std::vector<std::pair<std::string, std::string>> shares(ShareManager& manager);

/// Stops `route`'s share (its agent, then its forwarder) and forgets it;
/// nothing when there is none. A share that the wake watcher is
/// re-establishing stays stopped. Returns whether there was one.
bool stop_share(ShareManager& manager, const std::string& route);

/// `stop_share` for a route that has left the route table, so that nothing
/// public is left without a card to stop it from.
void stop_share_of_removed_route(ShareManager& manager, const std::string& route);

/// Waits up to `limit` for the agent's first state other than Connecting:
/// the granted URL, or "agent stopped before connecting", "agent state
/// closed before connecting", "timed out waiting for relay URL", or the
/// Disconnected text.
asio::awaitable<tl::expected<std::string, std::string>> wait_for_agent_connected(
    ag::WatchReceiver<ag::AgentState> state, Ms limit);

/// Spawns a task on `loop` (one of the manager's) that logs each new
/// disconnection text of the agent once; it ends with the agent.
void watch_agent_state(ShareManager& manager, const asio::any_io_executor& loop, std::string route,
                       std::string label, ag::WatchReceiver<ag::AgentState> state);

/// Logs WARN "share relay disconnected route=<route> public_url=<url>:
/// <message>" for a Disconnected state whose text differs from `last`, and
/// remembers it in `last`.
void log_agent_disconnect(std::string_view route, std::string_view public_url,
                          std::optional<std::string>& last, const ag::AgentState& state);

/// The relay address "ip:port" ("[ip6]:port"). Error: "invalid socket
/// address syntax".
tl::expected<asio::ip::tcp::endpoint, std::string> parse_relay_address(std::string_view text);

/// The label of a granted URL "https://<label>.<domain>" when it is exactly
/// that and the label is one DNS label (letters, digits, inner hyphens, at
/// most 63 characters); none otherwise.
std::optional<std::string> label_of_granted_url(std::string_view url, std::string_view domain);

}  // namespace share
