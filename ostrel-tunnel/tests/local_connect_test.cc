// Streams whose local connect hangs: a local server whose accept queue is
// full drops the SYN, and the connect waits until the server accepts again
// or the connect time-out passes. Meanwhile every other stream of the
// session flows, Pings are answered, and what the relay sends the waiting
// stream is held for it.
#include "agent_harness.h"

namespace ostrel_tunnel_test {
namespace {

constexpr size_t kFrame = 65528;

// A local echo server that listens with a backlog of 0 and accepts only as
// many connections as it is allowed: with one of them waiting in its accept
// queue the queue is full, and a further connect hangs.
class NarrowServer {
 public:
  explicit NarrowServer(size_t allowed) : allowed_(allowed), acceptor_(thread_.io()) {
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen(0);
    endpoint_ = acceptor_.local_endpoint();
    asio::co_spawn(thread_.io(), accept_loop(), asio::detached);
  }
  ~NarrowServer() {
    asio::post(thread_.io(), [this] {
      std::error_code ignored;
      acceptor_.close(ignored);
      permit_.cancel();
    });
    thread_.stop();
  }
  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  size_t accepted() const { return accepted_; }
  /// Lets the server accept every connection from now on.
  void open_up() {
    asio::post(thread_.io(), [this] {
      allowed_ = SIZE_MAX;
      permit_.cancel();
    });
  }

 private:
  asio::awaitable<void> accept_loop() {
    using asio::experimental::as_tuple;
    for (;;) {
      while (accepted_ >= allowed_) {
        co_await permit_.async_wait(as_tuple(asio::use_awaitable));
        if (!acceptor_.is_open()) co_return;
      }
      auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(thread_.io(), echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
    using asio::experimental::as_tuple;
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                                 as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  size_t allowed_;
  std::atomic<size_t> accepted_{0};
  IoThread thread_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer permit_{thread_.io(), asio::steady_timer::time_point::max()};
  asio::ip::tcp::endpoint endpoint_;
};

size_t count(const std::shared_ptr<RelayConn>& conn, uint8_t tag, uint64_t id) {
  size_t n = 0;
  for (const auto& r : conn->received()) n += r.tag == tag && r.id == id;
  return n;
}

class LocalConnectTest : public AgentTest {
 protected:
  // An agent bridged to a server that serves one connection (stream 1,
  // echoing "one"); stream 2 then fills its accept queue and stream 3's
  // connect hangs. The relay sends stream 3 `held` bytes meanwhile, which
  // wait in memory, or with `spill` on disk past 64 KiB.
  // `first` and `third` get streams 1 and 3.
  std::shared_ptr<RelayConn> hang_a_connect(TestRelay& relay, NarrowServer& server, size_t held,
                                            std::shared_ptr<RelayStream>& first,
                                            std::shared_ptr<RelayStream>& third,
                                            std::shared_ptr<ag::SpillBudget> spill = nullptr) {
    auto c = config(relay.endpoint(), server.endpoint());
    c.durations.local_connect_timeout = 2s;
    c.stream_buffer = c.session_buffer = 1 << 20;
    if (spill) c.stream_buffer = 64 * 1024;
    c.spill = std::move(spill);
    agent_ = start(c);
    auto conn = relay.wait_session();
    if (!conn) return nullptr;
    relay.thread().run([&]() -> asio::awaitable<void> {
      first = co_await conn->open(1);
      co_await first->write("one");
      auto back = co_await first->read();
      EXPECT_EQ(back ? std::string(back->view()) : "", "one");
      co_await conn->open(2);
      third = co_await conn->open(3);
      co_await third->write(std::string(held, '3'));
    }());
    return conn;
  }
  // While stream 3 connects, stream 1's echo comes back within a second and
  // a Ping is answered within a second.
  void expect_others_flow(TestRelay& relay, const std::shared_ptr<RelayConn>& conn,
                          const std::shared_ptr<RelayStream>& first) {
    auto t0 = std::chrono::steady_clock::now();
    std::string back = relay.thread().run([&]() -> asio::awaitable<std::string> {
      co_await first->write("again");
      auto b = co_await first->read();
      co_return b ? std::string(b->view()) : "";
    }());
    EXPECT_EQ(back, "again");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the echo waited for a connect";
    t0 = std::chrono::steady_clock::now();
    relay.thread().run(conn->send(sh::Ping{}));
    EXPECT_TRUE(eventually([&] { return count(conn, 9, 0) > 0; }, 1s)) << "no Pong within 1 s";
  }

  ag::AgentHandle agent_;
  TempDir spill_dir_;
};

// Stream 3's connect hangs and ends without a connection: it times out,
// and the agent answers with one Reset; or the relay resets the stream
// first, and the agent sends nothing for it and abandons the connect.
// Either way what stream 3 held is let go of, in memory (a later stream
// may hold as much again under the same session cap) or on disk, and the
// other streams never waited for it.
TEST_F(LocalConnectTest, AHangingConnectHoldsUpNoOtherStream) {
  for (bool by_timeout : {true, false}) {
    for (bool on_disk : {false, true}) {
      SCOPED_TRACE(std::string(by_timeout ? "times out" : "the relay resets it") +
                   (on_disk ? ", held on disk" : ", held in memory"));
      TestRelay relay(pki);
      NarrowServer server(1);
      std::shared_ptr<ag::SpillBudget> spill;
      if (on_disk) spill = std::make_shared<ag::SpillBudget>(spill_dir_.path(), 64 << 20, 0);
      std::shared_ptr<RelayStream> first, third;
      // Nearly the session cap, held for stream 3 while it connects.
      auto conn = hang_a_connect(relay, server, 15 * kFrame, first, third, spill);
      ASSERT_TRUE(conn);
      expect_others_flow(relay, conn, first);
      EXPECT_EQ(count(conn, 7, 3), 0u) << "reset before its connect timed out";
      if (on_disk) {
        EXPECT_GT(spill->taken(), 0u) << "nothing went to disk";
      }

      if (by_timeout) {
        ASSERT_TRUE(eventually([&] { return count(conn, 7, 3) == 1; }, 5s)) << "no Reset for 3";
      } else {
        relay.thread().run(conn->send(sh::Reset{3}));
      }
      if (on_disk) {
        EXPECT_TRUE(eventually([&] { return spill->taken() == 0; }, 2s));
      }
      server.open_up();
      // Were stream 3's bytes still counted, the first frame of this one
      // would pass the session cap and reset it.
      auto back = relay.thread().run([&]() -> asio::awaitable<std::string> {
        auto s = co_await conn->open(4);
        co_await s->write(std::string(2 * kFrame, '4'));
        co_await s->close();
        co_return co_await read_all(s);
      }());
      EXPECT_EQ(back, std::string(2 * kFrame, '4'));
      // Past the SYN's first retransmission, which a connect still under
      // way would complete with.
      if (!by_timeout) std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(server.accepted(), 3u) << "stream 3 connected after all";
      EXPECT_EQ(count(conn, 7, 3), by_timeout ? 1u : 0u);
      EXPECT_EQ(count(conn, 5, 3), 0u);
      EXPECT_EQ(count(conn, 7, 1) + count(conn, 7, 2) + count(conn, 7, 4), 0u);
    }
  }
}

// The server accepts again while stream 3 waits: its connect completes (at
// the SYN's retransmission), and it gets what it was sent meanwhile, in
// order, before what follows, whether that waited in memory or on disk.
TEST_F(LocalConnectTest, WhatALateConnectHeldArrivesInOrder) {
  for (bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "held on disk" : "held in memory");
    TestRelay relay(pki);
    NarrowServer server(1);
    std::shared_ptr<ag::SpillBudget> spill;
    if (on_disk) spill = std::make_shared<ag::SpillBudget>(spill_dir_.path(), 64 << 20, 0);
    std::shared_ptr<RelayStream> first, third;
    auto conn = hang_a_connect(relay, server, 3 * kFrame, first, third, spill);
    ASSERT_TRUE(conn);
    expect_others_flow(relay, conn, first);
    server.open_up();
    auto back = relay.thread().run([&]() -> asio::awaitable<std::string> {
      co_await third->write("end");
      co_await third->close();
      co_return co_await read_all(third);
    }());
    EXPECT_EQ(back.size(), 3 * kFrame + 3);
    EXPECT_TRUE(back == std::string(3 * kFrame, '3') + "end");
    EXPECT_EQ(count(conn, 7, 3), 0u);
    EXPECT_EQ(server.accepted(), 3u);
    if (on_disk) {
      EXPECT_GT(spill->peak(), 0u) << "nothing went to disk";
    }
  }
}

}  // namespace
}  // namespace ostrel_tunnel_test
