// The application's port-80 redirection check at start-up, end to end: in the
// test's private network and mount namespaces the application installs the
// redirection, a browser-like request on port 80 reaches a development server
// through the proxy, later starts find it in place, and a user who cannot or
// will not grant it gets the designed quit.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "app_fixture.h"
#include "../proxy/fake_tools.h"
#include "platform/process.h"
#include "proxy/redirect.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;

std::string curl_web_localhost() {
  auto r = platform::run({"curl", "-sS", "--max-time", "5", "--resolve",
                          "web.localhost:80:127.0.0.1", "http://web.localhost/"},
                         true);
  return r && platform::exited_successfully(r->wait_status) ? r->output : "";
}

// When each installed file was last changed, to tell whether setup ran again.
std::vector<timespec> install_times() {
  std::vector<timespec> times;
  for (auto path : {proxy::kNftablesConf, proxy::kRuleFile, proxy::kUnitFile}) {
    struct stat st {};
    ::stat(std::string(path).c_str(), &st);
    times.push_back(st.st_mtim);
  }
  return times;
}

bool same_times(const std::vector<timespec>& a, const std::vector<timespec>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].tv_sec != b[i].tv_sec || a[i].tv_nsec != b[i].tv_nsec) return false;
  }
  return true;
}

class AppRedirect : public AppTest {
 protected:
  void add_route(const std::string& name, uint16_t port) {
    auto r = api("POST", "/routes", fmt::format(R"({{"name":"{}","port":{}}})", name, port));
    ASSERT_TRUE(r && r->status == 200);
  }
};

TEST_F(AppRedirect, Port80ReachesTheDevServerThroughTheProxyAndStaysInstalled) {
  ASSERT_FALSE(proxy::port_forward_in_place("/"));
  EchoServer dev("hello from the dev server");
  start_app();
  // The check runs right after the local API has started.
  ASSERT_TRUE(eventually([] { return proxy::port_forward_in_place("/"); }));
  add_route("web", dev.server->port());

  EXPECT_EQ(curl_web_localhost(), "hello from the dev server");
  EXPECT_NE(dev.last_head().find("Host: web.localhost\r\n"), std::string::npos) << dev.last_head();
  auto installed = install_times();
  stop_app();

  // A second start finds it in place and installs nothing again.
  start_app();
  add_route("web", dev.server->port());
  EXPECT_EQ(curl_web_localhost(), "hello from the dev server");
  // The stop signal is taken only once start-up is complete.
  stop_app();
  EXPECT_TRUE(same_times(installed, install_times()));
  EXPECT_EQ(read_file(log_file()).find("admin setup not granted"), std::string::npos);
}

// Runs the application as an ordinary user ("nobody"), which only the test
// namespaces' root can switch to.
class AppRedirectAsUser : public AppRedirect {
 protected:
  void SetUp() override {
    if (read_file("/proc/self/uid_map").find("4294967295") == std::string::npos) {
      GTEST_SKIP() << "needs real root to run the application as another user";
    }
    ::chmod(home_.path().c_str(), 0777);
    ::chmod(tools_dir_.path().c_str(), 0755);
    ::chmod((tools_dir_.path() + "/log").c_str(), 0777);
    tools_.add("zenity");
  }

  std::unique_ptr<Child> start_as_user(bool display) {
    std::vector<std::string> env = {
        "HOME=" + home_.path(),
        "PATH=" + tools_dir_.path() + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "LANG=C.UTF-8"};
    if (display) env.push_back("DISPLAY=:99");
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", std::string(KESTRAV_BIN_DIR) + "/kestrav"},
        env, home_.path() + "/stdout", home_.path() + "/stderr");
  }

  TempDir tools_dir_;
  FakeTools tools_{tools_dir_.path()};
};

TEST_F(AppRedirectAsUser, NotGrantedQuitsWithCodeZero) {
  struct Case {
    bool display;
    int dialog_exit;
    std::string error;
  };
  std::vector<Case> cases = {
      {false, 0, std::string(proxy::kNoDisplayError)},
      {true, 1, "port-forward setup failed with status exit status: 1"},  // "Not Now"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(log_file());
    tools_.set_exit("zenity", c.dialog_exit);
    auto app = start_as_user(c.display);
    auto status = app->wait(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "the application did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(read_file(log_file()).find("[WARN] admin setup not granted; quitting: " + c.error),
              std::string::npos)
        << read_file(log_file());
    EXPECT_EQ(tools_.ran("zenity"), c.display);
  }
}

TEST_F(AppRedirectAsUser, InstalledRedirectionShowsNoPrompt) {
  start_app();  // as root: installs without a prompt
  stop_app();
  tools_.set_exit("zenity", 1);
  auto app = start_as_user(true);
  ASSERT_TRUE(wait_for_port(4761));
  ASSERT_TRUE(wait_for_port(8080));
  EXPECT_FALSE(app->wait(std::chrono::milliseconds(500))) << "the application quit";
  // The stop signal is taken only once start-up is complete.
  app->signal(SIGTERM);
  auto status = app->wait();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(tools_.ran("zenity"));
}

}  // namespace
}  // namespace kestrav_test
