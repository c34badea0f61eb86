/*
 * Runs the application as a child process in a temporary home and talks to it in raw HTTP text, on
 * port 4761 for the local API and 8080 for the proxy. A test calls start_app before sending
 * requests, and TearDown stops a child still held. EchoServer plays the upstream and keeps the
 * last head under a mutex.
 */
#include "app_fixture.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace kestrav_test {

std::string read_head(platform::Fd& fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so nothing after the blank line is taken from the socket; at end or
    // error the partial head is returned.
    auto n = platform::read_some(fd, std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    head.push_back(c);
  }
  return head;
}

EchoServer::EchoServer(std::string b, const std::string& host) : body(std::move(b)) {
  // The handler uses the other members through this; server is declared last, so it is destroyed
  // before them.
  server = std::make_unique<TestServer>(host, [this](platform::Fd& fd, TestServer&) {
    std::string h = read_head(fd);
    {
      std::lock_guard lock(mutex);
      head = h;
    }
    platform::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n"
                                        "Connection: close\r\n\r\n{}",
                                        body.size(), body));
  });
}

std::string EchoServer::last_head() const {
  std::lock_guard lock(mutex);
  return head;
}

void AppTest::SetUp() {}

void AppTest::TearDown() {
  stop_app();
}

void AppTest::start_app(bool wait_for_proxy) {
  app_ = std::make_unique<Child>(
      std::vector<std::string>{std::string(KESTRAV_BIN_DIR) + "/kestrav"}, base_env(home_.path()),
      home_.path() + "/stdout", home_.path() + "/stderr");
  // A failure here returns from start_app only; app_ is already set, so TearDown still stops the
  // child.
  ASSERT_TRUE(wait_for_port(4761)) << "local API did not come up";
  if (wait_for_proxy) {
    ASSERT_TRUE(wait_for_port(8080)) << "proxy did not come up";
  }
}

void AppTest::stop_app() {
  if (!app_) return;
  app_->signal(SIGTERM);
  auto status = app_->wait();
  // Not an ASSERT, so app_ is reset even after an unclean exit.
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "application did not stop cleanly; its stderr:\n"
      << read_file(home_.path() + "/stderr");
  app_.reset();
}

std::optional<HttpResponse> AppTest::api(const std::string& method, const std::string& path,
                                         const std::string& body,
                                         const std::string& extra_headers) {
  // Each line in extra_headers must bring its own CRLF, as Content-Length follows directly.
  std::string req =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:4761\r\n{}Content-Length: {}\r\n\r\n{}",
                  method, path, extra_headers, body.size(), body);
  auto raw = exchange(4761, req);
  if (!raw) return std::nullopt;
  return parse_response(*raw);
}

std::optional<HttpResponse> AppTest::via_proxy(const std::string& host, const std::string& path) {
  auto raw = exchange(8080, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, host));
  if (!raw) return std::nullopt;
  return parse_response(*raw);
}

std::string AppTest::log_file() const {
  return home_.path() + "/Library/Logs/Kestrav/kestrav.log";
}

std::string AppTest::routes_file() const {
  return home_.path() + "/Library/Application Support/dev.kestrav.app/routes.json";
}

}  // namespace kestrav_test
