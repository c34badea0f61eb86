// What the running application leaves on disk: the routes file and the log.
#include <fmt/format.h>

#include <filesystem>
#include <regex>

#include "app_fixture.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;

// Starts the application and reads back the files it writes. The routes tests read the file right
// after an API call returns, so a change must be on disk before its answer is sent. The log tests
// first occupy ports or fill the log, then start the application and poll, because log lines
// appear at a time of their own. In the layout below, routes are sorted by name: "web" is added
// first but "api" is listed first.
TEST_F(AppTest, RoutesFileIsRewrittenOnEveryChangeInTheDesignedLayout) {
  start_app();
  api("POST", "/routes", R"({"name":"web","port":3000})");
  api("POST", "/routes", R"({"name":"api","port":4000})");
  EXPECT_EQ(read_file(routes_file()),
            "[\n"
            "  {\n"
            "    \"name\": \"api\",\n"
            "    \"port\": 4000,\n"
            "    \"enabled\": true\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"web\",\n"
            "    \"port\": 3000,\n"
            "    \"enabled\": true\n"
            "  }\n"
            "]");
  api("POST", "/routes/web/enabled", R"({"enabled":false})");
  // Port 3000 ties the flag to the "web" entry, as "api" has port 4000.
  EXPECT_NE(read_file(routes_file()).find("\"port\": 3000,\n    \"enabled\": false"),
            std::string::npos);
  api("DELETE", "/routes/web");
  api("DELETE", "/routes/api");
  EXPECT_EQ(read_file(routes_file()), "[]");
}

TEST_F(AppTest, StartUpRestoresOnlyRoutesWhosePortAnswers) {
  EchoServer alive("up");
  uint16_t dead_port;
  {
    auto probe = platform::listen_tcp("127.0.0.1", 0);
    dead_port = platform::local_port(*probe);
  }
  // One compact line, with no "enabled" key for the second route, so it differs from the layout
  // the application writes itself. That is how the later comparison notices a rewrite.
  const std::string stored =
      fmt::format(R"([{{"name":"Alive","port":{},"enabled":false}},{{"name":"dead","port":{}}}])",
                  alive.server->port(), dead_port);
  write_file(routes_file(), stored);

  start_app();
  // A route stored as disabled comes back disabled. Its status is still "running", since that
  // tells whether the port answers and not whether the route is enabled.
  EXPECT_EQ(api("GET", "/routes")->body,
            fmt::format(R"({{"routes":[{{"enabled":false,"hosts":["Alive.localhost"],)"
                        R"("name":"Alive","port":{},"status":"running"}}]}})",
                        alive.server->port()));
  EXPECT_EQ(read_file(routes_file()), stored) << "restoring must not rewrite the file";
  // The next change drops the route that did not come back.
  api("POST", "/routes", R"({"name":"new","port":5000})");
  std::string now = read_file(routes_file());
  EXPECT_EQ(now.find("dead"), std::string::npos) << now;
  EXPECT_NE(now.find("\"name\": \"Alive\""), std::string::npos) << now;
}

TEST_F(AppTest, BindFailuresAreLoggedAsErrorsAndInfoIsNot) {
  // Another process already holds both ports.
  auto proxy_port = platform::listen_tcp("127.0.0.1", 8080);
  // Both listeners live until the test ends, so the child's binds fail with EADDRINUSE, which is
  // 98 on Linux.
  auto api_port = platform::listen_tcp("127.0.0.1", 4761);
  ASSERT_TRUE(proxy_port && api_port);
  // With both ports taken the child can serve neither the proxy nor the API, so the test watches
  // the log instead of sending requests.
  app_ = std::make_unique<Child>(
      std::vector<std::string>{std::string(KESTRAV_BIN_DIR) + "/kestrav"}, base_env(home_.path()));
  // Waits for both messages, whichever bind fails first, so that the text read below holds the two
  // lines.
  ASSERT_TRUE(eventually([&] {
    std::string t = read_file(log_file());
    return t.find("proxy could not bind") != std::string::npos &&
           t.find("local cli api failed") != std::string::npos;
  }));
  std::string text = read_file(log_file());
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d)";
  EXPECT_TRUE(
      std::regex_search(text, std::regex(stamp + R"( \[ERROR\] proxy could not bind port 8080: )"
                                                 R"(Address already in use \(os error 98\)\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(stamp + R"( \[ERROR\] local cli api failed to bind 127\.0\.0\.1:4761: )"
                               R"(Address already in use \(os error 98\)\n)")))
      << text;
  EXPECT_EQ(text.find("INFO"), std::string::npos) << text;
  EXPECT_EQ(text.find("kestrav:"), std::string::npos) << text;
}

TEST_F(AppTest, LogIsRotatedAtOneMillionBytes) {
  // Exactly at the limit: a log of 1,000,000 bytes must already be rotated, not only a longer one.
  write_file(log_file(), std::string(1'000'000, 'x'));
  // The occupied port makes the application log an error. That line must land in the fresh log,
  // while the rotated file keeps just the old bytes.
  auto taken = platform::listen_tcp("127.0.0.1", 8080);
  ASSERT_TRUE(taken);
  start_app(/*wait_for_proxy=*/false);
  ASSERT_TRUE(eventually([&] { return fs::exists(log_file() + ".1"); }));
  EXPECT_EQ(read_file(log_file() + ".1"), std::string(1'000'000, 'x'));
  ASSERT_TRUE(eventually(
      [&] { return read_file(log_file()).find("proxy could not bind") != std::string::npos; }));
}

TEST_F(AppTest, ApiRequestsLeaveTheLogUntouched) {
  start_app();
  // Start-up may warn (there is no Secret Service here); requests add nothing.
  const std::string before = read_file(log_file());
  api("GET", "/routes");
  api("POST", "/routes", R"({"name":"x","port":1})");
  EXPECT_EQ(read_file(log_file()), before);
}

}  // namespace
}  // namespace kestrav_test
