// Shares against the test relay (with a CA made for the test) and a
// development server on loopback, recorded in a traffic log; the account
// side is the fake of the auth tests.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "auth_fixture.h"
#include "public_side.h"
#include "share/share_manager.h"
#include "support/sockets.h"
#include "test_pki.h"
#include "test_relay.h"

namespace kestrav_test {

using namespace std::chrono_literals;

class ShareTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    pki_ = ostrel_tunnel_test::make_test_pki(dir_.path(), "relay.test");
    ostrel_tunnel_test::RelayOptions options;
    options.url = "https://abc.share.test";
    relay_ = std::make_unique<ostrel_tunnel_test::TestRelay>(pki_, options);
    dev_ = std::make_unique<TestServer>([](platform::Fd& conn) {
      std::string head = read_until_head_end(conn);
      std::string body = "hello from web";
      (void)platform::write_all(
          conn, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                            body.size(), body));
    });
  }
  void TearDown() override {
    manager_.reset();
    AuthTest::TearDown();
  }

  share::ShareSettings settings() const {
    share::ShareSettings s;
    s.relay_address = fmt::format("127.0.0.1:{}", relay_->endpoint().port());
    s.server_name = "relay.test";
    s.domain = "share.test";
    s.ca_path = pki_.ca_path;
    s.connect_wait = 5s;
    s.agent.backoff_initial = 20ms;
    s.agent.backoff_max = 100ms;
    return s;
  }
  share::ForwarderStarter real_forwarder() {
    return [this](uint16_t port, const std::string& route, std::shared_ptr<proxy::TrafficLog> log) {
      return proxy::start_capture_forwarder(engine_, port, route, std::move(log));
    };
  }
  share::ShareManager& manager(share::ShareSettings s, share::ForwarderStarter starter) {
    manager_ = std::make_unique<share::ShareManager>(std::move(s), std::move(starter));
    return *manager_;
  }
  share::ShareManager& manager(share::ShareSettings s) {
    return manager(std::move(s), real_forwarder());
  }
  share::ShareManager& manager() { return manager(settings()); }

  /// Backend answers for a signed-in session: "relay-<n>" tokens that are
  /// stale at once, so every call fetches a fresh one.
  void serve_fresh_tokens() {
    auto issued = std::make_shared<std::atomic<int>>(0);
    http_->set_answer([this, issued](const platform::HttpRequest&)
                          -> tl::expected<platform::HttpResponse, std::string> {
      return platform::HttpResponse{
          200, fmt::format(R"({{"ok":true,"token":"relay-{}","expires_at":{}}})", ++*issued,
                           now_.load() + 300)};
    });
  }

  /// GET `path` through the relay session's public side; the response text.
  std::string visit(const std::shared_ptr<ostrel_tunnel_test::RelayConn>& session,
                    const std::string& path = "/hi") {
    PublicSide side(*relay_, session);
    auto raw = exchange(side.port(), "GET " + path + " HTTP/1.1\r\nHost: abc.share.test\r\n\r\n");
    return raw.value_or("");
  }

  ostrel_tunnel_test::TestPki pki_;
  std::unique_ptr<ostrel_tunnel_test::TestRelay> relay_;
  std::unique_ptr<TestServer> dev_;
  std::shared_ptr<proxy::TrafficLog> traffic_ = proxy::traffic_log();
  // The loops the forwarders run on; they outlive the manager.
  proxy::Engine engine_;
  std::unique_ptr<share::ShareManager> manager_;
};

}  // namespace kestrav_test
