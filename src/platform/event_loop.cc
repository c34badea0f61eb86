/*
 * One thread waits in epoll and, after each wake-up, works through handlers, tasks, timers and the
 * hook before it looks at the stop flag. Other threads get in by queueing a task under the mutex
 * and writing an eventfd that ends the wait; stopping is itself such a task. Timers are linked
 * through their own objects in due order, so the head alone sets the wait's timeout.
 */
#include "platform/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/os_error.h"

namespace platform {

Timer::~Timer() {
  if (loop_ != nullptr) loop_->cancel(*this);
}

tl::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create() {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return tl::unexpected(last_os_error());
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return tl::unexpected(last_os_error());
  std::unique_ptr<EventLoop> loop(new EventLoop(std::move(epoll), std::move(wake)));
  // epoll keeps the address of `waker_`, so the loop must already be at its final place on the
  // heap.
  if (auto added = loop->add(loop->wake_fd_.get(), EPOLLIN, &loop->waker_); !added) {
    return tl::unexpected(added.error());
  }
  return loop;
}

EventLoop::EventLoop(Fd epoll, Fd wake) : epoll_(std::move(epoll)), wake_fd_(std::move(wake)) {}

// Detaches timers that outlive the loop, whose destructors would otherwise call into it.
EventLoop::~EventLoop() {
  while (first_ != nullptr) cancel(*first_);
}

tl::expected<void, std::string> EventLoop::add(int fd, uint32_t events, EventHandler* handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = handler;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    return tl::unexpected(last_os_error());
  return {};
}

tl::expected<void, std::string> EventLoop::modify(int fd, uint32_t events, EventHandler* handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = handler;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0)
    return tl::unexpected(last_os_error());
  return {};
}

void EventLoop::remove(int fd) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::Waker::on_events(uint32_t) {
  // Reading resets the counter; left unread, it would end every later wait at once.
  uint64_t n;
  while (::read(loop_.wake_fd_.get(), &n, sizeof n) > 0) {
  }
}

void EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  if (!has_posted_.exchange(true)) {
    uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
}

void EventLoop::stop() {
  post([this] { stopping_ = true; });
}

void EventLoop::schedule(Timer& timer, Clock::time_point when) {
  if (timer.loop_ != nullptr) cancel(timer);
  timer.loop_ = this;
  timer.at_ = when;
  // Walk back from the latest timer: equal delays append at once.
  Timer* after = last_;
  while (after != nullptr && after->at_ > when) after = after->prev_;
  // With 10, 20, 20 queued, a new 20 goes behind the last one and a 15 lands after 10. A null
  // `after` makes the timer the head.
  timer.prev_ = after;
  timer.next_ = after != nullptr ? after->next_ : first_;
  (timer.next_ != nullptr ? timer.next_->prev_ : last_) = &timer;
  (after != nullptr ? after->next_ : first_) = &timer;
}

void EventLoop::cancel(Timer& timer) {
  if (timer.loop_ != this) return;
  (timer.prev_ != nullptr ? timer.prev_->next_ : first_) = timer.next_;
  (timer.next_ != nullptr ? timer.next_->prev_ : last_) = timer.prev_;
  timer.prev_ = timer.next_ = nullptr;
  timer.loop_ = nullptr;
}

void EventLoop::run_timers() {
  while (first_ != nullptr && first_->at_ <= now_) {
    Timer& due = *first_;
    // Unlinked first, so the callback may schedule it again; a time not after `now_` fires again
    // in this same pass.
    cancel(due);
    due.fire_();
  }
}

int EventLoop::timeout_ms() const {
  if (first_ == nullptr) return -1;
  auto left = first_->at_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a timer is never found early and waited for again.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void EventLoop::run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  std::vector<std::function<void()>> tasks;
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, kBatch, timeout_ms());
    now_ = Clock::now();
    // A failed wait gives -1 and skips only the handlers.
    for (int i = 0; i < n; ++i) {
      static_cast<EventHandler*>(events[i].data.ptr)->on_events(events[i].events);
    }
    // Cleared before the swap: a task pushed in between is still taken, whereas clearing
    // afterwards could strand it.
    if (has_posted_.exchange(false)) {
      {
        std::lock_guard lock(mutex_);
        tasks.swap(posted_);
      }
      // Run without the lock, so a task may post; what it posts waits for the next batch.
      for (auto& task : tasks) task();
      tasks.clear();
    }
    run_timers();
    if (after_batch_) after_batch_();
    if (stopping_) return;
  }
}

}  // namespace platform
