// The real application with a live share: what a child it starts inherits,
// and what becomes of the share when its route goes.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "public_side.h"
#include "secret_service.h"
#include "share_app_fixture.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;

// What `ls -l /proc/self/fd` listed beyond the standard three and ls's own
// directory: the descriptors the child was handed.
std::vector<std::string> handed_over(const std::string& listing) {
  std::vector<std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string target = line.substr(arrow + 4);
    std::string fd =
        line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    if (fd == "0" || fd == "1" || fd == "2" || target.starts_with("/proc/")) continue;
    fds.push_back(fd + " -> " + target);
  }
  return fds;
}

class ShareAppE2e : public ShareAppTest {};

// With everything that opens descriptors at work (a live share with an open
// public stream, a signed-in session in the Secret Service, the proxy with a
// browser's connection, the API, a forwarder), a child that the application
// starts, here the browser opener, is handed none of them.
TEST_F(ShareAppE2e, AChildOfTheApplicationInheritsNoneOfItsDescriptors) {
  SecretServiceSession secrets;
  TempDir tools;
  const std::string listing = home_.path() + "/child-fds";
  write_file(tools.path() + "/xdg-open",
             "#!/bin/sh\nls -l /proc/self/fd > \"$HOME/child-fds.part\"\n"
             "mv \"$HOME/child-fds.part\" \"$HOME/child-fds\"\n");
  fs::permissions(tools.path() + "/xdg-open", fs::perms::owner_all);
  start_app({"PATH=" + tools.path() + ":/usr/bin:/bin", secrets.env()[0]});

  auto session = share_web();
  ASSERT_TRUE(session);
  // A visitor whose request has begun: a stream, its local connection and
  // the forwarder's end of it are open; so is a browser's connection.
  const size_t sockets = socket_count(app_->pid());
  PublicSide side(*relay_, session);
  auto visitor = platform::connect_tcp("127.0.0.1", side.port());
  ASSERT_TRUE(visitor);
  ASSERT_TRUE(platform::write_all(*visitor, "GET / HTTP/1.1\r\n"));
  auto browser = platform::connect_tcp("127.0.0.1", 8080);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(eventually([&] { return socket_count(app_->pid()) >= sockets + 3; }))
      << socket_count(app_->pid()) << " sockets, " << sockets << " before";

  EXPECT_EQ(command("open_route_url", {{"url", "http://web.localhost/"}}),
            (nlohmann::json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(listing); }, 10s)) << app_output();
  EXPECT_EQ(handed_over(read_file(listing)), std::vector<std::string>()) << read_file(listing);
  EXPECT_EQ(inheritable_fds(app_->pid()), std::vector<std::string>());
}

// A route that goes takes its share along, whoever removes it: the
// launcher when its development server ends, or a DELETE on the API. The
// relay sees the connection end, the forwarder stops accepting, and nothing
// is left shared.
TEST_F(ShareAppE2e, ARemovedRouteTakesItsShareAlong) {
  for (bool by_launcher : {true, false}) {
    SCOPED_TRACE(by_launcher ? "launcher ends" : "DELETE /routes/web");
    start_app();
    std::unique_ptr<Child> launcher;
    if (by_launcher) {
      launcher = std::make_unique<Child>(
          std::vector<std::string>{std::string(KESTRAV_BIN_DIR) + "/kestrav-cli", "web", "--port",
                                   std::to_string(dev_->port()), "/bin/sleep", "60"},
          base_env(home_.path()), home_.path() + "/cli.out", home_.path() + "/cli.err");
      ASSERT_TRUE(eventually(
          [&] {
            auto listed = api("GET", "/routes");
            return listed && listed->find("\"web\"") != std::string::npos;
          },
          10s));
    }
    auto session = share_web();
    ASSERT_TRUE(session);
    const size_t sessions = relay_->connections();

    if (by_launcher) {
      launcher->signal(SIGTERM);
      ASSERT_TRUE(launcher->wait(10s)) << read_file(home_.path() + "/cli.err");
    } else {
      auto removed = api("DELETE", "/routes/web");
      ASSERT_TRUE(removed && removed->ends_with(R"({"removed":true})"));
    }
    EXPECT_TRUE(eventually([&] { return session->closed(); }, 5s)) << app_output();
    EXPECT_EQ(command("list_shares"), (nlohmann::json{{"ok", nlohmann::json::array()}}));
    EXPECT_NE(app_output().find("[INFO] kestrav share: route removed - stopped its share web"),
              std::string::npos);
    EXPECT_EQ(relay_->connections(), sessions) << "the agent did not come back";
    stop_app();
    session.reset();  // its timers belong to the relay's run time
    relay_ = std::make_unique<ostrel_tunnel_test::TestRelay>(pki_, relay_options());
  }
}

// A relay floods the share with 12,000 Opens in about 1.5 s. The share holds
// a bounded number of streams and resets the rest, so the application keeps
// its descriptors: a browser's requests through the proxy are all answered
// meanwhile.
TEST_F(ShareAppE2e, AnOpenFloodLeavesDescriptorsForLocalWork) {
  // The application's open-file limit where the system's is the designed
  // fallback: the application inherits this hard limit and raises its soft
  // limit to it.
  rlimit files{10240, 10240};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  start_app();
  auto session = share_web();
  ASSERT_TRUE(session);
  const size_t before = fd_count(app_->pid());
  constexpr uint64_t kOpens = 12'000;

  std::atomic<bool> flooding{true};
  std::atomic<size_t> peak{before};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), fd_count(app_->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<double> latencies_ms;
  size_t failures = 0;
  std::thread browser([&] {
    while (flooding) {
      auto t0 = std::chrono::steady_clock::now();
      auto answer = exchange(8080, "GET / HTTP/1.1\r\nHost: web.localhost\r\n\r\n", 5s);
      latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      failures += !(answer && answer->ends_with("hello from web"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  relay_->thread().run([&]() -> asio::awaitable<void> {
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (uint64_t id = 1; id <= kOpens; ++id) {
      co_await session->send(ostrel_tunnel_shared::Open{id});
      if (id % 80 == 0) {
        pace.expires_after(std::chrono::milliseconds(10));
        co_await pace.async_wait(asio::use_awaitable);
      }
    }
  }());
  auto resets = [&] {
    size_t n = 0;
    for (const auto& r : session->received()) n += r.tag == 7;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return resets() >= kOpens - 256; }, 30s)) << resets();
  flooding = false;
  sampler.join();
  browser.join();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::printf(
      "Open flood: descriptors %zu before, %zu at the peak; %zu streams reset; "
      "browser requests %zu, failed %zu, latency median %.2f ms, max %.2f ms\n",
      before, peak.load(), resets(), latencies_ms.size(), failures,
      latencies_ms[latencies_ms.size() / 2], latencies_ms.back());
  EXPECT_EQ(resets(), kOpens - 256) << "the share holds 256 streams at once";
  EXPECT_LT(peak - before, 2 * 256 + 64) << "a stream holds two descriptors before its request";
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace kestrav_test
