// The wake watcher: notices that the machine woke from sleep (the wall clock
// moved more than a tick's gap during one tick) and at once re-establishes
// every public share with a fresh relay access token and the label it has,
// so public URLs stay the same. It runs on one plain thread for the life of
// the process.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "auth/auth_manager.h"
#include "share/share_manager.h"

namespace share {

struct WakeTimings {
  Ms tick{5000};
  /// A tick whose wall-clock length exceeds this is a wake.
  Ms gap{12000};
  /// Pauses between token attempts while the backend is unavailable.
  Ms backoff_initial{250};
  Ms backoff_max{5000};
  int max_retries = 8;
};

/// The wall clock and sleeping, apart so that tests can make time jump.
class WakeClock {
 public:
  virtual ~WakeClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleep_for(Ms duration) = 0;
};

class SystemWakeClock : public WakeClock {
 public:
  std::chrono::system_clock::time_point now() override;
  void sleep_for(Ms duration) override;
};

struct WakeOptions {
  WakeTimings timings;
  std::shared_ptr<WakeClock> clock;  // none: the system clock
  /// The application never stops the watcher; tests do.
  std::stop_token stop;
};

/// Whether a tick that began at `before` and ended at `after` (wall clock)
/// spans a wake: more than `gap`; a clock set back never is.
bool is_wake(std::chrono::system_clock::time_point before,
             std::chrono::system_clock::time_point after, Ms gap);

/// One wake cycle: a token (retried with back-off while the backend is
/// unavailable; otherwise WARN "wake share reconnect skipped: auth
/// status=<code>"), then every share re-established.
void wake_cycle(auth::AuthManager& auth, ShareManager& shares, const WakeTimings& timings,
                WakeClock& clock);

/// Ticks and wake cycles until `options.stop` is requested (never, in the
/// application).
void wake_watcher(std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<ShareManager> shares,
                  WakeOptions options = {});

/// Starts `wake_watcher` on a detached thread; panics when the thread cannot
/// be started.
void start_wake_watcher(std::shared_ptr<auth::AuthManager> auth,
                        std::shared_ptr<ShareManager> shares);

}  // namespace share
