// The running application's proxy on 127.0.0.1:8080 in front of real
// upstream servers.
#include <fmt/format.h>

#include "app_fixture.h"

namespace kestrav_test {
namespace {

// Talks to the running application over real sockets. Tests register upstream ports as routes
// through the application's API, send requests to port 8080 and compare the client's answer, and
// for the echo and upgrade tests also the head the upstream received. The Host header selects the
// route by its `<name>.localhost` form. SetUp starts the application before each test body, so
// routes can be added at once.
class Proxy : public AppTest {
 protected:
  void SetUp() override { start_app(); }
  // The name goes into the JSON unescaped, so it must hold no quotes or backslashes. A failed
  // ASSERT returns from this helper only: the failure is recorded, but the calling test runs on.
  void add_route(const std::string& name, uint16_t port) {
    auto r = api("POST", "/routes", fmt::format(R"({{"name":"{}","port":{}}})", name, port));
    ASSERT_TRUE(r && r->status == 200);
  }
};

TEST_F(Proxy, PlainTextAnswersForWhatItCannotForward) {
  uint16_t closed_port;
  {
    // Port 0 lets the kernel pick a free port. The probe ends with this block, so nothing listens
    // on closed_port afterwards and the proxy's connect is refused, which the 502 case needs.
    auto probe = platform::listen_tcp("127.0.0.1", 0);
    closed_port = platform::local_port(*probe);
  }
  add_route("down", closed_port);
  // The port number does not matter: the disabled route must give 503, not the 502 of a failed
  // connect.
  add_route("off", 1);
  api("POST", "/routes/off/enabled", R"({"enabled":false})");

  struct Case {
    std::string request;
    std::string status_line, body;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Missing Host header\n"},
      {"GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n", "HTTP/1.1 404 Not Found",
       "No Kestrav route is registered for this host\n"},
      {"GET / HTTP/1.1\r\nHost: off.localhost\r\n\r\n", "HTTP/1.1 503 Service Unavailable",
       "Route is disabled\n"},
      {"GET / HTTP/1.1\r\nHost: down.localhost\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
       fmt::format("Could not connect to localhost:{}\n", closed_port)},
      {"GET / HTTP/1.1\r\nHost: ", "HTTP/1.1 400 Bad Request", "Incomplete HTTP request\n"},
  };
  for (const auto& c : cases) {
    // The client half-closes after its request, so an incomplete head ends.
    auto raw = exchange(8080, c.request, 5s, "127.0.0.1", /*half_close=*/true);
    ASSERT_TRUE(raw) << c.request;
    auto r = parse_response(*raw);
    ASSERT_TRUE(r) << *raw;
    EXPECT_EQ(r->status_line, c.status_line) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    // The length counts the trailing newline: "Route is disabled\n" gives 18.
    EXPECT_EQ(r->headers["content-length"], std::to_string(c.body.size()));
    EXPECT_EQ(r->headers["connection"], "close");
  }
}

TEST_F(Proxy, ForwardsByHostWithConnectionCloseForcedInPlace) {
  EchoServer upstream("hello from the dev server");
  add_route("web", upstream.server->port());
  std::string req =
      "GET /page?q=1 HTTP/1.1\r\nHOST: Web.Localhost:8080\r\nConnection: keep-alive\r\n"
      "X-After: 1\r\n\r\n";
  auto r = parse_response(*exchange(8080, req));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello from the dev server");
  // Only the value of Connection changes, from keep-alive to close, at its old position. The odd
  // spelling of HOST, its port and the header after it must pass unchanged, although the route was
  // found without regard to case or port.
  EXPECT_EQ(upstream.last_head(),
            "GET /page?q=1 HTTP/1.1\r\nHOST: Web.Localhost:8080\r\nConnection: close\r\n"
            "X-After: 1\r\n\r\n");
}

TEST_F(Proxy, ReachesAServerListeningOnIpv6LoopbackOnly) {
  EchoServer upstream("over ipv6", "::1");
  add_route("six", upstream.server->port());
  auto r = via_proxy("six.localhost");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "over ipv6");
}

TEST_F(Proxy, PipesAWebSocketUpgradeBothWays) {
  const std::string handshake =
      "GET /socket HTTP/1.1\r\nHost: ws.localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string seen_head;
  TestServer upstream("127.0.0.1", [&](platform::Fd& fd, TestServer&) {
    // Filled before the 101 goes out, so it is complete once the client has read that reply.
    seen_head = read_head(fd);
    platform::write_all(fd,
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    // Echo frames back, upper-casing a marker so the direction is visible.
    char buf[256];
    for (;;) {
      auto n = platform::read_some(fd, buf);
      if (!n || *n == 0) return;
      std::string frame(buf, *n);
      for (auto& ch : frame) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      platform::write_all(fd, frame);
    }
  });
  add_route("ws", upstream.port());

  auto c = platform::connect_tcp("127.0.0.1", 8080);
  ASSERT_TRUE(c);
  platform::set_read_timeout(*c, std::chrono::seconds(5));
  ASSERT_TRUE(platform::write_all(*c, handshake));
  std::string got = read_head(*c);
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  // Seven bytes: two of frame header and five of payload. Upper-casing leaves 0x81 and 0x05 alone,
  // so "hello" comes back as "HELLO" behind the same header.
  for (std::string frame : {std::string("\x81\x05hello", 7), std::string("\x81\x05world", 7)}) {
    ASSERT_TRUE(platform::write_all(*c, frame));
    std::string back;
    char buf[64];
    // TCP may deliver the echo in pieces, so reads are collected until all seven bytes are there.
    while (back.size() < frame.size()) {
      auto n = platform::read_some(*c, buf);
      ASSERT_TRUE(n && *n > 0);
      back.append(buf, *n);
    }
    std::string want = frame;
    for (auto& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(back, want);
  }
  EXPECT_EQ(seen_head, handshake) << "an upgrade must reach the server byte for byte";
}

TEST_F(Proxy, DeliversLargeResponsesWhole) {
  std::string big(2'000'000, '\0');
  // The repeating alphabet makes a lost or misplaced piece visible, which a single fill byte would
  // show only through the length.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EchoServer upstream(big);
  add_route("big", upstream.server->port());
  auto r = via_proxy("big.localhost");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  // Compared as a bool, so a mismatch does not print two megabytes of text.
  EXPECT_TRUE(r->body == big);
}

}  // namespace
}  // namespace kestrav_test
