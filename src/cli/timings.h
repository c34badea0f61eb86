// The launcher's waits and time-outs in one place, so tests can shrink them.
// The defaults are the values users get.
#pragma once

#include <chrono>

namespace cli {

using namespace std::chrono_literals;

struct Timings {
  /// Pause between readiness probes after starting the application.
  std::chrono::milliseconds probe_interval = 200ms;
  /// How long the application may take to answer after it was started.
  std::chrono::milliseconds launch_window = 6s;
  /// How long port detection watches the child's process tree.
  std::chrono::milliseconds detect_window = 15s;
  /// Pause between two detection passes.
  std::chrono::milliseconds detect_pass_interval = 300ms;
  /// How often supervision checks the child and the interrupted flag.
  std::chrono::milliseconds poll_period = 150ms;
  /// After the clean-up's SIGTERM, how long the child gets before its tree is
  /// sent SIGKILL (a second signal escalates at once).
  std::chrono::milliseconds kill_grace = 10s;
  /// Bounds on one local API exchange: connecting, and each write or read.
  std::chrono::milliseconds api_connect_timeout = 2s;
  std::chrono::milliseconds api_io_timeout = 5s;
  /// How long a route's old port gets to accept a connection when the
  /// launcher checks whether the server it displaced still runs.
  std::chrono::milliseconds accept_probe_timeout = 200ms;
};

}  // namespace cli
