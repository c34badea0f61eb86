// Streams through the agent: local connections, half closes, resets, a
// reused id, many large streams at once, and stops while streams are busy.
#include <sys/resource.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "agent_harness.h"

namespace ostrel_tunnel_test {
namespace {

using namespace asio::experimental::awaitable_operators;

bool has(const std::shared_ptr<RelayConn>& conn, uint8_t tag, uint64_t id,
         std::string_view bytes = {}) {
  for (const auto& r : conn->received()) {
    if (r.tag == tag && r.id == id && (bytes.empty() || r.bytes == bytes)) return true;
  }
  return false;
}

class StreamTest : public AgentTest {
 protected:
  // Starts an agent bridged to `local` and waits for its session.
  std::shared_ptr<RelayConn> connect(TestRelay& relay, asio::ip::tcp::endpoint local) {
    agent_ = start(config(relay.endpoint(), local));
    return relay.wait_session();
  }
  ag::AgentHandle agent_;
};

TEST_F(StreamTest, DataForAnUnknownIdIsDropped) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  auto conn = connect(relay, echo.endpoint());
  ASSERT_TRUE(conn);
  relay.thread().run(conn->send(sh::Data{99, sh::Bytes::copy_of("lost")}));
  relay.thread().run(conn->send(sh::Close{98}));
  relay.thread().run(conn->send(sh::Ping{}));
  ASSERT_TRUE(eventually([&] { return has(conn, 9, 0); })) << "the session goes on";
  for (const auto& r : conn->received()) EXPECT_TRUE(r.tag == 8 || r.tag == 9) << int(r.tag);
  EXPECT_EQ(echo.connections(), 0u);
  EXPECT_EQ(state(agent_), "Connected(https://abc.share.test/)");
}

TEST_F(StreamTest, RefusedLocalConnectionIsAnsweredWithOneReset) {
  TestRelay relay(pki);
  auto conn = connect(relay, {asio::ip::make_address("127.0.0.1"), 1});
  ASSERT_TRUE(conn);
  relay.thread().run(conn->send(sh::Open{5}));
  ASSERT_TRUE(eventually([&] { return has(conn, 7, 5); }));
  relay.thread().run(conn->send(sh::Ping{}));
  ASSERT_TRUE(eventually([&] { return has(conn, 9, 0); }));
  size_t resets = 0;
  for (const auto& r : conn->received()) resets += r.tag == 7;
  EXPECT_EQ(resets, 1u);
  EXPECT_EQ(state(agent_), "Connected(https://abc.share.test/)");
}

TEST_F(StreamTest, LocalDataArrivesInBoundedFramesThenClose) {
  TestRelay relay(pki);
  const size_t total = 300000;
  LocalServer source(LocalMode::source, total);
  auto conn = connect(relay, source.endpoint());
  ASSERT_TRUE(conn);
  auto got = relay.thread().run([&]() -> asio::awaitable<std::string> {
    co_return co_await read_all(co_await conn->open(1));
  }());
  std::string want(total, '\0');
  Pattern(0).fill(want.data(), total);
  EXPECT_TRUE(got == want);
  auto frames = conn->received();
  size_t data = 0;
  for (const auto& r : frames) {
    if (r.tag == 5) {
      EXPECT_LE(r.size, sh::kMaxData);
      ++data;
    }
  }
  EXPECT_GE(data, total / sh::kMaxData);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().tag, 6) << "Close comes last";
}

TEST_F(StreamTest, RelayCloseEndsOnlyItsDirection) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  auto conn = connect(relay, echo.endpoint());
  ASSERT_TRUE(conn);
  // The echo server answers after the relay's Close, and closes after that.
  auto got = relay.thread().run([&]() -> asio::awaitable<std::string> {
    auto s = co_await conn->open(3);
    co_await s->write("written before close");
    co_await s->close();
    co_return co_await read_all(s);
  }());
  EXPECT_EQ(got, "written before close");
  EXPECT_TRUE(eventually([&] { return has(conn, 6, 3); }));
  EXPECT_TRUE(eventually([&] { return echo.ended() == 1; }));
}

TEST_F(StreamTest, FramesQueuedTogetherArriveWholeAndInOrder) {
  // Many frames of uneven sizes sent back to back reach the local side in
  // batches; the echo must give back every byte in order, then end.
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  auto conn = connect(relay, echo.endpoint());
  ASSERT_TRUE(conn);
  std::string sent;
  auto got = relay.thread().run([&]() -> asio::awaitable<std::string> {
    auto s = co_await conn->open(4);
    Pattern pattern(4);
    for (size_t i = 0; i < 600; ++i) {
      std::string piece((i * 7919) % 3000 + 1, '\0');
      pattern.fill(piece.data(), piece.size());
      sent += piece;
      co_await s->write(piece);
    }
    co_await s->close();
    co_return co_await read_all(s);
  }());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST_F(StreamTest, OpenReusingALiveIdKeepsTheNewStream) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  auto conn = connect(relay, echo.endpoint());
  ASSERT_TRUE(conn);
  relay.thread().run(conn->send(sh::Open{7}));
  relay.thread().run(conn->send(sh::Data{7, sh::Bytes::copy_of("one")}));
  ASSERT_TRUE(eventually([&] { return has(conn, 5, 7, "one"); }));
  // The second Open replaces the first stream, which then winds down: its
  // local connection closes and it sends Close.
  relay.thread().run(conn->send(sh::Open{7}));
  ASSERT_TRUE(eventually([&] { return has(conn, 6, 7); }));
  ASSERT_TRUE(eventually([&] { return echo.connections() == 2 && echo.ended() >= 1; }));
  relay.thread().run(conn->send(sh::Data{7, sh::Bytes::copy_of("two")}));
  EXPECT_TRUE(eventually([&] { return has(conn, 5, 7, "two"); }, 3s))
      << "the old stream's clean-up removed the new stream";
}

// A relay that opens more streams than the agent holds at once gets Reset
// for the surplus, without a local connection; once a stream has ended in
// both directions its place is free again.
TEST_F(StreamTest, StreamsBeyondTheBoundAreReset) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  auto c = config(relay.endpoint(), echo.endpoint());
  c.max_streams = 2;
  agent_ = start(c);
  auto conn = relay.wait_session();
  ASSERT_TRUE(conn);
  for (uint64_t id : {1, 2, 3, 4}) relay.thread().run(conn->send(sh::Open{id}));
  ASSERT_TRUE(eventually([&] { return has(conn, 7, 3) && has(conn, 7, 4); }));
  EXPECT_FALSE(has(conn, 7, 1) || has(conn, 7, 2));
  EXPECT_TRUE(eventually([&] { return echo.connections() == 2; }));

  // Stream 1 ends both ways: the relay's Close, then the echo's end.
  relay.thread().run(conn->send(sh::Close{1}));
  ASSERT_TRUE(eventually([&] { return has(conn, 6, 1); }));
  relay.thread().run(conn->send(sh::Open{5}));
  relay.thread().run(conn->send(sh::Data{5, sh::Bytes::copy_of("five")}));
  EXPECT_TRUE(eventually([&] { return has(conn, 5, 5, "five"); }));
  EXPECT_FALSE(has(conn, 7, 5));
  EXPECT_EQ(echo.connections(), 3u);
}

// Every stream refused is told with its cause, for the agent's user to log;
// the streams held are not.
TEST_F(StreamTest, ARefusedStreamIsToldWithItsCause) {
  enum class Short { kStreams, kSlots, kDescriptors };
  struct Case {
    const char* name;
    Short short_of;
    std::pair<ag::StreamRefusal, std::string> told;
  };
  const Case cases[] = {
      {"past the agent's bound", Short::kStreams, {ag::StreamRefusal::kStreams, ""}},
      {"past the places shared with other agents", Short::kSlots, {ag::StreamRefusal::kSlots, ""}},
      {"with no descriptor left",
       Short::kDescriptors,
       {ag::StreamRefusal::kSocket, "Too many open files (os error 24)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(pki);
    LocalServer echo(LocalMode::echo);
    auto cfg = config(relay.endpoint(), echo.endpoint());
    if (c.short_of == Short::kStreams) cfg.max_streams = 1;
    if (c.short_of == Short::kSlots) cfg.shared_slots = std::make_shared<ag::StreamSlots>(1);
    std::mutex mutex;
    std::vector<std::pair<ag::StreamRefusal, std::string>> told;
    cfg.refused = [&](ag::StreamRefusal why, const std::string& detail) {
      std::lock_guard lock(mutex);
      told.emplace_back(why, detail);
    };
    agent_ = start(cfg);
    auto conn = relay.wait_session();
    ASSERT_TRUE(conn);
    relay.thread().run(conn->send(sh::Open{1}));
    relay.thread().run(conn->send(sh::Data{1, sh::Bytes::copy_of("one")}));
    ASSERT_TRUE(eventually([&] { return has(conn, 5, 1, "one"); }));
    // Without a descriptor left: every number below the open-file limit is
    // taken until the refusal has come.
    rlimit was{};
    std::vector<int> taken;
    if (c.short_of == Short::kDescriptors) {
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
      rlimit low = was;
      low.rlim_cur = 256;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    }
    relay.thread().run(conn->send(sh::Open{2}));
    EXPECT_TRUE(eventually([&] { return has(conn, 7, 2); }));
    for (int fd : taken) ::close(fd);
    if (c.short_of == Short::kDescriptors) ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_FALSE(has(conn, 7, 1));
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, (std::vector{c.told}));
  }
}

// One stream of the big exchange: an HTTP request whose body the local
// server echoes back while it arrives.
asio::awaitable<std::string> http_exchange(std::shared_ptr<RelayConn> conn, uint64_t id,
                                           size_t size) {
  auto s = co_await conn->open(id);
  auto send = [&]() -> asio::awaitable<bool> {
    std::string head =
        "POST /" + std::to_string(id) +
        " HTTP/1.1\r\nHost: abc.share.test\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    bool ok = co_await s->write(head);
    if (!ok) co_return false;
    Pattern pattern(id);
    std::string chunk;
    for (size_t left = size; left > 0;) {
      chunk.resize(std::min(left, sh::kMaxData));
      pattern.fill(chunk.data(), chunk.size());
      ok = co_await s->write(chunk);
      if (!ok) co_return false;
      left -= chunk.size();
    }
    co_return true;
  };
  auto receive = [&]() -> asio::awaitable<std::string> {
    std::string head;
    uint64_t sum = fnv1a("");
    size_t body = 0;
    for (;;) {
      auto b = co_await s->read();
      if (!b) break;
      std::string_view v = b->view();
      if (head.find("\r\n\r\n") == std::string::npos) {
        head += v;
        auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        v = std::string_view(head).substr(end + 4);
        sum = fnv1a(v, sum);
        body += v.size();
        head.resize(end + 4);
        continue;
      }
      sum = fnv1a(v, sum);
      body += v.size();
    }
    std::string want(size, '\0');
    Pattern(id).fill(want.data(), size);
    if (head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) co_return "bad head: " + head;
    if (body != size) co_return "body of " + std::to_string(body) + " bytes";
    if (sum != fnv1a(want)) co_return "body checksum differs";
    co_return "";
  };
  auto [sent, problem] = co_await (send() && receive());
  co_return sent ? problem : "sending failed";
}

TEST_F(StreamTest, HundredConcurrentStreamsOfTenMiBBothWays) {
  TestRelay relay(pki);
  LocalServer server(LocalMode::http_echo);
  auto conn = connect(relay, server.endpoint());
  ASSERT_TRUE(conn);
  const size_t streams = 100, size = 10 << 20;
  auto problems = relay.thread().run(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<std::string>> all;
        for (uint64_t id = 1; id <= streams; ++id) {
          all.push_back(asio::co_spawn(ex, http_exchange(conn, id, size), asio::use_future));
        }
        // Poll the futures without blocking the relay's own thread.
        std::vector<std::string> out;
        asio::steady_timer tick(ex);
        for (auto& f : all) {
          while (f.wait_for(0s) != std::future_status::ready) {
            tick.expires_after(10ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
          out.push_back(f.get());
        }
        co_return out;
      }(),
      120s);
  for (uint64_t id = 1; id <= streams; ++id) {
    EXPECT_EQ(problems[id - 1], "") << "stream " << id;
  }
  // What the local server received, checked on its side.
  auto sums = server.body_sums();
  ASSERT_EQ(sums.size(), streams);
  std::string want(size, '\0');
  for (uint64_t id = 1; id <= streams; ++id) {
    Pattern(id).fill(want.data(), size);
    EXPECT_EQ(sums["/" + std::to_string(id)], fnv1a(want)) << "stream " << id;
  }
  EXPECT_EQ(state(agent_), "Connected(https://abc.share.test/)");
}

// The agent holds a large backlog for a local reader that has stopped, and
// its write to that reader waits: the stop is still prompt.
TEST_F(StreamTest, StopIsPromptWhileALocalReaderHasStopped) {
  TestRelay relay(pki);
  LocalServer stalled(LocalMode::silent);
  auto c = config(relay.endpoint(), stalled.endpoint());
  c.stream_buffer = c.session_buffer = size_t{256} << 20;
  agent_ = start(c);
  auto conn = relay.wait_session();
  ASSERT_TRUE(conn);
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      relay.thread().io(),
      [conn, done]() -> asio::awaitable<void> {
        auto s = co_await conn->open(1);
        std::string chunk(sh::kMaxData, 'x');
        for (int i = 0; i < 1000; ++i) {
          bool ok = co_await s->write(chunk);
          if (!ok) break;
        }
        *done = true;
      },
      asio::detached);
  ASSERT_TRUE(eventually([&] { return stalled.connections() == 1; }));
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  relay.thread().run(conn->send(sh::Ping{}));
  ASSERT_TRUE(eventually([&] { return has(conn, 9, 0); })) << "the agent read everything";
  EXPECT_FALSE(has(conn, 7, 1)) << "the stream is still held";
  expect_prompt_stop(std::move(agent_));
}

TEST_F(StreamTest, RelayThatStopsReadingHoldsBackLocalReadsAndStopIsPrompt) {
  RelayOptions options;
  options.read_after_ready = false;
  TestRelay relay(pki, options);
  const uint64_t total = uint64_t{1} << 30;
  LocalServer source(LocalMode::source, total);
  auto conn = connect(relay, source.endpoint());
  ASSERT_TRUE(conn);
  relay.thread().run(conn->send(sh::Open{1}));
  // Once the relay's socket is full the agent's writes wait, its few local
  // buffers fill, and it stops reading: the source stalls far short of the
  // end instead of the agent taking everything into memory.
  uint64_t sent = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(250ms);
    uint64_t now = source.bytes_sent();
    if (now > 0 && now == sent) break;
    sent = now;
  }
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(source.bytes_sent(), sent) << "the source never stalled";
  EXPECT_LT(sent, total / 4);
  // The writer is stuck in a socket write that will never finish.
  expect_prompt_stop(std::move(agent_));
}

TEST_F(StreamTest, StreamsEndWithTheirSession) {
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "relay gone");
    TestRelay relay(pki);
    LocalServer echo(LocalMode::echo);
    auto conn = connect(relay, echo.endpoint());
    ASSERT_TRUE(conn);
    StateLog log(agent_.state_rx);
    auto back = relay.thread().run([&]() -> asio::awaitable<std::string> {
      auto s = co_await conn->open(1);
      co_await s->write("ping");
      auto b = co_await s->read();
      co_return b ? std::string(b->view()) : "";
    }());
    ASSERT_EQ(back, "ping");
    if (by_stop) {
      // The watcher sees only the newest state: let it catch up first.
      ASSERT_TRUE(eventually(
          [&] { return log.states().back() == "Connected(https://abc.share.test/)"; }, 3s))
          << testing::PrintToString(log.states());
      std::move(agent_).stop_blocking();
    } else {
      conn->drop();
    }
    // The local connection is closed with the session, not left open.
    EXPECT_TRUE(eventually([&] { return echo.ended() == 1; }, 3s));
    if (by_stop) {
      // The log started once connected: it may or may not have seen Connecting.
      auto states = log.states_until("Stopped");
      ASSERT_GE(states.size(), 2u);
      EXPECT_EQ(states[states.size() - 2], "Connected(https://abc.share.test/)")
          << "no Disconnected after a stop";
      EXPECT_EQ(states.back(), "Stopped");
    } else {
      EXPECT_TRUE(wait_state(agent_, "Disconnected(relay closed)"));
      expect_prompt_stop(std::move(agent_));
    }
  }
}

// A session that ends while a stream's relay side is still sending: what
// the stream holds reaches the local side, and then a reset, since the rest
// never comes; a stream whose relay side had ended with Close ends cleanly.
TEST_F(StreamTest, AStreamCutByItsSessionsEndEndsWithAReset) {
  struct Case {
    const char* name;
    bool by_stop;
    bool closed;  // the relay sent Close before the session ended
  };
  const Case cases[] = {
      {"relay gone mid-stream", false, false},
      {"stop mid-stream", true, false},
      {"relay gone after Close", false, true},
      {"stop after Close", true, true},
  };
  // Less than any receive buffer takes: all of it reaches the local side
  // before the reset.
  const std::string bytes(16 * 1024, 'u');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(pki);
    LocalServer sink(LocalMode::sink);
    auto conn = connect(relay, sink.endpoint());
    ASSERT_TRUE(conn);
    relay.thread().run([&]() -> asio::awaitable<void> {
      auto s = co_await conn->open(1);
      co_await s->write(bytes);
      if (c.closed) co_await s->close();
      // The Pong comes after the agent has taken every frame before the Ping.
      sh::Frame ping = sh::Ping{};
      co_await conn->send(std::move(ping));
    }());
    ASSERT_TRUE(eventually([&] { return has(conn, 9, 0); }, 5s)) << "no Pong";
    if (c.by_stop) {
      expect_prompt_stop(std::move(agent_));
    } else {
      conn->drop();
    }
    ASSERT_TRUE(eventually([&] { return sink.ended() == 1; }, 5s));
    EXPECT_EQ(sink.bytes_received(), bytes.size()) << "what the stream held was not written";
    EXPECT_EQ(sink.clean_ends(), c.closed ? 1u : 0u);
    EXPECT_EQ(sink.reset_ends(), c.closed ? 0u : 1u);
    if (!c.by_stop) expect_prompt_stop(std::move(agent_));
  }
}

}  // namespace
}  // namespace ostrel_tunnel_test
