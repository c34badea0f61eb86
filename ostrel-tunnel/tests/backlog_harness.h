// What the tests of held relay data share: streams flooded by the relay
// without the relay holding much itself, the frames the agent sent per
// stream, and the check that other streams and Pings flow meanwhile.
#pragma once

#include <fstream>

#include "agent_harness.h"

namespace ostrel_tunnel_test {

inline constexpr size_t kMiB = size_t{1} << 20;

using SharedData = std::shared_ptr<const std::vector<uint8_t>>;

/// Resident memory of this process, in bytes.
inline size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

/// `n` bytes of `Pattern(seed)`: data whose every position can be told apart.
inline SharedData patterned(uint64_t seed, size_t n) {
  auto data = std::make_shared<std::vector<uint8_t>>(n);
  Pattern(seed).fill(reinterpret_cast<char*>(data->data()), n);
  return data;
}

inline std::string as_text(const SharedData& data) {
  return std::string(data->begin(), data->end());
}

/// Sends `bytes` on the stream as Data frames of the largest size, views of
/// `source` in turn (from its start again at its end), so that the relay
/// itself holds next to nothing. By default every byte is 'f'.
inline asio::awaitable<bool> flood(std::shared_ptr<RelayStream> s, size_t bytes,
                                   SharedData source = nullptr) {
  if (!source) source = std::make_shared<const std::vector<uint8_t>>(sh::kMaxData, uint8_t{'f'});
  size_t at = 0;
  for (size_t left = bytes; left > 0;) {
    if (at == source->size()) at = 0;
    const size_t n = std::min({left, sh::kMaxData, source->size() - at});
    // Named first: g++ 12 mishandles temporaries passed in a co_await.
    sh::Bytes piece(source, at, n);
    bool sent = co_await s->write_shared(std::move(piece));
    if (!sent) co_return false;
    left -= n;
    at += n;
  }
  co_return true;
}

class BacklogTest : public AgentTest {
 protected:
  std::shared_ptr<RelayConn> connect(TestRelay& relay, ag::AgentConfig c) {
    agent_ = start(std::move(c));
    return relay.wait_session();
  }
  /// Frames the agent sent for `id`, by tag.
  static std::vector<uint8_t> tags_for(const std::shared_ptr<RelayConn>& conn, uint64_t id) {
    std::vector<uint8_t> tags;
    for (const auto& r : conn->received()) {
      if ((r.tag == 5 || r.tag == 6 || r.tag == 7) && r.id == id) tags.push_back(r.tag);
    }
    return tags;
  }
  static size_t count(const std::shared_ptr<RelayConn>& conn, uint8_t tag) {
    size_t n = 0;
    for (const auto& r : conn->received()) n += r.tag == tag;
    return n;
  }
  static bool reset_for(const std::shared_ptr<RelayConn>& conn, uint64_t id) {
    for (const auto& r : conn->received()) {
      if (r.tag == 7 && r.id == id) return true;
    }
    return false;
  }
  /// A fresh stream through the echo server answers within two seconds (and
  /// is then closed), and a Ping is answered with Pong.
  void expect_others_flow(TestRelay& relay, const std::shared_ptr<RelayConn>& conn, uint64_t id) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string back;
    try {
      back = relay.thread().run(
          [&]() -> asio::awaitable<std::string> {
            auto s = co_await conn->open(id);
            const std::string text = "ping " + std::to_string(id);
            co_await s->write(text);
            auto b = co_await s->read();
            co_await s->close();
            co_return b ? std::string(b->view()) : "";
          }(),
          5s);
    } catch (const std::exception& e) {
      back = e.what();
    }
    EXPECT_EQ(back, "ping " + std::to_string(id));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    const size_t pongs = count(conn, 9);
    relay.thread().run(conn->send(sh::Ping{}));
    EXPECT_TRUE(eventually([&] { return count(conn, 9) > pongs; }, 2s)) << "no Pong";
  }
  /// Streams 1 and 2 through `echo`, which holds back what it gets: 26 MiB
  /// on stream 1, then 20 MiB on stream 2, which passes a bound of 32 MiB
  /// while stream 2 holds less. Stream 1, holding the most, is reset (not
  /// stream 2, whose data passed the bound) while other streams and Pings
  /// flow; once `echo` lets go, stream 2 comes back whole.
  void expect_the_stream_holding_the_most_gives_way(TestRelay& relay, LocalServer& echo,
                                                    const std::shared_ptr<RelayConn>& conn) {
    const SharedData second = patterned(2, 20 * kMiB);
    std::shared_ptr<RelayStream> s2;
    relay.thread().run(
        [&]() -> asio::awaitable<void> {
          auto s1 = co_await conn->open(1);
          co_await flood(s1, 26 * kMiB);
          s2 = co_await conn->open(2);
          co_await flood(s2, second->size(), second);
          co_await s2->close();
        }(),
        20s);
    EXPECT_TRUE(eventually([&] { return reset_for(conn, 1); }, 5s)) << "no Reset for stream 1";
    expect_others_flow(relay, conn, 3);
    echo.release_held();
    auto back = relay.thread().run(read_all(s2), 20s);
    EXPECT_FALSE(reset_for(conn, 2)) << "the stream whose data passed the bound was reset";
    EXPECT_EQ(back.size(), second->size());
    EXPECT_TRUE(back == as_text(second));
  }
  ag::AgentHandle agent_;
};

}  // namespace ostrel_tunnel_test
