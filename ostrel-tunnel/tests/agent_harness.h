// What the agent tests share: a test CA, an agent run time, fast durations,
// state watching and timed stops.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "io_thread.h"
#include "local_server.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "test_relay.h"

namespace ostrel_tunnel_test {

namespace ag = ostrel_tunnel_agent;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

/// Reads a relay stream to its end.
inline asio::awaitable<std::string> read_all(std::shared_ptr<RelayStream> s) {
  std::string out;
  for (;;) {
    auto b = co_await s->read();
    if (!b) break;
    out += b->view();
  }
  co_return out;
}

/// Polls `pred` until it holds or `limit` passes.
template <typename Pred>
bool eventually(Pred pred, Ms limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

/// Records every state it sees (equal neighbours merged) on its own thread.
class StateLog {
 public:
  explicit StateLog(ag::WatchReceiver<ag::AgentState> rx) : rx_(std::move(rx)) {
    push(rx_.borrow_and_update());
    thread_ = std::thread([this] {
      while (!quit_) {
        if (rx_.changed_for(20ms)) {
          push(rx_.borrow_and_update());
        } else if (!rx_.sender_alive()) {
          break;
        }
      }
    });
  }
  ~StateLog() {
    quit_ = true;
    thread_.join();
  }
  std::vector<std::string> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  /// The states once the newest is `last` (or what was seen after 5 s).
  std::vector<std::string> states_until(const std::string& last) const {
    for (int i = 0; i < 1000 && states().back() != last; ++i) std::this_thread::sleep_for(5ms);
    return states();
  }

 private:
  void push(const ag::AgentState& s) {
    std::lock_guard lock(mutex_);
    auto text = ag::describe(s);
    if (states_.empty() || states_.back() != text) states_.push_back(text);
  }
  ag::WatchReceiver<ag::AgentState> rx_;
  mutable std::mutex mutex_;
  std::vector<std::string> states_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

class AgentTest : public ::testing::Test {
 protected:
  /// Designed values, except back-off: long enough to see each Disconnected.
  ag::AgentConfig config(asio::ip::tcp::endpoint relay,
                         asio::ip::tcp::endpoint local = {asio::ip::make_address("127.0.0.1"), 1}) {
    ag::AgentConfig c;
    c.server_name = "relay.test";
    c.ca_path = pki.ca_path;
    c.domain = "share.test";
    c.token = "tok-1";
    c.relay = relay;
    c.local = local;
    c.durations.backoff_initial = 300ms;
    c.durations.backoff_max = 300ms;
    c.durations.drain_grace = 500ms;
    return c;
  }
  ag::AgentHandle start(ag::AgentConfig c) { return ag::start(agent_io.executor(), std::move(c)); }

  static std::string state(const ag::AgentHandle& h) { return ag::describe(h.state_rx.borrow()); }
  static bool wait_state(const ag::AgentHandle& h, const std::string& text, Ms limit = 10s) {
    return h.state_rx.wait_for(
        [&](const ag::AgentState& s, bool) { return ag::describe(s) == text; }, limit);
  }
  /// Stops the agent from this thread; returns how long that took.
  static Ms timed_stop(ag::AgentHandle h) {
    auto t0 = std::chrono::steady_clock::now();
    std::move(h).stop_blocking();
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
  }
  /// Stops and checks that it was prompt and ended with Stopped.
  static void expect_prompt_stop(ag::AgentHandle h) {
    auto rx = h.state_rx;
    EXPECT_LT(timed_stop(std::move(h)), 1000ms);
    EXPECT_EQ(ag::describe(rx.borrow()), "Stopped");
  }

  TempDir dir;
  TestPki pki = make_test_pki(dir.path());
  IoThread agent_io;  // last: stopped first, before the relays and servers go
};

}  // namespace ostrel_tunnel_test
