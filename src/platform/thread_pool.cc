#include "platform/thread_pool.h"

#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "platform/panic.h"

namespace platform {
namespace {

// A one-shot wake-up signal for one thread, on a bare futex: the waker
// makes one system call and the woken thread none beyond its wait.
class Parker {
 public:
  void unpark() {
    token_.store(1, std::memory_order_release);
    syscall(SYS_futex, &token_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  /// True when woken; false when `timeout` passed first.
  bool park_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (token_.exchange(0, std::memory_order_acquire) == 1) return true;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      syscall(SYS_futex, &token_, FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
    }
  }

  void park() {
    while (token_.exchange(0, std::memory_order_acquire) != 1) {
      syscall(SYS_futex, &token_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<uint32_t> token_{0};
};

struct WorkerStart {
  std::shared_ptr<void> state;
  Task first;
};

}  // namespace

struct ThreadPool::Worker {
  Parker parker;
  Task task;  // handed over under the state's mutex
};

ThreadPool::ThreadPool(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
}

ThreadPool& ThreadPool::shared() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* pool = new ThreadPool(Options{});
  return *pool;
}

size_t ThreadPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

size_t ThreadPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

bool ThreadPool::run(Task body) {
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->idle.empty()) {
      Worker* w = state_->idle.back();
      state_->idle.pop_back();
      w->task = std::move(body);
      lock.unlock();
      w->parker.unpark();
      return true;
    }
    ++state_->live;
  }
  auto* start = new WorkerStart{state_, std::move(body)};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setstacksize(&attr,
                              std::max<size_t>(state_->options.stack_bytes, PTHREAD_STACK_MIN));
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    rc = pthread_create(&t, &attr, &ThreadPool::worker, start);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete start;
    std::lock_guard lock(state_->mutex);
    --state_->live;
    return false;
  }
  return true;
}

void* ThreadPool::worker(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  auto state = std::static_pointer_cast<State>(start->state);
  Worker self;
  self.task = std::move(start->first);
  start.reset();
  for (;;) {
    platform::run_catching([&] { self.task(); });
    // Whatever the body owned (sockets, buffers) is released before waiting.
    self.task.reset();
    {
      std::lock_guard lock(state->mutex);
      state->idle.push_back(&self);
    }
    if (!self.parker.park_for(state->options.idle_timeout)) {
      std::unique_lock lock(state->mutex);
      auto it = std::find(state->idle.begin(), state->idle.end(), &self);
      if (it != state->idle.end()) {
        state->idle.erase(it);
        --state->live;
        return nullptr;
      }
      // A body was handed over just as the wait ended; its wake-up follows.
      lock.unlock();
      self.parker.park();
    }
  }
}

}  // namespace platform
