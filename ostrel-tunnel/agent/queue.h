// A bounded first-in-first-out queue with waiting puts, confined to one
// strand: any number of senders, one receiver. It closes for the receiver
// when every sender has gone (what is queued is still delivered), and for
// the senders when the receiver has gone (puts then fail).
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace ostrel_tunnel_agent {

namespace detail {

template <typename T>
struct QueueShared {
  QueueShared(const asio::any_io_executor& ex, size_t cap)
      : capacity(cap),
        readable(ex, asio::steady_timer::time_point::max()),
        writable(ex, asio::steady_timer::time_point::max()) {}
  size_t capacity;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
  // Waits park on these timers; cancelling one wakes its waiters.
  asio::steady_timer readable;
  asio::steady_timer writable;
};

inline bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

template <typename T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> s) : s_(std::move(s)) {
    ++s_->senders;
  }
  QueueSender(const QueueSender& o) : s_(o.s_) {
    if (s_) ++s_->senders;
  }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { reset(); }

  void reset() {
    if (s_ && --s_->senders == 0) s_->readable.cancel();
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }
  /// Identifies the queue without keeping it open.
  const void* queue_id() const { return s_.get(); }

  /// Puts `value`, waiting while the queue is full. Returns false (dropping
  /// the value) when the receiver has gone or the caller was cancelled.
  /// (A plain function: g++ 12 mishandles a converted temporary passed by
  /// value straight to a coroutine, so the coroutine only ever gets an
  /// exactly typed rvalue.)
  asio::awaitable<bool> put(T value) { return put_value(std::move(value)); }

  /// Puts `value` when there is room and the receiver is there, never
  /// waiting; false otherwise, with `value` left as it was.
  bool try_put(T& value) {
    if (!s_ || !s_->receiver_alive || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::move(value));
    s_->readable.cancel();
    return true;
  }

 private:
  asio::awaitable<bool> put_value(T value) {
    for (;;) {
      if (!s_ || !s_->receiver_alive) co_return false;
      if (s_->items.size() < s_->capacity) {
        s_->items.push_back(std::move(value));
        s_->readable.cancel();
        co_return true;
      }
      auto keep = s_;
      // Parks until a take cancels the timer (a wake) or the caller is cancelled.
      co_await keep->writable.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (detail::is_cancelled(state)) {
        // Hand a wake that may have been meant for us on to another sender.
        if (keep->items.size() < keep->capacity) keep->writable.cancel_one();
        co_return false;
      }
    }
  }

  std::shared_ptr<detail::QueueShared<T>> s_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { reset(); }

  void reset() {
    if (!s_) return;
    s_->receiver_alive = false;
    s_->items.clear();
    s_->writable.cancel();
    s_.reset();
  }
  const void* queue_id() const { return s_.get(); }

  /// The next value if one is waiting; never waits.
  std::optional<T> try_take() {
    if (!s_ || s_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->writable.cancel_one();
    return value;
  }

  /// The next value; none when every sender has gone and nothing is left,
  /// or when the caller was cancelled.
  asio::awaitable<std::optional<T>> take() {
    for (;;) {
      if (!s_->items.empty()) co_return try_take();
      if (s_->senders == 0) co_return std::nullopt;
      co_await s_->readable.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (detail::is_cancelled(state)) {
        co_return std::nullopt;
      }
    }
  }

 private:
  std::shared_ptr<detail::QueueShared<T>> s_;
};

/// A new queue with room for `capacity` values, on the strand `ex`.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(const asio::any_io_executor& ex,
                                                       size_t capacity) {
  auto s = std::make_shared<detail::QueueShared<T>>(ex, capacity);
  QueueSender<T> tx(s);
  return {std::move(tx), QueueReceiver<T>(std::move(s))};
}

}  // namespace ostrel_tunnel_agent
