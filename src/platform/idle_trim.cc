#include "platform/idle_trim.h"

#include <malloc.h>

#include <thread>

#include "platform/threads.h"

namespace platform {

IdleTrimmer::IdleTrimmer(std::chrono::milliseconds quiet) : state_(std::make_shared<State>()) {
  state_->quiet = quiet;
  platform::spawn_detached([state = state_] {
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        state->traffic.wait(lock, [&] { return state->dirty.load(); });
      }
      do {
        std::this_thread::sleep_for(state->quiet);
      } while (state->active.load() != 0);
      state->dirty.store(false);
      malloc_trim(0);
      state->trims.fetch_add(1);
    }
  });
}

void IdleTrimmer::touched() {
  // Only the first use after a trim wakes the trimmer.
  if (!state_->dirty.exchange(true)) {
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
}

size_t IdleTrimmer::trims() const {
  return state_->trims.load();
}

}  // namespace platform
