// Small waits of the agent: sleeps, steps bounded by a time-out and raced
// against the stop signal, and the completion of spawned tasks.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <optional>
#include <system_error>

#include "agent/agent.h"
#include "agent/queue.h"

namespace ostrel_tunnel_agent::detail {

/// Sleeps for `d`; returns early when the caller is cancelled.
inline asio::awaitable<void> sleep_for(Ms d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

enum class Ended { done, timed_out, stopped };

template <typename T>
struct Bounded {
  Ended how = Ended::done;
  std::optional<T> value;
};

/// Runs `op` until it completes, `limit` passes or a stop is requested,
/// whichever comes first; the others are cancelled.
template <typename T>
asio::awaitable<Bounded<T>> bounded(asio::awaitable<T> op, Ms limit,
                                    const WatchReceiver<bool>& stop) {
  using namespace asio::experimental::awaitable_operators;
  // g++ 12 mishandles a by-value argument of a coroutine call made inside a
  // co_await expression: make the awaitables first.
  auto stopped = wait_stop(stop);
  auto r = co_await (std::move(op) || sleep_for(limit) || std::move(stopped));
  if (r.index() == 1) co_return Bounded<T>{Ended::timed_out, std::nullopt};
  if (r.index() == 2) co_return Bounded<T>{Ended::stopped, std::nullopt};
  co_return Bounded<T>{Ended::done, std::move(std::get<0>(r))};
}

/// Completion of spawned tasks: cancellation is a normal end; anything else
/// (a panic) is rethrown out of the run time so that its owner reports it.
inline void rethrow_unless_cancelled(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() != asio::error::operation_aborted) throw;
  }
}

}  // namespace ostrel_tunnel_agent::detail
