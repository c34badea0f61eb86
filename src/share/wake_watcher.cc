/*
 * Detects a sleep of the machine by comparing wall-clock readings around one tick, then replaces
 * the agents of all shares on the same thread. A cycle runs between two measured ticks, so the
 * time it takes is not itself mistaken for a wake.
 */
#include "share/wake_watcher.h"

#include <thread>

#include "logging/log.h"
#include "platform/panic.h"
#include "platform/threads.h"

namespace share {

using logging::LogLevel;

std::chrono::system_clock::time_point SystemWakeClock::now() {
  // The wall clock moves on during suspend, whereas Linux's steady clock stands still and would
  // hide it.
  return std::chrono::system_clock::now();
}

void SystemWakeClock::sleep_for(Ms duration) {
  std::this_thread::sleep_for(duration);
}

bool is_wake(std::chrono::system_clock::time_point before,
             std::chrono::system_clock::time_point after, Ms gap) {
  // With a gap of 12 s, a tick of exactly 12 s is no wake.
  return after > before && after - before > gap;
}

void wake_cycle(auth::AuthManager& auth, ShareManager& manager, const WakeTimings& timings,
                WakeClock& clock) {
  logging::log(LogLevel::Info, "kestrav: wake detected - re-establishing shares");
  auto token = auth.relay_token();
  Ms backoff = timings.backoff_initial;
  // Only an unavailable backend is retried; other errors end the loop at once. The default pauses
  // are 250, 500, 1000, 2000, 4000 and three times 5000 ms, 22.75 s in all.
  for (int retries = 0; !token && token.error().code == auth::kVerificationUnavailable &&
                        retries < timings.max_retries;
       ++retries) {
    clock.sleep_for(backoff);
    backoff = std::min(backoff * 2, timings.backoff_max);
    token = auth.relay_token();
  }
  if (!token) {
    logging::log(LogLevel::Warn, "wake share reconnect skipped: auth status=" + token.error().code);
    return;
  }
  std::vector<std::string> routes = manager.route_names();
  if (routes.empty()) return;
  auto relay = parse_relay_address(manager.settings().relay_address);
  if (!relay) return;
  for (const std::string& route : routes) {
    // The names are a snapshot: a share stopped since then yields false and is passed over.
    if (manager.reestablish(route, *token, *relay)) {
      logging::log(LogLevel::Info, "kestrav: re-established share (same URL) for " + route);
    }
  }
}

void wake_watcher(std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<ShareManager> shares,
                  WakeOptions options) {
  std::shared_ptr<WakeClock> clock =
      options.clock ? options.clock : std::make_shared<SystemWakeClock>();
  // A stop request takes effect only after the current sleep and any cycle that follows it.
  while (!options.stop.stop_requested()) {
    auto before = clock->now();
    clock->sleep_for(options.timings.tick);
    if (is_wake(before, clock->now(), options.timings.gap)) {
      wake_cycle(*auth, *shares, options.timings, *clock);
    }
  }
}

void start_wake_watcher(std::shared_ptr<auth::AuthManager> auth,
                        std::shared_ptr<ShareManager> shares) {
  bool started = platform::spawn_detached(
      [auth = std::move(auth), shares = std::move(shares)] { wake_watcher(auth, shares); });
  if (!started) platform::panic("could not start the wake watcher thread");
}

}  // namespace share
