// Gives freed heap memory back to the system once connections have stopped
// for a while, so that resident memory falls back to its idle size after a
// burst of traffic (the allocator keeps freed pages otherwise).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

class IdleTrimmer {
 public:
  /// Trims once no connection is active and none has started or ended for
  /// `quiet`, after some traffic, and at most once per `quiet`. Starts one
  /// detached thread.
  explicit IdleTrimmer(std::chrono::milliseconds quiet);
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

  /// Memory was used or freed by traffic (a request began or ended, say):
  /// a trim follows once it is quiet, without this counting as activity.
  void touched();
  /// Memory was freed beside the traffic (a connection that never carried a
  /// request ended): a trim follows once no connection is active, without
  /// waiting for quiet after this, so that such connections ending at their
  /// own deadlines one after another do not hold the trim back.
  void freed();
  /// A connection became active (it carries a request) / ended being so.
  /// Trimming waits while any is active.
  void connection_started();
  void connection_ended();
  /// How many trims have run (for tests).
  size_t trims() const;

 private:
  struct State {
    std::chrono::milliseconds quiet;
    std::atomic<size_t> active{0};
    std::atomic<bool> dirty{false};
    // When the latest touch happened, in steady-clock nanoseconds.
    std::atomic<int64_t> last_touch{0};
    // When the latest trim ended (written by the trimmer thread only).
    int64_t last_trim = 0;
    std::atomic<size_t> trims{0};
    std::mutex mutex;
    std::condition_variable traffic;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform
