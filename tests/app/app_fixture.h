// End-to-end fixture: the real `kestrav` binary with a temporary HOME, plus
// small upstream servers on loopback standing in for development servers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/process.h"
#include "support/sockets.h"

namespace kestrav_test {

/// Reads one request head (and nothing more) from `fd`.
std::string read_head(platform::Fd& fd);

/// An HTTP server answering every request with `body` (status 200) and
/// remembering the last request head it saw.
struct EchoServer {
  explicit EchoServer(std::string body, const std::string& host = "127.0.0.1");
  std::string last_head() const;
  std::string body;
  mutable std::mutex mutex;
  std::string head;
  std::unique_ptr<TestServer> server;
};

class AppTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Starts the application and waits for its proxy and API ports.
  void start_app(bool wait_for_proxy = true);
  void stop_app();

  /// A request to the local API, with the Host it expects.
  std::optional<HttpResponse> api(const std::string& method, const std::string& path,
                                  const std::string& body = "",
                                  const std::string& extra_headers = "");
  /// A request through the proxy for `host`.
  std::optional<HttpResponse> via_proxy(const std::string& host, const std::string& path = "/");

  std::string log_file() const;
  std::string routes_file() const;

  TempDir home_;
  std::unique_ptr<Child> app_;
};

}  // namespace kestrav_test
