// The real application with a share whose development server does not read
// what public visitors send: one such visitor holds up no other, and held
// streams leave the process descriptors for local work.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "public_side.h"
#include "share_app_fixture.h"

namespace kestrav_test {
namespace {

namespace sh = ostrel_tunnel_shared;
using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = size_t{1} << 20;

class ShareStallE2e : public ShareAppTest {
 protected:
  ~ShareStallE2e() override { *release_ = true; }

  // The development server: a POST's handler never reads the body (as one
  // stopped at a breakpoint would) until the test ends; every other request
  // is answered at once.
  void serve_uploads_unread() {
    dev_ = std::make_unique<TestServer>([release = release_](platform::Fd& conn) {
      if (read_until_head_end(conn).starts_with("POST ")) {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      (void)platform::write_all(
          conn, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nhello from web");
    });
  }

  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
};

// Visitor A uploads 100 MiB into a handler that never reads, far past what
// the share holds in memory for a stream (the rest waits on disk); visitor
// B asks for a page while A uploads and after A has given up, and gets it
// within 2 seconds every time.
TEST_F(ShareStallE2e, AnUnreadUploadHoldsUpNoOtherVisitor) {
  serve_uploads_unread();
  start_app();
  auto session = share_web();
  ASSERT_TRUE(session);
  PublicSide side(*relay_, session);
  std::vector<double> during, after;
  size_t failed = 0;
  auto visit_b = [&](std::vector<double>& latencies_ms) {
    auto t0 = Clock::now();
    auto answer = exchange(side.port(), "GET / HTTP/1.1\r\nHost: abc.share.test\r\n\r\n", 2s);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    failed += !(answer && answer->starts_with("HTTP/1.1 200 OK\r\n") &&
                answer->ends_with("hello from web"));
  };
  std::vector<double> warm_up;
  visit_b(warm_up);
  ASSERT_EQ(failed, 0u);
  const size_t rss_before = resident_kib(app_->pid());

  constexpr size_t kUpload = 100 * kMiB;
  std::atomic<size_t> sent{0};
  std::atomic<bool> gave_up{false};
  std::thread visitor_a([&] {
    auto conn = platform::connect_tcp("127.0.0.1", side.port());
    if (conn) {
      platform::set_write_timeout(*conn, 5s);
      const std::string chunk(kMiB, 'a');
      bool ok =
          platform::write_all(*conn, fmt::format("POST /upload HTTP/1.1\r\nHost: "
                                                 "abc.share.test\r\nContent-Length: {}\r\n\r\n",
                                                 kUpload))
              .has_value();
      // About 200 MiB/s, so that B's requests meet the upload under way.
      for (auto next = Clock::now(); ok && sent < kUpload; next += std::chrono::milliseconds(5)) {
        std::this_thread::sleep_until(next);
        ok = platform::write_all(*conn, chunk).has_value();
        if (ok) sent += chunk.size();
      }
    }
    gave_up = true;  // and its connection closes
  });
  std::atomic<size_t> rss_peak{rss_before};
  std::thread sampler([&] {
    while (!gave_up) {
      rss_peak = std::max(rss_peak.load(), resident_kib(app_->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Past the point where a queue of frames waiting for A would be full.
  EXPECT_TRUE(eventually([&] { return sent >= 32 * kMiB || gave_up; }, 10s));
  do {
    visit_b(during);
  } while (!gave_up);
  visitor_a.join();
  sampler.join();
  for (int i = 0; i < 5; ++i) visit_b(after);

  auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("{} requests, median {:.1f} ms, worst {:.1f} ms", v.size(), v[v.size() / 2],
                       v.back());
  };
  std::printf(
      "Unread upload: A sent %zu MiB; B while A uploads: %s; B after A gave up: %s; "
      "application resident memory %zu KiB before, %zu KiB at most during the upload\n",
      sent.load() / kMiB, summary(during).c_str(), summary(after).c_str(), rss_before,
      rss_peak.load());
  EXPECT_EQ(sent, kUpload) << "A's upload stalled";
  EXPECT_EQ(failed, 0u);
  EXPECT_LT(*std::max_element(during.begin(), during.end()), 2000);
  EXPECT_LT(*std::max_element(after.begin(), after.end()), 2000);
}

// Under an open-file limit of 1,024 the relay opens 256 public streams,
// each a request whose body the development server does not read (about 5
// descriptors each while held: the agent's connection, the forwarder's two
// and its pipe). The share holds only what the process can afford and
// resets the rest, and a browser's request through the proxy is answered.
TEST_F(ShareStallE2e, HeldStreamsUnderALowOpenFileLimitLeaveDescriptorsForLocalWork) {
  rlimit files{1024, 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  serve_uploads_unread();
  start_app();
  auto session = share_web();
  ASSERT_TRUE(session);
  const size_t before = fd_count(app_->pid());
  constexpr uint64_t kStreams = 256;
  relay_->thread().run(
      [&]() -> asio::awaitable<void> {
        auto chunk = std::make_shared<const std::vector<uint8_t>>(sh::kMaxData, uint8_t{'h'});
        const auto head = sh::Bytes::copy_of(
            "POST /hold HTTP/1.1\r\nHost: abc.share.test\r\nContent-Length: 1048576\r\n\r\n");
        // Frames are named first: g++ 12 mishandles converted temporaries in
        // a co_await expression.
        for (uint64_t id = 1; id <= kStreams; ++id) {
          sh::Frame open = sh::Open{id};
          co_await session->send(std::move(open));
          sh::Frame request = sh::Data{id, head};
          co_await session->send(std::move(request));
          // Past what the forwarder captures, so that it splices the rest.
          for (int i = 0; i < 12; ++i) {
            sh::Frame body = sh::Data{id, sh::Bytes(chunk, 0, chunk->size())};
            co_await session->send(std::move(body));
          }
        }
        sh::Frame ping = sh::Ping{};
        co_await session->send(std::move(ping));
      }(),
      60s);
  auto count = [&](uint8_t tag) {
    size_t n = 0;
    for (const auto& r : session->received()) n += r.tag == tag;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count(9) >= 1; }, 20s)) << "no Pong";
  // Let the forwarder finish connecting what it holds.
  const size_t held = settled([&] { return fd_count(app_->pid()); });
  auto answer = exchange(8080, "GET / HTTP/1.1\r\nHost: web.localhost\r\n\r\n", 5s);
  std::printf(
      "Open-file limit 1024: descriptors %zu before, %zu with the streams held; %zu reset\n",
      before, held, count(7));
  EXPECT_TRUE(answer && answer->ends_with("hello from web")) << answer.value_or("no answer");
  EXPECT_EQ(count(7), kStreams - 64) << "the share holds 64 streams under this limit";
}

}  // namespace
}  // namespace kestrav_test
