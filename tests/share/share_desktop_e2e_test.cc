// The real application on a desktop of the test's own, sharing a route
// while the inspector is open: the inspector's page runs in helper
// processes of the browser engine, which the application starts, so they
// must not hold the relay connection.
#include <filesystem>

#include "../shell/x_session.h"
#include "public_side.h"
#include "share_app_fixture.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;

// Processes whose parent is `pid`, by their command name.
std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string stat = read_file(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    pid_t parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) != 1 || parent != pid) continue;
    names.push_back(stat.substr(stat.find('(') + 1, close - stat.find('(') - 1));
  }
  return names;
}

// The browser engine opens a few files for reading inside the application
// without close-on-exec, on threads of its own, at times of its own (its
// random devices, its memory monitor's /proc and cgroup files): nothing that
// holds a connection or can be written. Every other descriptor must be
// close-on-exec.
std::vector<std::string> inheritable_beyond_the_engine(pid_t pid) {
  auto fds = inheritable_fds(pid);
  std::erase_if(fds, [](const std::string& fd) {
    std::string target = fd.substr(fd.find(" -> ") + 4);
    return target == "/dev/urandom" || target.starts_with("/proc/") ||
           target.starts_with("/sys/fs/cgroup/");
  });
  return fds;
}

class ShareDesktopE2e : public ShareAppTest {
 protected:
  // Outlives the application, which TearDown stops.
  XSession x;
};

TEST_F(ShareDesktopE2e, AShareStoppedWhileTheInspectorIsOpenEndsAtTheRelayAtOnce) {
  // As after an earlier run: no popover reveals itself.
  fs::create_directories(home_.path() + "/Library/Application Support/dev.kestrav.app");
  write_file(home_.path() + "/Library/Application Support/dev.kestrav.app/.first-run-complete",
             "1");
  start_app(x.env());
  auto session = share_web();
  ASSERT_TRUE(session);

  {
    PublicSide side(*relay_, session);
    auto page = exchange(side.port(), "GET /from-afar HTTP/1.1\r\nHost: abc.share.test\r\n\r\n");
    EXPECT_TRUE(page && page->ends_with("hello from web"));
  }

  // The inspector lists the public request.
  ASSERT_EQ(command("open_inspector", {{"route", "web"}}), (nlohmann::json{{"ok", nullptr}}));
  std::vector<XWindow> inspector;
  ASSERT_TRUE(eventually(
      [&] { return !(inspector = x.windows_named("^Kestrav Inspector$", true)).empty(); }, 30s))
      << app_output();
  // A crowded machine may take a while to draw the page.
  EXPECT_TRUE(
      eventually([&] { return x.screenshot_of(inspector.front(), "share-inspector-open"); }, 60s));
  EXPECT_TRUE(eventually([&] {
    auto helpers = children_of(app_->pid());
    return std::any_of(helpers.begin(), helpers.end(),
                       [](const std::string& n) { return n.starts_with("WebKit"); });
  })) << "the inspector's page runs in no helper process of the application";
  EXPECT_EQ(inheritable_beyond_the_engine(app_->pid()), std::vector<std::string>());

  ASSERT_EQ(command("stop_public_share", {{"name", "web"}}), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return session->closed(); }, 2s))
      << "the relay still holds the share's connection";
  EXPECT_EQ(command("list_shares"), (nlohmann::json{{"ok", nlohmann::json::array()}}));
  EXPECT_EQ(relay_->connections(), 1u);
  EXPECT_FALSE(x.windows_named("^Kestrav Inspector$", true).empty()) << "the inspector stays open";
}

}  // namespace
}  // namespace kestrav_test
