// The real application (the share_app program: the application whose
// shares go to a relay of the test's) with a development server, the test
// relay and the test account backend on loopback, and its page commands
// called as a page would.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sockets.h"
#include "test_backend.h"
#include "test_pki.h"
#include "test_relay.h"

namespace kestrav_test {

inline constexpr uint16_t kControlPort = 4799;

// The descriptors of `pid` other than the standard three that are not
// close-on-exec: "<fd> -> <target>" each.
inline std::vector<std::string> inheritable_fds(pid_t pid) {
  std::vector<std::string> found;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string fd = e.path().filename().string();
    if (fd == "0" || fd == "1" || fd == "2") continue;
    std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, fd));
    std::string key;
    unsigned long flags = 0;
    while (info >> key) {
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
    if (!info || (flags & O_CLOEXEC) == 0) {
      found.push_back(fd + " -> " + std::filesystem::read_symlink(e.path(), ec).string());
    }
  }
  return found;
}

/// What `read` gives once it has not changed for `quiet` readings in a row,
/// `every` apart (descriptors while connections settle, bytes on disk).
template <typename Read>
auto settled(Read read, int quiet = 20,
             std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  auto value = read();
  for (int same = 0; same < quiet;) {
    std::this_thread::sleep_for(every);
    auto next = read();
    same = next == value ? same + 1 : 0;
    value = next;
  }
  return value;
}

inline size_t socket_count(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
  }
  return n;
}

inline size_t fd_count(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class ShareAppTest : public testing::Test {
 protected:
  void SetUp() override {
    // Installed as the application is: the desktop module beside it.
    const std::string install = dir_.path() + "/opt/kestrav";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(SHARE_APP, install + "/kestrav");
    std::filesystem::create_symlink(std::string(KESTRAV_BIN_DIR) + "/kestrav-desktop.so",
                                    install + "/kestrav-desktop.so");
    program_ = install + "/kestrav";
    pki_ = ostrel_tunnel_test::make_test_pki(dir_.path(), "relay.test");
    relay_ = std::make_unique<ostrel_tunnel_test::TestRelay>(pki_, relay_options());
    dev_ = std::make_unique<TestServer>([](platform::Fd& conn) {
      read_until_head_end(conn);
      (void)platform::write_all(
          conn, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nhello from web");
    });
  }
  void TearDown() override { stop_app(); }

  static ostrel_tunnel_test::RelayOptions relay_options() {
    ostrel_tunnel_test::RelayOptions options;
    options.url = "https://abc.share.test";
    return options;
  }

  /// The application's environment: `extra` replaces or adds variables.
  std::vector<std::string> app_env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = base_env(
        home_.path(), {"KESTRAV_BACKEND_URL=" + backend_.url(),
                       fmt::format("KESTRAV_TEST_RELAY=127.0.0.1:{}", relay_->endpoint().port()),
                       "KESTRAV_TEST_RELAY_CA=" + pki_.ca_path,
                       "KESTRAV_TEST_RELAY_NAME=relay.test", "KESTRAV_TEST_SHARE_DOMAIN=share.test",
                       fmt::format("KESTRAV_TEST_CONTROL_PORT={}", kControlPort)});
    for (const std::string& e : extra) {
      std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.starts_with(key); });
      env.push_back(e);
    }
    return env;
  }

  void start_app(const std::vector<std::string>& extra = {}) {
    app_ = std::make_unique<Child>(std::vector<std::string>{program_}, app_env(extra),
                                   home_.path() + "/stdout", home_.path() + "/stderr");
    ASSERT_TRUE(wait_for_port(4761, 30s)) << "local API did not come up: " << app_output();
    ASSERT_TRUE(wait_for_port(8080, 30s)) << "proxy did not come up";
    ASSERT_TRUE(wait_for_port(kControlPort, 30s)) << "control port did not come up";
  }
  void stop_app() {
    if (!app_) return;
    app_->signal(SIGTERM);
    auto status = app_->wait(30s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "application did not stop cleanly ("
        << (status ? fmt::format("wait status {:#x}", *status) : std::string("still running"))
        << "): " << app_output();
    app_.reset();
  }
  /// Everything the application reported, INFO records included.
  std::string app_output() const { return read_file(home_.path() + "/stderr"); }

  /// Calls a page command; its reply, {"ok": value} or {"error": text}.
  nlohmann::json command(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    std::string message = nlohmann::json{{"cmd", name}, {"args", args}}.dump() + "\n";
    auto reply = exchange(kControlPort, message, 30s);
    if (!reply || reply->empty()) return nlohmann::json{{"error", "no reply"}};
    return nlohmann::json::parse(*reply, nullptr, false);
  }

  /// A request to the local API, as the launcher sends it.
  std::optional<std::string> api(const std::string& method, const std::string& path,
                                 const std::string& body = "") {
    return exchange(4761, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:4761\r\n"
                                      "Content-Length: {}\r\n\r\n{}",
                                      method, path, body.size(), body));
  }

  /// Registers route "web" for the development server, signs in and shares
  /// it; the relay's session of the share.
  std::shared_ptr<ostrel_tunnel_test::RelayConn> share_web() {
    auto registered =
        api("POST", "/routes", fmt::format(R"({{"name":"web","port":{}}})", dev_->port()));
    EXPECT_TRUE(registered && registered->find("200 OK") != std::string::npos);
    EXPECT_EQ(command("auth_verify_code", {{"email", "a@b.test"}, {"code", "123456"}})["ok"]["ok"],
              true);
    auto url = command("start_public_share", {{"name", "web"}});
    EXPECT_EQ(url, (nlohmann::json{{"ok", "https://abc.share.test"}})) << app_output();
    return relay_->wait_session();
  }

  TempDir dir_;
  TempDir home_;
  std::string program_;
  ostrel_tunnel_test::TestPki pki_;
  std::unique_ptr<ostrel_tunnel_test::TestRelay> relay_;
  std::unique_ptr<TestServer> dev_;
  TestBackend backend_;
  std::unique_ptr<Child> app_;
};

}  // namespace kestrav_test
