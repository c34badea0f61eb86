// A plain epoll event loop for one thread: descriptors registered once and
// reported edge- or level-triggered as their owner asks, tasks posted from
// other threads, and timers. Small on purpose: each wake-up costs one
// epoll_wait and nothing else.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/net.h"

namespace platform {

/// Receives the events of a registered descriptor.
class EventHandler {
 public:
  /// `events` is the epoll event mask (EPOLLIN, EPOLLOUT, EPOLLRDHUP,
  /// EPOLLERR, EPOLLHUP).
  virtual void on_events(uint32_t events) = 0;

 protected:
  ~EventHandler() = default;
};

class EventLoop;

/// A one-shot timer owned by its user. It must stay alive while scheduled;
/// destroying a scheduled timer cancels it.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timer(std::function<void()> fire) : fire_(std::move(fire)) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  bool scheduled() const { return loop_ != nullptr; }
  Clock::time_point when() const { return at_; }

 private:
  friend class EventLoop;
  std::function<void()> fire_;
  EventLoop* loop_ = nullptr;
  Timer* prev_ = nullptr;
  Timer* next_ = nullptr;
  Clock::time_point at_{};
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  /// A loop with its epoll instance and wake-up descriptor, or the OS error
  /// text of creating them.
  static tl::expected<std::unique_ptr<EventLoop>, std::string> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Registers `fd` for `events` (EPOLLIN, EPOLLOUT, EPOLLET, EPOLLEXCLUSIVE,
  /// ...); its events go to `handler`, which must outlive the registration.
  /// Safe from any thread. Error: the OS error text.
  tl::expected<void, std::string> add(int fd, uint32_t events, EventHandler* handler);
  /// Changes the events `fd` is registered for. Error: the OS error text.
  tl::expected<void, std::string> modify(int fd, uint32_t events, EventHandler* handler);
  /// Unregisters `fd`. Closing a descriptor unregisters it too.
  void remove(int fd);

  /// Runs until `stop`: waits for events and hands each to its handler,
  /// then runs the posted tasks, the timers that are due and the after-batch
  /// hook, in that order. Call on the loop's own thread.
  void run();
  /// Ends `run` after the current batch. Safe from any thread.
  void stop();

  /// Runs `task` on the loop's thread soon. Safe from any thread.
  void post(std::function<void()> task);

  /// Schedules `timer` at `when` (loop thread only); a scheduled timer is
  /// moved. Timers due at the same time fire in the order they were
  /// scheduled. Cheapest when timers are scheduled in the order they fall
  /// due, as equal delays from now are.
  void schedule(Timer& timer, Clock::time_point when);
  /// Cancels `timer` if it is scheduled (loop thread only).
  void cancel(Timer& timer);

  /// Runs after each batch of events, posted tasks and timers: the place to
  /// free what handlers of the batch retired.
  void set_after_batch(std::function<void()> hook) { after_batch_ = std::move(hook); }

  /// The time the current batch began.
  Clock::time_point now() const { return now_; }

 private:
  class Waker : public EventHandler {
   public:
    explicit Waker(EventLoop& loop) : loop_(loop) {}
    void on_events(uint32_t) override;

   private:
    EventLoop& loop_;
  };

  EventLoop(Fd epoll, Fd wake);
  void run_timers();
  int timeout_ms() const;

  Fd epoll_;
  Fd wake_fd_;
  Waker waker_{*this};
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by mutex_
  // Set with the first task posted since the loop last took them, so an
  // idle loop takes no lock and a busy poster writes the eventfd once.
  std::atomic<bool> has_posted_{false};
  bool stopping_ = false;  // loop thread only
  Timer* first_ = nullptr;
  Timer* last_ = nullptr;
  std::function<void()> after_batch_;
  Clock::time_point now_ = Clock::now();
};

}  // namespace platform
