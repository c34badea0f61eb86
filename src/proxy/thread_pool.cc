/*
 * Runs tasks on detached threads started on demand: run hands a task to a waiting thread if one is
 * free and otherwise starts a thread, which ends after an idle timeout without work. Workers hold
 * the mutex-guarded State by shared_ptr, so it outlives the pool object while they need it.
 */
#include "proxy/thread_pool.h"

#include <limits.h>
#include <pthread.h>

#include <algorithm>

#include "platform/panic.h"

namespace proxy {
namespace {

struct WorkerStart {
  std::shared_ptr<void> state;
  Task first;
};

}  // namespace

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
  return state_->idle;
}

bool ThreadPool::run(Task body) {
  {
    std::unique_lock lock(state_->mutex);
    // Each queued task already claims one waiting thread: with 2 idle and 1 queued this task is
    // queued too, with 2 queued it gets a new thread.
    if (state_->queue.size() < state_->idle) {
      state_->queue.push_back(std::move(body));
      lock.unlock();
      state_->wake.notify_one();
      return true;
    }
    // Counted before the thread exists; a failed creation takes it back below.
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
  Task task = std::move(start->first);
  start.reset();
  for (;;) {
    platform::run_catching([&] { task(); });
    // Whatever the body owned (sockets, buffers) is released before waiting.
    task.reset();
    std::unique_lock lock(state->mutex);
    ++state->idle;
    bool woken = state->wake.wait_for(lock, state->options.idle_timeout,
                                      [&] { return !state->queue.empty(); });
    --state->idle;
    // The predicate is tested once more at the timeout, so false means an empty queue and leaving
    // strands no task.
    if (!woken) {
      --state->live;
      return nullptr;
    }
    task = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

}  // namespace proxy
