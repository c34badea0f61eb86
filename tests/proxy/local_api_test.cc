/*
 * Drives the local route API through real loopback sockets and checks its answers, the route table
 * and the file behind it. The fixture owns the state, the options and one server thread, which
 * starts the first time a test asks for the port; options must therefore be set before that call,
 * and host(), request() and send() make it too. Requests are raw strings, so a test can send
 * broken, split or slow input that an HTTP client library would not produce. The last test leaves
 * the fixture and goes through start_api on its fixed port.
 */
#include "proxy/local_api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "logging/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "support/process.h"
#include "support/sockets.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using kestrav_test::eventually;
using kestrav_test::exchange;
using kestrav_test::parse_response;
using kestrav_test::read_file;
using kestrav_test::TempDir;
using kestrav_test::write_file;

// A route table with its file under a temporary HOME, served on an
// ephemeral loopback port by `serve_api` on a thread of the test.
class LocalApiTest : public ::testing::Test {
 protected:
  LocalApiTest() {
    logging::set_log_file(platform::Paths{home_.path()}.log_file());
    state_ = std::make_shared<RouteState>();
    state_->file = home_.path() + "/routes.json";
    options_.read_timeout = 5s;
  }
  // Stops the server and joins it while the members its thread uses still exist; a std::thread
  // destroyed while joinable would end the process.
  ~LocalApiTest() override {
    // Without a call to port() no thread was started, and join() would throw.
    if (!server_.joinable()) return;
    // Set before the wake-up connection: the other way round, the loop could wake, still see false
    // and block in accept again, and join() would hang.
    stopping_ = true;
    (void)platform::connect_tcp("127.0.0.1", port_);  // wakes the accept
    server_.join();
  }

  void start() {
    // Port 0 lets the kernel pick a free port. The socket listens before the thread exists, so a
    // client may connect at once and wait in the backlog.
    listener_ = platform::listen_tcp("127.0.0.1", 0).value();
    port_ = platform::local_port(listener_);
    // Known only after the bind, and set before the thread starts. The Host check needs the real
    // port: a request that names port() + 1 is refused.
    options_.port = port_;
    server_ = std::thread(
        [this] { serve_api(listener_, state_, options_, [this] { return !stopping_.load(); }); });
  }
  uint16_t port() {
    if (!server_.joinable()) start();
    return port_;
  }
  std::string host() { return fmt::format("127.0.0.1:{}", port()); }

  /// A request with a matching Host header and, for a body, its Content-Length.
  std::string request(std::string_view method, std::string_view path, std::string_view body = "",
                      std::string_view extra_headers = "") {
    // With an empty body the header is left out, not sent as 0, so a test can declare a length of
    // its own through extra_headers. Each extra header must end in \r\n.
    std::string length = body.empty() ? "" : fmt::format("Content-Length: {}\r\n", body.size());
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}{}\r\n{}", method, path, host(),
                       extra_headers, length, body);
  }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. On failure the
  // caller gets a default response and goes on.
  kestrav_test::HttpResponse send(const std::string& raw) {
    auto out = exchange(port(), raw, 10s);
    EXPECT_TRUE(out.has_value());
    auto r = parse_response(out.value_or(""));
    EXPECT_TRUE(r.has_value()) << out.value_or("");
    return r.value_or(kestrav_test::HttpResponse{});
  }
  kestrav_test::HttpResponse send(std::string_view method, std::string_view path,
                                  std::string_view body = "") {
    return send(request(method, path, body));
  }

  // Declared first, so destroyed last: the directory outlives the state and the server thread that
  // may write into it.
  TempDir home_;
  std::shared_ptr<RouteState> state_;
  ApiOptions options_;
  platform::Fd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

struct Exchange {
  std::string method, path, body;
  int status;
  std::string answer;
};

TEST_F(LocalApiTest, EveryEndpoint) {
  // An answer about one route keeps its keys in this order, while the list from GET sorts them by
  // name, so the same route is spelt in two ways below.
  const std::string app_on =
      R"({"name":"my-app","port":3000,"status":"running","enabled":true,"hosts":["my-app.localhost"]})";
  const std::string app_off =
      R"({"name":"my-app","port":3000,"status":"running","enabled":false,"hosts":["my-app.localhost"]})";
  // The steps share one table and depend on their order. "My App" is normalised to my-app when
  // registered, but a name in a path is matched as it stands, so My-App is unknown. Removing a
  // route twice is no error: the second answer is still 200, with false.
  const std::vector<Exchange> steps = {
      {"GET", "/routes", "", 200, R"({"routes":[]})"},
      {"POST", "/routes", R"({"name":"My App","port":3000})", 200, app_on},
      {"GET", "/routes", "", 200,
       R"({"routes":[{"enabled":true,"hosts":["my-app.localhost"],"name":"my-app","port":3000,"status":"running"}]})"},
      {"POST", "/routes/my-app/enabled", R"({"enabled":false})", 200, app_off},
      {"POST", "/routes/My-App/enabled", R"({"enabled":true})", 404,
       R"({"error":"unknown route"})"},
      {"DELETE", "/routes/my-app", "", 200, R"({"removed":true})"},
      {"DELETE", "/routes/my-app", "", 200, R"({"removed":false})"},
      {"PUT", "/routes", "", 404, R"({"error":"not found"})"},
  };
  for (const auto& s : steps) {
    auto r = send(s.method, s.path, s.body);
    EXPECT_EQ(r.status, s.status) << s.method << " " << s.path;
    EXPECT_EQ(r.body, s.answer) << s.method << " " << s.path;
  }
}

TEST_F(LocalApiTest, ResponseFormatIsExact) {
  auto raw = exchange(port(), request("GET", "/routes"));
  ASSERT_TRUE(raw.has_value());
  // 13 is the byte count of {"routes":[]}: two braces, 8 for the quoted key, a colon and two
  // brackets.
  EXPECT_EQ(*raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Access-Control-Allow-Origin: *\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
            R"({"routes":[]})");
  EXPECT_EQ(send("GET", "/nothing").status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(send("POST", "/routes", "{").status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(send(request("GET", "/routes", "", "Origin: http://x\r\n")).status_line,
            "HTTP/1.1 403 Forbidden");
}

TEST_F(LocalApiTest, NamesTakenFromThePath) {
  register_route(*state_, "app", 1);
  register_route(*state_, "enabled", 2);
  register_route(*state_, "--", 3);  // the empty name
  auto route = [](std::string_view name, int port, bool enabled) {
    return fmt::format(
        R"({{"name":"{0}","port":{1},"status":"running","enabled":{2},"hosts":["{0}.localhost"]}})",
        name, port, enabled);
  };
  const std::string off = R"({"enabled":false})";
  // A leading /routes/ and a trailing /enabled are cut off, repeatedly if need be:
  // /routes//routes/app/enabled/enabled leaves app. In /routes/enabled just the prefix goes, which
  // leaves the route called enabled; /routes//enabled leaves the empty name. DELETE /routes/app/x
  // looks for app/x and finds nothing. Methods match by case, and a query string counts as part of
  // the path.
  const std::vector<Exchange> steps = {
      {"GET", "/routes/", "", 404, R"({"error":"not found"})"},
      {"GET", "/routes?x=1", "", 404, R"({"error":"not found"})"},
      {"get", "/routes", "", 404, R"({"error":"not found"})"},
      {"POST", "/routes/app/enabled/", off, 404, R"({"error":"not found"})"},
      {"POST", "/routes/app//enabled", off, 200, route("app", 1, false)},
      {"POST", "/routes//routes/app/enabled/enabled", R"({"enabled":true})", 200,
       route("app", 1, true)},
      {"POST", "/routes/enabled", off, 200, route("enabled", 2, false)},
      {"POST", "/routes//enabled", off, 200, route("", 3, false)},
      {"DELETE", "/routes/app/x", "", 200, R"({"removed":false})"},
      {"DELETE", "/routes/", "", 200, R"({"removed":true})"},
      {"DELETE", "/routes", "", 404, R"({"error":"not found"})"},
  };
  for (const auto& s : steps) {
    auto r = send(s.method, s.path, s.body);
    EXPECT_EQ(r.status, s.status) << s.method << " " << s.path;
    EXPECT_EQ(r.body, s.answer) << s.method << " " << s.path;
  }
  // The DELETE of /routes/ removed the route with the empty name, so its host no longer resolves.
  EXPECT_FALSE(lookup_host(*state_, ".localhost").has_value());
}

TEST_F(LocalApiTest, BadBodiesAnswer400WithTheReaderText) {
  register_route(*state_, "app", 1);
  const std::vector<Exchange> steps = {
      {"POST", "/routes", R"({"name":"a","port":70000})", 400,
       R"({"error":"invalid value: integer `70000`, expected u16 at line 1 column 24"})"},
      {"POST", "/routes", R"({"name":"test"})", 400,
       R"({"error":"missing field `port` at line 1 column 15"})"},
      {"POST", "/routes", "", 400, R"({"error":"EOF while parsing a value at line 1 column 0"})"},
      {"POST", "/routes", R"(["a"])", 400,
       R"({"error":"invalid length 1, expected struct RegisterRouteRequest with 2 elements at line 1 column 5"})"},
      {"POST", "/routes/app/enabled", R"({"enabled":"no"})", 400,
       R"({"error":"invalid type: string \"no\", expected a boolean at line 1 column 15"})"},
      // The body is read before the name is looked up.
      {"POST", "/routes/none/enabled", "", 400,
       R"({"error":"EOF while parsing a value at line 1 column 0"})"},
  };
  for (const auto& s : steps) {
    auto r = send(s.method, s.path, s.body);
    EXPECT_EQ(r.status, s.status) << s.body;
    EXPECT_EQ(r.body, s.answer) << s.body;
  }
  EXPECT_EQ(routes(*state_).size(), 1u);
}

// A name longer than a DNS label once normalised gives a host no resolver
// takes: refused, and the table and its file stay as they were.
TEST_F(LocalApiTest, NamesLongerThanADnsLabelAreRefused) {
  const std::string a63(63, 'a');
  const std::string too_long = R"({"error":"route name must be at most 63 characters long"})";
  struct Case {
    std::string name;
    int status;
  };
  // The count is taken after normalisation and in characters. "!" turns into "-", so the second
  // name shrinks back to 63. The fourth has 32 + 1 + 31 = 64 characters, because the two bytes of
  // \xc3\xa9 make one "-", and is one too long.
  const std::vector<Case> cases = {
      {a63, 200},
      {"-" + a63 + "!", 200},  // outer "-" are stripped before the count
      {a63 + "b", 400},
      {std::string(32, 'a') + "\xc3\xa9" + std::string(31, 'b'), 400},  // one "-" per character
      {std::string(1'000'000, 'x'), 400},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/routes", nlohmann::json{{"name", c.name}, {"port", 3000}}.dump());
    EXPECT_EQ(r.status, c.status) << c.name.size();
    if (c.status == 400) {
      EXPECT_EQ(r.body, too_long) << c.name.size();
    }
  }
  // Both accepted names normalise to the same 63 letters, so they share one entry.
  ASSERT_EQ(routes(*state_).size(), 1u);
  EXPECT_EQ(routes(*state_)[0].name, a63);
  EXPECT_EQ(read_file(*state_->file).find("bbb"), std::string::npos);
}

TEST_F(LocalApiTest, MalformedRequestsAnswer400) {
  // Set before the table below, since host() starts the server. The head may have 4096 bytes and
  // the body 64, so 5000 and 65 go over.
  options_.limits = ApiLimits{4096, 64};
  struct Case {
    std::string raw;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET\r\nHost: " + host() + "\r\n\r\n", "invalid request line"},
      {"GET /routes HTTP/1.1\r\nHost: " + host() + "\r\n", "Incomplete HTTP request"},
      {std::string(5000, 'a'), "Request headers are too large"},
      {request("POST", "/routes", "", "Content-Length: 65\r\n"), "Request body is too large"},
  };
  for (const auto& c : cases) {
    // Half-close after sending, so an incomplete head meets the end of stream.
    auto fd = platform::connect_tcp("127.0.0.1", port()).value();
    ASSERT_TRUE(platform::write_all(fd, c.raw));
    ::shutdown(fd.get(), SHUT_WR);
    std::string out = kestrav_test::read_to_end(fd);
    auto r = parse_response(out);
    ASSERT_TRUE(r.has_value()) << c.error;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, nlohmann::json({{"error", c.error}}).dump());
  }
}

TEST_F(LocalApiTest, SafeFormRefusesForeignCallers) {
  const std::string body = R"({"name":"evil","port":1})";
  auto post = [&](std::string headers) {
    return fmt::format("POST /routes HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", headers,
                       body.size(), body);
  };
  // An Origin header is refused whatever it says, even null or the server's own address. The Host
  // must carry the port as well as a local name, and a second, foreign Host spoils a good first
  // one.
  const std::vector<std::string> refused = {
      post(""),  // no Host
      post("Host: " + host() + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port()) + "\r\n"),
      post("origin: null\r\nHost: " + host() + "\r\n"),
      post("Host: evil.example\r\n"),
      post("Host: localhost\r\n"),
      post(fmt::format("Host: 127.0.0.1:{}\r\n", port() + 1)),
      post(fmt::format("Host: evil.example:{}\r\n", port())),
      post(fmt::format("Host: {}\r\nHost: evil.example\r\n", host())),
  };
  for (const auto& raw : refused) {
    auto r = send(raw);
    EXPECT_EQ(r.status, 403) << raw;
    EXPECT_EQ(r.body, R"({"error":"forbidden"})") << raw;
  }
  EXPECT_TRUE(routes(*state_).empty());
  EXPECT_FALSE(std::filesystem::exists(*state_->file));

  // Host is compared without regard to case, and spaces around the value are optional.
  const std::vector<std::string> allowed = {
      post("Host: " + host() + "\r\n"),
      post(fmt::format("host: LOCALHOST:{}\r\n", port())),
      post(fmt::format("Host:localhost:{}  \r\n", port())),
  };
  for (const auto& raw : allowed) EXPECT_EQ(send(raw).status, 200) << raw;
}

TEST_F(LocalApiTest, HeadSplitOverSegments) {
  auto fd = platform::connect_tcp("127.0.0.1", port()).value();
  // Keeps the kernel from merging the small writes, so that the pieces can arrive as separate
  // reads.
  platform::set_nodelay(fd);
  const std::string body = R"({"name":"split","port":4000})";
  // The cuts fall inside the path, inside a header name, within the blank line that ends the head
  // and inside the body; a parser that looked at one read at a time would miss the end of the
  // head.
  const std::vector<std::string> pieces = {
      "POST /rou", "tes HTTP/1.1\r\nHost: " + host() + "\r\nContent-Le",
      fmt::format("ngth: {}\r\n\r", body.size()), "\n" + body.substr(0, 5), body.substr(5)};
  for (const auto& p : pieces) {
    ASSERT_TRUE(platform::write_all(fd, p));
    std::this_thread::sleep_for(20ms);
  }
  std::string out = kestrav_test::read_to_end(fd);
  auto r = parse_response(out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(lookup_host(*state_, "split.localhost").has_value());
}

TEST_F(LocalApiTest, WithoutContentLengthOnlyBytesThatCameWithTheHeadCount) {
  const std::string head = "POST /routes HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  auto together = send(head + R"({"name":"a","port":1})");
  EXPECT_EQ(together.status, 200) << together.body;

  // The body sent after the answer has been read plays no part.
  auto fd = platform::connect_tcp("127.0.0.1", port()).value();
  // With the head alone the server does not wait for more; it reads an empty body and answers 400.
  ASSERT_TRUE(platform::write_all(fd, head));
  char buf[4096];
  auto n = platform::read_some(fd, buf);
  ASSERT_TRUE(n && *n > 0);
  auto r = parse_response(std::string(buf, *n));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"EOF while parsing a value at line 1 column 0"})");
}

TEST_F(LocalApiTest, SilentClientTimesOut) {
  options_.read_timeout = 200ms;
  // An empty string sends nothing, so the first round is a client that just connects; the second
  // stops within the head.
  for (std::string sent : {std::string(), std::string("GET /routes HTTP/1.1\r\n")}) {
    auto fd = platform::connect_tcp("127.0.0.1", port()).value();
    ASSERT_TRUE(platform::write_all(fd, sent));
    // A guard for the test itself: if the server never answered, the read would end after 5 s and
    // not hang.
    platform::set_read_timeout(fd, 5s);
    auto start = std::chrono::steady_clock::now();
    std::string out = kestrav_test::read_to_end(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto r = parse_response(out);
    ASSERT_TRUE(r.has_value()) << out;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, nlohmann::json({{"error", platform::os_error_text(EAGAIN)}}).dump());
  }
}

// The time-out covers the whole request: trickling bytes does not extend it.
TEST_F(LocalApiTest, TricklingClientIsCutOff) {
  // With a byte each 100 ms, a limit applied to each read would never run out, and the 30 bytes
  // would take about 3 s, past the 2 s bound checked below.
  options_.read_timeout = 300ms;
  auto fd = platform::connect_tcp("127.0.0.1", port()).value();
  platform::set_read_timeout(fd, 5s);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; i < 30 && !done; ++i) {
      if (!platform::write_all(fd, "G")) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::string out = kestrav_test::read_to_end(fd);
  // Lets the thread stop early; it is joined before the first ASSERT, which would otherwise return
  // with a joinable thread.
  done = true;
  trickle.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto r = parse_response(out);
  ASSERT_TRUE(r.has_value()) << out;
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, nlohmann::json({{"error", platform::os_error_text(EAGAIN)}}).dump());
}

// Beyond the cap a connection waits for its turn in the backlog, and is
// answered once a place frees, instead of being turned away.
TEST_F(LocalApiTest, ConnectionsBeyondTheCapWaitTheirTurn) {
  // With one place, taken by the silent client, the second request has to wait for the 500 ms
  // time-out to free it.
  options_.max_connections = 1;
  options_.read_timeout = 500ms;
  auto held = platform::connect_tcp("127.0.0.1", port()).value();  // sends nothing
  auto start = std::chrono::steady_clock::now();
  auto r = send("GET", "/routes");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"routes":[]})");
  EXPECT_GE(waited, 400ms) << "served beside the held connection, beyond the cap";
  platform::set_read_timeout(held, 5s);
  auto timed_out = parse_response(kestrav_test::read_to_end(held));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->status, 400);
}

// Connections that send nothing, or only part of a head, do not lock the
// API: with well over 64 of them held, the launcher is still answered, long
// before it would give up (after 5 s).
TEST_F(LocalApiTest, IdleAndSlowConnectionsLeaveRoomForOthers) {
  options_.head_timeout = 30s;  // all of them are held for the whole test
  auto silent = kestrav_test::open_waiting_clients(port(), 100, "");
  auto slow = kestrav_test::open_waiting_clients(port(), 100, "GET /routes HTTP/1.1\r\nHo");
  auto start = std::chrono::steady_clock::now();
  auto r = send("GET", "/routes");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(took, 4s);
  // No held client has been answered, so the quick reply did not come from a place that one of
  // them gave up.
  EXPECT_EQ(kestrav_test::count_answered(silent), 0u);
  EXPECT_EQ(kestrav_test::count_answered(slow), 0u);
}

// A burst of a few hundred launchers, none of which reads its answer before
// all have sent their requests, is answered in full, even far beyond the cap.
TEST_F(LocalApiTest, BurstOfClientsIsAnsweredInFull) {
  options_.max_connections = 16;
  constexpr size_t kClients = 300;
  size_t ok = 0;
  for (const auto& raw : kestrav_test::burst(port(), kClients, request("GET", "/routes"), 10s)) {
    auto r = parse_response(raw);
    if (r && r->status == 200 && r->body == R"({"routes":[]})") ++ok;
  }
  EXPECT_EQ(ok, kClients);
}

// The head has a short deadline of its own, while the body may take up to
// the read time-out.
TEST_F(LocalApiTest, HeadHasAShortDeadlineOfItsOwn) {
  options_.head_timeout = 200ms;  // the read time-out stays 5 s
  const std::string body = R"({"name":"late","port":4000})";
  const std::string post_head = fmt::format(
      "POST /routes HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", host(), body.size());
  const std::string timed_out = nlohmann::json({{"error", platform::os_error_text(EAGAIN)}}).dump();
  struct Case {
    std::string name;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;  // after, bytes
    int status;
  };
  // In the second case each gap is below the 200 ms limit but the last piece comes after 150 + 150
  // = 300 ms, so the deadline covers the head as a whole. In the third the body comes 400 ms after
  // the head, past the head's limit and well within the 5 s read time-out.
  const std::vector<Case> cases = {
      {"silent", {}, 400},
      {"head trickled past its deadline",
       {{0ms, "GET /rou"}, {150ms, "tes HTTP/1.1\r\n"}, {150ms, "Host: " + host() + "\r\n\r\n"}},
       400},
      {"body after the head's deadline", {{0ms, post_head}, {400ms, body}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = platform::connect_tcp("127.0.0.1", port()).value();
    platform::set_nodelay(fd);
    platform::set_read_timeout(fd, 5s);
    auto start = std::chrono::steady_clock::now();
    for (const auto& [after, bytes] : c.pieces) {
      std::this_thread::sleep_for(after);
      (void)platform::write_all(fd, bytes);  // fails once the server gave up
    }
    auto r = parse_response(kestrav_test::read_to_end(fd));
    // Below the 5 s read time-out, so the silent client must have been cut off by the head
    // deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 400) {
      EXPECT_EQ(r->body, timed_out);
    }
  }
  EXPECT_TRUE(lookup_host(*state_, "late.localhost").has_value());
}

TEST_F(LocalApiTest, RoutesFileFollowsChanges) {
  send("POST", "/routes", R"({"name":"app","port":3000})");
  // The file is complete by the time the answer arrives. It stores name, port and enabled; status
  // and hosts appear in answers but are not saved.
  EXPECT_EQ(read_file(*state_->file),
            "[\n  {\n    \"name\": \"app\",\n    \"port\": 3000,\n    \"enabled\": true\n  }\n]");
  EXPECT_EQ(send("DELETE", "/routes/app").body, R"({"removed":true})");
  EXPECT_EQ(read_file(*state_->file), "[]");
  // Overwritten by hand to show whether the next request writes the file: a removal that changes
  // nothing must leave it alone.
  write_file(*state_->file, "sentinel");
  EXPECT_EQ(send("DELETE", "/routes/app").body, R"({"removed":false})");
  EXPECT_EQ(read_file(*state_->file), "sentinel");
}

// A panic in a connection thread closes that connection without an answer;
// the API goes on serving.
TEST_F(LocalApiTest, PoisonedTableDropsTheConnectionOnly) {
  try {
    // The exception unwinds through the held lock, which marks the table as poisoned for later
    // users.
    auto lock = state_->table.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // An empty string means a close without an answer; "?" would mean that the exchange itself
  // failed.
  EXPECT_EQ(exchange(port(), request("GET", "/routes")).value_or("?"), "");
  EXPECT_EQ(send("GET", "/other").body, R"({"error":"not found"})");
}

// The designed address, through start_api (each test has its own network).
TEST(LocalApiStart, ServesOnTheDesignedPortAndLogsABindFailure) {
  TempDir home;
  const std::string log = *platform::Paths{home.path()}.log_file();
  logging::set_log_file(log);
  auto state = std::make_shared<RouteState>();
  start_api(state);
  ASSERT_TRUE(kestrav_test::wait_for_port(4761, 5s));
  auto out = exchange(4761, "GET /routes HTTP/1.1\r\nHost: localhost:4761\r\n\r\n");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(parse_response(*out).value().body, R"({"routes":[]})");

  start_api(state);  // the port is taken now
  // Polled, since the message need not be in the file when the call returns.
  ASSERT_TRUE(eventually([&] { return !read_file(log).empty(); }));
  EXPECT_NE(read_file(log).find("[ERROR] local cli api failed to bind 127.0.0.1:4761: " +
                                platform::os_error_text(EADDRINUSE) + "\n"),
            std::string::npos)
      << read_file(log);
}

}  // namespace
}  // namespace proxy
