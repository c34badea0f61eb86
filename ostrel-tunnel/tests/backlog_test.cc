// Streams whose local side takes their data more slowly than the relay
// sends it, or not at all, in an agent without room on disk: the protocol
// has no flow control, so the agent holds a bounded backlog per stream and
// per session and resets a stream past its bound, while every other
// stream, Close, Reset and Ping flows.
#include "backlog_harness.h"

namespace ostrel_tunnel_test {
namespace {

// A local side that takes nothing while the relay sends its stream 16 MiB
// and then ends it: other streams and Pings flow meanwhile, and the end
// reaches the stream. A Close keeps its place behind the data, so the local
// side gets every byte and then its end; a Reset ends the stream at once,
// with what it still held, and the local side sees a TCP reset.
TEST_F(BacklogTest, AStalledStreamHoldsUpNothingAndItsEndReachesIt) {
  constexpr size_t kBacklog = 16 * kMiB;
  for (bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "Close" : "Reset");
    TestRelay relay(pki);
    LocalServer echo(LocalMode::echo);
    echo.hold_next(1);
    auto c = config(relay.endpoint(), echo.endpoint());
    c.stream_buffer = c.session_buffer = 64 * kMiB;
    auto conn = connect(relay, c);
    ASSERT_TRUE(conn);
    std::shared_ptr<RelayStream> stalled;
    try {
      relay.thread().run(
          [&]() -> asio::awaitable<void> {
            stalled = co_await conn->open(1);
            co_await flood(stalled, kBacklog);
            if (by_close) {
              co_await stalled->close();
            } else {
              co_await conn->send(sh::Reset{1});
            }
          }(),
          10s);
    } catch (const std::exception&) {
      ADD_FAILURE() << "the agent stopped reading the relay";
    }
    expect_others_flow(relay, conn, 2);

    echo.release_held();
    if (by_close) {
      auto back = relay.thread().run(read_all(stalled), 20s);
      EXPECT_EQ(back.size(), kBacklog);
      EXPECT_TRUE(back == std::string(kBacklog, 'f'));
      EXPECT_FALSE(stalled->reset_seen());
      EXPECT_EQ(echo.bytes_received(), kBacklog + 6);
    } else {
      EXPECT_TRUE(eventually([&] { return echo.ended() == 2; }, 5s)) << echo.ended();
      EXPECT_LT(echo.bytes_received(), kBacklog) << "the backlog was not dropped";
    }
    EXPECT_TRUE(eventually([&] { return echo.ended() == 2; }, 5s));
    // Stream 2 ended cleanly, stream 1 as the relay ended it.
    EXPECT_EQ(echo.clean_ends(), by_close ? 2u : 1u);
    EXPECT_EQ(echo.reset_ends(), by_close ? 0u : 1u);
    EXPECT_EQ(state(agent_), "Connected(https://abc.share.test/)");
    expect_prompt_stop(std::move(agent_));
  }
}

// A relay that sends a stalled stream 256 MiB: the stream is reset once it
// would hold more than its bound, its local connection is closed, nothing
// more is sent for it, and the process's memory hardly grows. Other streams
// flow while the relay goes on sending.
TEST_F(BacklogTest, AStalledStreamIsResetAtItsBound) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  echo.hold_next(1);
  auto c = config(relay.endpoint(), echo.endpoint());
  c.stream_buffer = 1 * kMiB;
  auto conn = connect(relay, c);
  ASSERT_TRUE(conn);
  [[maybe_unused]] const size_t before = resident_bytes();
  auto flooded = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      relay.thread().io(),
      [conn, flooded]() -> asio::awaitable<void> {
        auto s = co_await conn->open(1);
        co_await flood(s, 256 * kMiB);
        *flooded = true;
      },
      asio::detached);
  EXPECT_TRUE(eventually([&] { return !tags_for(conn, 1).empty(); }, 10s)) << "no Reset";
  expect_others_flow(relay, conn, 2);
  ASSERT_TRUE(eventually([&] { return flooded->load(); }, 20s));
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer holds freed memory back
  const size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, 48 * kMiB) << "held " << grown << " bytes";
#endif
  EXPECT_EQ(tags_for(conn, 1), std::vector<uint8_t>{7}) << "Reset, and nothing after it";

  echo.release_held();  // what it reads ends in the agent's TCP reset
  EXPECT_TRUE(eventually([&] { return echo.ended() == 2; }, 5s)) << "local side left open";
  expect_others_flow(relay, conn, 3);
  EXPECT_EQ(tags_for(conn, 1), std::vector<uint8_t>{7});
}

// Eight stalled streams of 32 MiB each under a session cap of 4 MiB, each
// below its own bound: the cap resets them, the memory stays bounded, and
// a new stream still flows.
TEST_F(BacklogTest, TheSessionCapBoundsWhatAllStreamsHold) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  echo.hold_next(8);
  auto c = config(relay.endpoint(), echo.endpoint());
  c.stream_buffer = 64 * kMiB;
  c.session_buffer = 4 * kMiB;
  auto conn = connect(relay, c);
  ASSERT_TRUE(conn);
  [[maybe_unused]] const size_t before = resident_bytes();
  relay.thread().run(
      [&]() -> asio::awaitable<void> {
        for (uint64_t id = 1; id <= 8; ++id) {
          auto s = co_await conn->open(id);
          co_await flood(s, 32 * kMiB);
        }
      }(),
      20s);
  EXPECT_TRUE(eventually([&] { return count(conn, 7) == 8; }, 10s)) << count(conn, 7);
#if !defined(__SANITIZE_ADDRESS__)
  const size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, 64 * kMiB) << "held " << grown << " bytes";
#endif
  expect_others_flow(relay, conn, 9);
}

// At the session cap the stream holding the most is reset, not the one
// whose frame passes the cap: stream 1 holds all of 26 MiB but what its
// local connection's kernel buffers take (up to about 4 MiB), then stream
// 2's data passes the cap of 32 MiB while stream 2 holds less. Stream 2
// goes on and its local side gets every byte.
TEST_F(BacklogTest, AtTheSessionCapTheStreamHoldingTheMostIsReset) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  echo.set_receive_buffer(64 * 1024);
  echo.hold_next(2);
  auto c = config(relay.endpoint(), echo.endpoint());
  c.stream_buffer = 64 * kMiB;
  c.session_buffer = 32 * kMiB;
  auto conn = connect(relay, c);
  ASSERT_TRUE(conn);
  expect_the_stream_holding_the_most_gives_way(relay, echo, conn);
}

// A local side that reads in small bites with pauses, faster on average than
// the relay sends: it gets every byte of a stream 32 times its bound, and
// the stream is never reset.
TEST_F(BacklogTest, ASlowButSteadyLocalSideGetsEveryByte) {
  TestRelay relay(pki);
  LocalServer sink(LocalMode::sink);
  sink.pace_reads(64 * 1024, 4ms);  // up to 16 MiB/s
  auto c = config(relay.endpoint(), sink.endpoint());
  c.stream_buffer = 256 * 1024;
  auto conn = connect(relay, c);
  ASSERT_TRUE(conn);
  constexpr size_t kTotal = 8 * kMiB;
  relay.thread().run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await conn->open(1);
        asio::steady_timer pace(co_await asio::this_coro::executor);
        const std::string piece(64 * 1024, 's');
        for (size_t sent = 0; sent < kTotal; sent += piece.size()) {  // 8 MiB/s
          co_await s->write(piece);
          pace.expires_after(8ms);
          co_await pace.async_wait(asio::use_awaitable);
        }
        co_await s->close();
      }(),
      30s);
  EXPECT_TRUE(eventually([&] { return sink.ended() == 1; }, 10s));
  EXPECT_EQ(sink.bytes_received(), kTotal);
  EXPECT_TRUE(tags_for(conn, 1).empty() || tags_for(conn, 1) == std::vector<uint8_t>{6})
      << "the stream was reset";
}

}  // namespace
}  // namespace ostrel_tunnel_test
