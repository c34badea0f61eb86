// The forwarding engine under a listener that forwards every connection to
// one server unchanged: copying both ways, how an exchange ends, the head's
// bounds in size and time, and what a connection holds.
#include "proxy/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sockets.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using kestrav_test::eventually;
using kestrav_test::read_to_end;
using kestrav_test::read_until_head_end;
using kestrav_test::TestServer;

// Forwards the head as it came to `port`.
Verdict forward_to(uint16_t port, std::string_view head) {
  Verdict v;
  v.kind = Verdict::Kind::kForward;
  v.port = port;
  v.forward = std::string(head);
  return v;
}

const std::string kHead = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// Reads `conn` to its end (5 s at most between reads), counting the bytes
// in `got` as they come; how it ended: "" for a clean end, else the read's
// error.
std::string count_to_end(platform::Fd& conn, std::atomic<size_t>& got) {
  platform::set_read_timeout(conn, 5s);
  char buf[65536];
  for (;;) {
    auto n = platform::read_some(conn, buf);
    if (!n) return n.error();
    if (*n == 0) return "";
    got += *n;
  }
}

class EngineTest : public testing::Test {
 protected:
  // Serves a listener that forwards to `target` (answering failures).
  uint16_t serve(uint16_t target, ListenerRules rules = {}) {
    rules.decide = [this, target](const RequestHead&, std::string_view bytes) {
      ++decisions_;
      std::this_thread::sleep_for(decide_delay_.load());
      Verdict v = forward_to(target, bytes);
      v.service = "svc";
      return v;
    };
    auto socket = platform::listen_tcp("127.0.0.1", 0);
    EXPECT_TRUE(socket);
    auto listener = engine_.serve(std::move(*socket), std::move(rules), log_);
    EXPECT_TRUE(listener) << listener.error();
    listeners_.push_back(*listener);
    return (*listener)->port();
  }

  platform::Fd connect(uint16_t port) {
    auto fd = platform::connect_tcp("127.0.0.1", port);
    EXPECT_TRUE(fd) << fd.error();
    platform::set_read_timeout(*fd, 5s);
    return std::move(*fd);
  }

  std::vector<CapturedRequest> settled_records() {
    EXPECT_TRUE(eventually([&] { return engine_.active_connections() == 0; }));
    return traffic(*log_, std::nullopt);
  }

  std::shared_ptr<TrafficLog> log_ = traffic_log();
  // Heads decided on so far; the connect to the server follows at once.
  std::atomic<size_t> decisions_{0};
  // How long each decision takes: the loop does nothing else meanwhile.
  std::atomic<std::chrono::milliseconds> decide_delay_{std::chrono::milliseconds(0)};
  Engine engine_{EngineOptions{.loops = 2}};
  std::vector<std::shared_ptr<Listener>> listeners_;
};

TEST_F(EngineTest, CopiesBothWaysAndEndsWhenTheServerCloses) {
  platform::Fd server_end;
  std::atomic<bool> accepted{false};
  TestServer server("127.0.0.1", [&](platform::Fd& conn, TestServer&) {
    server_end = std::move(conn);
    accepted = true;
  });
  uint16_t port = serve(server.port());
  size_t fds_before = kestrav_test::open_fd_count();
  {
    platform::Fd user = connect(port);
    ASSERT_TRUE(platform::write_all(user, kHead + "hello"));
    ASSERT_TRUE(eventually([&] { return accepted.load(); }));
    platform::set_read_timeout(server_end, 5s);
    std::string got;
    char buf[256];
    while (got.size() < kHead.size() + 5) {
      auto n = platform::read_some(server_end, buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, kHead + "hello");
    ASSERT_TRUE(platform::write_all(server_end, "world"));
    server_end.reset();
    EXPECT_EQ(read_to_end(user), "world");
  }
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].req_headers, "GET / HTTP/1.1\nHost: a");
  EXPECT_EQ(records[0].req_body, "hello");
  EXPECT_EQ(records[0].resp_headers, "world");
  // Every socket of the exchange was closed.
  EXPECT_TRUE(eventually([&] { return kestrav_test::open_fd_count() <= fds_before; }));
}

TEST_F(EngineTest, ClientHalfCloseTearsDownBothDirections) {
  std::string server_saw;
  std::atomic<bool> done{false};
  TestServer server("127.0.0.1", [&](platform::Fd& conn, TestServer&) {
    platform::set_read_timeout(conn, 5s);
    // The server sees the end of the request though it never closed.
    server_saw = read_to_end(conn);
    done = true;
  });
  platform::Fd user = connect(serve(server.port()));
  ASSERT_TRUE(platform::write_all(user, kHead));
  ::shutdown(user.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(user), "");
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(server_saw, kHead);
  EXPECT_EQ(settled_records().size(), 1u);
}

// A client that resets its connection mid-upload, before or after the
// capture holds all it shows (the rest then goes by the kernel pipe): the
// server, reading to the end, sees a reset, never a clean end it could take
// for the whole upload. A clean end of the client still reaches it as one.
TEST_F(EngineTest, AClientsResetReachesTheServerAsAReset) {
  struct Case {
    const char* name;
    size_t body;  // bytes of the upload sent before the end
    bool reset;
  };
  const Case cases[] = {
      {"reset after a little", 100, true},
      {"reset past what the capture shows", 2 * kBodyPreviewBytes + 100000, true},
      {"clean end past what the capture shows", 2 * kBodyPreviewBytes + 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n" +
                             std::string(c.body, 'u');
    std::atomic<bool> done{false};
    std::string read_error;
    std::atomic<size_t> got{0};
    TestServer server("127.0.0.1", [&](platform::Fd& conn, TestServer&) {
      read_error = count_to_end(conn, got);
      done = true;
    });
    platform::Fd user = connect(serve(server.port()));
    ASSERT_TRUE(platform::write_all(user, sent));
    // Once the server has it all, so that only the end is left to pass on.
    ASSERT_TRUE(eventually([&] { return got == sent.size(); })) << got;
    if (c.reset) {
      linger now{1, 0};
      ::setsockopt(user.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
      user.reset();
    } else {
      ::shutdown(user.get(), SHUT_WR);
    }
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(read_error, c.reset ? "Connection reset by peer (os error 104)" : "");
    EXPECT_EQ(settled_records().size(), 1u);
    clear_traffic(*log_, std::nullopt);
  }
}

// A client that resets right behind bytes the server has not read yet: the
// reset still reaches the server, behind those bytes, whether the proxy
// learns of it by reading the client's last bytes (those and the reset came
// together while the proxy was busy) or by failing to send the client what
// the server answers meanwhile.
TEST_F(EngineTest, AClientsResetBehindBytesTheServerHasNotReadReachesItAsAReset) {
  enum class Cut { kWhileDeciding, kPastFullBuffers, kPastFullBuffersAndAnAnswer };
  struct Case {
    const char* name;
    Cut cut;
  };
  const Case cases[] = {
      {"the last bytes and the reset come together", Cut::kWhileDeciding},
      {"the server reads only once the client has gone", Cut::kPastFullBuffers},
      {"the server answers first", Cut::kPastFullBuffersAndAnAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> go{false}, done{false};
    std::string read_error;
    std::atomic<size_t> got{0};
    TestServer server("127.0.0.1", [&](platform::Fd& conn, TestServer&) {
      while (!go) std::this_thread::sleep_for(1ms);
      if (c.cut == Cut::kPastFullBuffersAndAnAnswer) {
        (void)platform::write_all(conn, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      read_error = count_to_end(conn, got);
      done = true;
    });
    decide_delay_ = c.cut == Cut::kWhileDeciding ? 300ms : 0ms;
    decisions_ = 0;
    platform::Fd user = connect(serve(server.port()));
    ASSERT_TRUE(platform::write_all(user, "POST /up HTTP/1.1\r\nHost: a\r\n\r\n"));
    size_t sent = 0;
    if (c.cut == Cut::kWhileDeciding) {
      // The proxy decides where the head goes meanwhile.
      ASSERT_TRUE(eventually([&] { return decisions_ == 1; }));
      ASSERT_TRUE(platform::write_all(user, "some of the upload"));
    } else {
      // The upload fills every buffer on its way, up to the client's own.
      ASSERT_EQ(::fcntl(user.get(), F_SETFL, O_NONBLOCK), 0);
      const std::string chunk(65536, 'u');
      for (;;) {
        pollfd room{user.get(), POLLOUT, 0};
        if (::poll(&room, 1, 200) != 1) break;
        ssize_t n = ::send(user.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      ASSERT_GT(sent, 0u);
    }
    linger now{1, 0};
    ::setsockopt(user.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    user.reset();
    go = true;
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(read_error, "Connection reset by peer (os error 104)") << got << " of " << sent;
    EXPECT_EQ(settled_records().size(), 1u);
    clear_traffic(*log_, std::nullopt);
  }
}

// Large bodies pass whole both ways (through the kernel pipe once the
// capture is full) to a reader that drains slowly, and the captures stop at
// their limit.
TEST_F(EngineTest, LargeBodiesArriveWholeAndCapturesStopAtTheLimit) {
  std::string body;
  for (size_t i = 0; body.size() < 3'000'000; ++i) body += std::to_string(i) + ",";
  const std::string upload = "POST /up HTTP/1.1\r\nHost: a\r\n\r\n" + body;
  TestServer server("127.0.0.1", [&](platform::Fd& conn, TestServer& self) {
    std::string got;
    char buf[65536];
    platform::set_read_timeout(conn, 5s);
    while (got.size() < upload.size()) {
      auto n = platform::read_some(conn, buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    self.store(got);
    (void)platform::write_all(conn, "HTTP/1.1 200 OK\r\n\r\n" + body);
  });
  platform::Fd user = connect(serve(server.port()));
  std::thread writer([&] { (void)platform::write_all(user, upload); });
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = platform::read_some(user, buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
    if (got.size() % 65536 < 4096) std::this_thread::sleep_for(1ms);  // a slow reader
  }
  writer.join();
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(server.received()[0] == upload);
  EXPECT_EQ(got.size(), body.size() + 19);
  EXPECT_TRUE(got == "HTTP/1.1 200 OK\r\n\r\n" + body);
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size, kCaptureLimitBytes);
  EXPECT_EQ(records[0].resp_body.substr(0, 100), body.substr(0, 100));
}

// The head deadline covers the whole head: a client that trickles one byte
// at a time is answered when it runs out, however often it sends.
TEST_F(EngineTest, TricklingHeadRunsOutOfTimeAsAWhole) {
  uint16_t port = serve(1, {.head_timeout = 300ms});
  platform::Fd user = connect(port);
  auto started = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (char c : std::string("GET / HTTP/1.1\r\nX: ") + std::string(200, 'x')) {
      if (stop || !platform::write_all(user, std::string(1, c))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string answer = read_to_end(user);
  auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  trickle.join();
  EXPECT_NE(answer.find("400 Bad Request"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Resource temporarily unavailable (os error 11)"), std::string::npos);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
}

// Heads beyond the budget wait for room instead of growing the process: the
// waiting ones complete once the first are done, and nothing is lost.
TEST(EngineBudget, HeadsBeyondTheBudgetWaitAndComplete) {
  auto log = traffic_log();
  Engine engine({.loops = 1, .head_budget_bytes = 0});  // room for one head at a time
  TestServer server("127.0.0.1", TestServer::respond("HTTP/1.1 204 No Content\r\n\r\n"));
  ListenerRules rules;
  rules.decide = [&](const RequestHead&, std::string_view bytes) {
    return forward_to(server.port(), bytes);
  };
  auto listener = engine.serve(std::move(*platform::listen_tcp("127.0.0.1", 0)), rules, log);
  ASSERT_TRUE(listener);
  const std::string big_head =
      "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 100, 'x') + "\r\n\r\n";
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      auto fd = platform::connect_tcp("127.0.0.1", (*listener)->port());
      if (!fd) return;
      platform::set_read_timeout(*fd, 10s);
      (void)platform::write_all(*fd, big_head);
      if (read_to_end(*fd).starts_with("HTTP/1.1 204")) ++answered;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered, 6);
  EXPECT_TRUE(eventually([&] { return traffic(*log, std::nullopt).size() == 6; }));
}

// One loop trimming after `quiet`, forwarding to a server that answers 204;
// heads may take a minute.
struct TrimmingProxy {
  explicit TrimmingProxy(std::chrono::milliseconds quiet)
      : engine({.loops = 1, .trim_after_idle = quiet}) {
    ListenerRules rules{.head_timeout = 60s};
    rules.decide = [this](const RequestHead&, std::string_view bytes) {
      return forward_to(server.port(), bytes);
    };
    auto listener = engine.serve(std::move(*platform::listen_tcp("127.0.0.1", 0)), rules, log);
    EXPECT_TRUE(listener);
    if (listener) port = (*listener)->port();
  }
  // One whole exchange on a connection of its own.
  void exchange() {
    auto user = platform::connect_tcp("127.0.0.1", port);
    ASSERT_TRUE(user);
    platform::set_read_timeout(*user, 5s);
    ASSERT_TRUE(platform::write_all(*user, kHead));
    EXPECT_EQ(read_to_end(*user), "HTTP/1.1 204 No Content\r\n\r\n");
  }

  std::shared_ptr<TrafficLog> log = traffic_log();
  TestServer server{"127.0.0.1", TestServer::respond("HTTP/1.1 204 No Content\r\n\r\n")};
  Engine engine;
  uint16_t port = 0;
};

// Freed memory goes back to the system once the exchanges are over, though
// connections that never sent a whole head (a silent one, one that stopped
// half way) stay open until their deadlines; and again once those end.
TEST(EngineTrim, RunsOnceRequestsAreGoneThoughHeadlessConnectionsStayOpen) {
  TrimmingProxy proxy(20ms);
  Engine& engine = proxy.engine;
  const uint16_t port = proxy.port;
  auto silent = platform::connect_tcp("127.0.0.1", port);
  auto halfway = platform::connect_tcp("127.0.0.1", port);
  ASSERT_TRUE(silent && halfway);
  ASSERT_TRUE(platform::write_all(*halfway, "GET / HTTP/1.1\r\nHost: a\r\n"));
  ASSERT_TRUE(eventually([&] { return engine.active_connections() == 2; }));

  // Accepting them used memory: it is trimmed once quiet.
  ASSERT_TRUE(eventually([&] { return engine.trims() >= 1; }));
  size_t trims = engine.trims();
  proxy.exchange();
  ASSERT_TRUE(eventually([&] { return engine.active_connections() == 2; }));
  EXPECT_TRUE(eventually([&] { return engine.trims() > trims; }));

  // What those connections held goes back too once they end.
  trims = engine.trims();
  silent->reset();
  halfway->reset();
  ASSERT_TRUE(eventually([&] { return engine.active_connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return engine.trims() > trims; }));
}

// Connections that never send a request, long after the traffic, do not
// hold back the trim of what the traffic left: neither ones that end one
// after another (clients that vanished, deadlines that pass) nor ones that
// come and go (a health check that only connects).
TEST(EngineTrim, HeadlessConnectionsDoNotPostponeIt) {
  struct Case {
    const char* name;
    size_t held;  // opened before the exchange, then closed one at a time
    bool probes;  // connects and closes at once, one every 20 ms
  };
  const std::vector<Case> cases = {
      {"ending one by one", 80, false},
      {"connecting like a health check", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrimmingProxy proxy(200ms);
    Engine& engine = proxy.engine;
    std::vector<platform::Fd> held;
    for (size_t i = 0; i < c.held; ++i) {
      auto fd = platform::connect_tcp("127.0.0.1", proxy.port);
      ASSERT_TRUE(fd);
      held.push_back(std::move(*fd));
    }
    proxy.exchange();
    ASSERT_TRUE(eventually([&] { return engine.active_connections() == held.size(); }));
    const size_t trims = engine.trims();

    // One event every 20 ms for 1.6 s: eight times the quiet time.
    for (int i = 0; i < 80; ++i) {
      if (!held.empty()) held.pop_back();
      if (c.probes) {
        auto probe = platform::connect_tcp("127.0.0.1", proxy.port);
        ASSERT_TRUE(probe);
        ASSERT_TRUE(eventually([&] { return engine.active_connections() == 1; }));
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(engine.trims(), trims) << "no trim while the headless connections came and went";
    ASSERT_TRUE(eventually([&] { return engine.active_connections() == 0; }));
  }
}

// Out of descriptors after the accept, a connection waits for some to be
// freed instead of being answered as unreachable.
TEST_F(EngineTest, ConnectionWaitsForDescriptorsToReachItsServer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  TestServer server("127.0.0.1", TestServer::respond("HTTP/1.1 204 No Content\r\n\r\n"));
  uint16_t port = serve(server.port(), {.accept_backoff = 10ms});
  // Accepted while descriptors are plenty: a single one left free for the
  // accept could be taken by any thread of this process first (a blocking
  // accept, such as the test server's, holds one while it waits).
  platform::Fd conn = connect(port);
  ASSERT_TRUE(eventually([&] { return engine_.active_connections() == 1; }));

  platform::Fd spare(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(spare);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(spare.get())) >= 0;) fillers.push_back(fd);
  // None left: the head comes now, and the connect to the server finds none.
  ASSERT_TRUE(platform::write_all(conn, kHead));
  ASSERT_TRUE(eventually([&] { return decisions_ == 1; }));
  std::this_thread::sleep_for(100ms);  // several connects find no descriptor meanwhile

  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(read_to_end(conn), "HTTP/1.1 204 No Content\r\n\r\n");
}

// Registrations in this process's epoll sets that name no descriptor it
// holds (fdinfo gives each registration's descriptor number and inode).
size_t stale_epoll_registrations() {
  size_t stale = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      int fd = -1;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %*x data: %*x pos:%*d ino:%lx", &fd, &ino) !=
          2) {
        continue;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_ino != ino) ++stale;
    }
  }
  return stale;
}

TEST_F(EngineTest, AClosedConnectionLeavesTheLoopThoughAForkedChildHoldsItsSockets) {
  // A child forked meanwhile (by any library of the process) holds copies of
  // the sockets: a close alone would leave them registered, and their later
  // events would name a connection already freed.
  std::atomic<bool> answer{false};
  TestServer server("127.0.0.1", [&](platform::Fd& conn, TestServer&) {
    read_until_head_end(conn);
    (void)eventually([&] { return answer.load(); });
    (void)platform::write_all(conn, "HTTP/1.1 204 No Content\r\n\r\n");
    ::shutdown(conn.get(), SHUT_RDWR);  // the child's copy must not keep it open
  });
  platform::Fd user = connect(serve(server.port()));
  ASSERT_TRUE(platform::write_all(user, kHead));
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  answer = true;
  EXPECT_TRUE(eventually([&] { return engine_.active_connections() == 0; }));
  EXPECT_EQ(stale_epoll_registrations(), 0u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(EngineTest, ClosingAListenerRecordsItsForwardedConnectionsAndRefusesNewOnes) {
  std::atomic<bool> release{false};
  TestServer server("127.0.0.1", [&](platform::Fd& conn, TestServer&) {
    read_until_head_end(conn);
    (void)platform::write_all(conn, "HTTP/1.1 200 OK\r\n\r\npart");
    while (!release) std::this_thread::sleep_for(5ms);
  });
  uint16_t port = serve(server.port());
  platform::Fd forwarded = connect(port);
  ASSERT_TRUE(platform::write_all(forwarded, kHead));
  char buf[64];
  ASSERT_TRUE(platform::read_some(forwarded, buf));
  platform::Fd reading = connect(port);
  ASSERT_TRUE(platform::write_all(reading, "GET / HT"));
  ASSERT_TRUE(eventually([&] { return engine_.active_connections() == 2; }));

  engine_.close(*listeners_[0]);
  EXPECT_EQ(read_to_end(forwarded), "");
  EXPECT_EQ(read_to_end(reading), "");
  EXPECT_FALSE(platform::connect_tcp("127.0.0.1", port).has_value());
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, 200);
  engine_.close(*listeners_[0]);  // a second close changes nothing
  release = true;
}

}  // namespace
}  // namespace proxy
