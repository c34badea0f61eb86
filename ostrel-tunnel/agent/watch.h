// A latest-value channel: one sender, any number of receivers, each of which
// reads the current value and awaits the next publication. A receiver that
// falls behind sees only the newest value. Usable from any thread: awaiting
// receivers must run on a strand (or a single-threaded context); threads
// outside the run time use the blocking waits.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel_tunnel_agent {

namespace detail {

template <typename T>
struct WatchShared {
  explicit WatchShared(T v) : value(std::move(v)) {}
  std::mutex mutex;
  std::condition_variable cv;
  T value;
  uint64_t version = 0;
  bool sender_alive = true;
  size_t receivers = 0;
  // Awaiting receivers: each waits on a timer that a publication expires.
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> waiters;

  // Called with `lock` held; releases it.
  void notify(std::unique_lock<std::mutex>& lock) {
    auto woken = std::exchange(waiters, {});
    lock.unlock();
    cv.notify_all();
    for (auto& [ex, weak] : woken) {
      asio::post(ex, [weak = std::move(weak)] {
        // An expiry in the past completes a pending wait, or the next one.
        if (auto timer = weak.lock()) timer->expires_at(asio::steady_timer::time_point{});
      });
    }
  }
};

}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    seen_ = s_->version;
  }
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      --s_->receivers;
    }
  }

  bool valid() const { return s_ != nullptr; }
  /// The current value.
  T borrow() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }
  /// The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  bool sender_alive() const {
    std::lock_guard lock(s_->mutex);
    return s_->sender_alive;
  }

  /// Completes with true at the next publication not yet seen (at once when
  /// there is one), or with false when the sender has gone.
  asio::awaitable<bool> changed() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      // Decided under the lock, acted on outside it: no co_return may leave
      // a lock held across the coroutine's end.
      int outcome = register_waiter(ex, timer);
      if (outcome >= 0) co_return outcome == 1;
      co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      // A cancelled caller must not start another wait (it would not be cancelled).
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

 private:
  // 1: an unseen publication (now seen); 0: the sender has gone; -1: the
  // timer was registered to be expired by the next publication.
  int register_waiter(const asio::any_io_executor& ex,
                      const std::shared_ptr<asio::steady_timer>& timer) {
    std::lock_guard lock(s_->mutex);
    if (s_->version != seen_) {
      seen_ = s_->version;
      return 1;
    }
    if (!s_->sender_alive) return 0;
    s_->waiters.emplace_back(ex, timer);
    return -1;
  }

 public:
  /// Blocks until `pred(value)` holds or `timeout` passes; returns whether
  /// it held. For threads outside the run time.
  template <typename Pred, typename Rep, typename Period>
  bool wait_for(Pred pred, std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(s_->mutex);
    return s_->cv.wait_for(lock, timeout, [&] { return pred(s_->value, s_->sender_alive); });
  }
  /// Blocks until a publication not yet seen (true, marked as seen) or the
  /// sender's end or `timeout` (false).
  template <typename Rep, typename Period>
  bool changed_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait_for(lock, timeout, [&] { return s_->version != seen_ || !s_->sender_alive; });
    if (s_->version == seen_) return false;
    seen_ = s_->version;
    return true;
  }
  /// Blocks until `pred(value, sender_alive)` holds.
  template <typename Pred>
  void wait(Pred pred) const {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, [&] { return pred(s_->value, s_->sender_alive); });
  }

 private:
  std::shared_ptr<detail::WatchShared<T>> s_;
  uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&& o) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  /// Publishes `value` and wakes every receiver, even when it equals the
  /// previous value. Returns false when no receiver is left (the value is
  /// still stored).
  bool send(T value) {
    if (!s_) return false;
    std::unique_lock lock(s_->mutex);
    s_->value = std::move(value);
    ++s_->version;
    bool any = s_->receivers > 0;
    s_->notify(lock);
    return any;
  }
  size_t receiver_count() const {
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  void close() {
    if (!s_) return;
    std::unique_lock lock(s_->mutex);
    s_->sender_alive = false;
    s_->notify(lock);
    s_.reset();
  }
  std::shared_ptr<detail::WatchShared<T>> s_;
};

/// A new channel holding `initial`.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto s = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  WatchReceiver<T> rx(s);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace ostrel_tunnel_agent
