// An io_context that runs on a thread of its own, for tests and benchmarks.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace ostrel_tunnel_test {

class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { stop(); }
  /// Stops the loop and joins the thread; pending work is dropped.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  /// Runs `a` on this thread and blocks for its result; throws when it takes
  /// longer than `limit`.
  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace ostrel_tunnel_test
