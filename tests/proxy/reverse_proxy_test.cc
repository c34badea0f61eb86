/*
 * Runs the proxy engine over real loopback sockets and compares bytes on both sides of it. A
 * fixture test maps a host name to a small TestServer, sends raw request text to the proxy, then
 * checks the client's answer, the bytes the server got and the captured record. Routes, log and
 * engine are shared by every proxy that a test starts, so a second proxy with other options sees
 * the same routes. A record may appear only after the client has its answer, so the log is
 * normally read once the engine has no active connections.
 */
#include "proxy/reverse_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "proxy/http_head.h"
#include "support/process.h"
#include "support/sockets.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using kestrav_test::eventually;
using kestrav_test::read_to_end;
using kestrav_test::read_until_head_end;
using kestrav_test::TestServer;

// Builds the answer that the proxy writes itself. The body gains a newline, which the length
// includes: "Missing Host header" has 19 characters and is announced as 20.
std::string plain(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size() + 1) + "\r\nConnection: close\r\n\r\n" + body + "\n";
}

// Has no Connection header, so a client that reads to the end of the stream finishes only when the
// connection is closed.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class ReverseProxyTest : public testing::Test {
 protected:
  void SetUp() override { port_ = start_proxy({}); }

  // May be called again within a test to start a further proxy with other options. port_ keeps the
  // first one, so the caller must pass the returned port to send.
  uint16_t start_proxy(ProxyOptions options) {
    // Port 0 makes the kernel choose a free port, so tests running side by side do not collide.
    options.listen_port = 0;
    auto port = start_with(engine_, routes_, log_, options);
    EXPECT_TRUE(port) << port.error();
    return port.value_or(0);
  }

  // Port 0 stands for the fixture's own proxy. The placeholder text can't equal any expected
  // answer, and it keeps a failed connection apart from an empty response, which one test expects.
  std::string send(const std::string& request, uint16_t port = 0) {
    return kestrav_test::exchange(port ? port : port_, request, 5s).value_or("<no connection>");
  }

  // Waits until every connection thread has finished, then lists the records.
  std::vector<CapturedRequest> settled_records() {
    EXPECT_TRUE(eventually([&] { return engine_.active_connections() == 0; }));
    return traffic(*log_, std::nullopt);
  }

  // A port on which nothing listens, on either loopback address.
  static uint16_t closed_port() {
    // The listener is closed on return, which frees the port. The number stays unused only as long
    // as no other socket is given it.
    auto l = platform::listen_tcp("127.0.0.1", 0);
    return platform::local_port(*l);
  }

  std::shared_ptr<RouteState> routes_ = std::make_shared<RouteState>();
  std::shared_ptr<TrafficLog> log_ = traffic_log();
  // Declared after the routes and the log, so it is destroyed before the fixture lets go of them.
  Engine engine_;
  uint16_t port_ = 0;
};

TEST_F(ReverseProxyTest, AnswersItCannotForwardAreNotRecorded) {
  // The route leads to a dead port on purpose: a malformed request that was wrongly matched to
  // "app" would answer 502 instead of the expected 400 or 404.
  register_route(*routes_, "app", closed_port());
  struct Case {
    std::string request;
    std::string expected;
  };
  // A space before the colon or at the start of the line means that there is no usable Host
  // header, hence 400. A readable host without a route gives 404, and "app.localhost" with
  // something after it must not match "app".
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 20\r\nConnection: close\r\n\r\nMissing Host header\n"},
      {"GET / HTTP/1.1\r\nHost : app.localhost\r\n\r\n",
       plain("400 Bad Request", "Missing Host header")},
      {"GET / HTTP/1.1\r\n Host: app.localhost\r\n\r\n",
       plain("400 Bad Request", "Missing Host header")},
      {"GET / HTTP/1.1\r\nHost: other.localhost\r\n\r\n",
       plain("404 Not Found", "No Kestrav route is registered for this host")},
      {"GET / HTTP/1.1\r\nHost: app.localhost.evil\r\n\r\n",
       plain("404 Not Found", "No Kestrav route is registered for this host")},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.request), c.expected) << c.request;
  EXPECT_TRUE(settled_records().empty());
}

TEST_F(ReverseProxyTest, DisabledRouteAnswers503AndRecordsWithoutConnecting) {
  TestServer server("127.0.0.1", TestServer::respond(kOk));
  register_route(*routes_, "app", server.port());
  set_enabled(*routes_, "app", false);

  const std::string request = "POST /form HTTP/1.1\r\nHost: app.localhost\r\n\r\nbody";
  // The request carries a body but no Content-Length. Bytes that arrive together with the head are
  // still captured as its body.
  EXPECT_EQ(send(request), plain("503 Service Unavailable", "Route is disabled"));
  // A request line of one token is recorded with an empty method and path.
  EXPECT_EQ(send("FETCH\r\nHost: app.localhost\r\n\r\n"),
            plain("503 Service Unavailable", "Route is disabled"));

  // Records are listed newest first, so index 1 is the POST and index 0 the one-token request sent
  // after it.
  auto records = settled_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].status, 503);
  EXPECT_EQ(records[1].service, "app");
  EXPECT_EQ(records[1].method, "POST");
  EXPECT_EQ(records[1].path, "/form");
  EXPECT_EQ(records[1].req_headers, "POST /form HTTP/1.1\nHost: app.localhost");
  EXPECT_EQ(records[1].req_body, "body");
  // The 503 text comes from the proxy, not from a server, so the record has a status but no
  // response head and a size of 0.
  EXPECT_EQ(records[1].resp_headers, "");
  EXPECT_EQ(records[1].size, 0u);
  EXPECT_EQ(records[0].method, "");
  EXPECT_EQ(records[0].path, "");
  // The server is running and reachable, so zero connections prove that the route's switch is
  // checked before connecting.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ReverseProxyTest, UnreachableServerAnswers502AndRecords) {
  uint16_t port = closed_port();
  register_route(*routes_, "app", port);
  EXPECT_EQ(send("GET /x HTTP/1.1\r\nHost: app.localhost\r\n\r\n"),
            plain("502 Bad Gateway", "Could not connect to localhost:" + std::to_string(port)));
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, 502);
  EXPECT_EQ(records[0].path, "/x");
  // As with a disabled route, the proxy's own error page is not captured as a response.
  EXPECT_EQ(records[0].resp_headers, "");
  EXPECT_EQ(records[0].size, 0u);
}

TEST_F(ReverseProxyTest, ForwardsByHostAndRecordsTheExchange) {
  TestServer server("127.0.0.1", [](platform::Fd& conn, TestServer& self) {
    self.store(read_until_head_end(conn));
    // A known delay in the server gives the measured duration a lower bound. The upper bound below
    // is loose, to allow for a busy machine.
    std::this_thread::sleep_for(60ms);
    (void)platform::write_all(conn, kOk);
  });
  register_route(*routes_, "app", server.port());

  // The header name is in capitals, the host has a capital letter and a port follows it. None of
  // this may keep the request from the route "app".
  EXPECT_EQ(send("GET /page?q=1 HTTP/1.1\r\nHOST: App.localhost:8080\r\n\r\n"), kOk);
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.service, "app");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/page?q=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(r.duration_ms, 60u);
  EXPECT_LT(r.duration_ms, 5000u);
  EXPECT_EQ(r.size, kOk.size());
  // The record shows the head as forwarded, with the added Connection line, while the host keeps
  // the spelling of the client.
  EXPECT_EQ(r.req_headers, "GET /page?q=1 HTTP/1.1\nHOST: App.localhost:8080\nConnection: close");
  EXPECT_EQ(r.resp_headers, "HTTP/1.1 200 OK\nContent-Length: 2");
  EXPECT_EQ(r.resp_body, "ok");
}

TEST_F(ReverseProxyTest, ReachesAServerListeningOnIpv6LoopbackOnly) {
  TestServer server("::1", TestServer::respond(kOk));
  register_route(*routes_, "six", server.port());
  EXPECT_EQ(send("GET / HTTP/1.1\r\nHost: six.localhost\r\n\r\n"), kOk);
  // The connection count confirms that the answer came through the IPv6 listener.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ReverseProxyTest, ForcesConnectionClose) {
  struct Case {
    std::string name;
    std::string head;
    std::string forwarded;
  };
  std::vector<Case> cases = {
      {"keep-alive replaced in place",
       "GET / HTTP/1.1\r\nHost: app.localhost\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\nAccept: */*\r\n\r\n"},
      {"two Connection headers become one",
       "GET / HTTP/1.1\r\nConnection: keep-alive\r\nHost: app.localhost\r\nconnection: x\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\nHost: app.localhost\r\n\r\n"},
      {"none: appended last", "GET / HTTP/1.1\r\nHost: app.localhost\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: app.localhost\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    TestServer server("127.0.0.1", TestServer::respond(kOk));
    // Each round replaces the route of the round before, whose server no longer exists.
    register_route(*routes_, "app", server.port());
    EXPECT_EQ(send(c.head), kOk) << c.name;
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u) << c.name;
    // The exact comparison fixes where the header goes: in the place of the first Connection line
    // if there is one, otherwise at the end of the head. Later Connection lines disappear.
    EXPECT_EQ(got[0], c.forwarded) << c.name;
  }
}

// The body can reach the proxy in the same read as the head. The added header line has to go in
// before the blank line, and the five bytes after it must be neither lost nor sent twice.
TEST_F(ReverseProxyTest, ForwardsBodyBytesThatCameWithTheHead) {
  const std::string request =
      "POST /submit HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 5\r\n\r\nhello";
  TestServer server("127.0.0.1", TestServer::respond_after("hello", kOk));
  register_route(*routes_, "app", server.port());
  EXPECT_EQ(send(request), kOk);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0],
            "POST /submit HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nhello");
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].req_body, "hello");
}

TEST_F(ReverseProxyTest, PipesAnUpgradeRawAndRecordsItOnce) {
  const std::string handshake =
      "GET /ws HTTP/1.1\r\nHost: app.localhost\r\nConnection: keep-alive, Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  auto upper = [](std::string frame) {
    // Starts at 2 to leave the frame's opcode and length bytes alone: 82 05 "hello" becomes 82 05
    // "HELLO". Bytes outside a to z, such as NUL and FF, pass unchanged.
    for (size_t i = 2; i < frame.size(); ++i) {
      if (frame[i] >= 'a' && frame[i] <= 'z') frame[i] = static_cast<char>(frame[i] - 32);
    }
    return frame;
  };
  // Echoes each frame back with its payload upper-cased until the client closes.
  TestServer server("127.0.0.1", [&](platform::Fd& conn, TestServer& self) {
    self.store(read_until_head_end(conn));
    (void)platform::write_all(conn, switching);
    char buf[4096];
    for (;;) {
      auto n = platform::read_some(conn, buf);
      if (!n || *n == 0) return;
      // Treats each read as starting at a frame boundary. That holds because the client waits for
      // the whole echo before it sends the next frame.
      if (!platform::write_all(conn, upper(std::string(buf, *n)))) return;
    }
  });
  register_route(*routes_, "app", server.port());

  auto client = platform::connect_tcp("127.0.0.1", port_);
  ASSERT_TRUE(client);
  platform::set_read_timeout(*client, 5s);
  ASSERT_TRUE(platform::write_all(*client, handshake));
  EXPECT_EQ(read_until_head_end(*client), switching);
  // The second payload needs its explicit length of 8: without it the string would end at the NUL.
  // It shows that the proxy passes binary data through unaltered.
  for (const std::string& payload : {std::string("hello"), std::string("frames\x00\xff", 8)}) {
    // 82 marks a final binary frame. A payload shorter than 126 bytes has its length in the next
    // byte, which holds for both payloads here.
    std::string frame = std::string("\x82") + static_cast<char>(payload.size()) + payload;
    ASSERT_TRUE(platform::write_all(*client, frame));
    std::string echoed(frame.size(), '\0');
    size_t got = 0;
    // TCP may deliver the echo in pieces, so the loop reads until it has as many bytes as were
    // sent.
    while (got < echoed.size()) {
      auto n =
          platform::read_some(*client, std::span<char>(echoed.data() + got, echoed.size() - got));
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    EXPECT_EQ(echoed, upper(frame));
  }
  // The exchange is recorded only when the WebSocket closes.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(traffic(*log_, std::nullopt).empty());
  // Closing the client is what ends the exchange. Without it the connection would stay active and
  // settled_records would wait in vain.
  client->reset();

  ASSERT_EQ(server.received().size(), 1u);
  // An upgrade request goes out unchanged, its Connection header included. Forcing "close" here,
  // as for ordinary requests, would break the handshake.
  EXPECT_EQ(server.received()[0], handshake);
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, 101);
  EXPECT_EQ(records[0].path, "/ws");
  EXPECT_NE(records[0].req_body.find("hello"), std::string::npos);
  EXPECT_NE(records[0].resp_body.find("HELLO"), std::string::npos);
}

TEST_F(ReverseProxyTest, LargeResponseArrivesWholeAndItsRecordIsBounded) {
  std::string body;
  // Running numbers make each stretch of the body different, so a lost, repeated or swapped block
  // changes the text even where the length stays right.
  for (size_t i = 0; body.size() < 2'000'000; ++i) body += std::to_string(i) + "\n";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  TestServer server("127.0.0.1", TestServer::respond(response));
  register_route(*routes_, "big", server.port());

  std::string got = send("GET /big HTTP/1.1\r\nHost: big.localhost\r\n\r\n");
  EXPECT_EQ(got.size(), response.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of text.
  EXPECT_TRUE(got == response);
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  // The recorded size stops at the capture limit of 524288 bytes (512 KiB), although the client
  // received more than 2,000,000.
  EXPECT_EQ(records[0].size, 524288u);
  EXPECT_EQ(records[0].status, 200);
}

// A dev server that sends 30,000 "102 Processing" heads (810,000 bytes,
// past what a record captures) before its 200: the client gets it all, and
// the record shows the 200.
TEST_F(ReverseProxyTest, AFinalStatusPastManyInterimHeadsIsRecorded) {
  std::string response;
  // Each head takes 27 bytes, so the limit of 524288 bytes falls inside head 19,419 and the 200
  // lies well beyond it. The status can't be found in the captured bytes alone.
  for (int i = 0; i < 30000; ++i) response += "HTTP/1.1 102 Processing\r\n\r\n";
  response += kOk;
  TestServer server("127.0.0.1", TestServer::respond(response));
  register_route(*routes_, "app", server.port());
  std::string got = send("GET /slow-job HTTP/1.1\r\nHost: app.localhost\r\n\r\n");
  EXPECT_TRUE(got == response) << got.size();
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, 200);
  EXPECT_EQ(records[0].size, 524288u);
}

TEST_F(ReverseProxyTest, SingleTokenRequestLineIsRecordedAsGetSlash) {
  TestServer server("127.0.0.1", TestServer::respond(kOk));
  register_route(*routes_, "app", server.port());
  EXPECT_EQ(send("FETCH\r\nHost: app.localhost\r\n\r\n"), kOk);
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  // A forwarded request that has no readable path is recorded as GET and "/". The same line on a
  // disabled route leaves both fields empty.
  EXPECT_EQ(records[0].method, "GET");
  EXPECT_EQ(records[0].path, "/");
}

TEST_F(ReverseProxyTest, ServerClosingWithoutAnswerGivesStatusZero) {
  TestServer server("127.0.0.1", [](platform::Fd& conn, TestServer& self) {
    // Reads the head, then returns without writing, which closes the connection with no answer.
    self.store(read_until_head_end(conn));
  });
  register_route(*routes_, "app", server.port());
  // The client gets an empty stream, not a 502, because the connection to the server had
  // succeeded. The record marks this with status 0.
  EXPECT_EQ(send("GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n"), "");
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, 0);
  EXPECT_EQ(records[0].resp_headers, "");
  EXPECT_EQ(records[0].size, 0u);
}

TEST_F(ReverseProxyTest, KeepAliveFollowUpsBelongToTheSameRecord) {
  TestServer server("127.0.0.1", TestServer::respond_after("GET /b", kOk));
  register_route(*routes_, "app", server.port());
  // Both requests arrive in one write. Only the first head is parsed and rewritten, and the second
  // follows as plain bytes, without a Connection line of its own. The pair makes a single record
  // under the first path.
  EXPECT_EQ(send("GET /a HTTP/1.1\r\nHost: app.localhost\r\n\r\n"
                 "GET /b HTTP/1.1\r\nHost: app.localhost\r\n\r\n"),
            kOk);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0],
            "GET /a HTTP/1.1\r\nHost: app.localhost\r\nConnection: close\r\n\r\n"
            "GET /b HTTP/1.1\r\nHost: app.localhost\r\n\r\n");
  auto records = settled_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "/a");
}

TEST_F(ReverseProxyTest, HeadReadErrorsAnswer400) {
  register_route(*routes_, "app", closed_port());
  // A second proxy with a short timeout serves the silent client only. The other cases keep the
  // default, so a slow machine can't turn them into timeouts.
  uint16_t impatient = start_proxy({.client_timeout = 100ms});
  struct Case {
    std::string name;
    uint16_t port;
    std::string sent;
    bool half_close;
    std::string body;
  };
  // The three ways in which reading a head can fail: the stream ends before the blank line,
  // nothing arrives in time, or the limit is passed by one byte with no blank line in sight.
  std::vector<Case> cases = {
      {"partial head, then end of stream", port_, "GET / HTTP/1.1\r\nHost: app.localhost\r\n", true,
       "Incomplete HTTP request"},
      {"silent client", impatient, "", false, "Resource temporarily unavailable (os error 11)"},
      {"oversized head", port_, std::string(kMaxHeadBytes + 1, 'a'), false,
       "Request headers are too large"},
  };
  for (const auto& c : cases) {
    auto client = platform::connect_tcp("127.0.0.1", c.port);
    ASSERT_TRUE(client) << c.name;
    platform::set_read_timeout(*client, 5s);
    ASSERT_TRUE(platform::write_all(*client, c.sent)) << c.name;
    // Closes only the sending side. The proxy sees the end of the stream, while the client can
    // still read the 400.
    if (c.half_close) ::shutdown(client->get(), SHUT_WR);
    EXPECT_EQ(read_to_end(*client), plain("400 Bad Request", c.body)) << c.name;
  }
  // The route "app" exists and one case even names it, yet nothing is recorded, because no
  // complete head was ever read.
  EXPECT_TRUE(settled_records().empty());
}

TEST_F(ReverseProxyTest, LeavesNoThreadsOrDescriptorsBehind) {
  TestServer server("127.0.0.1", TestServer::respond(kOk));
  register_route(*routes_, "app", server.port());
  register_route(*routes_, "off", server.port());
  set_enabled(*routes_, "off", false);
  // Warm up once so lazily created state is not counted as a leak.
  EXPECT_EQ(send("GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n"), kOk);
  // The baseline is taken only once the warm-up connection has finished, or its own thread and
  // sockets would raise it and hide a leak.
  ASSERT_TRUE(eventually([&] { return engine_.active_connections() == 0; }));
  size_t fds = kestrav_test::open_fd_count();
  size_t threads = kestrav_test::thread_count();

  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&, i] {
      // Of the 40 clients, 10 ask for the disabled route, 10 for a host without a route and 20 for
      // the live server, so three different ways of ending a connection run at the same time.
      const char* host = i % 4 == 0 ? "off" : i % 4 == 1 ? "nobody" : "app";
      send(std::string("GET / HTTP/1.1\r\nHost: ") + host + ".localhost\r\n\r\n");
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_TRUE(eventually([&] { return engine_.active_connections() == 0; }));
  // The counts may lag a little behind the end of the last connection, so they are polled rather
  // than read once.
  EXPECT_TRUE(eventually([&] {
    return kestrav_test::open_fd_count() <= fds && kestrav_test::thread_count() <= threads;
  }));
  // One warm-up, 10 disabled and 20 forwarded requests make 31 records. The 10 for "nobody" are
  // answered 404 and leave none.
  EXPECT_EQ(traffic(*log_, std::nullopt).size(), 1u + 10 + 20);
}

// A development server that keeps a connection alive as servers do: it
// reads heads whose lines end with LF and an optional CR, answers each, and
// goes on with the next request unless the head asked for Connection: close.
TestServer::Handler keep_alive_server(std::atomic<int>& answered) {
  // Holds the counter by reference, so the counter must be declared before the server that runs
  // this handler.
  return [&answered](platform::Fd& conn, TestServer& self) {
    std::string buf;
    char chunk[4096];
    // Ends the handler if the other side neither sends nor closes, so a failing test does not
    // hang.
    platform::set_read_timeout(conn, 2s);
    for (;;) {
      // Tries the buffer before the socket: a second request that arrived with the first is served
      // from here without another read.
      auto end = head_length(buf);
      if (!end) {
        auto n = platform::read_some(conn, chunk);
        if (!n || *n == 0) return;
        buf.append(chunk, *n);
        continue;
      }
      std::string head = buf.substr(0, *end);
      // Removes only the head just taken. What follows stays in the buffer and is treated as the
      // next request, which is how a request hidden behind the first would get answered.
      buf.erase(0, *end);
      self.store(head);
      ++answered;
      if (!platform::write_all(conn, kOk)) return;
      bool close = false;
      for (size_t at = 0; at < head.size();) {
        size_t lf = head.find('\n', at);
        std::string line = head.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Header names and the word "close" are compared without regard to case, as HTTP servers
        // do. The cast to unsigned char is needed because tolower is undefined for negative
        // values.
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.starts_with("connection:") && line.find("close") != std::string::npos)
          close = true;
        at = lf + 1;
      }
      if (close) return;
    }
  };
}

// Whatever ends the head's lines, the server sees one "Connection: close"
// and never answers a second request smuggled behind the first.
TEST_F(ReverseProxyTest, NoSecondRequestPassesWhateverEndsTheLines) {
  // The heads mix bare LF with CR LF, end in different kinds of blank line, and in one case fold
  // "keep-alive" onto a second line. A rewrite that looked for CR LF only, or overlooked the
  // folded line, would let "keep-alive" through.
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1\nHost: app.localhost\nConnection: keep-alive\n\n",
      "GET / HTTP/1.1\r\nHost: app.localhost\r\nX: y\nConnection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: app.localhost\r\nConnection: close,\r\n keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: app.localhost\nConnection: keep-alive\n\r\n",
  };
  for (const auto& head : heads) {
    std::atomic<int> answered{0};
    TestServer server("127.0.0.1", keep_alive_server(answered));
    register_route(*routes_, "app", server.port());
    // The second request follows in the same write and names another host, so an answer to it
    // would mean that routing had been bypassed.
    std::string got = send(head + "GET /admin HTTP/1.1\nHost: other.localhost\n\n");
    EXPECT_EQ(got, kOk) << head;
    // Checked at the server as well as at the client: the second request might have been carried
    // out although its answer never came back.
    EXPECT_EQ(answered.load(), 1) << head;
    ASSERT_EQ(server.received().size(), 1u) << head;
    EXPECT_EQ(server.received()[0].find("keep-alive"), std::string::npos) << head;
  }
}

// A route on the proxy's own port (or one redirected to it) would have the
// proxy connect to itself without end: it is answered as unreachable.
TEST_F(ReverseProxyTest, RouteLeadingBackToTheProxyIsAnswered502) {
  uint16_t redirected = closed_port();
  // Nothing listens on the redirected port. own_ports tells the proxy that traffic to that port
  // ends up at the proxy itself.
  uint16_t proxy = start_proxy({.own_ports = {redirected}});
  for (uint16_t port : {proxy, redirected}) {
    register_route(*routes_, "self", port);
    EXPECT_EQ(send("GET /loop HTTP/1.1\r\nHost: self.localhost\r\n\r\n", proxy),
              plain("502 Bad Gateway", "Could not connect to localhost:" + std::to_string(port)));
  }
  auto records = settled_records();
  // One record for each request sent. A proxy that had connected to itself would have recorded the
  // inner requests too.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.path, "/loop");
  }
}

// Hundreds of clients that trickle their heads neither starve a good client
// nor live past the head deadline.
TEST_F(ReverseProxyTest, TricklingClientsDoNotDelayAGoodOne) {
  TestServer server("127.0.0.1", TestServer::respond(kOk));
  register_route(*routes_, "app", server.port());
  // Long enough for the three rounds to run while the slow clients are still waiting, and short
  // enough for the test to see them expire.
  uint16_t port = start_proxy({.client_timeout = 1500ms});
  std::vector<platform::Fd> tricklers;
  for (int i = 0; i < 400; ++i) {
    auto fd = platform::connect_tcp("127.0.0.1", port);
    ASSERT_TRUE(fd);
    // The header line is never finished, so these 400 connections stay in the middle of reading a
    // head.
    ASSERT_TRUE(platform::write_all(*fd, "GET / HTTP/1.1\r\nX: "));
    tricklers.push_back(std::move(*fd));
  }
  for (int round = 0; round < 3; ++round) {
    // A fresh byte in each round would keep renewing a timeout that is counted per read. Only a
    // deadline for the whole head can end these clients.
    for (auto& fd : tricklers) (void)platform::write_all(fd, "x");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(send("GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n", port), kOk);
    // The bound lies far below the 1500 ms deadline, so it fails if the good client has to wait
    // for slow ones to expire.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    std::this_thread::sleep_for(100ms);
  }
  // Still trickling, yet answered once the whole head's time is up.
  for (auto& fd : tricklers) {
    platform::set_read_timeout(fd, 5s);
    (void)platform::write_all(fd, "x");
    EXPECT_NE(read_to_end(fd).find("400 Bad Request"), std::string::npos);
  }
}

// Reads the highest resident size that the process has reached so far, in KiB. stoul skips the
// blanks after "VmHWM:" and stops before the unit, so "VmHWM:   51200 kB" gives 51200. The result
// is 0 if the line is missing.
size_t peak_resident_kib() {
  std::string status = kestrav_test::read_file("/proc/self/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// Heads of a mebibyte from a hundred clients at once: the process stays
// within its head budget, and the records keep bounded header text.
TEST_F(ReverseProxyTest, HugeHeadsStayWithinTheMemoryBudget) {
  // A server that keeps nothing of what it reads.
  TestServer server("127.0.0.1", [](platform::Fd& conn, TestServer&) {
    char buf[65536];
    std::string tail;
    for (;;) {
      auto n = platform::read_some(conn, buf);
      if (!n || *n == 0) return;
      // Keeps the last three bytes from before each read, because the four-byte blank line may be
      // split: with CR LF CR at the end of one read and LF at the start of the next, it is still
      // found. The huge head itself is never collected.
      tail = tail.substr(tail.size() < 4 ? 0 : tail.size() - 3) + std::string(buf, *n);
      if (tail.find("\r\n\r\n") != std::string::npos) break;
    }
    (void)platform::write_all(conn, kOk);
  });
  register_route(*routes_, "app", server.port());
  // The fixed text takes 44 bytes and the filler is 64 short of the limit, so the head ends up 20
  // bytes below it: nearly the largest that is still accepted.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: app.localhost\r\nX: " + std::string(kMaxHeadBytes - 64, 'x') +
      "\r\n\r\n";
  ASSERT_LE(head.size(), kMaxHeadBytes);
  // The peak never falls, so the difference taken later shows how far this test raised it above
  // whatever ran before.
  const size_t before = peak_resident_kib();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
#if defined(__SANITIZE_ADDRESS__)
  const int kClients = 20;  // slower under the sanitizers: fewer, or the heads run out of time
#else
  const int kClients = 100;
#endif
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Each client sends its three requests one after another, so at most kClients heads are in
      // flight at once while three times as many reach the log.
      for (int j = 0; j < 3; ++j) {
        auto fd = platform::connect_tcp("127.0.0.1", port_);
        // A failed connection is skipped here without a report. It still lowers the count of
        // answers, which is checked after the join.
        if (!fd) continue;
        platform::set_read_timeout(*fd, 10s);
        (void)platform::write_all(*fd, head);
        if (read_to_end(*fd) == kOk) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 3 * kClients);
  auto records = settled_records();
  ASSERT_EQ(records.size(), 3u * kClients);
  // The 64 bytes leave room for the note that marks the cut, which is added to the kept text.
  EXPECT_LE(records[0].req_headers.size(), kHeaderTextBytes + 64);
  EXPECT_NE(records[0].req_headers.find("more bytes truncated]"), std::string::npos);
  // Well under what 100 heads in flight would take, let alone copies of
  // them or 300 kept in the log. (AddressSanitizer holds freed memory back.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak_resident_kib() - before, 100u * 1024);
#endif
  // Allows 48 KiB for each record, about 14 MiB for 300 of them, where keeping the full heads
  // would take about 300 MiB.
  EXPECT_LT(retained_bytes(*log_), 3u * kClients * 48 * 1024);
}

TEST(ProxyPort, ParsesTheTextAfterTheLastColon) {
  EXPECT_EQ(proxy_port(), 8080);
  // The address has colons of its own, so splitting at the first one would not find the port.
  EXPECT_EQ(port_of("[::1]:443"), 443);
  // One more than a 16-bit port can hold. It must give 0 as the sign of failure, as do an empty
  // text, a missing colon and trailing letters.
  EXPECT_EQ(port_of("127.0.0.1:65536"), 0);
  EXPECT_EQ(port_of("127.0.0.1:"), 0);
  EXPECT_EQ(port_of("localhost"), 0);
  EXPECT_EQ(port_of("127.0.0.1:80x"), 0);
}

TEST(ProxyStart, ReturnsTheBindErrorText) {
  auto taken = platform::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  ProxyOptions options;
  // The first listener stays open until the test ends, so binding its port again has to fail.
  options.listen_port = platform::local_port(*taken);
  Engine engine;
  auto r = start_with(engine, std::make_shared<RouteState>(), traffic_log(), options);
  ASSERT_FALSE(r);
  // The system's message is passed on with its number, 98 for EADDRINUSE on Linux. The engine does
  // not move to another port by itself.
  EXPECT_EQ(r.error(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace proxy
