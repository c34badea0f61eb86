/*
 * Runs a detached thread that sleeps until traffic marks the state dirty, waits for a quiet spell
 * with no active connection, and then calls malloc_trim. The object and the thread share the state
 * through a shared_ptr, so the thread may outlive the object.
 */
#include "platform/idle_trim.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

#include "platform/threads.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

IdleTrimmer::IdleTrimmer(std::chrono::milliseconds quiet) : state_(std::make_shared<State>()) {
  state_->quiet = quiet;
  platform::spawn_detached([state = state_] {
    const auto quiet = std::chrono::nanoseconds(state->quiet);
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        state->traffic.wait(lock, [&] { return state->dirty.load(); });
      }
      // Wait until `quiet` has passed since the latest touch and since the
      // latest trim, with no connection active.
      for (;;) {
        const int64_t now = now_ns();
        const auto since = std::chrono::nanoseconds(
            now - std::max(state->last_touch.load(), state->last_trim));
        if (state->active.load() == 0 && since >= quiet) break;
        // With a quiet time of 10 s and the latest touch 4 s ago, this sleeps 6 s and then checks
        // again.
        std::this_thread::sleep_for(state->active.load() == 0 ? quiet - since : quiet);
      }
      // Cleared before the trim, so that memory freed during it asks for another round.
      state->dirty.store(false);
      malloc_trim(0);
      state->last_trim = now_ns();
      state->trims.fetch_add(1);
    }
  });
}

void IdleTrimmer::touched() {
  state_->last_touch.store(now_ns());
  freed();
}

void IdleTrimmer::freed() {
  // Only the first call after a trim wakes the trimmer.
  if (!state_->dirty.exchange(true)) {
    // Taking the mutex keeps the wake-up from falling between the trimmer's check of the flag and
    // its sleep.
    std::lock_guard lock(state_->mutex);
    state_->traffic.notify_one();
  }
}

void IdleTrimmer::connection_started() {
  state_->active.fetch_add(1);
  touched();
}

void IdleTrimmer::connection_ended() {
  state_->active.fetch_sub(1);
  touched();
}

size_t IdleTrimmer::trims() const {
  return state_->trims.load();
}

}  // namespace platform
