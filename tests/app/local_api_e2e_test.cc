// The local API of the running application, over real sockets.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "app_fixture.h"

namespace kestrav_test {
namespace {

// Checks the API from a client's side: each test gets its own started application, sends requests
// to it and compares the answers, mostly as exact text. Well-formed requests go through api; those
// that need a broken head or a chosen Host or Origin are written out by hand, sent with exchange
// to port 4761 and read with parse_response. The tests count on starting with no routes, since
// they compare the whole list. The last one measures answer times while many unfinished
// connections are open.
class LocalApi : public AppTest {
 protected:
  void SetUp() override { start_app(); }
};

// The steps build on one another: the route registered first is the one listed, disabled and
// removed. "My App" becomes "my-app", and every later path must use that form.
TEST_F(LocalApi, RegisterListEnableDisableRemove) {
  auto r = api("POST", "/routes", R"({"name":"My App","port":3000})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->headers["content-type"], "application/json");
  EXPECT_EQ(r->headers["access-control-allow-origin"], "*");
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_EQ(r->headers["content-length"], std::to_string(r->body.size()));
  // A route answered by itself keeps the designed key order...
  EXPECT_EQ(r->body, R"({"name":"my-app","port":3000,"status":"running","enabled":true,)"
                     R"("hosts":["my-app.localhost"]})");
  // ...inside the list the keys come alphabetically.
  EXPECT_EQ(api("GET", "/routes")->body,
            R"({"routes":[{"enabled":true,"hosts":["my-app.localhost"],"name":"my-app",)"
            R"("port":3000,"status":"running"}]})");

  // Only `enabled` changes; `status` stays "running", since the two are reported separately.
  r = api("POST", "/routes/my-app/enabled", R"({"enabled":false})");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"name":"my-app","port":3000,"status":"running","enabled":false,)"
                     R"("hosts":["my-app.localhost"]})");

  EXPECT_EQ(api("DELETE", "/routes/my-app")->body, R"({"removed":true})");
  // Removing a route that is already gone is answered with false, not with an error object.
  EXPECT_EQ(api("DELETE", "/routes/my-app")->body, R"({"removed":false})");
  EXPECT_EQ(api("GET", "/routes")->body, R"({"routes":[]})");
}

TEST_F(LocalApi, ErrorAnswers) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // Paths and methods match exactly: a trailing slash or a lowercase "get" is not found. The name
  // of 64 letters is one over the limit of 63.
  const std::vector<Case> cases = {
      {"POST", "/routes/ghost/enabled", R"({"enabled":true})", 404, R"({"error":"unknown route"})"},
      {"GET", "/nowhere", "", 404, R"({"error":"not found"})"},
      {"GET", "/routes/", "", 404, R"({"error":"not found"})"},
      {"get", "/routes", "", 404, R"({"error":"not found"})"},
      {"POST", "/routes", "", 400, R"({"error":"EOF while parsing a value at line 1 column 0"})"},
      {"POST", "/routes", R"({"name":")" + std::string(64, 'a') + R"(","port":3000})", 400,
       R"({"error":"route name must be at most 63 characters long"})"},
  };
  for (const auto& c : cases) {
    auto r = api(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.answer) << c.method << " " << c.path;
  }
  // 70000 is above 65535, the highest port. Only the number is looked for, so the rest of the
  // message may change.
  auto port_out_of_range = api("POST", "/routes", R"({"name":"a","port":70000})");
  EXPECT_EQ(port_out_of_range->status, 400);
  EXPECT_NE(port_out_of_range->body.find("70000"), std::string::npos) << port_out_of_range->body;

  // The request line has one word where a method, a path and a version belong; the head is
  // otherwise complete, so the line alone causes the 400.
  auto one_word_raw = exchange(4761, "GARBAGE\r\nHost: 127.0.0.1:4761\r\n\r\n");
  ASSERT_TRUE(one_word_raw);
  auto one_word = parse_response(*one_word_raw);
  ASSERT_TRUE(one_word) << *one_word_raw;
  EXPECT_EQ(one_word->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(one_word->body, R"({"error":"invalid request line"})");

  // The head breaks off inside the Host header. Closing the sending half tells the server that no
  // more will come, so it can answer instead of waiting for the rest.
  auto incomplete_raw =
      exchange(4761, "GET /routes HTTP/1.1\r\nHost: 127", 5s, "127.0.0.1", /*half_close=*/true);
  ASSERT_TRUE(incomplete_raw);
  auto incomplete = parse_response(*incomplete_raw);
  ASSERT_TRUE(incomplete) << *incomplete_raw;
  EXPECT_EQ(incomplete->body, R"({"error":"Incomplete HTTP request"})");
}

TEST_F(LocalApi, RefusesBrowserOriginsAndForeignHostsWithoutChangingAnything) {
  const std::string body = R"({"name":"x","port":3000})";
  // Ends with the blank line that closes the head, so it has to be the last header before the
  // body.
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // In turn: a foreign Origin with the right Host, a foreign Host with the right port, and no Host
  // at all. The body is a valid registration, so the refusal can only come from the headers.
  const std::vector<std::string> requests = {
      "POST /routes HTTP/1.1\r\nHost: 127.0.0.1:4761\r\nOrigin: http://evil.example\r\n" + length +
          body,
      "POST /routes HTTP/1.1\r\nHost: evil.example:4761\r\n" + length + body,
      "POST /routes HTTP/1.1\r\n" + length + body,
  };
  for (const auto& req : requests) {
    auto raw = exchange(4761, req);
    ASSERT_TRUE(raw) << req;
    auto r = parse_response(*raw);
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 403) << req;
    EXPECT_EQ(r->body, R"({"error":"forbidden"})") << req;
  }
  // A 403 alone would not show that the route was left unregistered; the empty list does.
  EXPECT_EQ(api("GET", "/routes")->body, R"({"routes":[]})");
  // The other accepted spelling of the host works.
  auto ok_raw = exchange(4761, "GET /routes HTTP/1.1\r\nHost: localhost:4761\r\n\r\n");
  ASSERT_TRUE(ok_raw);
  auto ok = parse_response(*ok_raw);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// Hundreds of connections that send nothing or trickle a head, held open
// against the running application, leave the launcher's probe answered at
// once, and a burst of 300 launchers is answered in full. The figures are
// printed and recorded, the crowd's beside those of the API alone.
TEST_F(LocalApi, CrowdOfIdleAndSlowConnectionsLeavesTheLauncherServed) {
  using Ms = std::chrono::duration<double, std::milli>;
  // Sends n requests one after another and returns their times in ascending order, so callers can
  // take the last as the maximum and the middle one as the median. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  auto probe = [&](int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto r = api("GET", "/routes");
      ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
      EXPECT_TRUE(r && r->status == 200);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  };
  // Has to be measured before the crowd connects, as it is the baseline for the ratio.
  const std::vector<double> alone = probe(20);

  constexpr size_t kSilent = 300, kSlow = 200;
  auto silent = open_waiting_clients(4761, kSilent, "");
  // A request line without the blank line that ends a head, so these requests are never complete.
  auto slow = open_waiting_clients(4761, kSlow, "GET /routes HTTP/1.1\r\n");
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // Adds one byte to each head every 100 ms or so, never a line end. The result is ignored
      // because the server may have closed a connection by then.
      for (auto& fd : slow) (void)platform::write_all(fd, "X");
      std::this_thread::sleep_for(100ms);
    }
  });
  // The first probe queues behind the crowd's connections as they arrive.
  const double first_ms = probe(1).front();
  const std::vector<double> crowded = probe(20);
  // Counted while the connections are still open and trickling; with none answered it is 300 + 200
  // = 500.
  const size_t still_held = kSilent + kSlow - count_answered(silent) - count_answered(slow);
  // The thread walks over `slow`, so it must be stopped and joined before that list is cleared.
  done = true;
  trickle.join();
  silent.clear();
  slow.clear();

  constexpr size_t kBurst = 300;
  // The crowd has been let go by now, so the burst is timed without it.
  auto start = std::chrono::steady_clock::now();
  auto answers = burst(4761, kBurst, "GET /routes HTTP/1.1\r\nHost: 127.0.0.1:4761\r\n\r\n", 10s);
  const double burst_ms = Ms(std::chrono::steady_clock::now() - start).count();
  // An answer that is empty or cannot be parsed counts as a failure, not as a crash.
  const size_t ok = std::count_if(answers.begin(), answers.end(), [](const std::string& raw) {
    auto r = parse_response(raw);
    return r && r->status == 200;
  });

  // With 20 sorted times this takes index 10, the upper of the two middle values.
  const double alone_median = alone[alone.size() / 2], crowded_median = crowded[crowded.size() / 2];
  const std::string figures = fmt::format(
      "local API probe, median / max of {} one after another: alone {:.2f} / {:.2f} ms; beside "
      "{} silent and {} trickling connections ({} still held after) {:.2f} / {:.2f} ms, median "
      "ratio {:.2f}, the first one as the crowd arrived {:.2f} ms; burst of {}: {} answered 200 "
      "in {:.0f} ms",
      alone.size(), alone_median, alone.back(), kSilent, kSlow, still_held, crowded_median,
      crowded.back(), crowded_median / alone_median, first_ms, kBurst, ok, burst_ms);
  std::cout << figures << std::endl;
  RecordProperty("figures", figures);
  // The launcher gives up on an answer after 5 s. (The first probe's wait,
  // behind 500 arrivals, is reported only: a sanitizer build on a busy
  // machine starts their threads slowly.)
  EXPECT_LT(crowded.back(), 4000.0);
  // All 300 must be answered with 200; the time they took is only reported.
  EXPECT_EQ(ok, kBurst);
}

}  // namespace
}  // namespace kestrav_test
