// The capture forwarder in front of real loopback development servers.
#include "proxy/capture_forwarder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "../app/app_fixture.h"

namespace kestrav_test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Answers each request head with `body` (Content-Length) and closes, after
// remembering the head.
struct Dev {
  explicit Dev(std::string body, std::chrono::milliseconds delay = 0ms,
               const std::string& host = "127.0.0.1")
      : server(
            [this, body, delay](platform::Fd& fd) {
              // The head is stored before the answer is sent, so a client that has its answer can
              // rely on last_head().
              std::string head = read_head(fd);
              {
                // The lock covers just the append: held through the delay, it would block
                // last_head() and the other connections.
                std::lock_guard lock(mutex);
                heads.push_back(head);
              }
              std::this_thread::sleep_for(delay);
              (void)platform::write_all(
                  fd, fmt::format("HTTP/1.1 201 Created\r\nContent-Length: {}\r\n\r\n{}",
                                  body.size(), body));
            },
            host) {}
  // Returns a copy made under the lock, since a handler may append and move the strings at the
  // same time. Before the first request the result is empty.
  std::string last_head() {
    std::lock_guard lock(mutex);
    return heads.empty() ? "" : heads.back();
  }
  std::mutex mutex;
  std::vector<std::string> heads;
  // Declared last on purpose: the mutex and the list exist before the server can run the handler
  // that uses them, and the server is destroyed before they are.
  TestServer server;
};

class Forwarder : public testing::Test {
 protected:
  // Throws on failure because the fatal gtest assertions need a function returning void; the
  // exception ends the test just the same.
  proxy::CaptureForwarder start(uint16_t target, proxy::ForwarderTimings timings = {}) {
    auto f = proxy::start_capture_forwarder(engine, target, "web", log, timings);
    if (!f) throw std::runtime_error(f.error());
    return std::move(*f);
  }
  std::vector<proxy::CapturedRequest> records() { return proxy::traffic(*log, std::nullopt); }

  // Shared with every forwarder a test starts, so the records can still be read after a forwarder
  // has stopped.
  std::shared_ptr<proxy::TrafficLog> log = proxy::traffic_log();
  proxy::Engine engine;
};

TEST_F(Forwarder, ForwardsUnchangedAndRecordsUnderTheRouteName) {
  Dev dev("made", 60ms);
  auto fw = start(dev.server.port());
  EXPECT_NE(fw.port(), dev.server.port());
  std::string req =
      "POST /items?x=1 HTTP/1.1\r\nHost: abc.example.net\r\nConnection: keep-alive\r\n"
      "Origin: https://abc.example.net\r\n\r\n";
  auto raw = exchange(fw.port(), req);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade");
  EXPECT_EQ(dev.last_head(), req);  // no Connection rewriting, Origin kept

  // The client can see the end of its answer before the record is in the log, so the tests poll
  // for it.
  ASSERT_TRUE(eventually([&] { return records().size() == 1; }));
  auto r = records()[0];
  EXPECT_EQ(r.service, "web");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/items?x=1");
  EXPECT_EQ(r.status, 201);
  // The server waits 60 ms between reading the head and answering, so the measured time has to
  // include the wait for the answer.
  EXPECT_GE(r.duration_ms, 60u);
  EXPECT_EQ(r.resp_body, "made");
  fw.stop();
}

TEST(HmrOrigin, OnlyTheHotReloadPathLosesItsOriginHeaders) {
  struct Case {
    std::string in, out;
  };
  // The path must start with the hot reload prefix in exactly this case, while the header name
  // matches in any case but only as a whole. In the first row both "origin" and "ORIGIN" go and
  // "Origins" stays, and the byte after the blank line passes through untouched.
  std::vector<Case> cases = {
      {"GET /_next/webpack-hmr?page=%2F HTTP/1.1\r\nHost: a\r\norigin: x\r\nX-1: y\r\n"
       "ORIGIN:z\r\nOrigins: kept\r\n\r\nbody\xff",
       "GET /_next/webpack-hmr?page=%2F HTTP/1.1\r\nHost: a\r\nX-1: y\r\nOrigins: kept\r\n\r\n"
       "body\xff"},
      {"GET /_next/webpack-hmr HTTP/1.1\r\nOrigin: x\r\nConnection: Upgrade\r\n\r\n",
       "GET /_next/webpack-hmr HTTP/1.1\r\nConnection: Upgrade\r\n\r\n"},
      {"GET /other HTTP/1.1\r\nOrigin: x\r\n\r\n", "GET /other HTTP/1.1\r\nOrigin: x\r\n\r\n"},
      {"GET /_NEXT/webpack-hmr HTTP/1.1\r\nOrigin: x\r\n\r\n",
       "GET /_NEXT/webpack-hmr HTTP/1.1\r\nOrigin: x\r\n\r\n"},
      {"GET /x/_next/webpack-hmr HTTP/1.1\r\nOrigin: x\r\n\r\n",
       "GET /x/_next/webpack-hmr HTTP/1.1\r\nOrigin: x\r\n\r\n"},
      // The request line is never a header, whatever it reads like.
      {"Origin:GET /_next/webpack-hmr HTTP/1.1\r\nHost: a\r\nOrigin: x\r\n\r\nbody",
       "Origin:GET /_next/webpack-hmr HTTP/1.1\r\nHost: a\r\n\r\nbody"},
      {"origin: /_next/webpack-hmr\r\n\r\nbody", "origin: /_next/webpack-hmr\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::strip_hmr_origin(c.in), c.out) << c.in;
  }
}

TEST_F(Forwarder, HotReloadRequestReachesTheServerWithoutOrigin) {
  Dev dev("ok");
  auto fw = start(dev.server.port());
  ASSERT_TRUE(exchange(fw.port(),
                       "GET /_next/webpack-hmr?id=1 HTTP/1.1\r\nOrigin: http://a\r\nHost: a\r\n"
                       "origin: http://b\r\n\r\n"));
  // Both Origin lines are gone, and the Host line between them is kept.
  EXPECT_EQ(dev.last_head(), "GET /_next/webpack-hmr?id=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  // A request line that reads like an Origin header reaches the server as
  // it came, and the record shows it.
  ASSERT_TRUE(
      exchange(fw.port(), "Origin:GET /_next/webpack-hmr HTTP/1.1\r\nOrigin: http://a\r\n\r\n"));
  EXPECT_EQ(dev.last_head(), "Origin:GET /_next/webpack-hmr HTTP/1.1\r\n\r\n");
  fw.stop();
  ASSERT_TRUE(eventually([&] { return records().size() == 2; }));
  EXPECT_EQ(records()[0].method, "Origin:GET");
  EXPECT_EQ(records()[0].path, "/_next/webpack-hmr");
  // The record holds the head as it was forwarded, so the removed Origin header is missing here
  // too.
  EXPECT_EQ(records()[0].req_headers, "Origin:GET /_next/webpack-hmr HTTP/1.1");
}

TEST_F(Forwarder, UnreachableServerClosesWithoutAnswerOrRecord) {
  uint16_t closed;
  {
    // Port 0 lets the system pick a free port; the listener closes at the end of the block and
    // leaves a port number where nothing listens.
    auto probe = platform::listen_tcp("127.0.0.1", 0);
    closed = platform::local_port(*probe);
  }
  Dev six("never", 0ms, "::1");  // IPv6 only: the forwarder does not try [::1]
  for (uint16_t target : {closed, six.server.port()}) {
    auto fw = start(target);
    auto raw = exchange(fw.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // The exchange itself succeeds: the forwarder accepts the client and then closes without
    // sending a byte.
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "");
    fw.stop();
  }
  EXPECT_EQ(six.server.connections(), 0);
  // Nothing signals that a record will not come, so a late one is given time to appear before the
  // check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(records().empty());
}

TEST_F(Forwarder, StopEndsEveryOpenConnectionAtOnceAndThePortRefuses) {
  std::atomic<bool> release{false};
  TestServer dev([&](platform::Fd& fd) {
    std::string head = read_head(fd);
    if (head.find("Upgrade: websocket") != std::string::npos) {
      (void)platform::write_all(fd,
                                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\n\r\n");
    } else {
      (void)platform::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npart");
    }
    char c;
    // Keeps the connection open from the server's side until the other end closes, so that stop()
    // is what ends it. The download is still unfinished then: 4 of its 1000000 bytes were sent.
    while (!release) {
      auto n = platform::read_some(fd, std::span<char>(&c, 1));
      if (!n || *n == 0) return;
    }
  });
  auto fw = start(dev.port());
  // Returns only after the expected text has arrived, so both connections are known to run through
  // to the server before the stop. The read timeout keeps a silent connection from hanging the
  // loop.
  auto open = [&](const std::string& req, const std::string& expect) {
    auto fd = platform::connect_tcp("127.0.0.1", fw.port());
    EXPECT_TRUE(fd);
    EXPECT_TRUE(platform::write_all(*fd, req));
    platform::set_read_timeout(*fd, 5s);
    std::string got;
    char buf[4096];
    while (got.find(expect) == std::string::npos) {
      auto n = platform::read_some(*fd, buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_THAT(got, HasSubstr(expect));
    return std::move(*fd);
  };
  platform::Fd ws =
      open("GET /socket HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
           "101 Switching Protocols\r\n");
  platform::Fd download = open("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n", "part");

  auto stopped_at = std::chrono::steady_clock::now();
  fw.stop();
  for (platform::Fd* fd : {&ws, &download}) {
    char buf[64];
    auto n = platform::read_some(*fd, buf);
    EXPECT_TRUE(!n || *n == 0) << "the connection stayed open";
  }
  // A read that runs into its 5 s timeout also fails and would pass the check above; the time
  // limit tells a closed connection from a silent one.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  ASSERT_TRUE(eventually([&] { return records().size() == 2; }));
  // A set, because the two connections may end, and so be recorded, in either order.
  std::set<std::pair<std::string, uint16_t>> seen;
  for (const auto& r : records()) seen.insert({r.path, r.status});
  EXPECT_EQ(seen,
            (std::set<std::pair<std::string, uint16_t>>{{"/socket", 101}, {"/big.bin", 200}}));

  fw.stop();  // a second stop changes nothing
  EXPECT_TRUE(eventually(
      [&] { return !platform::connect_tcp("127.0.0.1", fw.port(), 200ms).has_value(); }, 1s));
  release = true;
}

TEST_F(Forwarder, KeepAliveConnectionIsOneRecord) {
  TestServer dev([](platform::Fd& fd) {
    for (int i = 0; i < 3; ++i) {
      read_head(fd);
      (void)platform::write_all(fd,
                                "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
    }
  });
  auto fw = start(dev.port());
  auto fd = platform::connect_tcp("127.0.0.1", fw.port());
  ASSERT_TRUE(fd);
  platform::set_read_timeout(*fd, 5s);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(platform::write_all(*fd, fmt::format("GET /r{} HTTP/1.1\r\nHost: a\r\n\r\n", i)));
    std::string got;
    char buf[256];
    // The blank line followed by this round's digit is the end of the whole answer, as the body is
    // one byte long. The buffer starts empty each round, so an earlier answer cannot match.
    while (got.find("\r\n\r\n" + std::to_string(i)) == std::string::npos) {
      auto n = platform::read_some(*fd, buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
  }
  fd->reset();
  ASSERT_TRUE(eventually([&] { return records().size() == 1; }));
  // Leaves time for a wrong second or third record to show up before the count is checked again.
  std::this_thread::sleep_for(50ms);
  auto all = records();
  ASSERT_EQ(all.size(), 1u);
  // Only the first request is parsed for the path; the later ones on the same connection are
  // recorded as body bytes, as the next check shows.
  EXPECT_EQ(all[0].path, "/r0");
  EXPECT_THAT(all[0].req_body, HasSubstr("GET /r2 HTTP/1.1"));  // captured raw
}

TEST_F(Forwarder, FiveHundredConcurrentConnectionsLoseNone) {
  constexpr int kConnections = 500;
  TestServer dev([](platform::Fd& fd) {
    std::string head = read_head(fd);
    // Skips "GET " and takes what comes before the next space: in "GET /n7 HTTP/1.1" that space is
    // at index 7, so 3 characters from index 4 give "/n7".
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    (void)platform::write_all(
        fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", path.size(), path));
  });
  auto fw = start(dev.port());
  // Holds every client open, so all 500 connections are made before the first answer is read.
  std::vector<platform::Fd> clients;
  for (int i = 0; i < kConnections; ++i) {
    auto fd = platform::connect_tcp("127.0.0.1", fw.port());
    ASSERT_TRUE(fd) << i << ": " << fd.error();
    ASSERT_TRUE(platform::write_all(*fd, fmt::format("GET /n{} HTTP/1.1\r\nHost: a\r\n\r\n", i)));
    clients.push_back(std::move(*fd));
  }
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    platform::set_read_timeout(clients[i], 10s);
    std::string got;
    char buf[512];
    for (;;) {
      auto n = platform::read_some(clients[i], buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    // Each body repeats the path of its request, so an answer that reached the wrong client is not
    // counted.
    if (got.ends_with("\r\n\r\n/n" + std::to_string(i))) ++answered;
  }
  EXPECT_EQ(answered, kConnections);
  ASSERT_TRUE(eventually([&] { return records().size() == kConnections; }, 10s))
      << records().size();
  fw.stop();
}

// Out of descriptors, accept fails with EMFILE until some are freed; the
// forwarder keeps accepting afterwards.
TEST_F(Forwarder, AcceptLoopSurvivesRunningOutOfDescriptors) {
  Dev dev("still here");
  auto fw = start(dev.server.port(), {.accept_backoff = 10ms});

  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Created while descriptors are still free; connecting it later needs no new one.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit low = old;
  // Only the soft limit is lowered, so the old value can be restored without privileges. A small
  // limit also keeps the number of fillers low.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Duplicates the socket until dup fails, which uses up the descriptors that the forwarder, in
  // this same process, would need for accept.
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(fw.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although accept is failing: the kernel completes the handshake and queues the
  // connection on the listening socket.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  platform::Fd conn(client);
  ASSERT_TRUE(platform::write_all(conn, "GET /late HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // several accept attempts fail meanwhile

  // Must come before the read: the forwarder needs descriptors for the accepted client and for its
  // connection to the server, and the server needs one as well. The fillers also refer to the
  // client's socket, which would stay open through them.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  platform::set_read_timeout(conn, 5s);
  std::string got = kestrav_test::read_to_end(conn);
  EXPECT_THAT(got, testing::EndsWith("still here"));
  fw.stop();
}

TEST(AcceptErrors, TransientOnesAreRetried) {
  // These concern one connection or a shortage that can pass, so the listening socket is still
  // good. On Linux, EPERM means that firewall rules forbade the connection.
  for (int err : {EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, EPERM}) {
    EXPECT_TRUE(proxy::accept_error_is_transient(err)) << err;
  }
  // These mean that the socket or the call itself is wrong, so trying again would fail the same
  // way forever.
  for (int err : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
    EXPECT_FALSE(proxy::accept_error_is_transient(err)) << err;
  }
}

}  // namespace
}  // namespace kestrav_test
