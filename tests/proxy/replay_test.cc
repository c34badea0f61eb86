// Request replay against real loopback development servers.
#include "proxy/replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../app/app_fixture.h"

namespace kestrav_test {
namespace {

using testing::HasSubstr;

// Reads one request (head and Content-Length body), keeps it, answers
// `response` and closes.
struct DevServer {
  // The request is read in two parts. read_head stops once it has the head, and may already hold
  // some body bytes, so only the rest is read here. A request without a Content-Length line, a
  // chunked one for instance, is kept as read_head returned it.
  explicit DevServer(std::string response, const std::string& host = "127.0.0.1")
      : server(
            [this, response](platform::Fd& fd) {
              std::string req = read_head(fd);
              auto at = req.find("Content-Length: ");
              if (at != std::string::npos) {
                // 16 is the length of "Content-Length: ", and stoul stops at the CR after the
                // digits. The search is case-sensitive, which suits the spelling that the replay
                // code writes itself.
                size_t want = std::stoul(req.substr(at + 16));
                // Body bytes that came with the head: everything after the blank line, whose four
                // bytes are not counted. With "hello" announced as 5 and "he" already read, have
                // is 2 and the loop fetches the other 3.
                size_t have = req.size() - req.find("\r\n\r\n") - 4;
                std::string body(want - have, '\0');
                for (size_t got = 0; got < body.size();) {
                  auto n = platform::read_some(
                      fd, std::span<char>(body.data() + got, body.size() - got));
                  // An error or the end of the stream stops the loop early. The unread part of the
                  // body stays NUL and is still appended, so a truncated request fails a
                  // comparison instead of hanging the test.
                  if (!n || *n == 0) break;
                  got += *n;
                }
                req += body;
              }
              {
                // The request is stored before the answer is written, so a test that has its
                // response from send_request can read request() and requests() without waiting.
                // The lock is released before the write, which may block.
                std::lock_guard lock(mutex);
                last = req;
                ++count;
              }
              (void)platform::write_all(fd, response);
            },
            host) {}
  // Returns a copy made under the lock, because the handler may replace the text while a test
  // compares it.
  std::string request() {
    std::lock_guard lock(mutex);
    return last;
  }
  /// Requests read so far.
  size_t requests() {
    std::lock_guard lock(mutex);
    return count;
  }
  std::mutex mutex;
  std::string last;
  size_t count = 0;
  // Declared last on purpose: members are built in this order and destroyed in reverse, so the
  // mutex, the text and the counter exist before the handler can run and outlive the server that
  // uses them.
  TestServer server;
};

// gtest builds a new fixture for each test, so a name registered in one test is unknown in the
// next. The tests that count records rely on the log being empty at the start.
class Replay : public testing::Test {
 protected:
  std::shared_ptr<proxy::RouteState> routes = std::make_shared<proxy::RouteState>();
  std::shared_ptr<proxy::TrafficLog> log = proxy::traffic_log();
};

// Checks the composed bytes without a network. The caller's headers come first, in their order and
// spelling, then Host if none was given, then Content-Length if there is a body that no chunked
// coding frames, and Connection: close last. Any Connection or Content-Length from the caller is
// dropped, so the stale 99 in the first case becomes 5, the size of "hello".
TEST(ReplayCompose, HeaderRewriting) {
  struct Case {
    std::string name;
    proxy::HeaderList headers;
    std::string body, expected;
  };
  std::vector<Case> cases = {
      {"connection and content-length dropped, the body's length written",
       {{"Connection", "keep-alive"}, {"Content-Length", "99"}, {"X-A", "1"}},
       "hello",
       "POST /p HTTP/1.1\r\nX-A: 1\r\nHost: web.localhost\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello"},
      {"a HOST header in capitals is kept and suppresses the generated one",
       {{"HOST", "Other:1"}, {"cOnNeCtIoN", "x"}},
       "",
       "POST /p HTTP/1.1\r\nHOST: Other:1\r\nConnection: close\r\n\r\n"},
      {"empty body, no headers",
       {},
       "",
       "POST /p HTTP/1.1\r\nHost: web.localhost\r\nConnection: close\r\n\r\n"},
      {"a Transfer-Encoding header frames the body: no Content-Length beside it",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "16"}},
       "5\r\nhello\r\n0\r\n\r\n",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: web.localhost\r\n"
       "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"the Transfer-Encoding name in any case",
       {{"transfer-ENCODING", "gzip, chunked"}},
       "0\r\n\r\n",
       "POST /p HTTP/1.1\r\ntransfer-ENCODING: gzip, chunked\r\nHost: web.localhost\r\n"
       "Connection: close\r\n\r\n0\r\n\r\n"},
      {"a Transfer-Encoding that ends in chunked over several lines frames the body",
       {{"Transfer-Encoding", "gzip"}, {"TRANSFER-ENCODING", " CHUNKED \t"}},
       "0\r\n\r\n",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTRANSFER-ENCODING:  CHUNKED \t\r\n"
       "Host: web.localhost\r\nConnection: close\r\n\r\n0\r\n\r\n"},
      // A server can't read the length of a request whose last coding is not
      // chunked (it answers 400): such a Transfer-Encoding goes, the length
      // frames the body.
      {"Transfer-Encoding: identity gives way to the body's length",
       {{"Transfer-Encoding", "identity"}, {"X-A", "1"}, {"Content-Length", "1"}},
       "hello",
       "POST /p HTTP/1.1\r\nX-A: 1\r\nHost: web.localhost\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello"},
      {"chunked before another coding is not the last coding",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}},
       "hello",
       "POST /p HTTP/1.1\r\nHost: web.localhost\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello"},
      {"a Transfer-Encoding naming no coding, with an empty body",
       {{"Transfer-Encoding", " , "}},
       "",
       "POST /p HTTP/1.1\r\nHost: web.localhost\r\nConnection: close\r\n\r\n"},
      {"names and values unchanged, order kept",
       {{"x-b", " spaced "}, {"X-A", ""}},
       "",
       "POST /p HTTP/1.1\r\nx-b:  spaced \r\nX-A: \r\nHost: web.localhost\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Comparing the whole text, rather than searching for parts of it, also catches an extra
    // header, a changed order or a missing blank line.
    EXPECT_EQ(proxy::compose_replay_request("web", "POST", "/p", c.headers, c.body), c.expected)
        << c.name;
  }
}

// Follows one replay from end to end: what the server received, what the returned entry says, and
// what the log holds under the same sequence number.
TEST_F(Replay, ReachesTheDevServerAndIsRecordedLikeAProxiedExchange) {
  DevServer dev("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  proxy::register_route(*routes, "web", dev.server.port());
  auto entry =
      proxy::send_request(*routes, *log, "web", "PUT", "/items/1",
                          {{"Content-Type", "text/plain"}, {"Connection", "keep-alive"}}, "hello");
  ASSERT_TRUE(entry) << entry.error();
  std::string sent =
      "PUT /items/1 HTTP/1.1\r\nContent-Type: text/plain\r\nHost: web.localhost\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\nhello";
  EXPECT_EQ(dev.request(), sent);
  EXPECT_EQ(entry->service, "web");
  EXPECT_EQ(entry->method, "PUT");
  EXPECT_EQ(entry->path, "/items/1");
  EXPECT_EQ(entry->status, 201);
  // Counts the whole response, not only its body: 22 bytes of status line, 19 of Content-Length
  // line, 2 of blank line and 2 of body make 45.
  EXPECT_EQ(entry->size, 45u);
  // The record shows the head as it was sent, after the rewriting, with lines joined by a bare LF
  // and no blank line at the end. The caller's keep-alive is therefore absent.
  EXPECT_EQ(entry->req_headers,
            "PUT /items/1 HTTP/1.1\nContent-Type: text/plain\nHost: web.localhost\n"
            "Content-Length: 5\nConnection: close");
  EXPECT_EQ(entry->req_body, "hello");
  EXPECT_EQ(entry->resp_body, "ok");
  auto stored = proxy::traffic_detail(*log, entry->seq);
  ASSERT_TRUE(stored);
  // Comparing the JSON forms covers every serialized field at once, so the entry handed back can't
  // drift from the one in the log.
  EXPECT_EQ(proxy::to_json(*stored), proxy::to_json(*entry));
}

// A replay that asks to continue gets interim heads before the answer: the
// record shows the answer.
TEST_F(Replay, InterimHeadsAreNotTheAnswer) {
  struct Case {
    std::string response;
    uint16_t status;
    std::string headers, body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
       "HTTP/1.1 200 OK\nContent-Length: 2", "ok"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
       500, "HTTP/1.1 500 Internal Server Error\nContent-Length: 4", "oops"},
  };
  for (const auto& c : cases) {
    DevServer dev(c.response);
    // Registering "web" again must replace the port of the previous round, whose server was
    // destroyed at the end of that iteration.
    proxy::register_route(*routes, "web", dev.server.port());
    auto r = proxy::send_request(*routes, *log, "web", "POST", "/upload",
                                 {{"Expect", "100-continue"}}, "hello");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->resp_headers, c.headers);
    EXPECT_EQ(r->resp_body, c.body);
    // The size still counts the interim heads, although the recorded head and body leave them out.
    // In the first case that is 25 bytes of 100 Continue plus 40 of the answer, 65 in all.
    EXPECT_EQ(r->size, c.response.size());
  }
}

TEST_F(Replay, DisabledRoutesIpv6AndOddRequestsAreReplayed) {
  DevServer v4("no status line at all");
  DevServer v6("HTTP/1.1 204 No Content\r\n\r\n", "::1");
  proxy::register_route(*routes, "off", v4.server.port());
  // Switching a route off stops proxied traffic, but a replay to it still goes through and is
  // recorded.
  proxy::set_enabled(*routes, "off", false);
  proxy::register_route(*routes, "six", v6.server.port());

  // A space in the method and a path without a slash are accepted. The record must keep the
  // arguments as given: splitting the line "NOT VALID no-slash HTTP/1.1" at its spaces would yield
  // the method NOT and the path VALID.
  auto off = proxy::send_request(*routes, *log, "off", "NOT VALID", "no-slash", {}, "");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->method, "NOT VALID");
  EXPECT_EQ(off->path, "no-slash");
  // A response without a status line is no failure. It is recorded with status 0.
  EXPECT_EQ(off->status, 0);

  auto six = proxy::send_request(*routes, *log, "six", "GET", "/", {}, "");
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(six->status, 204);
  EXPECT_EQ(proxy::traffic(*log, std::nullopt).size(), 2u);
}

TEST_F(Replay, FailuresRecordNothing) {
  uint16_t closed;
  {
    // Port 0 lets the kernel pick a free port. The listener closes at the end of this block, which
    // leaves a port number where a connection is refused.
    auto probe = platform::listen_tcp("127.0.0.1", 0);
    closed = platform::local_port(*probe);
  }
  proxy::register_route(*routes, "down", closed);
  // Accepts and never answers.
  TestServer silent([](platform::Fd& fd) {
    char buf[256];
    for (;;) {
      // Keeps reading so that the connection stays open until the replay gives up and closes it.
      // Returning earlier would end the response and hide the timeout under test.
      auto n = platform::read_some(fd, buf);
      if (!n || *n == 0) return;
    }
  });
  proxy::register_route(*routes, "silent", silent.port());
  // This route exists for the "Web" case: names are matched with their case, so "Web" must not
  // find it. If it did, the error would come from connecting and not from the lookup.
  proxy::register_route(*routes, "web", 1);

  struct Case {
    std::string service, error;
  };
  std::vector<Case> cases = {
      {"Web", "No route registered for Web"},
      {"nothing", "No route registered for nothing"},
      {"down", "Connection refused (os error 111)"},
      {"silent", "Resource temporarily unavailable (os error 11)"},
  };
  proxy::ReplayLimits limits;
  // A short timeout keeps the silent case quick. When it runs out, the read fails with EAGAIN,
  // which is error 11 on Linux.
  limits.io_timeout = std::chrono::milliseconds(100);
  for (const auto& c : cases) {
    auto r = proxy::send_request(*routes, *log, c.service, "GET", "/", {}, "", limits);
    ASSERT_FALSE(r) << c.service;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(proxy::traffic(*log, std::nullopt).empty());
}

// One table of cases, which the page tests read too: a CR, LF or NUL in
// any part that goes into the head would end a line early (and could put a
// second request on the wire) or cut it, and a header name that is not a
// token is read differently by each server, if at all: refused before
// anything is sent, in the words the pages use. Everything else goes as
// given, values exactly.
TEST_F(Replay, RefusesTheRequestsThatTheTableRefusesAndSendsTheOthersAsGiven) {
  std::ifstream file(KESTRAV_REQUEST_PARTS_CASES);
  ASSERT_TRUE(file) << KESTRAV_REQUEST_PARTS_CASES;
  const auto table = nlohmann::json::parse(file)["cases"];
  // An empty table would let the loop pass without testing anything.
  ASSERT_FALSE(table.empty());
  DevServer dev("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  proxy::register_route(*routes, "web", dev.server.port());
  size_t recorded = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(c["what"].get<std::string>());
    const auto method = c["method"].get<std::string>();
    const auto path = c["path"].get<std::string>();
    const auto headers = c["headers"].get<proxy::HeaderList>();
    // The body ends in CR LF in every case, accepted ones included: the limits on line ends apply
    // to the parts of the head, not to the body.
    auto r = proxy::send_request(*routes, *log, "web", method, path, headers, "body\r\n");
    if (c["problem"].is_null()) {
      ASSERT_TRUE(r) << r.error();
      ++recorded;
      const std::string sent = dev.request();
      EXPECT_THAT(sent, testing::StartsWith(method + " " + path + " HTTP/1.1\r\n"));
      for (const auto& [name, value] : headers) {
        // The CR LF on both sides ties the match to one whole header line, so a value that was
        // trimmed, extended or folded is not accepted.
        EXPECT_THAT(sent, HasSubstr("\r\n" + name + ": " + value + "\r\n"));
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Refused: the " + c["problem"].get<std::string>());
      // The check on its own must give the same words as the send, since both report the refusal
      // to users.
      EXPECT_EQ(proxy::check_request_parts(method, path, headers).error(), r.error());
    }
  }
  // Refusals sent and recorded nothing.
  EXPECT_EQ(proxy::traffic(*log, std::nullopt).size(), recorded);
  // The server's own count is needed as well as the log's: a request that was sent but not
  // recorded would show up only here.
  EXPECT_EQ(dev.requests(), recorded);
}

// An event stream that never ends is cut by size or by time, recorded with
// what was kept, and the record says so.
TEST_F(Replay, EndlessResponsesAreCutAndTheRecordSaysSo) {
  // Declared before the server because the handler holds a reference to it and may still be
  // looping while the server shuts down.
  std::atomic<bool> done{false};
  TestServer stream([&](platform::Fd& fd) {
    // "/events?continue" is told to continue first.
    std::string interim =
        read_head(fd).starts_with("GET /events?continue ") ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
    if (!platform::write_all(
            fd, interim + "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n")) {
      return;
    }
    while (!done) {
      // A failed write is the usual way out: the replay closes its connection after the cut, and
      // the loop ends without waiting for done.
      if (!platform::write_all(fd, "data: tick\n\n")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  proxy::register_route(*routes, "sse", stream.port());

  struct Case {
    size_t max_bytes;
    std::chrono::milliseconds max_duration;
    std::string note;
    std::string path = "/events";
  };
  // The limits are far enough apart that only the intended one can act. The head takes 52 bytes
  // and each tick 12, so 1000 bytes are reached after 79 ticks, about 400 ms and far below 30 s.
  // In 200 ms only some 40 ticks arrive, nowhere near 1 << 30 bytes.
  std::vector<Case> cases = {
      {1000, std::chrono::seconds(30), "X-Kestrav-Replay: response cut at 1000 bytes"},
      {1 << 30, std::chrono::milliseconds(200), "X-Kestrav-Replay: response cut after 200 ms"},
      // The note goes into the head that answers.
      {1000, std::chrono::seconds(30), "X-Kestrav-Replay: response cut at 1000 bytes",
       "/events?continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ", " + c.note);
    proxy::ReplayLimits limits;
    limits.max_response_bytes = c.max_bytes;
    limits.max_duration = c.max_duration;
    auto started = std::chrono::steady_clock::now();
    auto r = proxy::send_request(*routes, *log, "sse", "GET", c.path, {}, "", limits);
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(r->status, 200);
    // The note must follow directly after the last header that the server sent, as the final line
    // of the head. In the "continue" case this also proves that it was not put into the interim
    // head.
    EXPECT_THAT(r->resp_headers, HasSubstr("text/event-stream\n" + c.note));
    EXPECT_THAT(r->resp_body, testing::StartsWith("data: tick\n\ndata: tick"));
    if (c.max_bytes == 1000) {
      // The note counts towards the size as a header line with its CR LF: 1000 + 44 + 2 = 1046.
      // The time-limited case has no fixed size, so it is not checked.
      EXPECT_EQ(r->size, 1000 + c.note.size() + 2);
    }
  }
  // Releases a handler that is still in its loop, so that the server can be torn down.
  done = true;
}

}  // namespace
}  // namespace kestrav_test
